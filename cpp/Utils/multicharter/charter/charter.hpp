// Module kelvra.Utils.multicharter.charter: the plot panel PW of the multi-plot window.
// module.cpp runs the pieces in the body's order.
#pragma once

#include "support/kv.hpp"

namespace charter {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

void body_imports(py::module_ &m);  // chart_style's names, the optional clipboard package, common
void def_pw(py::module_ &m);        // PW: construction, labels, auto-range, finaliser
void def_pw_input(py::module_ &m);  // PW: key and mouse overrides
void def_pws(py::module_ &m);       // PWS

// PW's base class, pg.PlotWidget as it was when PW was made (held for the process); its handlers
// are the ones PW hands events on to.
inline PyObject *plot_widget = nullptr;

// The panel's view box: self.plotItem.vb
py::object view_box(py::handle self);

}  // namespace charter
