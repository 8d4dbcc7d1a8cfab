/*
 * Unpacks two values through the iterator protocol, the path unpack2 takes for anything but an
 * exact 2-tuple.
 */
#include "support/py_ops.hpp"

namespace kv::detail {

std::pair<py::object, py::object> unpack2_iterated(py::handle obj) {
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) {
        // Only a TypeError is reworded; other errors from __iter__ pass unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        got[i] = next_item(iter);
        if (!got[i]) {
            // i equals the items already received: a one-element list fails at i = 1, giving "got
            // 1".
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
    }
    // One extra item is requested, so even an endless iterator stops here.
    if (next_item(iter)) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    return {std::move(got[0]), std::move(got[1])};
}

}  // namespace kv::detail
