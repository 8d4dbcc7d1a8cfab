#include "wire/safe_pickle.hpp"

#include "support/errors.hpp"
#include "wire/pickle_scan.hpp"
#include "support/shared_runtime.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace wire {
using namespace ::kv;

namespace {

// module.name, looked up once and kept for the process.  (No function-local static initialiser
// here: an import may let another thread in, which would then wait on the initialiser's lock while
// holding the interpreter.)
PyObject *kept(PyObject *&slot, const char *module, const char *name) {
    if (!slot) slot = py::object(py::module_::import(module).attr(name)).release().ptr();
    return slot;
}

PyObject *unpickling_error() {
    static PyObject *err = nullptr;
    return kept(err, "pickle", "UnpicklingError");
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

// find_class(module, name) of the restricted unpickler: an allowed name is looked up in its module
// (imported on first use); anything else is refused before it is loaded.  A plain function, not a
// method: the unpickler calls it through its instance with (module, name) only.
PyObject *find_class(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_Check(args[0]) || !PyUnicode_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "find_class() takes a module name and a global name");
        return nullptr;
    }
    Py_ssize_t mod_n, name_n;
    const char *mod = PyUnicode_AsUTF8AndSize(args[0], &mod_n);
    if (!mod) return nullptr;
    const char *name = PyUnicode_AsUTF8AndSize(args[1], &name_n);
    if (!name) return nullptr;
    if (!pickle_allowed(std::string(mod, mod_n), std::string(name, name_n))) {
        std::string text = "refused to load " + shortened(mod, mod_n) + "." + shortened(name, name_n) +
                           ": only plain data is accepted from the network";
        PyErr_SetObject(unpickling_error(), error_text(text).ptr());
        return nullptr;
    }
    // Protocols 0 to 2 name two modules by their old names (the scan accepts them only there).
    static PyObject *builtins_name = nullptr, *copyreg_name = nullptr;
    if (!builtins_name) builtins_name = PyUnicode_InternFromString("builtins");  // kept for the process
    if (!copyreg_name) copyreg_name = PyUnicode_InternFromString("copyreg");     // kept for the process
    bool old_builtins = mod_n == 11 && std::memcmp(mod, "__builtin__", 11) == 0;
    bool old_copyreg = mod_n == 8 && std::memcmp(mod, "copy_reg", 8) == 0;
    PyObject *mod_name = old_builtins ? builtins_name : old_copyreg ? copyreg_name : args[0];
    PyObject *module = PyImport_GetModule(mod_name);
    if (!module) {
        if (PyErr_Occurred()) return nullptr;
        module = PyImport_Import(mod_name);
        if (!module) return nullptr;
    }
    PyObject *found = PyObject_GetAttr(module, args[1]);
    Py_DECREF(module);
    return found;
}

PyMethodDef find_class_def = {"find_class", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_class)),
                              METH_FASTCALL, "Looks up an allowed global; refuses anything else."};

PyObject *make_unpickler_class() {
    py::object base = py::module_::import("pickle").attr("Unpickler");
    py::dict ns;
    ns["__module__"] = "kelvra";
    ns["__qualname__"] = "SafeUnpickler";
    ns["__slots__"] = py::tuple();
    ns["find_class"] = py::reinterpret_steal<py::object>(PyCFunction_New(&find_class_def, nullptr));
    py::object made = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "SafeUnpickler", py::make_tuple(base), ns);
    return made.release().ptr();  // kept for the life of the process
}

// The one unpickler class of the process (see shared_runtime.hpp).
PyObject *unpickler_class() {
    static PyObject *cls = nullptr;
    if (!cls) cls = kv::detail::shared(&kv::detail::SharedRuntime::safe_unpickler, make_unpickler_class);
    return cls;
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
        Py_ssize_t n = PyUnicode_GET_LENGTH(shown.ptr());
        text = std::string(Py_TYPE(cause.ptr())->tp_name) + ": " + shortened(PyUnicode_AsUTF8(shown.ptr()), n);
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

py::object load_checked(const py::object &message, const PickleShape &shape) {
    if (!shape.has_globals) {
        // Plain containers and scalars only: the interpreter's own loader has nothing to look up.
        static PyObject *loads = nullptr;
        PyObject *r = PyObject_CallOneArg(kept(loads, "pickle", "loads"), message.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    // Read through a stream over the same bytes (BytesIO shares them).  The scan accepted only
    // frames that hold whole opcodes, so reading frame by frame meets the opcodes it checked.
    static PyObject *bytes_io = nullptr;
    py::object stream = py::reinterpret_steal<py::object>(PyObject_CallOneArg(kept(bytes_io, "io", "BytesIO"), message.ptr()));
    if (!stream) throw py::error_already_set();
    py::object unpickler = py::reinterpret_steal<py::object>(PyObject_CallOneArg(unpickler_class(), stream.ptr()));
    if (!unpickler) throw py::error_already_set();
    static PyObject *load_name = nullptr;
    if (!load_name) load_name = PyUnicode_InternFromString("load");  // kept for the process
    PyObject *r = PyObject_CallMethodNoArgs(unpickler.ptr(), load_name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

bool pickle_allowed(const std::string &module, const std::string &name) { return pickle_global_allowed(module, name); }

py::object safe_loads(py::handle data) {
    py::object message = message_bytes(data);
    PickleShape shape;
    try {
        shape = scan_pickle(PyBytes_AS_STRING(message.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(message.ptr())));
    } catch (const PickleRefused &e) {
        raise(unpickling_error(), error_text(e.what()));
    } catch (const std::bad_alloc &) {
        raise(unpickling_error(), "the message could not be checked (out of memory)");
    } catch (const std::length_error &) {
        raise(unpickling_error(), "the message could not be checked (it is too large)");
    }
    try {
        return load_checked(message, shape);
    } catch (py::error_already_set &e) {
        refuse_from(e);
    }
}

}  // namespace wire
