// Writing the pickles of requests and replies.
//
// A request or reply is a small tree of plain values: texts, numbers, containers, common's classes
// and numpy scalars. pickle.dumps spends most of its time on a numpy scalar in finding the two
// callables its reduction names (an import and an attribute walk each, at every message), so a
// sweep's per-point request cost several times what its few values need. `dumps` writes such trees
// itself, with the name parts of each callable and dtype written once per process by pickle's own
// code; anything else goes to pickle.dumps whole. The bytes are an ordinary pickle of the default
// protocol (4) without memo entries, as pickle's "fast" mode writes them, so every loader reads
// them unchanged.  In a reply, texts, bytes and ints of 64 bytes or more are memoized (MEMOIZE after
// their data, BINGET or LONG_BINGET where they recur), as pickle memoizes texts and bytes.
#pragma once

#include <pybind11/pybind11.h>

namespace wire {
namespace py = pybind11;

// pickle.dumps(obj): written natively when `obj` is made only of exact None, bool, int, float, str,
// bytes, tuple, list, dict, numpy scalars of numeric dtypes and instances of plain classes (their
// state the instance dict), with no container reached twice; else by pickle.dumps itself.
py::object dumps(py::handle obj);

// The pickle of a reply, when it takes at most `limit` bytes; else a null object, with `written` the
// bytes written when the writing stopped, as soon as the next part would have passed `limit`
// (memory and time spent are bounded by the limit, not by the value).  Every value is written
// whole or the writing stops before it.  The writer above writes any size here; what it leaves to
// pickle is written by pickle's Pickler into a bounded buffer, an array's data checked against the
// room left before numpy copies it out.  A text, bytes or int of 64 bytes or more that the value
// holds several times is written once and named again from the memo, so a value named many times
// is not copied many times (pickle does the same for everything but ints, and never for ints: those
// are copied every time on its path).
py::object dumps_within(py::handle obj, size_t limit, size_t &written);

// The fewest bytes the pickle of `value` takes, from the sizes known without walking below its first
// level: the data of texts, bytes and arrays (of no object dtype), and for each item of a list or
// tuple and each key and value of a dict nine bytes when it is a float, else one; 0 for anything
// else.
size_t least_written(py::handle value);

}  // namespace wire
