// The head of the module body: imports in their order, the style sheet, and small shared helpers.
#include "grapher.hpp"

namespace grapher {

namespace {
py::handle g_mod;
}

py::handle mod() { return g_mod; }
void set_mod(py::handle m) { g_mod = m; }

std::vector<py::object> unpack(py::handle obj, size_t n) {
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = kv::steal(it);
    std::vector<py::object> got(n);
    for (size_t i = 0; i < n; ++i) {
        got[i] = kv::next_item(iter);
        if (!got[i]) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            throw py::error_already_set();
        }
    }
    if (kv::next_item(iter)) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    return got;
}

void print_line(const char *text) {
    static kv::Name n_print("print");
    kv::call(kv::get_attr(py::module_::import("builtins"), n_print), kv::text(text));
}

void body_imports(py::module_ &m) {
    kv::import_common(m);
    m.attr("INSTR") = py::module_::import("kelvra.Instruments.Instrument").attr("INSTR");
    // Windows run in processes of their own that start fresh; a start method the process chose
    // earlier stays.
    m.attr("mp") = py::module_::import("multiprocessing");
    kv::use_spawn_start_method(m.attr("mp"));
    m.attr("QtGui") = py::module_::import("PyQt5.QtGui");
    m.attr("QtCore") = py::module_::import("PyQt5.QtCore");
    m.attr("QtWidgets") = py::module_::import("PyQt5.QtWidgets");
    m.attr("Qt") = py::module_::import("PyQt5.Qt").attr("Qt");
    m.attr("pg") = py::module_::import("pyqtgraph");
    m.attr("np") = py::module_::import("numpy");
    m.attr("style") = py::str(
        "\nQWidget {\n    font: medium Ubuntu;\n    background-color: #011F2F;\n    font-size: 16px;\n"
        "    font-size: 16px;\n    color:#FFFFFF; \n} \n");
}

}  // namespace grapher
