// Phony and Server: the tree of instrument objects and the routing of dash keys down it.
#include "servers.hpp"

namespace servers {
using kv::P;

namespace {

using kv::attr_opt;

kv::Name n_split("split"), n_setitem("__setitem__"), n_getitem("__getitem__"), n_subs("subs"), n_branch("branch"),
    n_main("main");

// A key split once at its first "-": the head, and the rest (null when the key holds no "-").
struct Split {
    py::object head;
    py::object rest;
};

Split split_fresh(py::handle ks) {
    Split s;
    if (PyUnicode_CheckExact(ks.ptr())) {
        Py_ssize_t n = PyUnicode_GetLength(ks.ptr());
        Py_ssize_t at = PyUnicode_FindChar(ks.ptr(), '-', 0, n, 1);
        if (at == -2) throw py::error_already_set();
        if (at < 0) {
            s.head = py::reinterpret_borrow<py::object>(ks);
        } else {
            s.head = kv::steal(PyUnicode_Substring(ks.ptr(), 0, at));
            s.rest = kv::steal(PyUnicode_Substring(ks.ptr(), at + 1, n));
        }
    } else {
        // Anything else splits the way the interpreter splits it (a non-text key fails here).
        py::list parts = kv::call_method(ks, n_split, kv::text("-"), py::int_(1));
        s.head = parts[0];
        if (py::len(parts) > 1) s.rest = parts[1];
    }
    return s;
}

// Keys seen before and their parts.  A key that comes again (a sweep sets the same keys at every
// point) is split by one look-up, and its head is then the same text object every time, which the
// interpreter's attribute cache recognises.  Short plain-text keys only, and at most CACHED_KEYS of
// them, so that no stream of requests can make it large.
constexpr Py_ssize_t CACHED_KEY_CHARS = 64;
constexpr Py_ssize_t CACHED_KEYS = 4096;

Split split_key(py::handle ks) {
    static PyObject *cache = nullptr;  // {key: (head, rest or None)}, kept for the process
    if (!cache && !(cache = PyDict_New())) throw py::error_already_set();
    bool cacheable = PyUnicode_CheckExact(ks.ptr()) && PyUnicode_GET_LENGTH(ks.ptr()) <= CACHED_KEY_CHARS;
    if (cacheable) {
        PyObject *hit = PyDict_GetItemWithError(cache, ks.ptr());
        if (hit) {
            Split s;
            s.head = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 0));
            PyObject *rest = PyTuple_GET_ITEM(hit, 1);
            if (rest != Py_None) s.rest = py::reinterpret_borrow<py::object>(rest);
            return s;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    Split s = split_fresh(ks);
    if (cacheable && PyDict_GET_SIZE(cache) < CACHED_KEYS) {
        py::tuple parts = py::make_tuple(s.head, s.rest ? s.rest : py::none());
        if (PyDict_SetItem(cache, ks.ptr(), parts.ptr()) < 0) throw py::error_already_set();
    }
    return s;
}

py::object identity_line(py::handle self, const char *text) {
    return kv::format(text, kv::steal(PyLong_FromVoidPtr(self.ptr())));
}

// A server whose construction failed has no branch; it printed nothing and prints nothing.
bool is_main(py::handle self) {
    py::object branch = attr_opt(self, n_branch);
    return branch && kv::eq(branch, n_main.ptr());
}

kv::Gen setitem_body(kv::Frame &f) {
    kv::call_method(f.args[0], n_setitem, f.args[1], f.args[2]);
    co_return py::none();
}

}  // namespace

namespace {
// Server's own __setitem__ and __getitem__ function objects, kept for the process.
PyObject *own_setitem = nullptr;
PyObject *own_getitem = nullptr;

PyObject *own_slot(py::handle cls, const char *name) {
    PyObject *f = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, name);
    Py_XINCREF(f);
    return f;
}
}  // namespace

bool routes_itself(py::handle self, bool for_set) {
    PyObject *own = for_set ? own_setitem : own_getitem;
    return own && _PyType_Lookup(Py_TYPE(self.ptr()), for_set ? n_setitem.ptr() : n_getitem.ptr()) == own;
}

// A set: a two-part key goes on to the attribute its head names, a one-part key sets an attribute
// of this server.
void route_set(py::handle self, py::handle ks, py::handle v) {
    Split s = split_key(ks);
    if (!s.rest) {
        kv::check(PyObject_SetAttr(self.ptr(), s.head.ptr(), v.ptr()));
        return;
    }
    py::object node = kv::attr_opt(self, s.head);
    if (!node) kv::raise(PyExc_Exception, kv::format("there is no such a sub key as \"{}\" with key as \"{}\"", s.head, ks));
    kv::set_item(node, s.rest, v);
}

// A get: a head that names nothing answers None.
py::object route_get(py::handle self, py::handle ks) {
    Split s = split_key(ks);
    py::object node = kv::attr_opt(self, s.head);
    if (!node) return py::none();
    if (!s.rest) return node;
    return kv::get_item(node, s.rest);
}

void def_phony(py::module_ &m) {
    py::dict ns;
    ns["__maj_type__"] = py::str("Phony");
    py::object cls = kv::make_class(m, "Phony", py::tuple(), ns,
                                    "The stand-in of a definition with PHONY true: accepts every key, answers None.");
    kv::method(cls, "__setitem__", {P("self"), P("ks_"), P("v")}, [](kv::Args &) { return py::none(); });
    kv::method(cls, "__getitem__", {P("self"), P("ks_")}, [](kv::Args &) { return py::none(); });
}

void def_server(py::module_ &m) {
    py::object cls = kv::make_class(
        m, "Server", py::tuple(), py::dict(),
        "A node of the instrument tree: its instruments and child servers are its attributes.  A dash key\n"
        "is routed at its first \"-\": server[\"bench-sample-gate\"] = v sets \"gate\" of the instrument\n"
        "sample of the child bench (the instrument's write table W takes it).");

    kv::method(cls, "__init__", {P("self"), P("branch").typed(kv::t_str()).def(py::str("main"))}, [](kv::Args &a) {
        kv::set_attr(a[0], n_subs, py::dict());
        kv::set_attr(a[0], n_branch, a[1]);
        if (is_main(a[0])) py::print(identity_line(a[0], "0x{:X} Server Is Created"));
        return py::none();
    });

    kv::method(cls, "__setitem__", {P("self"), P("ks_"), P("v")}, [](kv::Args &a) {
        route_set(a[0], a[1], a[2]);
        return py::none();
    }, "server[ks_] = v: what a set request of the key ks_ does (routed at its first \"-\").");

    kv::method(cls, "__getitem__", {P("self"), P("ks_")}, [](kv::Args &a) { return route_get(a[0], a[1]); },
               "server[ks_]: what a get request of the key ks_ answers (routed at its first \"-\").");
    own_setitem = own_slot(cls, "__setitem__");
    own_getitem = own_slot(cls, "__getitem__");

    kv::method(cls, "setitem", {P("self"), P("ks_"), P("v")}, [](kv::Args &a) {
        return kv::make_coroutine(setitem_body, kv::frame(a[0], a[1], a[2]), "setitem", "Server.setitem",
                                  module_scope.module());
    });

    kv::method(cls, "__del__", {P("self")}, [](kv::Args &a) {
        if (is_main(a[0])) py::print(identity_line(a[0], "0x{:X} Server Is Destroyed"));
        return py::none();
    });
}

}  // namespace servers
