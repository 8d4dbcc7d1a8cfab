// INSTR: item set and item get on dash keys, routed through the class tables W and Q.
#include "instrument.hpp"

namespace instrument {
using kv::P;

namespace {

// The table entry for a one-part key: table[key], the dictionary's KeyError when it lacks it.
py::object entry_of(py::handle self, PyObject *table_name, py::handle key) {
    py::object table = getattr(self, table_name);
    PyObject *e = PyObject_GetItem(table.ptr(), key.ptr());
    if (!e) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(e);
}

}  // namespace

void def_instr(py::module_ &m) {
    py::dict ns;
    ns["W"] = py::dict();
    ns["Q"] = py::dict();
    py::object INSTR = kv::make_class(m, "INSTR", py::tuple(), ns);

    kv::method(INSTR, "w", {P("self"), P("s")}, [](kv::Args &) { return py::none(); },
               "Send one filled command to the device (nothing without a connection).");
    kv::method(INSTR, "q", {P("self"), P("b")}, [](kv::Args &) { return py::none(); },
               "Send one query command and return the answer (None without a connection).");

    static PyObject *s_W = interned("W"), *s_Q = interned("Q"), *s_w = interned("w"), *s_q = interned("q"),
                    *s_repargs = interned("repargs");
    py::object mod = m;

    kv::method(INSTR, "__setitem__", {P("self"), P("k_"), P("v")}, [mod](kv::Args &a) -> py::object {
        py::handle self = a[0], v = a[2];
        py::list parts = split_key(a[1]);
        if (PyList_GET_SIZE(parts.ptr()) == 2) {
            // A sub-object answers the rest of the key; it may split it again.
            py::object sub = getattr(self, PyList_GET_ITEM(parts.ptr(), 0));
            if (PyObject_SetItem(sub.ptr(), PyList_GET_ITEM(parts.ptr(), 1), v.ptr()) < 0)
                throw py::error_already_set();
            return py::none();
        }
        py::object entry = entry_of(self, s_W, py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parts.ptr(), 0)));
        if (PyCallable_Check(entry.ptr())) {
            if (spreads(v))
                call_spread(entry, self.ptr(), v);
            else
                call(entry, {self.ptr(), v.ptr()});
        } else if (PyUnicode_CheckExact(entry.ptr())) {
            py::object filled = call(getattr(mod, s_repargs), {entry.ptr(), v.ptr()});
            call(getattr(self, s_w), {filled.ptr()});
        }
        return py::none();
    }, "Set key k_ to v: a dash key goes to the attribute named by its head; a one-part key\n"
       "calls its W entry with the instance (and the elements of an exact list or tuple, else v)\n"
       "or writes its template filled with v.");

    kv::method(INSTR, "__getitem__", {P("self"), P("k_")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::list parts = split_key(a[1]);
        if (PyList_GET_SIZE(parts.ptr()) == 2) {
            py::object sub = getattr(self, PyList_GET_ITEM(parts.ptr(), 0));
            return steal_or_throw(PyObject_GetItem(sub.ptr(), PyList_GET_ITEM(parts.ptr(), 1)));
        }
        py::object key = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parts.ptr(), 0));
        py::object entry = entry_of(self, s_Q, key);
        if (PyCallable_Check(entry.ptr())) return call(entry, {self.ptr(), key.ptr()});
        // A query text is sent as it stands, never filled.
        if (PyUnicode_CheckExact(entry.ptr())) return call(getattr(self, s_q), {entry.ptr()});
        return py::none();
    }, "Get key k_: a dash key goes to the attribute named by its head; a one-part key calls its\n"
       "Q entry with the instance and the key, or sends its query text through q.");
}

}  // namespace instrument
