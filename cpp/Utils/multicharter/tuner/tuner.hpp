// Module kelvra.Utils.multicharter.tuner: the pair expressions that choose what the multi-plot
// window plots, the selection widgets and the adjustment bar above the panels.
#pragma once

#include "support/kv.hpp"

namespace tuner {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

// Module-level names that several files read when a function or method runs (the star import's Qt
// names among them): a rebinding is honoured, a removed name is a NameError.
inline Global G_QtWidgets{"QtWidgets"};

// Names several files share.
inline kv::Name n_connect("connect"), n_init("__init__"), n_toggled("toggled"), n_addWidget("addWidget"),
    n_setToolTip("setToolTip"), n_layout("layout"), n_fx("fx"), n_fy("fy"), n_lx("lx"), n_ly("ly"),
    n_linkx("linkx"), n_linky("linky"), n_stx("stx"), n_pb("pb"), n_tb("tb"), n_mode("mode");
// The adjustment bar's attributes and methods that its construction and its handlers share.
inline kv::Name n_ps("ps"), n_ts("ts"), n_rt("rt"), n_pdb("pdb"), n_tdb("tdb"), n_ytxt_lb("ytxt_lb"),
    n_xypairs("xypairs"), n_xypairs_dirty("xypairs_dirty"), n_xyfm_dirty("xyfm_dirty"), n_link_dirty("link_dirty"),
    n_CR_flag("CR_flag"), n_textEdited("textEdited"), n_generateXYFM("generateXYFM"),
    n_refresh_layout("refresh_layout"), n_all_enable_auto_range("all_enable_auto_range");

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

// xy_pair_from_match(inp, cns), whatever the module's name holds now.
py::object call_xy_pair_from_match(py::handle inp, py::handle cns);

}  // namespace tuner
