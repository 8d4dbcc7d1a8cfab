// The module's imports, in the order the body makes them; every name stays public so that the
// window modules receive it through their star import.
#include "chart_style.hpp"

namespace chart_style {

namespace {
// from <module> import <names>: a name the module lacks is imported as its submodule.
void bind_from(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ src = py::module_::import(module);
    for (const char *n : names) {
        if (py::hasattr(src, n))
            m.attr(n) = src.attr(n);
        else
            m.attr(n) = py::module_::import((std::string(module) + "." + n).c_str());
    }
}
}  // namespace

void body_imports(py::module_ &m) {
    m.attr("sys") = py::module_::import("sys");
    kv::import_common(m);
    bind_from(m, "kelvra.Instruments.Instrument", {"INSTR"});
    py::module_ mp = py::module_::import("multiprocessing");
    m.attr("mp") = mp;
    bind_from(m, "colorama", {"Fore"});
    m.attr("re") = py::module_::import("re");
    kv::import_common(m);
    kv::use_spawn_start_method(mp);

    bind_from(m, "PyQt5", {"QtGui", "QtCore", "QtWidgets", "uic"});
    bind_from(m, "PyQt5.QtWidgets",
              {"QWidget", "QSlider", "QLineEdit", "QLabel", "QRadioButton", "QComboBox", "QPushButton",
               "QScrollArea", "QApplication", "QCompleter", "QHBoxLayout", "QVBoxLayout", "QMainWindow"});
    bind_from(m, "PyQt5.QtCore", {"Qt", "QSize"});
    m.attr("pg") = py::module_::import("pyqtgraph");
    m.attr("np") = py::module_::import("numpy");
}

}  // namespace chart_style
