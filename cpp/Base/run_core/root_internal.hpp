// Helpers shared by the files that define the run controller Root.
#pragma once

#include "module_globals.hpp"
#include "root.hpp"

#include <string>
#include <utility>

namespace run_core::root {

using kv::P;

// The context line `line` (a format with one field) for `value`, as kv::with_context takes it: made
// only when a failure needs it.  The line stays a Python text: a key or file name may hold characters
// that UTF-8 cannot carry (a file name's undecodable bytes come back from the directory listing as
// lone surrogates), and the line must still be built.
inline auto context_line(const char *line, py::handle value) {
    return [line, value] { return format(line, value); };
}

// True when `obj` is exactly of the builtin type `t` (no subclass).
inline bool exactly(py::handle obj, py::handle t) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(t.ptr()); }

// Pieces of def_root_core, each defining its methods in the class statement's order.
void def_root_link(py::handle cls);    // __init__, ctx, connect, sdrc, wmethod, wbash, qmethod, qbash
void def_root_access(py::handle cls);  // keys, __setitem__, map, set, __getitem__
void def_root_eval(py::handle cls);    // eval_hier, eval_str, eval_str_tmp, keep

}  // namespace run_core::root
