// Helpers for module bodies: star imports and guards for functions that Qt calls.
#pragma once

#include <pybind11/pybind11.h>

#include "support/errors.hpp"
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

// The head of a module body: `import kelvra.Utils.common as cm` followed by cm.rl(cm).
py::module_ import_common(py::module_ &m);
// `import <name>` bound as m.<as_name>, then reloaded through common's rl (m.cm, bound before).
py::module_ import_reloaded(py::module_ &m, const char *as_name, const char *name);
// multiprocessing's start method set to "spawn"; the refusal when the process chose one earlier
// (or any other Exception-family error) is dropped, so a method chosen before stays.
void use_spawn_start_method(py::handle mp);

}  // namespace kv

// Defines an extension module whose body runs once per process, at its first import:
//   KV_MODULE(h5_store, module_scope, m) { ...module body... }
// `scope` (the module's kv::ModuleScope) holds the module before the body runs, so that every name the
// body defines is reached through it. An error raised by the body reaches the importer unchanged. A
// reload of the module (common's `rl` reloads modules at import) runs nothing again and leaves the
// module and its objects as they are.
#define KV_MODULE(name, scope, m)                                                   \
    static void kv_module_body_##name(::pybind11::module_ &);                       \
    PYBIND11_PLUGIN_IMPL(name) {                                                    \
        PYBIND11_CHECK_PYTHON_VERSION                                               \
        try {                                                                       \
            ::pybind11::detail::ensure_internals();                                 \
            static PyModuleDef kv_def_;                                             \
            auto kv_m_ = ::pybind11::module_::create_extension_module(#name, nullptr, &kv_def_); \
            (scope).set(kv_m_);                                                     \
            kv_module_body_##name(kv_m_);                                           \
            return kv_m_.ptr();                                                     \
        } catch (...) {                                                             \
            ::kv::set_python_error_from_current();                                  \
            return nullptr;                                                         \
        }                                                                           \
    }                                                                               \
    static void kv_module_body_##name(::pybind11::module_ &m)
