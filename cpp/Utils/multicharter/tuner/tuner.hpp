// Module kelvra.Utils.multicharter.tuner: the pair expressions that choose what the multi-plot
// window plots, the selection widgets and the adjustment bar above the panels.
#pragma once

#include "support/kv.hpp"

namespace tuner {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

void body_imports(py::module_ &m);            // chart_style's public names, cm
void def_re_bras(py::module_ &m);             // re_bras
void def_get_matches(py::module_ &m);         // get_matches
void def_xy_pair_from_match(py::module_ &m);  // xy_pair_from_match
void def_combo(py::module_ &m);               // Combo
void def_fmt_combo(py::module_ &m);           // FMTCombo
void def_line_edit(py::module_ &m);           // LineEdit
void def_selection_bundle(py::module_ &m);    // SelectionBundle
void def_adjustment_bar(py::module_ &m);      // AdjustmentBar: construction and wiring
void def_bar_handlers(py::handle cls);        // AdjustmentBar: the handlers that signals run

// The callable that a Qt signal is connected to on behalf of `target`: it ignores whatever the
// signal carries, calls target() under the slot guard (an error is printed with its traceback and
// the call returns), and holds a bound method only weakly, as a connection to it would.
py::object qt_slot(py::handle target);
// signal.connect(qt_slot(target)); every call adds one connection.  A target that cannot be called
// is refused with a TypeError, as Qt refuses it.
void connect_slot(py::handle signal, py::handle target);

// The module object (bound by body_imports): module-level names are looked up in it when a function
// runs, so that a test's monkeypatch or a star import's later names are honoured.
py::handle mod();

}  // namespace tuner
