#include "wire/safe_pickle.hpp"

#include "support/errors.hpp"
#include "support/module_scope.hpp"
#include "wire/reader.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace wire {
using namespace ::kv;

namespace {

// pickle and the names taken from it, each looked up once and kept for the process.  (No
// function-local static initialiser here: an import may let another thread in, which would then wait
// on the initialiser's lock while holding the interpreter.)
Imported pickle_module{"pickle"};
Name n_UnpicklingError{"UnpicklingError"};
PyObject *pickle_attr(PyObject *&slot, Name &name) {
    if (!slot) slot = get_attr(pickle_module.get(), name).release().ptr();
    return slot;
}

PyObject *unpickling_error() {
    static PyObject *err = nullptr;
    return pickle_attr(err, n_UnpicklingError);
}

// A refusal's text: it may quote bytes of the message (or a UTF-8 sequence cut short), shown escaped.
py::object error_text(const std::string &text) {
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

std::string shortened(const char *p, Py_ssize_t n) {
    std::string s(p, static_cast<std::size_t>(n < 200 ? n : 200));
    if (n > 200) s += "...";
    return s;
}

// The message as one immutable bytes object: what is checked is what is loaded.
py::object message_bytes(py::handle data) {
    if (PyBytes_CheckExact(data.ptr())) return py::reinterpret_borrow<py::object>(data);
    PyObject *b = PyBytes_FromObject(data.ptr());
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(b);
}

// Raises UnpicklingError for the error being handled: itself when it is one, else one that names it
// and has it as its cause.  What is not an Exception (KeyboardInterrupt, say) goes on as it is.
[[noreturn]] void refuse_from(py::error_already_set &e) {
    if (e.matches(unpickling_error()) || !e.matches(PyExc_Exception)) throw;
    py::object cause = e.value();
    std::string text;
    try {
        py::object shown = py::str(cause);
        Py_ssize_t n;
        const char *utf8 = PyUnicode_AsUTF8AndSize(shown.ptr(), &n);
        if (!utf8) throw py::error_already_set();
        text = std::string(Py_TYPE(cause.ptr())->tp_name) + ": " + shortened(utf8, n);
    } catch (py::error_already_set &) {
        text = Py_TYPE(cause.ptr())->tp_name;
    }
    PyObject *err = PyObject_CallOneArg(unpickling_error(), error_text("the message could not be loaded (" + text + ")").ptr());
    if (!err) throw py::error_already_set();
    PyException_SetCause(err, Py_NewRef(cause.ptr()));
    PyException_SetContext(err, Py_NewRef(cause.ptr()));
    PyErr_SetRaisedException(err);
    throw py::error_already_set();
}

}  // namespace

py::object safe_loads(py::handle data) {
    py::object message = message_bytes(data);
    try {
        return Reader(PyBytes_AS_STRING(message.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(message.ptr()))).run();
    } catch (const PickleRefused &e) {
        raise(unpickling_error(), error_text(e.what()));
    } catch (const std::bad_alloc &) {
        raise(unpickling_error(), "the message could not be loaded (out of memory)");
    } catch (const std::length_error &) {
        raise(unpickling_error(), "the message could not be loaded (it is too large)");
    } catch (py::error_already_set &e) {
        refuse_from(e);
    }
}

}  // namespace wire
