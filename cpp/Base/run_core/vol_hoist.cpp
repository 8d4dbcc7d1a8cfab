// Sweep hoisting and flattening: the top-level items are put in evaluation order (items that
// depend on no sweep first, each sweep after the sweeps it depends on), the node tree is laid out
// as the evaluation list with the key string of every referenced node and the position of every
// top-level item, and the sweep and optimisation markers are listed under flattened names.
#include "ordering.hpp"

namespace run_core::ordering {

using kv::P;

namespace {

// Calls f(key, node) for each pair of a mapping, in its order (over a snapshot).
template <class F> void each_pair(py::handle kiev, F &&f) {
    py::list pairs = items_of(kiev);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        walk_step();
        PyObject *kv_pair = PyList_GET_ITEM(pairs.ptr(), i);
        f(py::handle(PyTuple_GET_ITEM(kv_pair, 0)), py::handle(PyTuple_GET_ITEM(kv_pair, 1)));
    }
}

void clear_vol(py::handle kiev) {
    each_pair(kiev, [](py::handle, py::handle node) {
        if (has_attr(node, n_rVolFlag)) set_attr(node, n_rVolFlag, py::int_(0));
    });
}

void set_vol(py::handle kiev) {
    each_pair(kiev, [](py::handle, py::handle node) {
        py::object flag = attr_opt(node, n_iVolFlag);
        if (flag && truth(flag)) set_attr(node, n_rVolFlag, py::int_(2));
    });
}

// Marks with 1 every dependent of a flagged item; in dependency order one pass reaches the
// dependents of dependents too.
void mark_vol(py::handle kiev) {
    py::list pairs = items_of(kiev);
    py::int_ zero(0), one(1);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        // The flag is read when its key is reached: an earlier item may have just marked it.
        walk_step();
        py::handle node = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.ptr(), i), 1);
        py::object flag = attr_opt(node, n_rVolFlag);
        if (!flag) continue;
        py::object out = attr_opt(node, n_rRefO);
        if (!out || !compare(flag, zero, Py_GT)) continue;
        py::list names = as_list(out);
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(names.ptr()); ++j)
            set_attr(get_item(kiev, PyList_GET_ITEM(names.ptr(), j)), n_rVolFlag, one);
    }
}

py::tuple split_vol(py::handle kiev) {
    py::dict A, B, C;
    bool switched = false;
    py::int_ one(1), two(2);
    each_pair(kiev, [&](py::handle k, py::handle node) {
        py::object flag = attr_opt(node, n_rVolFlag);
        if (!switched && flag && compare(flag, two, Py_EQ)) {
            set_item(B, k, node);
            switched = true;
        } else if (flag && compare(flag, one, Py_GE)) {
            set_item(C, k, node);
        } else {
            set_item(A, k, node);
        }
    });
    return py::make_tuple(A, B, C);
}

py::object vol_dict(py::handle kiev_) {
    kv::RecursionGuard guard(" in topo_VOL_dict");
    if (length(kiev_) == 0) return py::dict();
    py::object kiev = call(G_topo_KAHN_dict_iev.value(), kiev_);
    call(G_clear_vol_dict.value(), kiev);
    call(G_clear_ref_kiev.value(), kiev);
    call(G_load_ref_kiev.value(), kiev);
    call(G_set_vol_dict.value(), kiev);
    call(G_mark_vol_dict.value(), kiev);
    py::object parts = call(G_topo_VOL_split.value(), kiev);
    py::object A = item_at(parts, 0), B = item_at(parts, 1), C = item_at(parts, 2);
    call_method(A, n_update, B);
    call_method(A, n_update, vol_dict(C));
    return A;
}

py::object vols_rec(py::handle cur, py::handle sub, py::handle w) {
    kv::RecursionGuard guard(" in get_vols_iev");
    walk_step();
    py::object v = get_attr(cur, n_v);
    py::dict res;
    py::str sep("_");
    if (PyList_CheckExact(v.ptr())) {
        py::list elems = as_list(v);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elems.ptr()); ++i)
            call_method(res, n_update,
                        vols_rec(PyList_GET_ITEM(elems.ptr(), i), add(add(sub, sep), py::str(py::int_(i))), w));
        return res;
    }
    if (PyDict_CheckExact(v.ptr())) {
        each_pair(v, [&](py::handle k, py::handle child) {
            call_method(res, n_update, vols_rec(child, add(add(sub, sep), k), w));
        });
        return res;
    }
    if (truth(call_method(G_cm.value(), n_m_isit, v, w))) set_item(res, sub, call_method(v, n_ret));
    return res;
}

