// The reference graph: every reference of a node tree is resolved, checked and rewritten into its
// braced absolute form, and becomes an edge between the two children of the lowest container that
// holds both ends; explicit order pairs add edges of their own; nodes above sweep markers are
// flagged.  Also the key-string classifications and the run copies of the edge lists.
#include "ordering.hpp"

#include <algorithm>
#include <vector>

namespace run_core::ordering {

using kv::P;

namespace {

// The key list of a key string.
py::object split(py::handle s) { return tree::spk(s); }

// ---------------------------------------------------------------- classification

// True when `ref` does not lie at or below `cur` (key lists).  A `ref` that ends inside `cur`
// names one of cur's containers, which is outside it too.
bool is_outer(py::handle cur, py::handle ref) {
    Py_ssize_t n = length(cur), nr = length(ref);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i >= nr) return true;
        if (compare(item_at(cur, i), item_at(ref, i), Py_NE)) return true;
    }
    return false;
}

// True when one key list is a prefix of the other.
bool is_self(py::handle a, py::handle b) {
    Py_ssize_t n = length(a), nb = length(b);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i >= nb) return true;
        if (compare(item_at(a, i), item_at(b, i), Py_NE)) return false;
    }
    return true;
}

// True when `b` lies in the container of `a` (at a, at a sibling or below one of them).
bool is_brother(py::handle a, py::handle b) {
    Py_ssize_t n = length(a), nb = length(b);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        if (i >= nb) return false;  // b names a container above a's container
        if (compare(item_at(b, i), item_at(a, i), Py_NE)) return false;
    }
    return true;
}

py::object brother(py::handle cur, py::handle ref) {
    py::object a = split(cur), b = split(ref);
    Py_ssize_t n = length(a);
    if (n == 0 || length(b) < n)
        kv::raise(PyExc_ValueError, format("key \"{}\" leads to no sibling of key \"{}\"", ref, cur));
    set_item(a, py::int_(n - 1), item_at(b, n - 1));
    return tree::jnk(a);
}

py::tuple handle_refs_impl(py::handle cur_, py::handle refs) {
    py::object cur = split(cur_);
    Py_ssize_t n = length(cur);
    py::list BR, PR;
    if (n == 0) return py::make_tuple(BR, PR);  // at the root every reference lies below
    py::object last = item_at(cur, n - 1);
    py::list all = as_list(refs);
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(all.ptr()); ++r) {
        py::handle ref_ = PyList_GET_ITEM(all.ptr(), r);
        py::object ref = split(ref_);
        bool inside = length(ref) >= n;
        for (Py_ssize_t i = 0; inside && i + 1 < n; ++i)
            if (compare(item_at(cur, i), item_at(ref, i), Py_NE)) inside = false;
        if (!inside) {
            append(PR, ref_);
        } else if (compare(last, item_at(ref, n - 1), Py_NE)) {
            py::object head = steal(PySequence_GetSlice(ref.ptr(), 0, n));
            append(BR, tree::jnk(head));
        }
    }
    return py::make_tuple(BR, PR);
}

// ---------------------------------------------------------------- mark_ref_rec

// The key string of the node that resolved path `p` names, with every list index written as the
// plain non-negative decimal ("#-1" of a three-element list becomes "#2") and without empty
// components, and that node.  This is the same text as the `path` that the flattening records for
// the node, so the braced reference and the value board agree.
std::pair<py::object, py::object> canonical_target(py::handle root, py::handle p) {
    py::list comps = as_list(split(p));
    py::list parts;
    py::object node = borrow(root);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comps.ptr()); ++i) {
        py::object c = borrow(PyList_GET_ITEM(comps.ptr(), i));
        py::object container = get_attr(node, n_v);
        if (PyList_CheckExact(container.ptr()) && PyUnicode_Check(c.ptr()) && PyUnicode_GET_LENGTH(c.ptr()) > 0 &&
            PyUnicode_READ_CHAR(c.ptr(), 0) == '#') {
            py::object num = steal(PyNumber_Long(steal(PyUnicode_Substring(c.ptr(), 1, PY_SSIZE_T_MAX)).ptr()));
            Py_ssize_t idx = PyLong_AsSsize_t(num.ptr());
            if (idx == -1 && PyErr_Occurred()) throw py::error_already_set();
            Py_ssize_t n = PyList_GET_SIZE(container.ptr());
            if (idx < 0) idx += n;
            if (idx < 0 || idx >= n) kv::raise(PyExc_IndexError, "list index out of range");
            node = borrow(PyList_GET_ITEM(container.ptr(), idx));
            append(parts, add(py::str("#"), py::str(py::int_(idx))));
        } else {
            node = tree::get_key(container, c);
            append(parts, c);
        }
    }
    return {steal(PyUnicode_Join(text("/").ptr(), parts.ptr())), node};
}

