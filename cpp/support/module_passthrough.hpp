// A module definition whose import fails with the module body's own error.
//
// KV_MODULE goes through pybind11's module entry, which turns any error of the body into
// ImportError("initialization failed") with the error as its cause.  A module whose body does real
// work at import (reads a file, for instance) must fail the import the way a Python module body
// does: with that very error (a missing file gives FileNotFoundError).
//   KV_MODULE_PASSTHROUGH(matrix_import, m) { ...module body... }
// Otherwise it is KV_MODULE: the body runs once per process, a reload leaves the module as it is;
// a body that failed runs again at the next import.  A new module object made after the first
// import (the name was removed from sys.modules) receives the names the body made, the way the
// interpreter hands out a copy of a loaded single-phase extension module.
#pragma once

#include <pybind11/pybind11.h>

#include "support/errors.hpp"

#define KV_MODULE_PASSTHROUGH(name, m)                                                     \
    static void kv_module_body_##name(::pybind11::module_ &);                              \
    PYBIND11_MODULE_PYINIT(name)                                                           \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                             \
        static PyObject *kv_first_ = nullptr; /* the module the body ran in; kept */      \
        if (kv_first_) {                                                                   \
            if (pm == kv_first_) return 0;                                                 \
            return PyDict_Merge(PyModule_GetDict(pm), PyModule_GetDict(kv_first_), 0);     \
        }                                                                                  \
        try {                                                                              \
            ::pybind11::detail::ensure_internals();                                        \
            auto kv_module_ = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);     \
            kv_module_body_##name(kv_module_);                                             \
            ::pybind11::detail::cache_completed_module(kv_module_);                        \
            kv_first_ = Py_NewRef(pm);                                                     \
            return 0;                                                                      \
        } catch (...) {                                                                    \
            ::kv::set_python_error_from_current();                                         \
            return -1;                                                                     \
        }                                                                                  \
    }                                                                                      \
    static void kv_module_body_##name(::pybind11::module_ &m)
