// Small operations on Python objects for C++ code that calls into the interpreter: each keeps the
// interpreter's own semantics and errors (a failing call throws py::error_already_set with the
// Python error set), without the overhead of pybind11's generic accessors on hot paths.
#pragma once

#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// ---------------------------------------------------------------- recursion depth

// Holds one level of the interpreter's recursion limit while a walk recurses in C++ (nested
// settings, groups inside groups, nested values being written): a structure nested beyond the
// limit, or one that contains itself, raises RecursionError instead of exhausting the C stack.
// `where` ends the error's message (" while writing settings text", " in topo_KAHN").
struct RecursionGuard {
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace kv