// Finds, resolves, checks and rewrites the references of the text held by leaf `cur`; appends the
// key strings they name to R and marks their nodes with hasRef.
void mark_text(py::handle root, py::handle cur, py::handle path, py::handle gv, py::list &R) {
    py::object text = get_attr(cur, n_v);  // the text as it was before this step
    py::list refs = as_list(tree::get_refs(text));
    // Each reference is rewritten where it stands in the original text; a replacement is never
    // searched again, so a later reference cannot be matched inside an earlier "${...}".
    struct Done {
        Py_ssize_t start, end;
        py::object with;
    };
    std::vector<Done> done;
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(refs.ptr()); ++r) {
        py::object t = borrow(PyList_GET_ITEM(refs.ptr(), r));
        py::object rs = tree::ref_str(t);
        try {
            tree::climax_check(rs);
        } catch (py::error_already_set &) {
            kv::raise_from(format("mark_ref_rec climax error at at key \"{}\"\n", path));
        }
        py::object p = call(G_resolve_path.value(), root, path, rs, gv);
        if (p.is_none()) raise_plain(format("can not find the reference \"{}\" at key \"{}\"", t, path));
        auto [key, node] = canonical_target(root, p);
        if (truth(call(G_is_self_ref_str.value(), path, key)))
            raise_plain(format("can not reference itself or parents \"{}\" at key \"{}\"", t, path));

        if (PyUnicode_Check(t.ptr())) {
            Py_ssize_t tl = PyUnicode_GET_LENGTH(t.ptr()), sl = PyUnicode_GET_LENGTH(text.ptr());
            Py_ssize_t from = 0, at = -1;
            while (from <= sl) {
                at = PyUnicode_Find(text.ptr(), t.ptr(), from, sl, 1);
                if (at == -2) throw py::error_already_set();
                if (at < 0) break;
                auto hit = std::find_if(done.begin(), done.end(),
                                        [&](const Done &d) { return at < d.end && at + tl > d.start; });
                if (hit == done.end()) break;
                from = hit->end;
                at = -1;
            }
            if (at >= 0) {
                done.push_back({at, at + tl, add(add(py::str("${"), key), py::str("}"))});
                std::sort(done.begin(), done.end(), [](const Done &a, const Done &b) { return a.start < b.start; });
                py::list pieces;
                Py_ssize_t pos = 0;
                for (const Done &d : done) {
                    append(pieces, steal(PyUnicode_Substring(text.ptr(), pos, d.start)));
                    append(pieces, d.with);
                    pos = d.end;
                }
                append(pieces, steal(PyUnicode_Substring(text.ptr(), pos, sl)));
                set_attr(cur, n_v, steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr())));
            }
        }
        append(R, key);
        set_attr(node, n_hasRef, py::bool_(true));
    }
}

py::tuple mark_rec(py::handle root, py::handle cur, py::handle path, py::handle gv) {
    kv::RecursionGuard guard(" in mark_ref_rec");
    walk_step();
    py::object v = get_attr(cur, n_v);
    py::list R;
    bool hasVol = false;
    auto take = [&](py::handle child, py::handle child_path) {
        py::tuple sub = mark_rec(root, child, child_path, gv);
        py::object part = sub[0];
        py::list got = as_list(part);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(got.ptr()); ++i) append(R, PyList_GET_ITEM(got.ptr(), i));
        hasVol = truth(sub[1]) || hasVol;
    };
    if (PyList_CheckExact(v.ptr())) {
        py::object pre = add(call(G_slash.value(), path), py::str("#"));
        py::list elems = as_list(v);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elems.ptr()); ++i)
            take(PyList_GET_ITEM(elems.ptr(), i), add(pre, py::str(py::int_(i))));
    } else if (PyDict_CheckExact(v.ptr())) {
        py::object pre = call(G_slash.value(), path);
        py::list pairs = items_of(v);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
            PyObject *kv_pair = PyList_GET_ITEM(pairs.ptr(), i);
            take(PyTuple_GET_ITEM(kv_pair, 1), add(pre, PyTuple_GET_ITEM(kv_pair, 0)));
        }
    } else if (truth(call_method(G_cm.value(), n_isit, v, py::str("VLX")))) {
        hasVol = true;
    } else if (PyUnicode_CheckExact(v.ptr())) {
        mark_text(root, cur, path, gv, R);
    }

    py::object res = call(G_handle_refs.value(), path, R);
    py::object BR = item_at(res, 0), PR = item_at(res, 1);
    py::list brothers = as_list(BR);
    if (PyList_GET_SIZE(brothers.ptr()) > 0) {
        py::object own = item_at(split(path), -1);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(brothers.ptr()); ++i) {
            py::handle b = PyList_GET_ITEM(brothers.ptr(), i);
            call_method(cur, n_add_iRefI, item_at(split(b), -1));
            call_method(call(G_get_key_str.value(), root, b, gv), n_add_iRefO, own);
        }
    }
    if (hasVol) set_attr(cur, n_iVolFlag, py::bool_(true));
    return py::make_tuple(PR, py::bool_(hasVol));
}

