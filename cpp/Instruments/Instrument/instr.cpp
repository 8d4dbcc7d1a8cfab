// INSTR: item set and item get on dash keys, routed through the class tables W and Q.
#include "instrument.hpp"

namespace instrument {
using kv::P;

namespace {

// Case matters here: W and Q are the routing tables, while w and q are the methods that carry text
// to the device.
kv::Name n_W("W"), n_Q("Q"), n_w("w"), n_q("q");

// The table entry for a one-part key: table[key], the dictionary's KeyError when it lacks it.
py::object entry_of(py::handle self, kv::Name &table_name, py::handle key) {
    // Reading the table through the instance makes the nearest class's table win whole; entries of
    // a base's table are not merged in.
    return kv::get_item(kv::get_attr(self, table_name), key);
}

// A template is still filled before it gets here, so one that does not fit its value raises even
// with no connection.
py::object w(kv::Args &) { return py::none(); }

py::object q(kv::Args &) { return py::none(); }

// The key's first dash decides the route: with a dash the set is handed on to a sub-object,
// without one it is served from W.
py::object setitem(kv::Args &a) {
    py::handle self = a[0], v = a[2];
    // Only the first dash splits: "a-b-c" gives "a" and "b-c", and "a" gives the single part "a".
    py::list parts = split_key(a[1]);
    if (PyList_GET_SIZE(parts.ptr()) == 2) {
        // A sub-object answers the rest of the key; it may split it again.
        py::object sub = kv::steal(PyObject_GetAttr(self.ptr(), PyList_GET_ITEM(parts.ptr(), 0)));
        // Goes through the sub-object's own item set, so "b-c" is split again there if that object
        // is also an INSTR.
        kv::set_item(sub, PyList_GET_ITEM(parts.ptr(), 1), v);
        return py::none();
    }
    py::object entry = entry_of(self, n_W, PyList_GET_ITEM(parts.ptr(), 0));
    // The entry comes out of a dictionary, so a function in it is not bound and self has to be
    // passed by hand. With v = [1, 2] the call is entry(self, 1, 2); an empty list gives
    // entry(self).
    if (PyCallable_Check(entry.ptr())) {
        if (spreads(v))
            call_spread(entry, self, v);
        else
            kv::call(entry, self, v);
    } else if (PyUnicode_CheckExact(entry.ptr())) {
        // The template "V {}" with v = 5 becomes "V 5"; with "V {},{}" and v = (1, 2) it becomes
        // "V 1,2".
        py::object filled = G_repargs.call(repargs, entry, v);
        // Sent through the instance's w, so the connection class decides how; whatever w returns
        // is dropped.
        kv::call_method(self, n_w, filled);
    }
    // An entry that is neither callable nor exactly a str, None for instance, ends here with
    // nothing sent.
    return py::none();
}

// Mirrors setitem, but reads Q and passes back what the entry or the sub-object returns.
py::object getitem(kv::Args &a) {
    py::handle self = a[0];
    py::list parts = split_key(a[1]);
    if (PyList_GET_SIZE(parts.ptr()) == 2) {
        py::object sub = kv::steal(PyObject_GetAttr(self.ptr(), PyList_GET_ITEM(parts.ptr(), 0)));
        return kv::get_item(sub, PyList_GET_ITEM(parts.ptr(), 1));
    }
    py::object key = kv::borrow(PyList_GET_ITEM(parts.ptr(), 0));
    py::object entry = entry_of(self, n_Q, key);
    // The key is passed along too, so one function can serve several Q keys.
    if (PyCallable_Check(entry.ptr())) return kv::call(entry, self, key);
    // A query text is sent as it stands, never filled.
    if (PyUnicode_CheckExact(entry.ptr())) return kv::call_method(self, n_q, entry);
    return py::none();
}

}  // namespace

// Has to run before def_tcpinstr and def_sockinstr, which read INSTR from the module as their
// base. The empty tables make a driver without its own fail with KeyError on a one-part key.
void def_instr(py::module_ &m) {
    py::dict ns;
    ns["W"] = py::dict();
    ns["Q"] = py::dict();
    py::object INSTR = kv::make_class(
        m, "INSTR", py::tuple(), ns,
        "Base of instrument drivers; this one has no connection (SOCKINSTR and TCPINSTR add one).\n"
        "\n"
        "A driver class sets its write table W and query table Q, instrument key to: a function of\n"
        "the class body, called as f(self, value) for a set (a list value spread into arguments) and\n"
        "f(self, key) for a get; a text, for a set a command template filled with the value\n"
        "(str.format, see repargs) and sent with w, for a get a query sent unchanged with q; anything\n"
        "else (None): the key is accepted and does nothing.  A table replaces its base's.  The server\n"
        "builds the driver from a definition file (CREATE_INIT: the constructor's arguments).");

    kv::method(INSTR, "w", {P("self"), P("s")}, w,
               "Send one filled command to the device (nothing without a connection).");
    kv::method(INSTR, "q", {P("self"), P("b")}, q,
               "Send one query command and return the answer (None without a connection).");
    kv::method(INSTR, "__setitem__", {P("self"), P("k_"), P("v")}, setitem,
               "Set key k_ to v: a dash key goes to the attribute named by its head; a one-part key\n"
               "calls its W entry with the instance (and the elements of an exact list or tuple, else v)\n"
               "or writes its template filled with v.");
    kv::method(INSTR, "__getitem__", {P("self"), P("k_")}, getitem,
               "Get key k_: a dash key goes to the attribute named by its head; a one-part key calls its\n"
               "Q entry with the instance and the key, or sends its query text through q.");
}

}  // namespace instrument
