// Writing the pickles of requests and replies.
//
// A request or reply is a small tree of plain values: texts, numbers, containers, common's classes
// and numpy scalars. pickle.dumps spends most of its time on a numpy scalar in finding the two
// callables its reduction names (an import and an attribute walk each, at every message), so a
// sweep's per-point request cost several times what its few values need. `dumps` writes such trees
// itself, with the name parts of each callable and dtype written once per process by pickle's own
// code; anything else goes to pickle.dumps whole. The bytes are an ordinary pickle of the default
// protocol (4) without memo entries, as pickle's "fast" mode writes them, so every loader reads
// them unchanged.
#pragma once

#include <pybind11/pybind11.h>

namespace wire {
namespace py = pybind11;

// pickle.dumps(obj): written natively when `obj` is made only of exact None, bool, int, float, str,
// bytes, tuple, list, dict, numpy scalars of numeric dtypes and instances of plain classes (their
// state the instance dict), with no container reached twice; else by pickle.dumps itself.
py::object dumps(py::handle obj);

}  // namespace wire
