// Small helpers for name lists and texts, shared by the data boxes and the pair expressions.
#include "chart_style.hpp"

namespace chart_style {
using kv::P;

namespace {

// The text form of `v`: a text as it is, anything else through str().
py::object text_form(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return kv::borrow(v);
    return kv::steal(PyObject_Str(v.ptr()));
}

py::object once_str_list(kv::Args &a) {
    py::dict seen;  // insertion-ordered: each text keeps its first position
    py::object it = kv::iterate(a[0]);
    while (py::object k = kv::next_item(it)) kv::set_item(seen, text_form(k), py::none());
    return kv::as_list(seen);
}

py::object check_same(kv::Args &a) {
    py::handle A = a[0], B = a[1];
    if (kv::length(A) != kv::length(B)) return py::bool_(false);
    py::object it = kv::iterate(A);
    Py_ssize_t ia = 0;
    while (py::object item = kv::next_item(it)) {
        py::object other = kv::get_item(B, py::int_(ia++));
        if (kv::compare_truth(item, other, Py_NE)) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object n_card(kv::Args &a) {
    Py_ssize_t n = PyNumber_AsSsize_t(kv::steal(PyNumber_Index(a[0].ptr())).ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(py::list());
    return out;
}

py::object de_space(kv::Args &a) {
    py::object w = text_form(a[0]);
    return kv::steal(PyUnicode_Replace(w.ptr(), kv::text(" ").ptr(), kv::text("").ptr(), -1));
}

}  // namespace

void def_helpers(py::module_ &m) {
    kv::def(m, "once_str_list", {P("A")}, once_str_list,
            "The text form of each item of A, each distinct text once, in order of first appearance.");
    kv::def(m, "check_same", {P("A"), P("B")}, check_same,
            "True when A and B have the same length and equal items at every index.");
    kv::def(m, "n_card", {P("n")}, n_card, "A new list of n new, separate empty lists.");
    kv::def(m, "de_space", {P("_w_")}, de_space,
            "The text form of _w_ with every blank (U+0020) removed; other white space stays.");
}

}  // namespace chart_style
