// Calls on the per-point path of the instrument server, made with the vectorcall protocol and
// interned attribute names, so that routing a key costs little beyond the Python calls it makes.
#include "instrument.hpp"

#include <vector>

namespace instrument {

PyObject *interned(const char *name) {
    PyObject *s = PyUnicode_InternFromString(name);  // kept for the life of the process
    if (!s) throw py::error_already_set();
    return s;
}

py::object steal_or_throw(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object getattr(py::handle obj, PyObject *name) { return steal_or_throw(PyObject_GetAttr(obj.ptr(), name)); }

py::object call(py::handle f, std::initializer_list<PyObject *> args) {
    return steal_or_throw(PyObject_Vectorcall(f.ptr(), const_cast<PyObject *const *>(args.begin()), args.size(), nullptr));
}

py::object call_spread(py::handle f, PyObject *first, py::handle seq) {
    // A list is copied to a tuple (a tuple is taken as it is), so the call cannot change the
    // items under our feet.
    py::object items = steal_or_throw(PySequence_Tuple(seq.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    std::vector<PyObject *> argv;
    argv.reserve(static_cast<size_t>(n) + 1);
    if (first) argv.push_back(first);
    for (Py_ssize_t i = 0; i < n; ++i) argv.push_back(PyTuple_GET_ITEM(items.ptr(), i));
    return steal_or_throw(PyObject_Vectorcall(f.ptr(), argv.data(), argv.size(), nullptr));
}

py::list split_key(py::handle k) {
    static PyObject *dash = interned("-");
    if (PyUnicode_CheckExact(k.ptr()))
        return py::reinterpret_steal<py::list>(steal_or_throw(PyUnicode_Split(k.ptr(), dash, 1)).release());
    // Anything else splits through its own split, or fails there as a key that is not text.
    static PyObject *split = interned("split");
    static PyObject *one = PyLong_FromLong(1);
    py::list parts = steal_or_throw(PySequence_List(call(getattr(k, split), {dash, one}).ptr()));
    if (PyList_GET_SIZE(parts.ptr()) == 0)
        kv::raise(PyExc_ValueError, "key " + kv::message_text(py::repr(k)) + " splits into no parts");
    return parts;
}

}  // namespace instrument
