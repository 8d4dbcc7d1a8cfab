// Element types and shapes: the type table, the small shape helpers and the choice of the storage
// type of a dataset.
#include "h5_store.hpp"

namespace h5_store {

void def_type_shoot(py::module_ &m) {
    py::object np = m.attr("np");
    py::dict table;
    table[reinterpret_cast<PyObject *>(&PyUnicode_Type)] = py::str("S64");
    table[reinterpret_cast<PyObject *>(&PyLong_Type)] = np.attr("int64");
    table[reinterpret_cast<PyObject *>(&PyFloat_Type)] = np.attr("float64");
    table[reinterpret_cast<PyObject *>(&PyComplex_Type)] = np.attr("complex128");
    m.attr("type_shoot") = table;
}

void def_dim(py::module_ &m) {
    kv::def(m, "dim", {P("v")}, [](kv::Args &a) -> py::object {
        return py::int_(py::len(mattr("np").attr("shape")(a[0])));
    }, "Number of axes of v, as numpy's shape counts them (0 for a number or a text).");
}

void def_vols_len(py::module_ &m) {
    kv::def(m, "vols_len", {P("vols"), P("volkeys")}, [](kv::Args &a) -> py::object {
        py::list out;
        for (py::handle k : a[1]) out.append(py::int_(py::len(a[0][k])));
        return out;
    }, "Lengths of the sweeps of vols, taken in the order of the names volkeys.");
}

void def_dim_size(py::module_ &m) {
    kv::def(m, "dim_size", {P("tup")}, [](kv::Args &a) -> py::object {
        py::object r = py::int_(1);
        for (py::handle x : a[0]) r = r * py::reinterpret_borrow<py::object>(x);
        return r;
    }, "Product of the axis lengths of a shape (1 for an empty shape).");
}

void def_decide_type_r(py::module_ &m) {
    kv::def(m, "decide_type_r", {P("t")}, [](kv::Args &a) -> py::object {
        py::object table = mattr("type_shoot");
        if (table.contains(a[0])) return table[a[0]];
        return a[0];
    }, "Storage element type for the type t: its entry of type_shoot, else t itself.");
}

void def_decide_type(py::module_ &m) {
    kv::def(m, "decide_type", {P("w")}, [](kv::Args &a) -> py::object {
        // The type of the first scalar of w decides; the shape is taken once (it may convert a
        // whole nested list).
        size_t n = py::len(mattr("np").attr("shape")(a[0]));
        if (n >= 5) kv::raise(PyExc_Exception, "-decide_type- dimention too high");
        py::object s = a[0];
        for (size_t i = 0; i < n; ++i) s = s[py::int_(0)];
        return mattr("decide_type_r")(py::type::of(s));
    }, "Storage element type for a value or a nested sequence of values, from its first scalar.");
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

char kind_of(const py::object &dt) { return py::cast<std::string>(dt.attr("kind"))[0]; }

}  // namespace

py::object lossless_type(const py::object &dt, const py::object &natural) {
    char k = kind_of(dt), nk = kind_of(natural);
    int r = numeric_rank(k), nr = numeric_rank(nk);
    if (r >= 0 && nr > r) return mattr("np").attr("result_type")(dt, natural);
    if (k == 'S' && (nk == 'S' || nk == 'U')) {
        // Texts are stored as ASCII bytes: one byte per character.
        long need = py::cast<long>(natural.attr("itemsize")) / (nk == 'U' ? 4 : 1);
        if (need > py::cast<long>(dt.attr("itemsize")))
            return mattr("np").attr("dtype")(py::str("S{}").format(need));
    }
    return dt;
}

py::object as_type(const py::object &arr, const py::object &dt) {
    if (py::object(arr.attr("dtype")).equal(dt)) return arr;
    return arr.attr("astype")(dt);
}

}  // namespace h5_store
