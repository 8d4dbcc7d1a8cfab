// Calls on the per-point path of the instrument server, made with the vectorcall protocol and
// interned attribute names (as the runtime's), so that routing a key costs little beyond the Python
// calls it makes.
#include "instrument.hpp"

#include <vector>

namespace instrument {

py::object call_spread(py::handle f, py::handle first, py::handle seq) {
    // A list is copied to a tuple (a tuple is taken as it is), so the call cannot change the
    // items under our feet.
    py::object items = kv::steal(PySequence_Tuple(seq.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    std::vector<PyObject *> argv;
    argv.reserve(static_cast<size_t>(n) + 1);
    if (first) argv.push_back(first.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) argv.push_back(PyTuple_GET_ITEM(items.ptr(), i));
    return kv::steal(PyObject_Vectorcall(f.ptr(), argv.data(), argv.size(), nullptr));
}

py::list split_key(py::handle k) {
    static kv::Name dash("-"), n_split("split");
    if (PyUnicode_CheckExact(k.ptr()))
        return py::reinterpret_steal<py::list>(kv::steal(PyUnicode_Split(k.ptr(), dash.ptr(), 1)).release());
    // Anything else splits through its own split, or fails there as a key that is not text.
    static PyObject *one = PyLong_FromLong(1);
    py::list parts = kv::as_list(kv::call_method(k, n_split, dash.ptr(), py::handle(one)));
    if (PyList_GET_SIZE(parts.ptr()) == 0)
        kv::raise(PyExc_ValueError, "key " + kv::message_text(py::repr(k)) + " splits into no parts");
    return parts;
}

}  // namespace instrument
