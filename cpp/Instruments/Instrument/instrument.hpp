// Module kelvra.Instruments.Instrument: the keyed instrument base class and its two connections.
// The module body is split by concern; module.cpp runs the pieces in the body's order.
#pragma once

#include "support/kv.hpp"

namespace instrument {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

// The module-level repargs, which item set calls to fill a command template.
inline Global G_repargs{"repargs"};

void body_imports(py::module_ &m);  // pyvisa, socket
void def_repargs(py::module_ &m);   // repargs
void def_instr(py::module_ &m);     // INSTR: write/query tables, item set and get routing
void def_tcpinstr(py::module_ &m);  // TCPINSTR: a VISA resource
void def_sockinstr(py::module_ &m); // SOCKINSTR: a plain TCP socket

// Calls made on every routed key (calls.cpp), besides the runtime's (support/py_ops.hpp).  Each
// throws py::error_already_set on a Python error.
py::object call_spread(py::handle f, py::handle first, py::handle seq);  // f(first, *seq); first may be null
py::list split_key(py::handle k);                                       // k.split("-", 1), as a list

// The module's repargs: trgt_.format filled with the elements of an exact list or tuple, else with args.
py::object repargs(py::handle trgt_, py::handle args);

// True when the type of `v` is exactly list or exactly tuple (subclasses do not count).
inline bool spreads(py::handle v) { return PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr()); }

}  // namespace instrument
