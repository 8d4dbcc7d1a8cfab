// Dash-path dictionaries (DICT) and the key alias map (MDICT) that renames the leading key name of
// a settings key, following "@" aliases to other top-level entries.
#include "run_core.hpp"
#include "tree_api.hpp"

#include <vector>

namespace run_core {
namespace tree {
namespace {

using kv::P;

Global G_DICT("DICT"), G_ref3("ref3");
Name N_keys("keys"), N_findall("findall"), N_split("split"), N_map_rec("_map_rec_"), N_map_ret_none("_map_ret_none_");

// dict.__setitem__(t, k, v): the dictionary's own store, never an override.
void plain_store(py::handle t, py::handle k, py::handle v) {
    if (PyDict_Check(t.ptr())) {
        check(PyDict_SetItem(t.ptr(), k.ptr(), v.ptr()));
        return;
    }
    kv::t_dict().attr("__setitem__")(t, k, v);  // raises the descriptor's TypeError
}

// dict.__getitem__(t, k): the dictionary's own read, never an override.
py::object plain_read(py::handle t, py::handle k) {
    if (PyDict_Check(t.ptr())) return steal(PyDict_Type.tp_as_mapping->mp_subscript(t.ptr(), k.ptr()));
    return kv::t_dict().attr("__getitem__")(t, k);
}

bool is_exact_str(py::handle v) { return PyUnicode_CheckExact(v.ptr()); }

py::object dict_setitem(py::handle self, py::handle ks_, py::handle v) {
    py::object ks = spdash(ks_);
    Py_ssize_t minus_one = -1;
    py::object t = borrow(self);
    for (py::handle k : slice_of(ks, nullptr, &minus_one)) {
        if (!contains(t, k)) plain_store(t, k, py::dict());
        t = plain_read(t, k);
    }
    plain_store(t, item_at(ks, -1), v);
    return py::none();
}

py::object dict_getitem(py::handle self, py::handle ks_) {
    py::object t = borrow(self);
    for (py::handle k : spdash(ks_)) t = plain_read(t, k);
    return t;
}

py::object map_rec(py::handle self, py::handle ks_, py::handle sd) {
    py::object ks = spdash1(ks_);
    Py_ssize_t parts = length(ks);
    py::object head = item_at(ks, 0);
    if (!contains(call_method(sd, N_keys), head)) return py::none();
    py::object v = get_item(sd, head);

    // Follow "@" aliases through the top-level entries of the map itself; a ring is refused.
    std::vector<py::object> seen;
    while (is_exact_str(v) && end_char_is(v, '@', false)) {
        Py_ssize_t one = 1;
        py::object name = slice_of(v, &one, nullptr);
        if (!contains(call_method(self, N_keys), name)) return py::none();
        for (const py::object &s : seen) {
            if (!compare(s, name, Py_EQ)) continue;
            py::list ring;
            for (const py::object &n : seen) ring.append(py::str("@") + n);
            ring.append(py::str("@") + name);
            kv::raise(PyExc_ValueError, py::str("alias ring in key map at \"{}\": {}")
                                            .attr("format")(ks_, py::str(" -> ").attr("join")(ring)));
        }
        seen.push_back(name);
        v = get_item(self, name);
    }

    if (is_exact_str(v) && parts == 1) return v;
    if (parts == 2 && is_exact_str(v)) return v + py::str("-") + item_at(ks, 1);
    if (parts == 2 && PyDict_CheckExact(v.ptr())) return call_method(self, N_map_rec, item_at(ks, 1), v);
    return py::none();
}

py::object map_ret_none(py::handle self, py::handle sk) {
    py::object mks = call_method(G_ref3.get(), N_findall, sk);
    if (length(mks) == 0) return py::none();
    static Name bang("!");
    py::object mk = item_at(call_method(item_at(mks, 0), N_split, bang.ptr()), -1);
    py::object mtc = call_method(self, N_map_rec, mk, self);
    if (mtc.is_none()) return py::none();
    return sk.attr("replace")(mk, mtc, 1);
}

}  // namespace
}  // namespace tree

using kv::P;
using namespace tree;

void def_alias_maps(py::module_ &m) {
    py::object DICT = kv::make_class(m, "DICT", py::make_tuple(kv::t_dict()));
    kv::method(DICT, "__setitem__", {P("self"), P("ks_"), P("v")},
               [](kv::Args &a) { return dict_setitem(a[0], a[1], a[2]); },
               "Store v at dash path ks_, creating missing levels as plain dicts.");
    kv::method(DICT, "__getitem__", {P("self"), P("ks_")}, [](kv::Args &a) { return dict_getitem(a[0], a[1]); },
               "The value at dash path ks_.");

    py::object MDICT = kv::make_class(m, "MDICT", py::make_tuple(G_DICT.value()));
    kv::method(MDICT, "_map_rec_", {P("self"), P("ks_"), P("sd")},
               [](kv::Args &a) { return map_rec(a[0], a[1], a[2]); },
               "The mapping of key name ks_ at level sd, or None.");
    kv::method(MDICT, "_map_", {P("self"), P("sk")}, [](kv::Args &a) -> py::object {
        py::object w = call_method(a[0], N_map_ret_none, a[1]);
        return w.is_none() ? a[1] : w;
    }, "sk with its leading key name mapped; sk itself when the name has no mapping.");
    kv::method(MDICT, "_map_ret_none_", {P("self"), P("sk")}, [](kv::Args &a) { return map_ret_none(a[0], a[1]); },
               "sk with its leading key name mapped, or None when the name has no mapping.");
}

}  // namespace run_core
