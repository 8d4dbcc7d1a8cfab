#include "support/safe_pickle.hpp"

#include "support/errors.hpp"
#include "support/pickle_scan.hpp"
#include "support/shared_runtime.hpp"

#include <cstring>
#include <string>

namespace kv {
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
        PyErr_SetString(unpickling_error(), text.c_str());
        return nullptr;
    }
    // Protocol 2 names the builtins module by its old name.
    static PyObject *builtins_name = nullptr;
    if (!builtins_name) builtins_name = PyUnicode_InternFromString("builtins");  // kept for the process
    bool old_builtins = mod_n == 11 && std::memcmp(mod, "__builtin__", 11) == 0;
    PyObject *mod_name = old_builtins ? builtins_name : args[0];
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
    if (!cls) cls = detail::shared(&detail::SharedRuntime::safe_unpickler, make_unpickler_class);
    return cls;
}

// Holds a bytes-like object's contiguous buffer for the scan.
struct Buffer {
    Py_buffer view{};
    explicit Buffer(py::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    }
    ~Buffer() { PyBuffer_Release(&view); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
};

}  // namespace

bool pickle_allowed(const std::string &module, const std::string &name) { return pickle_global_allowed(module, name); }

py::object safe_loads(py::handle data) {
    PickleShape shape;
    {
        Buffer buf(data);
        try {
            shape = scan_pickle(static_cast<const char *>(buf.view.buf), static_cast<std::size_t>(buf.view.len));
        } catch (const PickleRefused &e) {
            raise(unpickling_error(), e.what());
        }
    }
    if (!shape.has_globals) {
        // Plain containers and scalars only: the interpreter's own loader has nothing to look up.
        static PyObject *loads = nullptr;
        PyObject *r = PyObject_CallOneArg(kept(loads, "pickle", "loads"), data.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    static PyObject *bytes_io = nullptr;
    py::object stream = py::reinterpret_steal<py::object>(PyObject_CallOneArg(kept(bytes_io, "io", "BytesIO"), data.ptr()));
    if (!stream) throw py::error_already_set();
    py::object unpickler = py::reinterpret_steal<py::object>(PyObject_CallOneArg(unpickler_class(), stream.ptr()));
    if (!unpickler) throw py::error_already_set();
    static PyObject *load_name = nullptr;
    if (!load_name) load_name = PyUnicode_InternFromString("load");  // kept for the process
    PyObject *r = PyObject_CallMethodNoArgs(unpickler.ptr(), load_name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace kv
