// Helpers for the run side of Root (sorting, point generation, runs, batched loops): the few small
// Python operations only the point loops use.  Attribute look-ups with interned names, vectorcalls
// and module globals come from module_globals.hpp (and the runtime's support/py_ops.hpp); every
// look-up happens at the moment of use, by name, so that a subclass, a monkeypatch or a rebinding of
// a module name is honoured.
#pragma once

#include "module_globals.hpp"
#include "root.hpp"

#include <string>

namespace run_core::flow {
namespace py = pybind11;
using kv::P;

inline bool is_none(py::handle obj) { return obj.ptr() == Py_None; }
inline py::object items(py::handle d) {
    static Name n_items("items");
    return call_method(d, n_items);
}
// d.copy(); an exact dict is copied directly
inline py::object shallow_copy(py::handle d) {
    static Name n_copy("copy");
    if (PyDict_CheckExact(d.ptr())) return steal(PyDict_Copy(d.ptr()));
    return call_method(d, n_copy);
}
inline py::object integer(long v) { return steal(PyLong_FromLong(v)); }
inline py::object str_of(py::handle o) { return steal(PyObject_Str(o.ptr())); }
// str(o) for a message (never fails: see kv::message_text)
inline std::string utf8(py::handle s) { return kv::message_text(s); }

}  // namespace run_core::flow
