#include "mulgrapher.hpp"

namespace mulgrapher {

void body_imports(py::module_ &m) {
    for (const char *name : {"chart_style", "box_store", "tuner", "charter", "cmd_feed"})
        kv::star_import(m, py::module_::import((std::string("kelvra.Utils.multicharter.") + name).c_str()));
    kv::import_common(m);
}

py::object def_main_window(py::module_ &m) {
    main_window_base = py::object(m.attr("QMainWindow")).release().ptr();
    return kv::make_class(m, "MainWindow", py::make_tuple(py::handle(main_window_base)));
}

}  // namespace mulgrapher
