// Python coroutines written as C++20 coroutines.
//
//   kv::Gen body(kv::Frame &f) { ...; co_return py::none(); }
//   py::object c = kv::make_coroutine(body, kv::frame(self), "setitem", "Server.setitem", module_scope.module());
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

namespace detail {
py::object make_coroutine(py::object gen, const std::string &name, const std::string &qualname);
}

// Wraps body(*state) as a coroutine object (the state and `module` as for make_generator).
template <class S>
py::object make_coroutine(Gen (*body)(S &), std::unique_ptr<S> state, const std::string &name,
                          const std::string &qualname, py::handle module) {
    return detail::make_coroutine(make_generator(body, std::move(state), name, qualname, module), name, qualname);
}

}  // namespace kv
