/*
 * Replaces the exception in flight with a plain Exception whose message is the context followed by
 * the original's text, chained to the original as its cause.
 */
#include "settings_codec.hpp"

namespace settings_codec {

void rethrow_with_context(py::handle context) {
    kv::set_python_error_from_current();
    PyObject *cause = PyErr_GetRaisedException();
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
    // unchanged.
    if (!PyErr_GivenExceptionMatches(cause, PyExc_Exception)) {
        PyErr_SetRaisedException(cause);
        throw py::error_already_set();
    }
    PyObject *text = PyObject_Str(cause);
    if (!text) {
        PyErr_Clear();
        text = PyUnicode_FromString("");
    }
    PyObject *msg = text ? PyUnicode_Concat(context.ptr(), text) : nullptr;
    Py_XDECREF(text);
    PyObject *exc = msg ? PyObject_CallOneArg(PyExc_Exception, msg) : nullptr;
    Py_XDECREF(msg);
    if (!exc) {
        Py_DECREF(cause);
        throw py::error_already_set();
    }
    // SetContext steals a reference as well, hence the extra one made for it.
    PyException_SetContext(exc, Py_NewRef(cause));
    PyException_SetCause(exc, cause);  // steals the reference; also sets __suppress_context__
    PyErr_SetRaisedException(exc);
    throw py::error_already_set();
}

}  // namespace settings_codec
