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
Name n_keys("keys"), n_findall("findall"), n_split("split"), n_map_rec("_map_rec_"), n_map_ret_none("_map_ret_none_"),
    n_map("_map_"), n_replace("replace"), n_setitem("__setitem__"), n_getitem("__getitem__");

// dict.__setitem__(t, k, v): the dictionary's own store, never an override.
void plain_store(py::handle t, py::handle k, py::handle v) {
    if (PyDict_Check(t.ptr())) {
        check(PyDict_SetItem(t.ptr(), k.ptr(), v.ptr()));
        return;
    }
    call_method(kv::t_dict(), n_setitem, t, k, v);  // raises the descriptor's TypeError
}

// dict.__getitem__(t, k): the dictionary's own read, never an override.
py::object plain_read(py::handle t, py::handle k) {
    if (PyDict_Check(t.ptr())) return steal(PyDict_Type.tp_as_mapping->mp_subscript(t.ptr(), k.ptr()));
    return call_method(kv::t_dict(), n_getitem, t, k);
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
    if (!contains(call_method(sd, n_keys), head)) return py::none();
    py::object v = get_item(sd, head);

    // Follow "@" aliases through the top-level entries of the map itself; a ring is refused.
    std::vector<py::object> seen;
    while (is_exact_str(v) && end_char_is(v, '@', false)) {
        Py_ssize_t one = 1;
        py::object name = slice_of(v, &one, nullptr);
        if (!contains(call_method(self, n_keys), name)) return py::none();
        for (const py::object &s : seen) {
            if (!compare(s, name, Py_EQ)) continue;
            py::list ring;
            for (const py::object &n : seen) ring.append(py::str("@") + n);
            ring.append(py::str("@") + name);
            kv::raise(PyExc_ValueError, format("alias ring in key map at \"{}\": {}", ks_,
                                               steal(PyUnicode_Join(text(" -> ").ptr(), ring.ptr()))));
        }
        seen.push_back(name);
        v = get_item(self, name);
    }

    if (is_exact_str(v) && parts == 1) return v;
    if (parts == 2 && is_exact_str(v)) return v + py::str("-") + item_at(ks, 1);
    if (parts == 2 && PyDict_CheckExact(v.ptr())) return call_method(self, n_map_rec, item_at(ks, 1), v);
    return py::none();
}

py::object map_ret_none(py::handle self, py::handle sk) {
    py::object mks = call_method(G_ref3.get(), n_findall, sk);
    if (length(mks) == 0) return py::none();
    static Name bang("!");
    py::object mk = item_at(call_method(item_at(mks, 0), n_split, bang.ptr()), -1);
    py::object mtc = call_method(self, n_map_rec, mk, self);
    if (mtc.is_none()) return py::none();
    return call_method(sk, n_replace, mk, mtc, py::int_(1));
}

// ---------------------------------------------------------------- mappings kept per key
//
// A point loop maps its ACTIONS keys at every point, and a mapping depends only on the map's
// dictionaries, its class and a few module names.  A text key's mapping is kept while the map is
// exactly an MDICT whose class (with DICT above it) is unchanged and which has no instance attribute,
// while ref3 is the pattern the module body made and spdash/spdash1 are the module's own, and while
// none of the map's dictionaries has changed: each of them is watched, every nested one and the
// instance dictionary included.  Anything else maps anew at every call, as before.

struct KeptMaps {
    PyObject *mdict = nullptr;     // the class MDICT made here (held by the module)
    int watcher = -1;              // one watcher for every dictionary of the kept map
    unsigned long changes = 0;     // bumped by the watcher (a change, a deletion of a watched dict)
    bool valid = false;            // what follows describes the map the table holds for
    PyObject *defs = nullptr;      // compared only: the deletion of a watched dict is a change
    PyObject *own = nullptr;       // the map's instance dictionary, compared only
    unsigned int version = 0;
    unsigned long stamp = 0;
    PyObject *table = nullptr;     // text key -> mapped key
} g_kept;

