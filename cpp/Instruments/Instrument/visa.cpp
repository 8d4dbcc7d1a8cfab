// TCPINSTR: an instrument reached through a VISA resource opened by pyvisa.
#include "instrument.hpp"

namespace instrument {
using kv::P;

namespace {

Global G_pyvisa{"pyvisa"};
kv::Name n_init("__init__"), n_d("d"), n_ResourceManager("ResourceManager"), n_open_resource("open_resource"),
    n_write("write"), n_query("query"), n_query_binary_values("query_binary_values"), n_q("q"), n_close("close");

// The class itself, as the methods' super() finds it (set once when the class is made).
PyObject *tcpinstr_class = nullptr;

// Leaves the instance without a d attribute; until setd has run, w, q and qb fail on that missing
// attribute.
py::object init(kv::Args &a) {
    // Opens nothing: "set_instrument" opens the resource.
    kv::call_method(kv::call(reinterpret_cast<PyObject *>(&PySuper_Type), tcpinstr_class, a[0]), n_init);
    return py::none();
}

// Reached as the W entry "set_instrument": setitem calls it with the instance and the resource
// name.
py::object setd(kv::Args &a) {
    // A new resource manager on pyvisa's default back end; the resource keeps it alive.
    py::object rm = kv::call_method(G_pyvisa.get(), n_ResourceManager);
    // d is assigned only once the open has succeeded, so a failed open raises and leaves d as it
    // was.
    kv::set_attr(a[0], n_d, kv::call_method(rm, n_open_resource, a[1]));
    // Stops at the set itself if no resource came back, rather than at the first command.
    KV_ASSERT_NOMSG(!kv::get_attr(a[0], n_d).is_none());
    return py::none();
}

// Drops the result of pyvisa's write, so a set yields None.
py::object w(kv::Args &a) {
    kv::call_method(kv::get_attr(a[0], n_d), n_write, a[1]);
    return py::none();
}

// pyvisa's query is a write followed by a read, so a command that gives no answer belongs in w.
py::object q(kv::Args &a) { return kv::call_method(kv::get_attr(a[0], n_d), n_query, a[1]); }

// No data format is passed, so pyvisa's defaults decide how the block is decoded.
py::object qb(kv::Args &a) { return kv::call_method(kv::get_attr(a[0], n_d), n_query_binary_values, a[1]); }

// Asks through the instance's q, so a driver that overrides q has its own answer printed.
py::object qp(kv::Args &a) {
    py::print(kv::call_method(a[0], n_q, a[1]));
    return py::none();
}

py::object del(kv::Args &a) {
    // An instance whose resource was never opened has no d and nothing to close.
    if (PyObject_HasAttr(a[0].ptr(), n_d.ptr())) kv::call_method(kv::get_attr(a[0], n_d), n_close);
    return py::none();
}

}  // namespace

void def_tcpinstr(py::module_ &m) {
    py::object TCPINSTR = kv::make_class(
        m, "TCPINSTR", py::make_tuple(m.attr("INSTR")), py::dict(),
        "Base of drivers of an instrument reached through a VISA resource (pyvisa).\n"
        "\n"
        "TCPINSTR(): opens nothing; the write key \"set_instrument\" with the resource name\n"
        "(ACTUAL_INIT {\"set_instrument\": \"TCPIP::10.0.0.5::INSTR\"}) opens it into d, on pyvisa's\n"
        "default VISA library (PYVISA_LIBRARY chooses another).  w writes a command, q writes a query\n"
        "and returns the answer.");
    // The reference is released on purpose and never given back, so the raw pointer that init
    // hands to super() stays valid.
    tcpinstr_class = py::object(TCPINSTR).release().ptr();

    kv::method(TCPINSTR, "__init__", {P("self")}, init);
    // Kept so that the same function object can also go into W below.
    py::object setd_ =
        kv::method(TCPINSTR, "setd", {P("self"), P("addr_")}, setd, "Open the VISA resource addr_ into d.");
    kv::method(TCPINSTR, "w", {P("self"), P("w")}, w, "Write the command text w to the resource.");
    kv::method(TCPINSTR, "q", {P("self"), P("w")}, q, "Write the command text w and return the resource's answer.");
    kv::method(TCPINSTR, "qb", {P("self"), P("w")}, qb,
               "Write the command text w and return the values of the answer's binary block.");
    kv::method(TCPINSTR, "qp", {P("self"), P("w")}, qp, "Print the answer to the query w.");
    kv::method(TCPINSTR, "__del__", {P("self")}, del);

    // A driver that sets its own W hides this one, so it must list "set_instrument" again to keep
    // that key.
    py::dict W;
    W["set_instrument"] = setd_;
    TCPINSTR.attr("W") = W;
    TCPINSTR.attr("Q") = py::dict();
}

}  // namespace instrument
