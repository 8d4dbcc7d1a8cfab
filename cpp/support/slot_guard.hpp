// The slot guard's parts that the function type needs (used by the runtime's own files only).
//
// kv::slot(impl) returns a SlotCall. A function made with one runs the inner implementation and,
// when it raises, adds its traceback entry and prints the error (so the report names the entry Qt
// called), then returns None. Called any other way, a SlotCall guards the call itself.
#pragma once

#include "support/function.hpp"

namespace kv::detail {

struct SlotCall {
    Impl impl;
    py::object operator()(Args &a) const;
};

// Prints the pending Python error with its traceback (through the traceback module, to
// sys.stderr) and clears it.
void print_pending_error() noexcept;

}  // namespace kv::detail
