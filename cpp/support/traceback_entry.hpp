// Traceback entries for the runtime's functions.
//
// A Python function adds an entry for its frame to the traceback of every exception that leaves
// it. The runtime's functions run no Python frame, so without help a traceback skips them and an
// error raised inside the package shows only the exception line. On their error path they add an
// entry of their own, made of an empty code object (the file: the module's extension file, or the
// module's name; the line: 0; the name: the function's __qualname__) and a frame for it.
#pragma once

#include <Python.h>

namespace kv {

// Adds an entry for the function `qualname` of module `module` (its __module__, a name) to the
// traceback of the pending error. `*code` caches the entry's code object (a new reference stored
// there on first use; the owner releases it). The pending error stays as it was when the entry
// cannot be made.
void add_traceback_entry(PyObject *module, PyObject *qualname, PyObject **code) noexcept;

}  // namespace kv
