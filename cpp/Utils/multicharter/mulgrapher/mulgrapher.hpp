// Module kelvra.Utils.multicharter.mulgrapher: MainWindow, the multi-plot window.  Each def_*
// defines one method; module.cpp defines them in the order of the class body.
#pragma once

#include "support/kv.hpp"

namespace mulgrapher {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

void body_imports(py::module_ &m);  // the package's five modules' names, common
py::object def_main_window(py::module_ &m);  // the class itself

// window.cpp: construction, column count, data boxes and queue reader, keys
void def_init(py::module_ &m, py::handle cls);
void def_set_ncol(py::module_ &m, py::handle cls);
void def_init_box_store(py::module_ &m, py::handle cls);
void def_key_press(py::module_ &m, py::handle cls);
void def_mouse_click(py::module_ &m, py::handle cls);

// grid.cpp: building, removing and placing panels
void def_add_pw(py::module_ &m, py::handle cls);
void def_del_pw(py::module_ &m, py::handle cls);
void def_gen_pws(py::module_ &m, py::handle cls);
void def_clear_pw(py::module_ &m, py::handle cls);
void def_rem_pw(py::module_ &m, py::handle cls);
void def_reshufle(py::module_ &m, py::handle cls);

// linking.cpp: axis links and auto-range over all panels
void def_do_link(py::module_ &m, py::handle cls);
void def_all_auto_range(py::module_ &m, py::handle cls);
void def_all_enable_auto_range(py::module_ &m, py::handle cls);
void def_prepare_pws(py::module_ &m, py::handle cls);

// tick.cpp: the update cycle
void def_update(py::module_ &m, py::handle cls);

}  // namespace mulgrapher
