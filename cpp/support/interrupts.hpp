// Long walks in C++.  The interpreter lets other threads take their turn and runs pending signal
// handlers (Ctrl+C raises KeyboardInterrupt there) only between bytecodes; a walk in C++ over a large
// settings tree can run for seconds without executing any.  Such a walk calls walk_step() at each of
// its steps, which does both now and then.
#pragma once

#include <pybind11/pybind11.h>

namespace kv {

// Runs the pending signal handlers now; the error one of them raises is thrown.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) throw pybind11::error_already_set();
}

// Every kWalkPause-th step: the interpreter's lock is released for a moment (a thread that waits
// for it, such as one about to deliver a signal, takes its turn), then the pending signal handlers
// run.  An interrupt thus ends the walk within milliseconds, while a step costs one increment.
// Call it only where the walk holds no borrowed reference into a container that others can change.
namespace detail {
inline unsigned walk_steps = 0;  // steps since the last pause (the lock orders all callers)
}
constexpr unsigned kWalkPause = 1024;
inline void walk_step() {
    if (++detail::walk_steps < kWalkPause) return;
    detail::walk_steps = 0;
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
    check_signals();
}

}  // namespace kv
