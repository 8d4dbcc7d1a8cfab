// Module kelvra.Utils.multicharter.mulgrapher: MainWindow, the multi-plot window.  module.cpp
// registers its methods in the order of the class body; their implementations are below.
#pragma once

#include "support/kv.hpp"

namespace mulgrapher {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

void body_imports(py::module_ &m);           // the package's five modules' names, common
py::object def_main_window(py::module_ &m);  // the class itself

// MainWindow's base class, QMainWindow as it was when the class was made (held for the process).
inline PyObject *main_window_base = nullptr;

// window.cpp: construction, column count, data boxes and queue reader, keys
py::object init(kv::Args &a);
py::object set_ncol(kv::Args &a);
py::object init_box_store(kv::Args &a);
py::object keyPressEvent(kv::Args &a);
py::object mouse_click(kv::Args &a);

// grid.cpp: building, removing and placing panels
py::object add_pw(kv::Args &a);
py::object del_pw(kv::Args &a);
py::object gen_pws(kv::Args &a);
py::object clear_pw(kv::Args &a);
py::object rem_pw(kv::Args &a);
py::object reshufle(kv::Args &a);

// linking.cpp: axis links and auto-range over all panels
py::object do_link(kv::Args &a);
py::object all_auto_range(kv::Args &a);
py::object all_enable_auto_range(kv::Args &a);
py::object prepare_pws(kv::Args &a);

// tick.cpp: the update cycle
py::object update(kv::Args &a);

}  // namespace mulgrapher
