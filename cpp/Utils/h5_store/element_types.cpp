// Element types and shapes: the type table, the small shape helpers and the choice of the storage
// type of a dataset.
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_shape{"shape"}, n_kind{"kind"}, n_itemsize{"itemsize"}, n_result_type{"result_type"}, n_dtype{"dtype"},
    n_astype{"astype"};
Global G_decide_type_r{"decide_type_r"}, G_type_shoot{"type_shoot"};

// The look-up is by exact type, so bool, though a subclass of int, does not find the int entry and
// comes back as itself, as does a numpy scalar type. The table is fetched at each call, so a
// changed type_shoot takes effect at once.
py::object decide_type_r(py::handle t) {
    py::handle table = G_type_shoot.get();
    if (kv::contains(table, t)) return kv::get_item(table, t);
    return kv::borrow(t);
}

py::object dim(kv::Args &a) { return py::int_(kv::length(kv::call_method(G_np.get(), n_shape, a[0]))); }

}  // namespace

py::object vols_len(py::handle vols, py::handle volkeys) {
    py::list out;
    for (py::handle k : volkeys) out.append(py::int_(kv::length(kv::get_item(vols, k))));
    return out;
}

py::object dim_size(py::handle tup) {
    // The product is built with Python integers, so a very large shape cannot overflow: (3, 4)
    // gives 1 * 3 * 4 = 12.
    py::object r = py::int_(1);
    for (py::handle x : tup) r = r * kv::borrow(x);
    return r;
}

py::object decide_type(py::handle w) {
    // The type of the first scalar of w decides; the shape is taken once (it may convert a whole
    // nested list).
    Py_ssize_t n = kv::length(kv::call_method(G_np.get(), n_shape, w));
    // Up to four axes are accepted; the check comes before any element is taken.
    if (n >= 5) kv::raise(PyExc_Exception, "-decide_type- dimention too high");
    py::object s = kv::borrow(w);
    py::int_ first(0);
    // Takes element 0 once per axis: [[1, 2], [3, 4]] has n = 2 and goes to [1, 2], then to 1,
    // whose type int gives int64. With n = 0 the loop does not run and the type of w itself
    // counts.
    for (Py_ssize_t i = 0; i < n; ++i) s = kv::get_item(s, first);
    py::handle t = reinterpret_cast<PyObject *>(Py_TYPE(s.ptr()));
    return G_decide_type_r.call(decide_type_r, t);
}

void def_type_shoot(py::module_ &m) {
    // Read from the module, so np must already be bound there when this step runs.
    py::object np = m.attr("np");
    py::dict table;
    table[reinterpret_cast<PyObject *>(&PyUnicode_Type)] = py::str("S64");
    table[reinterpret_cast<PyObject *>(&PyLong_Type)] = np.attr("int64");
    table[reinterpret_cast<PyObject *>(&PyFloat_Type)] = np.attr("float64");
    table[reinterpret_cast<PyObject *>(&PyComplex_Type)] = np.attr("complex128");
    m.attr("type_shoot") = table;
}

void def_dim(py::module_ &m) {
    kv::def(m, "dim", {P("v")}, dim, "Number of axes of v, as numpy's shape counts them (0 for a number or a text).");
}

void def_vols_len(py::module_ &m) {
    kv::def_global(m, G_vols_len, {P("vols"), P("volkeys")}, [](kv::Args &a) { return vols_len(a[0], a[1]); },
                   "Lengths of the sweeps of vols, taken in the order of the names volkeys.");
}

void def_dim_size(py::module_ &m) {
    kv::def_global(m, G_dim_size, {P("tup")}, [](kv::Args &a) { return dim_size(a[0]); },
                   "Product of the axis lengths of a shape (1 for an empty shape).");
}

void def_decide_type_r(py::module_ &m) {
    kv::def_global(m, G_decide_type_r, {P("t")}, [](kv::Args &a) { return decide_type_r(a[0]); },
                   "Storage element type for the type t: its entry of type_shoot, else t itself.");
}

void def_decide_type(py::module_ &m) {
    kv::def_global(m, G_decide_type, {P("w")}, [](kv::Args &a) { return decide_type(a[0]); },
                   "Storage element type for a value or a nested sequence of values, from its first scalar.");
}

namespace {

// Rank of a numeric kind on the ladder bool < integer < float < complex; -1 for other kinds.
int numeric_rank(char kind) {
    switch (kind) {
        case 'b': return 0;
        case 'u':
        case 'i': return 1;
        case 'f': return 2;
        case 'c': return 3;
        default: return -1;
    }
}

// numpy gives the kind as a text of one character, hence the first one is enough.
char kind_of(const py::object &dt) { return py::cast<std::string>(kv::get_attr(dt, n_kind))[0]; }

}  // namespace

py::object lossless_type(const py::object &dt, const py::object &natural) {
    char k = kind_of(dt), nk = kind_of(natural);
    int r = numeric_rank(k), nr = numeric_rank(nk);
    // Widens only up the ladder: int64 with float64 values has ranks 1 and 2 and becomes float64,
    // while float64 with int64 values stays as it is.
    if (r >= 0 && nr > r) return kv::call_method(G_np.get(), n_result_type, dt, natural);
    if (k == 'S' && (nk == 'S' || nk == 'U')) {
        // Texts are stored as ASCII bytes: one byte per character.
        long need = py::cast<long>(kv::get_attr(natural, n_itemsize)) / (nk == 'U' ? 4 : 1);
        // numpy holds a U character in 4 bytes, so U80 has itemsize 320 and needs 80: S64 grows to
        // S80, while U10 needs 10 and leaves S64 alone.
        if (need > py::cast<long>(kv::get_attr(dt, n_itemsize)))
            return kv::call_method(G_np.get(), n_dtype, kv::format("S{}", need));
    }
    return dt;
}

py::object as_type(const py::object &arr, const py::object &dt) {
    // With equal types the caller gets arr itself, not a copy.
    if (kv::get_attr(arr, n_dtype).equal(dt)) return arr;
    return kv::call_method(arr, n_astype, dt);
}

}  // namespace h5_store