// ---------------------------------------------------------------- order pairs and run copies

void mark_extra(py::handle root, py::handle exos) {
    py::object gv = get_attr(G_IEV.get(), n_gv);
    py::list pairs = as_list(exos);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        walk_step();
        py::handle exo = PyList_GET_ITEM(pairs.ptr(), i);
        if (!truth(tree::have_key_str(root, item_at(exo, 0), gv))) continue;
        if (!truth(tree::have_key_str(root, item_at(exo, 1), gv))) continue;
        py::object a, b;
        try {
            a = call(G_get_key_str.value(), root, item_at(exo, 0), gv);
        } catch (py::error_already_set &) {
            kv::raise_from(format("during handling first extra order key {} \n", exo));
        }
        try {
            b = call(G_get_key_str.value(), root, item_at(exo, 1), gv);
        } catch (py::error_already_set &) {
            kv::raise_from(format("during handling second extra order key {} \n", exo));
        }
        call_method(a, n_add_iRefO, item_at(exo, 1));
        call_method(b, n_add_iRefI, item_at(exo, 0));
    }
}

void load_kiev(py::handle kiev) {
    py::list pairs = items_of(kiev);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
        walk_step();
        PyObject *kv_pair = PyList_GET_ITEM(pairs.ptr(), i);
        py::handle k = PyTuple_GET_ITEM(kv_pair, 0), node = PyTuple_GET_ITEM(kv_pair, 1);
        py::object in = attr_opt(node, n_iRefI);
        if (!in) continue;
        py::list names = as_list(in);
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(names.ptr()); ++j) {
            py::handle r = PyList_GET_ITEM(names.ptr(), j);
            if (!contains(kiev, r)) continue;
            call_method(node, n_add_rRefI, r);
            call_method(get_item(kiev, r), n_add_rRefO, k);
        }
    }
}

// Calls node.<method>() for every value of a mapping (`by_key`) or every element of a list.
void each_node(py::handle container, bool by_key, Name &method) {
    if (by_key) {
        py::list pairs = items_of(container);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
            walk_step();
            call_method(PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.ptr(), i), 1), method);
        }
    } else {
        py::list nodes = as_list(container);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.ptr()); ++i) {
            walk_step();
            call_method(PyList_GET_ITEM(nodes.ptr(), i), method);
        }
    }
}

}  // namespace

void def_ref_graph(py::module_ &m) {
    kv::def(m, "is_outer_ref_list", {P("cur"), P("ref")},
            [](kv::Args &a) { return py::bool_(is_outer(a[0], a[1])); });
    kv::def(m, "is_outer_ref_str", {P("cur"), P("ref")},
            [](kv::Args &a) { return py::bool_(is_outer(split(a[0]), split(a[1]))); });
    kv::def(m, "is_self_ref_str", {P("cur_"), P("ref_")},
            [](kv::Args &a) { return py::bool_(is_self(split(a[0]), split(a[1]))); });
    kv::def(m, "is_brother_ref_str", {P("cur"), P("ref")},
            [](kv::Args &a) { return py::bool_(is_brother(split(a[0]), split(a[1]))); });
    kv::def(m, "brother_ref_str", {P("cur"), P("ref")}, [](kv::Args &a) { return brother(a[0], a[1]); });
    kv::def(m, "handle_refs", {P("cur_"), P("refs")}, [](kv::Args &a) { return handle_refs_impl(a[0], a[1]); });
    kv::def(m, "mark_ref_rec", {P("root"), P("cur"), P("path")}, [](kv::Args &a) {
        EdgeIndexScope scope;
        py::object gv = get_attr(G_IEV.get(), n_gv);
        return mark_rec(a[0], a[1], a[2], gv);
    });
    kv::def(m, "mark_ref_extra", {P("root"), P("exos")}, [](kv::Args &a) {
        EdgeIndexScope scope;
        mark_extra(a[0], a[1]);
        return py::none();
    });
    kv::def(m, "clear_ref_kiev", {P("kiev")}, [](kv::Args &a) {
        each_node(a[0], true, n_run_ref_clear);
        return py::none();
    });
    kv::def(m, "load_ref_kiev", {P("kiev")}, [](kv::Args &a) {
        EdgeIndexScope scope;
        load_kiev(a[0]);
        return py::none();
    });
    kv::def(m, "clear_ref_liev", {P("liev")}, [](kv::Args &a) {
        each_node(a[0], false, n_run_ref_clear);
        return py::none();
    });
    kv::def(m, "load_ref_liev", {P("liev")}, [](kv::Args &a) {
        each_node(a[0], false, n_load_ref);
        return py::none();
    });
}

}  // namespace run_core::ordering
