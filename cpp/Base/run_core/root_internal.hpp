// Helpers shared by the files that define the run controller Root.
#pragma once

#include "module_globals.hpp"
#include "root.hpp"

#include <string>
#include <utility>

namespace run_core::root {

using kv::P;

// The module common as run_core holds it (`cm`), looked up now.
inline py::object cm() { return rc("cm"); }

// Runs `f`; an error of the interpreter's Exception family is re-raised as
// Exception(fmt.format(arg) + str(error)) from that error.  Errors outside that family (an interrupt,
// an exit request) pass through unchanged.  The context line stays a Python text (kv::format): a key
// or file name may hold characters that UTF-8 cannot carry (a file name's undecodable bytes come back
// from the directory listing as lone surrogates), and the line must still be built.
template <class F> auto with_line(const char *fmt, py::handle arg, F &&f) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        kv::raise_from(format(fmt, arg));
    } catch (...) {
        kv::raise_from(format(fmt, arg));
    }
}

// True when `obj` is exactly of the builtin type `t` (no subclass).
inline bool exactly(py::handle obj, py::handle t) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(t.ptr()); }

// Pieces of def_root_core, each defining its methods in the class statement's order.
void def_root_link(py::handle cls);    // __init__, ctx, connect, sdrc, wmethod, wbash, qmethod, qbash
void def_root_access(py::handle cls);  // keys, __setitem__, map, set, __getitem__
void def_root_eval(py::handle cls);    // eval_hier, eval_str, eval_str_tmp, keep

}  // namespace run_core::root
