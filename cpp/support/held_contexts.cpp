#include "support/held_contexts.hpp"

namespace kv {
namespace {

// Never freed: the contexts still held when the interpreter ends are left to the process's end.
PyObject *held() {
    static PyObject *set = nullptr;
    if (!set) {
        set = PySet_New(nullptr);
        if (!set) throw py::error_already_set();
    }
    return set;
}

}  // namespace

void hold_context(py::handle context) {
    if (PySet_Add(held(), context.ptr()) < 0) throw py::error_already_set();
}

void release_context(py::handle context) {
    if (PySet_Discard(held(), context.ptr()) < 0) throw py::error_already_set();
}

}  // namespace kv
