// Loading pickled objects that arrive over the network.
//
// The controller and the instrument server exchange pickled objects. Loading a pickle can run any
// importable callable, so what arrives is loaded by an unpickler that admits only plain data: builtin
// scalars and containers, complex numbers, numpy arrays, dtypes and scalars, and common's OP, ERROR,
// SEL_ACT and MSET. Anything else is refused with pickle.UnpicklingError naming the class, before any of
// it runs. The bytes on the wire are ordinary pickles.
#pragma once

#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// Loads one pickled object from `data` (bytes-like) with the allow-list above.
py::object safe_loads(py::handle data);

// True when module.name is on the allow-list.
bool pickle_allowed(const std::string &module, const std::string &name);

}  // namespace kv
