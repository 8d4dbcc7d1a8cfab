// The node tree: class IEV (one node per container and per leaf of a settings tree, with optional
// fields that exist only once written), the type test isiev and the builder toiev.
#include "ordering.hpp"

#include <unordered_map>

namespace run_core::ordering {

using kv::P;

// ---------------------------------------------------------------- edge lists

namespace {

// Replaces the scan of a long edge list by a hash lookup. The map below is keyed by the list's
// address, which is why the list has to stay alive as long as its entry.
struct EdgeIndex {
    py::object list;     // the edge list (held, so its address stays its own)
    py::object entries;  // dict used as an insertion-ordered set of the list's entries
    Py_ssize_t synced;   // the list's length when `entries` last matched it
};

constexpr Py_ssize_t kIndexFrom = 16;  // lists at least this long get an index
// Number of EdgeIndexScope objects now open; add_edge uses the index only while it is above zero,
// and an inner scope that closes leaves the index to the outer one.
int g_scopes = 0;
std::unordered_map<PyObject *, EdgeIndex> g_index;

// The index of `lst`, rebuilt when the list changed behind it; null when an entry is unhashable.
EdgeIndex *index_of(py::handle lst) {
    Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
    auto it = g_index.find(lst.ptr());
    // Only the length is compared, so entries must not be replaced in place while a scope is open.
    if (it != g_index.end() && it->second.synced == n) return &it->second;
    py::dict entries;
    // The size is read again at each step and the entry is held, because hashing it can run Python
    // code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lst.ptr()); ++i) {
        py::object e = borrow(PyList_GET_ITEM(lst.ptr(), i));
        if (PyDict_SetItem(entries.ptr(), e.ptr(), Py_None) < 0) {
            // Failing to hash is no error for the caller: it is cleared, an outdated index is
            // dropped, and add_edge falls back to scanning.
            PyErr_Clear();
            if (it != g_index.end()) g_index.erase(it);
            return nullptr;
        }
    }
    EdgeIndex &slot = g_index[lst.ptr()];
    slot.list = borrow(lst);
    slot.entries = std::move(entries);
    slot.synced = PyList_GET_SIZE(lst.ptr());
    return &slot;
}

}  // namespace

EdgeIndexScope::EdgeIndexScope() { ++g_scopes; }

EdgeIndexScope::~EdgeIndexScope() {
    if (--g_scopes == 0 && !g_index.empty()) {
        // The map is emptied by the swap before its lists are released, since releasing objects
        // can run Python code that comes back to add_edge.
        std::unordered_map<PyObject *, EdgeIndex> done;
        done.swap(g_index);
    }
}

void add_edge(py::handle node, Name &field, py::handle ref) {
    py::object lst = attr_opt(node, field);
    if (!lst) {
        lst = py::list();
        // The new list goes onto the node before anything is appended, so the append below reaches
        // the node's own list.
        set_attr(node, field, lst);
    }
    // A short list is scanned: cheaper than keeping an index beside it.
    if (g_scopes > 0 && PyList_CheckExact(lst.ptr()) && PyList_GET_SIZE(lst.ptr()) >= kIndexFrom) {
        if (EdgeIndex *ix = index_of(lst)) {
            int present = PyDict_Contains(ix->entries.ptr(), ref.ptr());
            if (present < 0) {
                PyErr_Clear();  // an unhashable entry: scan the list below
            } else {
                if (present) return;
                // The list is extended first and synced last. If the dict insertion throws, synced
                // no longer equals the list's length and the next lookup rebuilds the index.
                check(PyList_Append(lst.ptr(), ref.ptr()));
                check(PyDict_SetItem(ix->entries.ptr(), ref.ptr(), Py_None));
                ix->synced = PyList_GET_SIZE(lst.ptr());
                return;
            }
        }
    }
    if (!contains(lst, ref)) append(lst, ref);
}

// With n = 20, "#12" builds 1 and then 12 and returns 12; with n = 12 it returns -1. "#0" is
// accepted, "#07" is not, and n = 0 rejects every name.
Py_ssize_t sibling_index(PyObject *name, Py_ssize_t n) {
    if (!PyUnicode_Check(name)) return -1;
    Py_ssize_t len = PyUnicode_GET_LENGTH(name);
    // A '#' and at most 18 digits keep the number below 10^18, which fits a 64-bit Py_ssize_t.
    if (len < 2 || len > 19 || PyUnicode_READ_CHAR(name, 0) != '#') return -1;
    if (PyUnicode_READ_CHAR(name, 1) == '0' && len > 2) return -1;  // leading zero
    Py_ssize_t idx = 0;
    for (Py_ssize_t i = 1; i < len; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (c < '0' || c > '9') return -1;
        idx = idx * 10 + static_cast<Py_ssize_t>(c - '0');
        // Further digits can only make the number larger, so the loop can stop here.
        if (idx >= n) return -1;
    }
    return idx;
}

// ---------------------------------------------------------------- IEV

