// Python coroutines written as C++20 coroutines.
//
//   kv::Gen body(py::object self) { ...; co_return py::none(); }
//   py::object c = kv::make_coroutine(body(self), "setitem", "Server.setitem");
//
// The object is what an `async def` call returns: nothing of the body runs until it is awaited (or
// driven with send(None)); it has __await__, send, throw and close, is registered as a
// collections.abc.Coroutine (so asyncio accepts it), and can be awaited only once.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "support/generator.hpp"

namespace kv {
namespace py = pybind11;

py::object make_coroutine(Gen &&body, const std::string &name, const std::string &qualname);

}  // namespace kv
