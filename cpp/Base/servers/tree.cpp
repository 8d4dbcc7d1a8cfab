// Phony and Server: the tree of instrument objects and the routing of dash keys down it.
#include "servers.hpp"

namespace servers {
using kv::P;

namespace {

using kv::attr_opt;

// A key split once at its first "-": the head, and the rest (null when the key holds no "-").
struct Split {
    py::object head;
    py::object rest;
};

Split split_key(py::handle ks) {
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
        py::list parts = ks.attr("split")("-", 1);
        s.head = parts[0];
        if (py::len(parts) > 1) s.rest = parts[1];
    }
    return s;
}

py::object identity_line(py::handle self, const char *text) {
    return kv::format(text, kv::steal(PyLong_FromVoidPtr(self.ptr())));
}

// A server whose construction failed has no branch; it printed nothing and prints nothing.
bool is_main(py::handle self) {
    static kv::Name n_branch("branch"), n_main("main");
    py::object branch = attr_opt(self, n_branch);
    return branch && kv::eq(branch, n_main.ptr());
}

kv::Gen setitem_body(py::object self, py::object ks, py::object v) {
    self.attr("__setitem__")(ks, v);
    co_return py::none();
}

}  // namespace

void def_phony(py::module_ &m) {
    py::dict ns;
    ns["__maj_type__"] = py::str("Phony");
    py::object cls = kv::make_class(m, "Phony", py::tuple(), ns);
    kv::method(cls, "__setitem__", {P("self"), P("ks_"), P("v")}, [](kv::Args &) { return py::none(); });
    kv::method(cls, "__getitem__", {P("self"), P("ks_")}, [](kv::Args &) { return py::none(); });
}

void def_server(py::module_ &m) {
    py::object cls = kv::make_class(m, "Server");

    kv::method(cls, "__init__", {P("self"), P("branch").typed(kv::t_str()).def(py::str("main"))}, [](kv::Args &a) {
        a[0].attr("subs") = py::dict();
        a[0].attr("branch") = a[1];
        if (is_main(a[0])) py::print(identity_line(a[0], "0x{:X} Server Is Created"));
        return py::none();
    });

    // A set: a two-part key goes on to the attribute its head names, a one-part key sets an
    // attribute of this server.
    kv::method(cls, "__setitem__", {P("self"), P("ks_"), P("v")}, [](kv::Args &a) {
        Split s = split_key(a[1]);
        if (!s.rest) {
            kv::check(PyObject_SetAttr(a[0].ptr(), s.head.ptr(), a[2].ptr()));
            return py::none();
        }
        py::object node = attr_opt(a[0], s.head);
        if (!node)
            kv::raise(PyExc_Exception,
                      kv::format("there is no such a sub key as \"{}\" with key as \"{}\"", s.head, a[1]));
        kv::set_item(node, s.rest, a[2]);
        return py::none();
    });

    // A get: a head that names nothing answers None.
    kv::method(cls, "__getitem__", {P("self"), P("ks_")}, [](kv::Args &a) -> py::object {
        Split s = split_key(a[1]);
        py::object node = attr_opt(a[0], s.head);
        if (!node) return py::none();
        if (!s.rest) return node;
        return kv::get_item(node, s.rest);
    });

    kv::method(cls, "setitem", {P("self"), P("ks_"), P("v")}, [](kv::Args &a) {
        return kv::make_coroutine(setitem_body(a[0], a[1], a[2]), "setitem", "Server.setitem");
    });

    kv::method(cls, "__del__", {P("self")}, [](kv::Args &a) {
        if (is_main(a[0])) py::print(identity_line(a[0], "0x{:X} Server Is Destroyed"));
        return py::none();
    });
}

}  // namespace servers
