/*
 * Carries errors between C++ exceptions and Python's pending-error slot.
 * set_python_error_from_current turns the exception being handled into a pending Python error, and
 * raise_from builds on it to wrap that error in a new one. The raising functions share one
 * pattern: set the Python error, then throw py::error_already_set, which takes it over.
 */
#include "support/errors.hpp"

#include <exception>

namespace kv {

std::string message_text(py::handle obj) noexcept {
    // The pending error is set aside because str() may run Python code, which must not start with
    // an error set; it is put back at the end, after errors raised here are cleared.
    PyObject *pending = PyErr_GetRaisedException();
    std::string out;
    PyObject *text = obj ? PyObject_Str(obj.ptr()) : PyUnicode_FromString("<NULL>");
    if (!text) {
        PyErr_Clear();
        text = PyUnicode_FromFormat("<unprintable %s object>", Py_TYPE(obj.ptr())->tp_name);
    }
    PyObject *bytes = text ? PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace") : nullptr;
    if (bytes) {
        try {
            out.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
        } catch (...) {  // out of memory: the message stays empty
        }
    }
    Py_XDECREF(bytes);
    Py_XDECREF(text);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return out;
}

void set_python_error_from_current() {
    try {
        // Rethrows to let the handlers sort by type; outside a catch block this would end the
        // process. The pybind11 types derive from std::exception, so their handlers must come
        // before that one.
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void raise_from(const std::string &context, py::handle exc_type) {
    py::str text(context);  // still inside the caller's catch block, which the overload rethrows
    raise_from(text, exc_type);
}

void raise_from(py::handle context, py::handle exc_type) {
    set_python_error_from_current();
    PyObject *cause = PyErr_GetRaisedException();
    if (!PyErr_GivenExceptionMatches(cause, PyExc_Exception)) {
        // KeyboardInterrupt, SystemExit and GeneratorExit pass through unchanged.
        PyErr_SetRaisedException(cause);
        throw py::error_already_set();
    }
    // A cause whose str() fails still gets wrapped, with the context alone as the message.
    PyObject *text = PyObject_Str(cause);
    if (!text) {
        PyErr_Clear();
        text = PyUnicode_FromString("");
    }
    PyObject *msg = PyUnicode_Concat(context.ptr(), text);
    Py_DECREF(text);
    PyObject *exc = msg ? PyObject_CallOneArg(exc_type.ptr(), msg) : nullptr;
    Py_XDECREF(msg);
    // When the new exception cannot be built, the error from that attempt is thrown and the cause
    // is dropped.
    if (!exc) {
        Py_DECREF(cause);
        throw py::error_already_set();
    }
    // Both setters steal a reference: the context gets a new one, the cause gets the one held
    // here.
    PyException_SetContext(exc, Py_NewRef(cause));
    PyException_SetCause(exc, cause);  // steals; also sets __suppress_context__
    PyErr_SetRaisedException(exc);
    throw py::error_already_set();
}

void raise(py::handle exc_type, const std::string &message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise(py::handle exc_type, py::handle message) {
    PyObject *exc = PyObject_CallOneArg(exc_type.ptr(), message.ptr());
    // If the constructor fails, its own error is already pending and is what gets thrown.
    if (exc) PyErr_SetRaisedException(exc);
    throw py::error_already_set();
}

bool asserts_on() {
    static PyObject *flags = nullptr;
    // The sys.flags reference is kept for the life of the process, while `optimize` is read at
    // each call; -O gives 1 and -OO gives 2, both false here.
    if (!flags) flags = py::object(py::module_::import("sys").attr("flags")).release().ptr();
    PyObject *opt = PyObject_GetAttrString(flags, "optimize");
    if (!opt) throw py::error_already_set();
    long level = PyLong_AsLong(opt);
    Py_DECREF(opt);
    return level == 0;
}

void raise_assertion(py::handle message) {
    if (message) raise(PyExc_AssertionError, message);
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

}  // namespace kv
