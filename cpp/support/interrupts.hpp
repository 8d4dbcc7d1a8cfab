// Long walks in C++.  The interpreter lets other threads take their turn and runs pending signal
// handlers (Ctrl+C raises KeyboardInterrupt there) only between bytecodes; a walk in C++ over a large
// settings tree can run for seconds without executing any.  Such a walk calls walk_step() at each of
// its steps, which does both now and then.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

namespace kv {

// Runs the pending signal handlers now; the error one of them raises is thrown.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) throw pybind11::error_already_set();
}

// Every kWalkPause-th step the pending signal handlers run, and once the walk has held the
// interpreter's lock for kWalkHold, the lock is released for a moment.  A thread that waits for the
// lock (such as one about to deliver a signal) asks the holder to hand it over only after waiting a
// whole switch interval (5 ms) during which the lock never changed hands; a walk that released it
// more often than that would never be asked, and would never hand it over.  Held for longer, the
// release hands the lock to the waiting thread, so an interrupt ends the walk within a few tens of
// milliseconds, while a step costs one increment.
// Call it only where the walk holds no borrowed reference into a container that others can change.
namespace detail {
inline unsigned walk_steps = 0;  // steps since the last check (the lock orders all callers)
inline std::chrono::steady_clock::time_point walk_held{};  // when the lock was last released
}  // namespace detail
constexpr unsigned kWalkPause = 1024;
constexpr std::chrono::milliseconds kWalkHold{12};
inline void walk_step() {
    if (++detail::walk_steps < kWalkPause) return;
    detail::walk_steps = 0;
    auto now = std::chrono::steady_clock::now();
    if (now - detail::walk_held >= kWalkHold) {
        Py_BEGIN_ALLOW_THREADS
        Py_END_ALLOW_THREADS
        detail::walk_held = std::chrono::steady_clock::now();
    }
    check_signals();
}

}  // namespace kv
