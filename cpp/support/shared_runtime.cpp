#include "support/shared_runtime.hpp"

#include "support/function.hpp"
#include "support/generator.hpp"

#include <string>

namespace kv::detail {
namespace {

// Bumped whenever the layout of a shared object or of what it carries (function parameters, the
// generator's promise and state) changes; the sizes in the key catch most of what a bump forgot.
constexpr const char *kLayoutVersion = "1";

std::string table_key() {
    return std::string("kelvra.runtime.v") + kLayoutVersion + "." + std::to_string(sizeof(SharedRuntime)) + "." +
           std::to_string(sizeof(P)) + "." + std::to_string(sizeof(Gen::promise_type)) + "." +
           std::to_string(sizeof(Frame)) + "." + std::to_string(sizeof(Delegation)) + "." +
           std::to_string(function_object_size()) + "." + std::to_string(generator_object_size()) + "." +
           std::to_string(coroutine_object_size());
}

SharedRuntime *find_or_make() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) throw std::runtime_error("the interpreter has no state dict");
    const std::string key = table_key();
    PyObject *found = PyDict_GetItemString(state, key.c_str());
    if (found) {
        auto *rt = static_cast<SharedRuntime *>(PyCapsule_GetPointer(found, key.c_str()));
        if (!rt) throw py::error_already_set();
        return rt;
    }
    auto *rt = new SharedRuntime{sizeof(SharedRuntime), nullptr, nullptr, nullptr};  // lives as long as the process
    // The capsule's name must outlive it: the key is kept with the table.
    static std::string name;
    name = key;
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(rt, name.c_str(), nullptr));
    if (!capsule || PyDict_SetItemString(state, name.c_str(), capsule.ptr()) < 0) {
        delete rt;
        throw py::error_already_set();
    }
    return rt;
}

}  // namespace

SharedRuntime &shared_runtime() {
    static SharedRuntime *rt = nullptr;  // this module's look-up, done once
    if (!rt) rt = find_or_make();
    return *rt;
}

}  // namespace kv::detail
