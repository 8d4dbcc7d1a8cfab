#include "support/traceback_entry.hpp"

#include <frameobject.h>

namespace kv {
namespace {

// The file an entry names: the __file__ of the module when it is loaded and has one (an extension
// module's shared library), else the module's name.
PyObject *entry_file(PyObject *module) {
    PyObject *mod = PyUnicode_Check(module) ? PyImport_GetModule(module) : nullptr;
    PyObject *file = nullptr;
    if (mod) {
        file = PyModule_Check(mod) ? PyModule_GetFilenameObject(mod) : nullptr;
        Py_DECREF(mod);
    }
    PyErr_Clear();
    if (file && PyUnicode_Check(file)) return file;
    Py_XDECREF(file);
    return PyUnicode_Check(module) ? Py_NewRef(module) : PyObject_Str(module);
}

PyObject *make_code(PyObject *module, PyObject *qualname) {
    PyObject *file = entry_file(module);
    if (!file) return nullptr;
    const char *file_text = PyUnicode_AsUTF8(file);
    const char *name_text = PyUnicode_Check(qualname) ? PyUnicode_AsUTF8(qualname) : nullptr;
    PyObject *code = file_text && name_text
                         ? reinterpret_cast<PyObject *>(PyCode_NewEmpty(file_text, name_text, 0))
                         : nullptr;
    Py_DECREF(file);
    return code;
}

// The module's namespace as the frame's globals (what tools read there, e.g. __name__), or an
// empty dict when the module is not loaded.
PyObject *entry_globals(PyObject *module) {
    PyObject *mod = PyUnicode_Check(module) ? PyImport_GetModule(module) : nullptr;
    PyObject *globals = mod && PyModule_Check(mod) ? Py_XNewRef(PyModule_GetDict(mod)) : nullptr;
    Py_XDECREF(mod);
    PyErr_Clear();
    return globals ? globals : PyDict_New();
}

}  // namespace

void add_traceback_entry(PyObject *module, PyObject *qualname, PyObject **code) noexcept {
    if (!module || !qualname) return;  // a function the collector cleared
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc) return;
    if (!*code) *code = make_code(module, qualname);
    PyObject *co = Py_XNewRef(*code);
    PyObject *globals = co ? entry_globals(module) : nullptr;
    PyFrameObject *frame = globals ? PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(co), globals, nullptr)
                                   : nullptr;
    Py_XDECREF(globals);
    Py_XDECREF(co);
    PyErr_Clear();  // an entry that cannot be made leaves the error as it is
    PyErr_SetRaisedException(exc);
    if (!frame) return;
    PyTraceBack_Here(frame);  // out of memory: a MemoryError with the error as its context
    Py_DECREF(frame);
}

}  // namespace kv
