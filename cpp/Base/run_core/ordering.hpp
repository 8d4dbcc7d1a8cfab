// Ordering a settings tree: the node tree, the reference graph, the topological order of every
// container, sweep hoisting and flattening.  Shared helpers of node_tree.cpp, ref_graph.cpp,
// topo_order.cpp and vol_hoist.cpp.
//
// Every other module-level function is reached through the module's namespace when it is called,
// so a rebinding of the name (a test's monkeypatch, a user's replacement) is honoured; only a
// function's recursion into itself stays in C++.
#pragma once

#include "tree_api.hpp"
#include "support/interrupts.hpp"

#include <climits>
#include <string>
#include <utility>

namespace run_core::ordering {
namespace py = pybind11;

// The registration steps, in the order of the module body.
void def_node_tree(py::module_ &m);  // IEV, isiev, toiev
void def_ref_graph(py::module_ &m);  // is_outer_ref_list .. load_ref_liev
void def_topo_order(py::module_ &m); // topo_KAHN_dict_iev, topo_KAHN_list_iev, topo_KAHN
void def_vol_hoist(py::module_ &m);  // clear_vol_dict .. locate_cab

// ---------------------------------------------------------------- names

// Node fields and methods.
inline Name n_v("v"), n_iRefI("iRefI"), n_iRefO("iRefO"), n_rRefI("rRefI"), n_rRefO("rRefO"),
    n_hasRef("hasRef"), n_iVolFlag("iVolFlag"), n_rVolFlag("rVolFlag"), n_order("order"), n_path("path"),
    n_cabage("_cabage_key_"), n_nxt("_nxt_"), n_add_iRefI("add_iRefI"), n_add_iRefO("add_iRefO"),
    n_add_rRefI("add_rRefI"), n_add_rRefO("add_rRefO"), n_run_ref_clear("run_ref_clear"),
    n_load_ref("load_ref"), n_gv("gv"), n_ret("ret"), n_isit("isit"), n_m_isit("m_isit"), n_update("update"),
    n_items("items");

// Module-level names this code reads (the settings-tree functions are called through tree_api.hpp).
inline Global G_slash{"slash"}, G_isiev{"isiev"},
    G_is_self_ref_str{"is_self_ref_str"}, G_handle_refs{"handle_refs"}, G_clear_ref_kiev{"clear_ref_kiev"},
    G_load_ref_kiev{"load_ref_kiev"}, G_clear_ref_liev{"clear_ref_liev"}, G_load_ref_liev{"load_ref_liev"},
    G_topo_KAHN_dict_iev{"topo_KAHN_dict_iev"}, G_topo_KAHN_list_iev{"topo_KAHN_list_iev"},
    G_clear_vol_dict{"clear_vol_dict"}, G_set_vol_dict{"set_vol_dict"}, G_mark_vol_dict{"mark_vol_dict"},
    G_topo_VOL_split{"topo_VOL_split"}, G_get_vols_iev{"get_vols_iev"};

// ---------------------------------------------------------------- walking containers

// obj[i]
using tree::item_at;
// list(d.items()) as (key, value) tuples, for any mapping; the walks index these tuples directly, so
// an item of another shape is unpacked into a pair first (or fails as unpacking it would)
inline py::list items_of(py::handle d) {
    if (PyDict_CheckExact(d.ptr())) return steal(PyDict_Items(d.ptr()));
    py::list items = as_list(call_method(d, n_items));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *it = PyList_GET_ITEM(items.ptr(), i);
        if (PyTuple_CheckExact(it) && PyTuple_GET_SIZE(it) == 2) continue;
        auto [k, v] = unpack2(it);
        check(PyList_SetItem(items.ptr(), i, py::make_tuple(k, v).release().ptr()));
    }
    return items;
}
// One step of a walk over the tree: now and then it runs pending signal handlers, so that Ctrl+C
// ends a walk over a large tree with KeyboardInterrupt (see support/interrupts.hpp).
using kv::walk_step;
// Raises Exception(message).
[[noreturn]] inline void raise_plain(py::handle message) { kv::raise(PyExc_Exception, message); }

// ---------------------------------------------------------------- edge lists

// While a scope is open, the `add_` methods of nodes test membership in an index kept beside each
// long edge list (an insertion-ordered set of its entries) instead of scanning the list, so that a
// node that many siblings depend on does not make building the edges quadratic.  The index holds the
// list itself and is checked against the list's length before each use; it is dropped when the
// outermost scope closes.  Outside a scope the list is scanned.
struct EdgeIndexScope {
    EdgeIndexScope();
    ~EdgeIndexScope();
    EdgeIndexScope(const EdgeIndexScope &) = delete;
    EdgeIndexScope &operator=(const EdgeIndexScope &) = delete;
};

// node.<field>.append(ref) unless an equal entry is present; the list is created when absent.
void add_edge(py::handle node, Name &field, py::handle ref);

// The index of list element `name` among `n` siblings when `name` is exactly the sibling's own
// name ("#" and the decimal index, no sign or leading zeros); -1 otherwise.
Py_ssize_t sibling_index(PyObject *name, Py_ssize_t n);

}  // namespace run_core::ordering
