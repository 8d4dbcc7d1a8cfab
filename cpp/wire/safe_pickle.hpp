// Loading pickled objects that arrive over the network.
//
// The controller and the instrument server exchange pickled objects. Loading a pickle can run any
// importable callable and can be made to build far more than it carries, so what arrives is first
// checked opcode by opcode (wire/pickle_scan.hpp: nesting depth, the allow-list and how each
// allowed name is called) and then loaded, from the very bytes checked, as plain data: builtin
// scalars and containers, complex numbers, numpy arrays, dtypes and scalars, and common's OP,
// ERROR, SEL_ACT and MSET. Anything else is refused with pickle.UnpicklingError saying why, before
// any of it is built; so is a message the loader then fails on (the loader's error is its cause).
// The bytes on the wire are ordinary pickles.
#pragma once

#include <pybind11/pybind11.h>

namespace wire {
namespace py = pybind11;

// Loads one pickled object from `data` (bytes-like) with the checks above.
py::object safe_loads(py::handle data);

}  // namespace wire
