// The topological order: Kahn's algorithm over the children of every container of a node tree,
// with a first-in, first-out ready queue seeded in container order.  A dictionary container is
// reordered; a list container keeps its elements and receives `order`, the indices in dependency
// order.
#include "ordering.hpp"

#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

namespace run_core::ordering {

using kv::P;

namespace {

// One container's children and the run copies of their edge lists, read once.  The sort counts
// the pending in-edges of each child and follows the out-edges of each placed child, so a child
// that many siblings depend on, or that depends on many, costs no more than its edges.
struct Siblings {
    std::vector<py::object> names;  // dictionary keys, or "#i" for list elements
    std::vector<py::object> nodes;
    // index of the sibling that a run-copy entry names, or -1 for an entry that names none
    std::function<Py_ssize_t(PyObject *)> find;
};

[[noreturn]] void loop_error(py::handle name) {
    raise_plain(format("during topo KAHN , at around key \"{}\" has a loop", name));
}

// Places the siblings; returns their indices in placement order.  The run copies `rRefI` keep
// what was not removed (all empty after a sort that succeeds); entries that name no sibling play
// no part and are dropped.  A loop raises, naming the first child in container order whose `rRefI`
// is not empty.
std::vector<Py_ssize_t> kahn(Siblings &s) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(s.nodes.size());
    auto edge = [n](Py_ssize_t to, Py_ssize_t from) { return static_cast<unsigned long long>(to) * n + from; };
    std::unordered_map<unsigned long long, Py_ssize_t> pending;  // (child, sibling before it) -> count
    std::vector<Py_ssize_t> indeg(n, 0);
    std::vector<py::object> in_lists(n);

    for (Py_ssize_t j = 0; j < n; ++j) {
        walk_step();
        in_lists[j] = attr_opt(s.nodes[j], n_rRefI);
        if (!in_lists[j]) continue;
        py::list entries = as_list(in_lists[j]);
        for (Py_ssize_t e = 0; e < PyList_GET_SIZE(entries.ptr()); ++e) {
            Py_ssize_t i = s.find(PyList_GET_ITEM(entries.ptr(), e));
            if (i < 0) continue;
            ++pending[edge(j, i)];
            ++indeg[j];
        }
    }

    std::deque<Py_ssize_t> ready;
    for (Py_ssize_t j = 0; j < n; ++j)
        if (indeg[j] == 0) ready.push_back(j);
    std::vector<Py_ssize_t> placed;
    placed.reserve(n);
    while (!ready.empty()) {
        walk_step();
        Py_ssize_t i = ready.front();
        ready.pop_front();
        placed.push_back(i);
        py::object out = attr_opt(s.nodes[i], n_rRefO);
        if (!out) continue;
        py::list entries = as_list(out);
        for (Py_ssize_t e = 0; e < PyList_GET_SIZE(entries.ptr()); ++e) {
            Py_ssize_t j = s.find(PyList_GET_ITEM(entries.ptr(), e));
            if (j < 0) continue;
            auto it = pending.find(edge(j, i));
            if (it == pending.end() || it->second == 0) continue;
            --it->second;
            if (--indeg[j] == 0) ready.push_back(j);
        }
    }

    // Bring the run copies to what is left.
    for (Py_ssize_t j = 0; j < n; ++j) {
        walk_step();
        if (!in_lists[j] || length(in_lists[j]) == 0) continue;
        if (indeg[j] == 0) {
            empty_in_place(in_lists[j]);
            continue;
        }
        py::list entries = as_list(in_lists[j]), kept;
        for (Py_ssize_t e = 0; e < PyList_GET_SIZE(entries.ptr()); ++e) {
            PyObject *name = PyList_GET_ITEM(entries.ptr(), e);
            Py_ssize_t i = s.find(name);
            if (i < 0) continue;
            auto it = pending.find(edge(j, i));
            if (it == pending.end() || it->second == 0) continue;
            --it->second;
            append(kept, name);
        }
        check(PySequence_SetSlice(in_lists[j].ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()));
    }
    for (Py_ssize_t j = 0; j < n; ++j)
        if (indeg[j] > 0) loop_error(s.names[j]);
    return placed;
}

py::object sort_dict(py::handle kiev) {
    call(G_clear_ref_kiev.value(), kiev);
    call(G_load_ref_kiev.value(), kiev);
    Siblings s;
    py::dict position;
    py::list pairs = items_of(kiev);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        walk_step();
        PyObject *kv_pair = PyList_GET_ITEM(pairs.ptr(), i);
        s.names.push_back(borrow(PyTuple_GET_ITEM(kv_pair, 0)));
        s.nodes.push_back(borrow(PyTuple_GET_ITEM(kv_pair, 1)));
        set_item(position, s.names.back(), py::int_(i));
    }
    s.find = [&position](PyObject *name) -> Py_ssize_t {
        PyObject *at = PyDict_GetItemWithError(position.ptr(), name);
        if (!at) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return -1;
        }
        return PyLong_AsSsize_t(at);
    };
    py::dict result;
    for (Py_ssize_t i : kahn(s)) set_item(result, s.names[i], s.nodes[i]);
    return result;
}

py::object sort_list(py::handle liev) {
    call(G_clear_ref_liev.value(), liev);
    call(G_load_ref_liev.value(), liev);
    Siblings s;
    py::list elems = as_list(liev);
    const Py_ssize_t n = PyList_GET_SIZE(elems.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        s.names.push_back(add(py::str("#"), py::str(py::int_(i))));
        s.nodes.push_back(borrow(PyList_GET_ITEM(elems.ptr(), i)));
    }
    s.find = [n](PyObject *name) { return sibling_index(name, n); };
    py::list result;
    for (Py_ssize_t i : kahn(s)) append(result, py::int_(i));
    return result;
}

void topo_rec(py::handle iev) {
    kv::RecursionGuard guard(" in topo_KAHN");
    walk_step();
    py::object v = get_attr(iev, n_v);
    if (PyDict_CheckExact(v.ptr())) {
        py::object sorted = call(G_topo_KAHN_dict_iev.value(), v);
        set_attr(iev, n_v, sorted);
        py::list pairs = items_of(sorted);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i)
            topo_rec(PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.ptr(), i), 1));
    } else if (PyList_CheckExact(v.ptr())) {
        set_attr(iev, n_order, call(G_topo_KAHN_list_iev.value(), v));
        py::list elems = as_list(v);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elems.ptr()); ++i) topo_rec(PyList_GET_ITEM(elems.ptr(), i));
    }
}

}  // namespace

void def_topo_order(py::module_ &m) {
    kv::def(m, "topo_KAHN_dict_iev", {P("kiev")}, [](kv::Args &a) { return sort_dict(a[0]); },
            "A new dictionary of the same key and node pairs in dependency order.");
    kv::def(m, "topo_KAHN_list_iev", {P("liev")}, [](kv::Args &a) { return sort_list(a[0]); },
            "The element indices of a list of nodes in dependency order.");
    kv::def(m, "topo_KAHN", {P("iev")}, [](kv::Args &a) {
        topo_rec(a[0]);
        return py::none();
    }, "Orders every container at and below node `iev` in place.");
}

}  // namespace run_core::ordering
