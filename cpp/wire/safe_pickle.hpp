// Loading pickled objects that arrive over the network.
//
// The controller and the instrument server exchange pickled objects.  Loading a pickle with the
// interpreter's loader can run any importable callable and can be made to build far more than it
// carries, so a message is read by the wire format's own reader (wire/reader.hpp), which builds
// plain data itself within a budget set by the message's size (wire/budget.hpp).  Anything else,
// and anything over budget, is refused with pickle.UnpicklingError saying why; an error met while
// building a value is its cause.  The bytes on the wire are ordinary pickles.
#pragma once

#include <pybind11/pybind11.h>

namespace wire {
namespace py = pybind11;

// Reads one pickled object from `data` (bytes-like) as above.
py::object safe_loads(py::handle data);

}  // namespace wire
