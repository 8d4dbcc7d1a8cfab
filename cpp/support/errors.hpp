// Errors as the package raises them: C++ exceptions turned into Python errors at every boundary,
// "context line + cause" re-raises with the cause chained, and assertions that hold only while the
// interpreter's assertions are on.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace kv {
namespace py = pybind11;

// The text of `obj` for a message, in UTF-8: str(obj) (a text as it is), with what UTF-8 cannot
// carry (lone surrogates from undecodable file names) written as backslash escapes ("\udcff").
// Never fails and leaves any pending Python error as it is; an object whose str() raises gives
// "<unprintable T object>". Every Python text that becomes a std::string goes through here.
std::string message_text(py::handle obj) noexcept;

// Sets the Python error for the exception being handled (call inside a catch block).
void set_python_error_from_current();

// Runs `f` (returning py::object) and hands its result to the interpreter as a new reference, or
// NULL with the Python error set for whatever `f` threw.
template <class F> PyObject *call_guarded(F &&f) noexcept {
    try {
        return std::forward<F>(f)().release().ptr();
    } catch (...) {
        set_python_error_from_current();
        return nullptr;
    }
}

// Raises `exc_type(context + str(cause))` from `cause`, the error being handled, when `cause` is an
// Exception; anything else (KeyboardInterrupt, SystemExit, GeneratorExit) goes on unchanged.
[[noreturn]] void raise_from(const std::string &context, py::handle exc_type = PyExc_Exception);
// The same with the context line as a Python text.
[[noreturn]] void raise_from(py::handle context, py::handle exc_type = PyExc_Exception);

// Runs `f`; any error it raises is re-raised as Exception(context() + str(error)) from that error.
// `context` is a callable returning std::string, called only when there is an error.
template <class C, class F> auto with_context(C &&context, F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        raise_from(context());
    }
}

// Raises `exc_type(message)`.
[[noreturn]] void raise(py::handle exc_type, const std::string &message);
[[noreturn]] void raise(py::handle exc_type, py::handle message);

// True while the interpreter runs with assertions on (sys.flags.optimize == 0).
bool asserts_on();
// Raises AssertionError(message); AssertionError() when message is null.
[[noreturn]] void raise_assertion(py::handle message = py::handle());

}  // namespace kv

// assert cond, msg  -- neither is evaluated while assertions are off.
#define KV_ASSERT(cond, msg)                                                       \
    do {                                                                           \
        if (::kv::asserts_on() && !(cond)) ::kv::raise_assertion(::pybind11::str(msg)); \
    } while (0)
#define KV_ASSERT_NOMSG(cond)                                                      \
    do {                                                                           \
        if (::kv::asserts_on() && !(cond)) ::kv::raise_assertion();                \
    } while (0)