namespace {

// Empties node.<field> in place when the node has it.
void empty_field(py::handle node, Name &field) {
    // The list object stays on the node, so other holders of it see it emptied too; an absent
    // field stays absent.
    if (py::object lst = attr_opt(node, field)) empty_in_place(lst);
}

// node.<to> = list(node.<from>) when the node has <from>.
void copy_field(py::handle node, Name &from, Name &to) {
    // The copy keeps the two lists apart, so emptying or extending one leaves the other alone.
    // Without <from>, <to> keeps what it had.
    if (py::object lst = attr_opt(node, from)) set_attr(node, to, as_list(lst));
}

// Children are wrapped before their container: {"a": [1, 2]} becomes IEV({"a": IEV([IEV(1),
// IEV(2)])}). The containers are new, so w is not modified. Tuples and subclasses of list or dict
// fail the exact type tests and become leaves.
py::object toiev_rec(py::handle cls, py::handle w) {
    kv::RecursionGuard guard(" while building the node tree");
    walk_step();
    if (PyList_CheckExact(w.ptr())) {
        py::list out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.ptr()); ++i) {
            py::object e = borrow(PyList_GET_ITEM(w.ptr(), i));
            append(out, toiev_rec(cls, e));
        }
        return call(cls, out);
    }
    if (PyDict_CheckExact(w.ptr())) {
        py::dict out;
        // The pairs are a snapshot, so the walk does not depend on the dict staying unchanged
        // while cls runs; key order carries over.
        py::list pairs = items_of(w);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
            PyObject *kv_pair = PyList_GET_ITEM(pairs.ptr(), i);
            py::handle k = PyTuple_GET_ITEM(kv_pair, 0), val = PyTuple_GET_ITEM(kv_pair, 1);
            set_item(out, k, toiev_rec(cls, val));
        }
        return call(cls, out);
    }
    return call(cls, w);
}

}  // namespace

void def_node_tree(py::module_ &m) {
    py::dict ns;
    ns["__maj_type__"] = py::str("IEV");
    py::object cls = kv::make_class(m, "IEV", py::tuple(), ns);

    // Only v exists after construction. The edge lists appear on first write, hence the attr_opt
    // lookups in the helpers above.
    kv::method(cls, "__init__", {P("self"), P("v_")}, [](kv::Args &a) {
        set_attr(a[0], n_v, a[1]);
        return py::none();
    });
    kv::method(cls, "clear_nxt", {P("self")}, [](kv::Args &a) {
        set_attr(a[0], n_nxt, py::none());
        return py::none();
    });
    kv::method(cls, "set_nxt", {P("self"), P("nv")}, [](kv::Args &a) {
        set_attr(a[0], n_nxt, a[1]);
        return py::none();
    });
    // Raises AttributeError until set_nxt or clear_nxt has run, as __init__ does not create the
    // field.
    kv::method(cls, "get_nxt", {P("self")}, [](kv::Args &a) { return get_attr(a[0], n_nxt); });
    kv::method(cls, "__del__", {P("self")}, [](kv::Args &) { return py::none(); });
    kv::method(cls, "gv", {P("self")}, [](kv::Args &a) { return get_attr(a[0], n_v); },
               "The wrapped value: the mapper that walks key strings through a node tree.");
    kv::method(cls, "__getitem__", {P("self"), P("k")}, [](kv::Args &a) {
        // Taken from the class, gv is a plain function of a node, which get_key_str can apply to
        // the nodes it passes.
        py::object gv = get_attr(G_IEV.get(), n_gv);
        return call(G_get_key_str.value(), a[0], a[1], gv);
    });
    // The incoming side of an edge: mark_rec stores here the keys of the siblings this node refers
    // to, and adds this node's own key to their iRefO.
    kv::method(cls, "add_iRefI", {P("self"), P("ref")}, [](kv::Args &a) {
        add_edge(a[0], n_iRefI, a[1]);
        return py::none();
    });
    kv::method(cls, "add_iRefO", {P("self"), P("ref")}, [](kv::Args &a) {
        add_edge(a[0], n_iRefO, a[1]);
        return py::none();
    });
    // The rRef lists are the copies used for a run; changing them leaves the iRef lists intact.
    kv::method(cls, "add_rRefI", {P("self"), P("ref")}, [](kv::Args &a) {
        add_edge(a[0], n_rRefI, a[1]);
        return py::none();
    });
    kv::method(cls, "add_rRefO", {P("self"), P("ref")}, [](kv::Args &a) {
        add_edge(a[0], n_rRefO, a[1]);
        return py::none();
    });
    // Empties just the iRef lists; the run copies are left to run_ref_clear.
    kv::method(cls, "init_ref_reset", {P("self")}, [](kv::Args &a) {
        empty_field(a[0], n_iRefI);
        empty_field(a[0], n_iRefO);
        return py::none();
    });
    kv::method(cls, "run_ref_clear", {P("self")}, [](kv::Args &a) {
        empty_field(a[0], n_rRefI);
        empty_field(a[0], n_rRefO);
        return py::none();
    });
    // Copies the lists whole, while load_kiev in ref_graph.cpp takes over only names present in
    // its mapping.
    kv::method(cls, "load_ref", {P("self")}, [](kv::Args &a) {
        copy_field(a[0], n_iRefI, n_rRefI);
        copy_field(a[0], n_iRefO, n_rRefO);
        return py::none();
    });
    kv::method(cls, "has", {P("self"), P("w")}, [](kv::Args &a) {
        if (!PyUnicode_Check(a[1].ptr())) kv::raise(PyExc_TypeError, "hasattr(): attribute name must be string");
        return py::bool_(static_cast<bool>(attr_opt(a[0], a[1])));  // hasattr(self, w)
    });

    kv::def(m, "isiev", {P("v")}, [](kv::Args &a) {
        // Asks for the same string that the class carries as its __maj_type__.
        return call_method(G_cm.value(), n_isit, a[0], py::str("IEV"));
    });
    // The class is looked up once and passed down, so one tree is built from one class even if IEV
    // is rebound meanwhile.
    kv::def(m, "toiev", {P("w")}, [](kv::Args &a) { return toiev_rec(G_IEV.value(), a[0]); },
            "The node tree of settings tree `w`: one IEV per container and per leaf.");
}

}  // namespace run_core::ordering
