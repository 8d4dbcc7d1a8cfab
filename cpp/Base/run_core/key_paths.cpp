// Key paths: reading, writing and testing the value at a key path of a settings tree (or, with
// the mapper IEV.gv, of a node tree), and resolving a relative key path against the referring key.
//
// Only an exact dict or an exact list is a container; a component "#<int>" indexes a list, any
// other text keys a dict.  Every other value is a leaf: reading or writing through it raises
// InConsistentException, and the presence tests answer False.
#include "run_core.hpp"
#include "tree_api.hpp"

namespace run_core {
namespace tree {
namespace {

using kv::P;

// Reads, writes and tests values in nested dicts and lists, one path component at a time.
// branch_of decides what a component means for a container, the single-step functions act on that
// decision, and walk, write and have_key_list repeat the steps along a list of components, passing
// each node through the mapper m before it is indexed. The string variants split their key with
// spk and then use the list variants. The on_set family also moves dict keys to the end as it
// goes, so a path that fails halfway leaves the earlier moves done.
Global G_InConsistentException("InConsistentException"), G_incost_exception("incost_exception"),
    G_get_key("get_key"), G_get_key_list("get_key_list"), G_on_set_get_key("on_set_get_key"),
    G_on_set_get_key_list("on_set_get_key_list"), G_set_key_value("set_key_value"),
    G_set_key_list("set_key_list"), G_on_set_key_value("on_set_key_value"), G_on_set_key_list("on_set_key_list"),
    G_have_key("have_key"), G_have_key_list("have_key_list"), G_resolve_local_key_list("resolve_local_key_list"),
    G_resolve_local_key_str("resolve_local_key_str"), G_have_key_str("have_key_str");
Name n_pop("pop");

// ---------------------------------------------------------------- one step

enum class Branch { List, Dict, Neither };

// Decides how component k applies to t; for a list, `index` receives int(k[1:]).
Branch branch_of(py::handle t, py::handle k, py::object &index) {
    // Both the mark and the container type must agree: "#2" applied to a list gives List with
    // index 2, but applied to a dict it gives Neither, so a dict key that starts with "#" cannot
    // be reached through a path.
    PyTypeObject *tt = Py_TYPE(t.ptr());
    bool hash = end_char_is(k, '#', false);
    if (hash && tt == &PyList_Type) {
        Py_ssize_t one = 1;
        // Python's int() rules apply, so "#-1" gives -1 and counts from the end, while "#x" or a
        // bare "#" raises ValueError before any element is touched.
        index = steal(PyNumber_Long(slice_of(k, &one, nullptr).ptr()));
        return Branch::List;
    }
    if (!hash && tt == &PyDict_Type) return Branch::Dict;
    return Branch::Neither;
}

// Builds the exception and returns it; raising is left to the caller. The wording follows the
// component, not the container: "#0" applied to a dict is reported as a list-index against type
// dict.
py::object incost_exception_impl(py::handle k, py::handle tt) {
    const char *word = end_char_is(k, '#', false) ? "list-index" : "dictionary-key";
    py::object msg = format("type inconsitent of {} \"{}\" and type \"{}\"", text(word), k, tt);
    return call(G_InConsistentException.value(), msg);
}

// raise incost_exception(k, type(t))
[[noreturn]] void raise_inconsistent(py::handle t, py::handle k) {
    py::object e = incost_exception(k, py::handle(reinterpret_cast<PyObject *>(Py_TYPE(t.ptr()))));
    // incost_exception is reached through its Global and its result is only known to be some
    // object, while PyErr_SetObject needs an exception instance here; any other result is answered
    // with TypeError.
    if (PyExceptionInstance_Check(e.ptr()))
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw py::error_already_set();
}

// A missing dict key raises KeyError and a list index out of range raises IndexError;
// InConsistentException is kept for a component that does not fit the container.
py::object get_key_impl(py::handle t, py::handle k) {
    py::object i;
    switch (branch_of(t, k, i)) {
        case Branch::List: return get_item(t, i);
        case Branch::Dict: return get_item(t, k);
        // raise_inconsistent does not return, which is why this case yields no value.
        default: raise_inconsistent(t, k);
    }
}

// A read that changes the dict: fetching "a" from a dict ordered a, b, c leaves the order b, c, a.
// Callers must therefore not be iterating over t. Lists keep their order.
py::object on_set_get_key_impl(py::handle t, py::handle k) {
    py::object i;
    switch (branch_of(t, k, i)) {
        case Branch::List: return get_item(t, i);
        case Branch::Dict: {
            PyObject *v = PyDict_GetItemWithError(t.ptr(), k.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            if (v) {  // present: move it to the end
                // v is a borrowed reference that the dict may be the only owner of, so it has to
                // be held before the deletion or it could be freed before it is stored again.
                py::object keep = borrow(v);
                if (PyDict_DelItem(t.ptr(), k.ptr()) < 0 || PyDict_SetItem(t.ptr(), k.ptr(), keep.ptr()) < 0)
                    throw py::error_already_set();
            }
            // An absent key skipped the move above and raises KeyError here, with the dict
            // unchanged.
            return get_item(t, k);
        }
        default: raise_inconsistent(t, k);
    }
}

// A dict key that exists keeps its position and a new one is added at the end, so the last
// component of a path may be new. A list never grows this way, as the index must exist.
py::object set_key_value_impl(py::handle t, py::handle k, py::handle v) {
    py::object i;
    switch (branch_of(t, k, i)) {
        case Branch::List:
            set_item(t, i, v);
            return py::none();
        case Branch::Dict:
            check(PyDict_SetItem(t.ptr(), k.ptr(), v.ptr()));
            return py::none();
        default: raise_inconsistent(t, k);
    }
}

// Differs from set_key_value_impl only for dicts, where a plain store would leave an existing key
// at its old position; deleting it first makes the store append it.
py::object on_set_key_value_impl(py::handle t, py::handle k, py::handle v) {
    py::object i;
    switch (branch_of(t, k, i)) {
        case Branch::List:
            set_item(t, i, v);
            return py::none();
        case Branch::Dict: {
            int present = PyDict_Contains(t.ptr(), k.ptr());
            // The deletion is tried only for a present key, because PyDict_DelItem raises KeyError
            // for an absent one.
            if (present < 0 || (present && PyDict_DelItem(t.ptr(), k.ptr()) < 0)) throw py::error_already_set();
            check(PyDict_SetItem(t.ptr(), k.ptr(), v.ptr()));
            return py::none();
        }
        default: raise_inconsistent(t, k);
    }
}

// A list index counts as present exactly when -len <= index < len, so that get_key can fetch
// every component that have_key reports present.
py::object have_key_impl(py::handle t, py::handle k) {
    py::object i;
    switch (branch_of(t, k, i)) {
        case Branch::List: {
            // The bounds are compared as Python ints because the index can be larger than
            // Py_ssize_t holds. For three elements, "#-3" to "#2" are present and "#3" is not.
            py::object n = steal(PyLong_FromSsize_t(PyList_GET_SIZE(t.ptr())));
            py::object neg_n = steal(PyNumber_Negative(n.ptr()));
            return py::bool_(compare(neg_n, i, Py_LE) && compare(i, n, Py_LT));
        }
        case Branch::Dict: {
            int present = PyDict_Contains(t.ptr(), k.ptr());
            if (present < 0) throw py::error_already_set();
            return py::bool_(present == 1);
        }
        default: return py::bool_(false);
    }
}

// ---------------------------------------------------------------- along a path

py::object walk(py::handle r, py::handle ks, py::handle m, bool on_set) {
    // With r = {"a": [5, 6]} and the components "a" and "#1", t goes from r to [5, 6] to 6. The
    // mapper is applied before each step and not to the final value, so the result comes back
    // unmapped; an empty ks returns r itself.
    py::object t = borrow(r);
    for (py::handle k : ks) {
        py::object c = apply_mapper(m, t);
        t = on_set ? G_on_set_get_key.call(on_set_get_key_impl, c, k) : get_key(c, k);
    }
    return t;
}

py::object get_key_list_impl(py::handle r, py::handle ks, py::handle m) { return walk(r, ks, m, false); }
py::object on_set_get_key_list_impl(py::handle r, py::handle ks, py::handle m) { return walk(r, ks, m, true); }

// Walks to the parent of the last component and stores there. ks needs at least one component,
// since the last one names the slot to write. A missing level on the way makes the walk raise
// before anything is stored.
py::object write(py::handle r, py::handle ks, py::handle v, py::handle m, bool on_set) {
    Py_ssize_t minus_one = -1;
    py::object head = slice_of(ks, nullptr, &minus_one);
    py::object t = on_set ? G_on_set_get_key_list.call(on_set_get_key_list_impl, r, head, m)
                          : get_key_list(r, head, m);
    // walk leaves its result unmapped, so the parent has to go through m here before it can be
    // indexed.
    py::object parent = apply_mapper(m, t);
    py::object last = item_at(ks, -1);
    if (on_set) return G_on_set_key_value.call(on_set_key_value_impl, parent, last, v);
    return G_set_key_value.call(set_key_value_impl, parent, last, v);
}

py::object set_key_list_impl(py::handle r, py::handle ks, py::handle v, py::handle m) { return write(r, ks, v, m, false); }
py::object on_set_key_list_impl(py::handle r, py::handle ks, py::handle v, py::handle m) { return write(r, ks, v, m, true); }

// Stops at the first component that is absent, so get_key is called only for components that
// have_key has accepted. An empty ks is present, as it stands for r itself. The plain get_key is
// used, so testing a path does not reorder any dict.
py::object have_key_list_impl(py::handle r, py::handle ks, py::handle m) {
    py::object t = borrow(r);
    for (py::handle k : ks) {
        py::object c = apply_mapper(m, t);
        if (!truth(have_key(c, k))) return py::bool_(false);
        t = get_key(c, k);
    }
    return py::bool_(true);
}

// spk drops empty parts, so "/a//b/" tests the same path as "a/b", and the empty string gives no
// components and therefore True.
py::object have_key_str_impl(py::handle r, py::handle s, py::handle m) { return have_key_list(r, spk(s), m); }

py::object resolve_local_key_list_impl(py::handle cur_list, py::handle key_list) {
    py::list p = as_list(cur_list);
    // The last component of cur_list is the referring key's own name; removing it makes its parent
    // the starting point. From a, b, c the reference "..", "x" first leaves a, b, then a, and ends
    // as a, x.
    if (PyList_GET_SIZE(p.ptr()) > 0) call_method(p, n_pop);
    for (py::handle k : key_list) {
        if (equals(k, ".")) continue;
        if (equals(k, "..")) {
            // Going up from the root has no effect: surplus ".." components are dropped and raise
            // no error.
            if (PyList_GET_SIZE(p.ptr()) > 0) call_method(p, n_pop);
            continue;
        }
        p.append(k);
    }
    return p;
}

// A leading "/" does not make ref absolute, because spk drops the empty part before it: "/x" and
// "x" resolve alike.
py::object resolve_local_key_str_impl(py::handle cur, py::handle ref) {
    return resolve_local_key_list(spk(cur), spk(ref));
}

}  // namespace

py::object incost_exception(py::handle k, py::handle tt) {
    return G_incost_exception.call(incost_exception_impl, k, tt);
}
py::object get_key(py::handle t, py::handle k) { return G_get_key.call(get_key_impl, t, k); }
py::object get_key_list(py::handle r, py::handle ks, py::handle m) {
    return G_get_key_list.call(get_key_list_impl, r, ks, m);
}
py::object have_key(py::handle t, py::handle k) { return G_have_key.call(have_key_impl, t, k); }
py::object have_key_list(py::handle r, py::handle ks, py::handle m) {
    return G_have_key_list.call(have_key_list_impl, r, ks, m);
}
py::object have_key_str(py::handle r, py::handle s, py::handle m) {
    return G_have_key_str.call(have_key_str_impl, r, s, m);
}
// Without a mapper to pass on, this calls the module's function with two arguments, so that the
// default of its parameter m applies.
py::object have_key_str(py::handle r, py::handle s) { return call(G_have_key_str.value(), r, s); }
py::object resolve_local_key_list(py::handle cur_list, py::handle key_list) {
    return G_resolve_local_key_list.call(resolve_local_key_list_impl, cur_list, key_list);
}
py::object resolve_local_key_str(py::handle cur, py::handle ref) {
    return G_resolve_local_key_str.call(resolve_local_key_str_impl, cur, ref);
}

}  // namespace tree

using kv::P;
using namespace tree;

void def_key_paths(py::module_ &m) {
    // incost_exception_impl looks this class up each time it builds an error, so it has to be on
    // the module before a path operation can fail cleanly with it.
    kv::make_class(m, "InConsistentException", py::make_tuple(py::handle(PyExc_Exception)));

    // Builds a new parameter for each definition below, with the identity mapper as its default.
    // The captured m is the module; the quoted "m" is the name of the Python parameter.
    auto mapper = [&m] { return P("m").def(make_identity_mapper(m)); };

    def_global(m, G_incost_exception, {P("k"), P("tt")},
               [](kv::Args &a) { return incost_exception_impl(a[0], a[1]); },
               "A new InConsistentException for component k applied to a value of type tt.");
    def_global(m, G_get_key, {P("t"), P("k")}, [](kv::Args &a) { return get_key_impl(a[0], a[1]); },
               "The value of container t at component k.");
    def_global(m, G_get_key_list, {P("r"), P("ks"), mapper()},
               [](kv::Args &a) { return get_key_list_impl(a[0], a[1], a[2]); },
               "The value at key list ks under r; m maps each value before it is indexed.");
    def_global(m, G_on_set_get_key, {P("t"), P("k")}, [](kv::Args &a) { return on_set_get_key_impl(a[0], a[1]); },
               "The value of t at k; a dict key that is present moves to the end of t.");
    def_global(m, G_on_set_get_key_list, {P("r"), P("ks"), mapper()},
               [](kv::Args &a) { return on_set_get_key_list_impl(a[0], a[1], a[2]); },
               "The value at ks under r; every dict key on the path moves to the end of its dict.");
    kv::def(m, "get_key_str", {P("r"), P("s"), mapper()},
            [](kv::Args &a) { return get_key_list(a[0], spk(a[1]), a[2]); },
            "The value at key string s under r.");
    def_global(m, G_set_key_value, {P("t"), P("k"), P("v")},
               [](kv::Args &a) { return set_key_value_impl(a[0], a[1], a[2]); },
               "Set t at k to v (a list index must name an existing element).");
    def_global(m, G_set_key_list, {P("r"), P("ks"), P("v"), mapper()},
               [](kv::Args &a) { return set_key_list_impl(a[0], a[1], a[2], a[3]); },
               "Set the value at key list ks under r to v; no level is created.");
    kv::def(m, "set_key_str", {P("r"), P("s"), P("v"), mapper()},
            [](kv::Args &a) { return G_set_key_list.call(set_key_list_impl, a[0], spk(a[1]), a[2], a[3]); },
            "Set the value at key string s under r to v.");
    def_global(m, G_on_set_key_value, {P("t"), P("k"), P("v")},
               [](kv::Args &a) { return on_set_key_value_impl(a[0], a[1], a[2]); },
               "Set t at k to v; a dict key moves to the end.");
    def_global(m, G_on_set_key_list, {P("r"), P("ks"), P("v"), mapper()},
               [](kv::Args &a) { return on_set_key_list_impl(a[0], a[1], a[2], a[3]); },
               "Set the value at ks under r to v; every dict key on the path moves to the end.");
    kv::def(m, "on_set_key_str", {P("r"), P("s"), P("v"), mapper()},
            [](kv::Args &a) {
                return G_on_set_key_list.call(on_set_key_list_impl, a[0], spk(a[1]), a[2], a[3]);
            },
            "Set the value at key string s under r to v; every dict key on the path moves to the end.");
    def_global(m, G_have_key, {P("t"), P("k")}, [](kv::Args &a) { return have_key_impl(a[0], a[1]); },
               "True when component k names an entry of container t.");
    def_global(m, G_have_key_list, {P("r"), P("ks"), mapper()},
               [](kv::Args &a) { return have_key_list_impl(a[0], a[1], a[2]); },
               "True when key list ks names a value under r.");
    def_global(m, G_resolve_local_key_list, {P("cur_list"), P("key_list")},
               [](kv::Args &a) { return resolve_local_key_list_impl(a[0], a[1]); },
               "Key list key_list resolved from the parent of cur_list (\".\" stays, \"..\" goes up).");
    def_global(m, G_resolve_local_key_str, {P("cur"), P("ref")},
               [](kv::Args &a) { return resolve_local_key_str_impl(a[0], a[1]); },
               "The key list of relative key string ref resolved from the parent of key string cur.");
    def_global(m, G_have_key_str, {P("r"), P("s"), mapper()},
               [](kv::Args &a) { return have_key_str_impl(a[0], a[1], a[2]); },
               "True when key string s names a value under r.");
    // resolve_local_key_str already returns a list of components, hence have_key_list and not
    // have_key_str. With cur "a/b", the reference "./c" tests a/c and "../c" tests c.
    kv::def(m, "have_local_key_str", {P("root"), P("cur"), P("ref"), mapper()},
            [](kv::Args &a) { return have_key_list(a[0], resolve_local_key_str(a[1], a[2]), a[3]); },
            "True when ref, resolved relative to key string cur, names a value under root.");
}

}  // namespace run_core