void dfs_rec(py::handle cur, py::handle L, py::handle path, py::handle CK) {
    kv::RecursionGuard guard(" in dfs_create_list");
    walk_step();
    py::object v = get_attr(cur, n_v);
    if (PyList_CheckExact(v.ptr())) {
        py::list order = as_list(get_attr(cur, n_order));
        py::object pre = add(call(G_slash.value(), path), py::str("#"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.ptr()); ++i) {
            py::handle idx = PyList_GET_ITEM(order.ptr(), i);
            dfs_rec(get_item(v, idx), L, add(pre, py::str(idx)), CK);
        }
    } else if (PyDict_CheckExact(v.ptr())) {
        py::object pre = call(G_slash.value(), path);
        each_pair(v, [&](py::handle k, py::handle child) { dfs_rec(child, L, add(pre, k), CK); });
    }
    append(L, cur);
    if (!truth(call(G_isiev.value(), cur))) return;
    if (has_attr(cur, n_hasRef)) set_attr(cur, n_path, path);
    if (has_attr(cur, n_cabage)) set_item(CK, py::int_(length(L) - 1), path);
}

// get_vols_kiev(kiev, w): the markers of every top-level item, under names that start with its key.
py::object vols_kiev(kv::Args &a) {
    py::dict res;
    each_pair(a[0], [&](py::handle k, py::handle node) {
        call_method(res, n_update, call(G_get_vols_iev.value(), node, k, a[1]));
    });
    return res;
}

// locate_cab(CK, idx): the top-level key recorded at the first position at or after idx.
py::object locate_cab(kv::Args &a) {
    py::list keys = as_list(a[0]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        py::handle k = PyList_GET_ITEM(keys.ptr(), i);
        if (compare(k, a[1], Py_GE)) return get_item(a[0], k);
    }
    return py::str("");
}

}  // namespace

void def_vol_hoist(py::module_ &m) {
    kv::def(m, "clear_vol_dict", {P("kiev")}, [](kv::Args &a) {
        clear_vol(a[0]);
        return py::none();
    });
    kv::def(m, "set_vol_dict", {P("kiev")}, [](kv::Args &a) {
        set_vol(a[0]);
        return py::none();
    });
    kv::def(m, "mark_vol_dict", {P("kiev")}, [](kv::Args &a) {
        mark_vol(a[0]);
        return py::none();
    });
    kv::def(m, "topo_VOL_split", {P("kiev")}, [](kv::Args &a) { return split_vol(a[0]); });
    kv::def(m, "topo_VOL_dict", {P("kiev_")}, [](kv::Args &a) { return vol_dict(a[0]); },
            "The top-level items in evaluation order: items that depend on no sweep, then each sweep "
            "after the sweeps it depends on.");

    py::dict annotations;
    annotations["return"] = borrow(kv::t_dict());
    kv::FunctionSpec spec{"get_vols_iev", "get_vols_iev", "",
                          {P("cur"), P("subStr").def(py::str("")), P("w").def(py::str("vol"))}, annotations};
    m.attr("get_vols_iev") = kv::make_function(m, std::move(spec), [](kv::Args &a) -> py::object {
        return vols_rec(a[0], a[1], a[2]);
    });
    kv::def(m, "get_vols_kiev", {P("kiev"), P("w").def(py::str("vol"))}, vols_kiev);
    kv::def(m, "dfs_create_list", {P("cur"), P("L"), P("path").def(py::str("")), P("CK").def(py::dict())},
            [](kv::Args &a) {
                dfs_rec(a[0], a[1], a[2], a[3]);
                return py::none();
            },
            "Appends the nodes below `cur`, then `cur`, to L; records `path` on referenced nodes and the "
            "position of each top-level item in CK.");
    kv::def(m, "locate_cab", {P("CK"), P("idx")}, locate_cab);
}

}  // namespace run_core::ordering
