// The settings-tree side of run_core: the identity mappers that are the default `m` of the key-path
// functions, and small text operations that keep the interpreter's own errors.
#pragma once

#include "module_globals.hpp"

namespace run_core::tree {
namespace py = pybind11;

// ---- identity mappers: the default `m` of the key-path functions

// Makes a new identity mapper (a function of one argument that returns it).
py::object make_identity_mapper(py::module_ &m);
// m(x), skipping the call for this module's identity mappers.
py::object apply_mapper(py::handle m, py::handle x);

// ---- small Python operations that keep the interpreter's own errors

// obj[i] as the subscription does it: i reaches __getitem__ as an int (an exact str, list or tuple
// is indexed directly, with the same result and errors).
py::object item_at(py::handle obj, Py_ssize_t i);
// obj[start:] / obj[:stop] / obj[start:stop] (a null bound is left open)
py::object slice_of(py::handle obj, const Py_ssize_t *start, const Py_ssize_t *stop);
// obj == text
bool equals(py::handle obj, const char *text);
// True when obj[0] == ch (obj[-1] when `last`); errors of the indexing pass through.
bool end_char_is(py::handle obj, char ch, bool last);

}  // namespace run_core::tree