int on_map_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++g_kept.changes;
    return 0;
}

bool watch_tree(PyObject *d, int depth, size_t &count) {
    constexpr int kMaxDepth = 32;
    constexpr size_t kMaxDicts = 4096;
    if (depth > kMaxDepth || ++count > kMaxDicts) return false;
    if (PyDict_Watch(g_kept.watcher, d) < 0) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
        if (PyDict_Check(v) && !watch_tree(v, depth + 1, count)) return false;
    return true;
}

// True when the kept mappings hold for `defs` now; when they did not, the table is started anew for
// it if it can be kept at all.
bool kept_maps_hold(py::handle defs) {
    PyTypeObject *type = Py_TYPE(defs.ptr());
    if (type != reinterpret_cast<PyTypeObject *>(g_kept.mdict)) return false;
    if (!G_ref3.holds_made() || !dash_splits_are_own()) return false;
    py::object own = steal(PyObject_GenericGetDict(defs.ptr(), nullptr));
    if (g_kept.valid && g_kept.defs == defs.ptr() && g_kept.own == own.ptr() &&
        g_kept.version == type->tp_version_tag && g_kept.stamp == g_kept.changes)
        return true;
    g_kept.valid = false;
    if (!PyUnstable_Type_AssignVersionTag(type)) return false;
    if (g_kept.watcher < 0) {
        g_kept.watcher = PyDict_AddWatcher(on_map_change);
        if (g_kept.watcher < 0) {
            PyErr_Clear();  // no watcher slot left: every call maps anew
            return false;
        }
        g_kept.table = PyDict_New();
        if (!g_kept.table) throw py::error_already_set();
    }
    if (!PyDict_CheckExact(own.ptr()) || PyDict_GET_SIZE(own.ptr()) != 0) return false;
    size_t count = 0;
    if (!watch_tree(own.ptr(), 0, count) || !watch_tree(defs.ptr(), 0, count)) return false;
    PyDict_Clear(g_kept.table);
    g_kept.defs = defs.ptr();
    g_kept.own = own.ptr();
    g_kept.version = type->tp_version_tag;
    g_kept.stamp = g_kept.changes;
    g_kept.valid = true;
    return true;
}

}  // namespace

py::object mapped_key(py::handle defs, py::handle k) {
    constexpr Py_ssize_t kMaxKept = 4096;
    bool keep = PyUnicode_CheckExact(k.ptr()) && kept_maps_hold(defs);
    if (keep) {
        PyObject *hit = PyDict_GetItemWithError(g_kept.table, k.ptr());
        if (hit) return borrow(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object mapped = call_method(defs, n_map, k);
    if (keep && g_kept.stamp == g_kept.changes && PyUnicode_CheckExact(mapped.ptr())) {
        if (PyDict_GET_SIZE(g_kept.table) >= kMaxKept) PyDict_Clear(g_kept.table);
        check(PyDict_SetItem(g_kept.table, k.ptr(), mapped.ptr()));
    }
    return mapped;
}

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
    g_kept.mdict = MDICT.ptr();
    G_ref3.bind(G_ref3.value());  // the pattern the module body made
    kv::method(MDICT, "_map_rec_", {P("self"), P("ks_"), P("sd")},
               [](kv::Args &a) { return map_rec(a[0], a[1], a[2]); },
               "The mapping of key name ks_ at level sd, or None.");
    kv::method(MDICT, "_map_", {P("self"), P("sk")}, [](kv::Args &a) -> py::object {
        py::object w = call_method(a[0], n_map_ret_none, a[1]);
        return w.is_none() ? a[1] : w;
    }, "sk with its leading key name mapped; sk itself when the name has no mapping.");
    kv::method(MDICT, "_map_ret_none_", {P("self"), P("sk")}, [](kv::Args &a) { return map_ret_none(a[0], a[1]); },
               "sk with its leading key name mapped, or None when the name has no mapping.");
}

}  // namespace run_core
