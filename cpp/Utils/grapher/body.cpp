// The head of the module body: imports in their order, the style sheet, and small shared helpers.
#include "grapher.hpp"

namespace grapher {

namespace {
kv::Imported builtins{"builtins"};
kv::Name n_print("print");
}  // namespace

std::vector<py::object> unpack(py::handle obj, size_t n) {
    py::list items = kv::as_list(obj);
    size_t got = static_cast<size_t>(PyList_GET_SIZE(items.ptr()));
    if (got < n) kv::raise(PyExc_ValueError, kv::format("not enough values to unpack (expected {}, got {})", n, got));
    if (got > n) kv::raise(PyExc_ValueError, kv::format("too many values to unpack (expected {})", n));
    std::vector<py::object> out;
    for (size_t i = 0; i < n; ++i) out.push_back(kv::borrow(PyList_GET_ITEM(items.ptr(), i)));
    return out;
}

void print_line(const char *text) { kv::call(kv::get_attr(builtins.get(), n_print), kv::text(text)); }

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
