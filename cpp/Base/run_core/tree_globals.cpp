/*
 * Gives the settings-tree functions indexing, slicing, text tests and mapper calls that act as
 * Python's own. Exact built-in types take a direct route; other objects go through their own
 * methods, so overrides still run. The mappers made here are recorded in one shared list, which
 * apply_mapper searches.
 */
#include "tree_globals.hpp"

#include <vector>

namespace run_core::tree {
namespace {

std::vector<PyObject *> g_identity;  // the identity mappers made at import (kept alive as defaults)

}  // namespace

py::object make_identity_mapper(py::module_ &m) {
    kv::FunctionSpec spec{"<lambda>", "<lambda>", "", {kv::P("x")}, py::object()};
    py::object f = kv::make_function(m, std::move(spec), [](kv::Args &a) { return a[0]; });
    g_identity.push_back(f.ptr());
    return f;
}

// Recognises an identity mapper by object address, so a different function that also returns its
// argument is still called.
py::object apply_mapper(py::handle m, py::handle x) {
    for (PyObject *id : g_identity)
        if (m.ptr() == id) return borrow(x);
    return steal(PyObject_CallOneArg(m.ptr(), x.ptr()));
}

py::object item_at(py::handle obj, Py_ssize_t i) {
    if (PyUnicode_CheckExact(obj.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(obj.ptr());
        Py_ssize_t j = i < 0 ? i + n : i;
        // Checked here because PyUnicode_Substring gives an empty text, not an error, for a start
        // past the end. With "abc", -1 becomes 2 and yields "c"; -4 becomes -1 and raises.
        if (j < 0 || j >= n) kv::raise(PyExc_IndexError, "string index out of range");
        return steal(PyUnicode_Substring(obj.ptr(), j, j + 1));
    }
    // a negative index is counted from the end here, as the list's and the tuple's subscription do
    if (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) return steal(PySequence_GetItem(obj.ptr(), i));
    py::object idx = steal(PyLong_FromSsize_t(i));
    return get_item(obj, idx);
}

py::object slice_of(py::handle obj, const Py_ssize_t *start, const Py_ssize_t *stop) {
    py::object a = start ? steal(PyLong_FromSsize_t(*start)) : py::none();
    py::object b = stop ? steal(PyLong_FromSsize_t(*stop)) : py::none();
    py::object sl = steal(PySlice_New(a.ptr(), b.ptr(), nullptr));
    return get_item(obj, sl);
}

bool equals(py::handle obj, const char *s) {
    if (PyUnicode_CheckExact(obj.ptr())) return PyUnicode_CompareWithASCIIString(obj.ptr(), s) == 0;
    return eq(obj, text(s));
}

bool end_char_is(py::handle obj, char ch, bool last) {
    if (PyUnicode_CheckExact(obj.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(obj.ptr());
        // PyUnicode_READ_CHAR checks no bounds, so an empty text must be stopped before it.
        if (n == 0) kv::raise(PyExc_IndexError, "string index out of range");
        return PyUnicode_READ_CHAR(obj.ptr(), last ? n - 1 : 0) == static_cast<Py_UCS4>(ch);
    }
    char text[2] = {ch, 0};
    return equals(item_at(obj, last ? -1 : 0), text);
}

}  // namespace run_core::tree
