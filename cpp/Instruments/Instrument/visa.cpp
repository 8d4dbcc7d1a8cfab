// TCPINSTR: an instrument reached through a VISA resource opened by pyvisa.
#include "instrument.hpp"

namespace instrument {
using kv::P;

void def_tcpinstr(py::module_ &m) {
    py::object INSTR = m.attr("INSTR");
    py::object TCPINSTR = kv::make_class(m, "TCPINSTR", py::make_tuple(INSTR));
    py::object mod = m;
    py::object super_ = py::module_::import("builtins").attr("super");

    kv::method(TCPINSTR, "__init__", {P("self")}, [TCPINSTR, super_](kv::Args &a) -> py::object {
        // Opens nothing: "set_instrument" opens the resource.
        super_(TCPINSTR, a[0]).attr("__init__")();
        return py::none();
    });

    py::object setd = kv::method(TCPINSTR, "setd", {P("self"), P("addr_")}, [mod](kv::Args &a) -> py::object {
        // A new resource manager on pyvisa's default back end; the resource keeps it alive.
        py::object rm = mod.attr("pyvisa").attr("ResourceManager")();
        a[0].attr("d") = rm.attr("open_resource")(a[1]);
        KV_ASSERT_NOMSG(!a[0].attr("d").is_none());
        return py::none();
    }, "Open the VISA resource addr_ into d.");

    kv::method(TCPINSTR, "w", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        a[0].attr("d").attr("write")(a[1]);
        return py::none();
    }, "Write the command text w to the resource.");
    kv::method(TCPINSTR, "q", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        return a[0].attr("d").attr("query")(a[1]);
    }, "Write the command text w and return the resource's answer.");
    kv::method(TCPINSTR, "qb", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        return a[0].attr("d").attr("query_binary_values")(a[1]);
    }, "Write the command text w and return the values of the answer's binary block.");
    kv::method(TCPINSTR, "qp", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        py::print(a[0].attr("q")(a[1]));
        return py::none();
    }, "Print the answer to the query w.");
    kv::method(TCPINSTR, "__del__", {P("self")}, [](kv::Args &a) -> py::object {
        if (py::hasattr(a[0], "d")) a[0].attr("d").attr("close")();
        return py::none();
    });

    py::dict W;
    W["set_instrument"] = setd;
    TCPINSTR.attr("W") = W;
    TCPINSTR.attr("Q") = py::dict();
}

}  // namespace instrument
