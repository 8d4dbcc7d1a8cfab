// The runtime's objects that exist once per process, whichever module made them.
//
// Every extension module links its own copy of this library. So that a function, generator or
// coroutine made by any module is of one and the same type (and registered with collections.abc
// once), the first module that needs such an object makes it and publishes it in a table that the
// interpreter keeps (a capsule in the interpreter's state dict, as pybind11 keeps its internals); the
// other modules take it from there. The capsule's key carries the layout version: modules built with
// a different layout of these objects keep a table of their own instead of sharing a wrong one.
// Used by the runtime's own files only.
#pragma once

#include <pybind11/pybind11.h>

namespace kv::detail {
namespace py = pybind11;

struct SharedRuntime {
    size_t size;                    // sizeof(SharedRuntime) where the table was made
    PyTypeObject *function_type;    // each null until first needed, then kept for the process
    PyTypeObject *generator_type;
    PyTypeObject *coroutine_type;
};

// Sizes of the shared objects' layouts (each defined beside its type), for the table's key: a module
// fills in the objects it makes, so every module must agree on their layouts.
size_t function_object_size();
size_t generator_object_size();
size_t coroutine_object_size();

// The process's table (made empty by the first module that asks).
SharedRuntime &shared_runtime();

// The object in `slot` of the table, made by `make` (returning a new reference) when still absent.
template <class T, class Make> T *shared(T *SharedRuntime::*slot, Make &&make) {
    SharedRuntime &rt = shared_runtime();
    if (rt.*slot) return rt.*slot;
    T *made = make();
    if (rt.*slot) {  // made meanwhile by another thread (`make` may release the GIL)
        Py_DECREF(made);
        return rt.*slot;
    }
    rt.*slot = made;  // kept for the life of the process
    return made;
}

}  // namespace kv::detail
