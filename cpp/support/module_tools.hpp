// Helpers for module bodies: star imports and guards for functions that Qt calls.
#pragma once

#include <pybind11/pybind11.h>

#include "support/function.hpp"

namespace kv {
namespace py = pybind11;

// `from <source> import *` into module `into`: the names of source.__all__, or else every name of
// the source's namespace that does not start with "_".
void star_import(py::module_ &into, py::handle source);

// Wraps an implementation that Qt calls (timer ticks, signals, event overrides): an exception is
// printed with its traceback and the call returns None, since an exception escaping into Qt would
// end the process.
Impl slot(Impl impl);

// Prints the exception being handled (call inside a catch block) with its traceback.
void print_current_exception();

}  // namespace kv

// Defines an extension module whose body runs once per process: a reload of the module (common's
// `rl` reloads modules at import) leaves the module and the objects it made as they are.
//   KV_MODULE(h5_store, m) { ...module body... }
#define KV_MODULE(name, m)                                  \
    static void kv_module_body_##name(::pybind11::module_ &); \
    PYBIND11_MODULE(name, kv_module_) {                     \
        static bool kv_done_ = false;                       \
        if (kv_done_) return;                               \
        kv_module_body_##name(kv_module_);                  \
        kv_done_ = true;                                    \
    }                                                       \
    static void kv_module_body_##name(::pybind11::module_ &m)
