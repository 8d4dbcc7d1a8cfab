// kelvra.Utils.grapher: the real-time plot window. Plot messages come from a queue, a snapshot per
// mode (points, traces) keeps seven layers of history, and the window draws one pair of channels
// of the shown mode as seven curves, newest in red.
#pragma once

#include "support/kv.hpp"

#include <vector>

namespace grapher {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;
using kv::P;

// Module-level names that several files read when a method runs (the libraries the body imported
// and the module's classes): a rebinding is honoured, a removed name is a NameError.
inline Global G_np{"np"}, G_pg{"pg"}, G_Qt{"Qt"}, G_QtCore{"QtCore"}, G_QtWidgets{"QtWidgets"}, G_style{"style"},
    G_SNAP{"SNAP"}, G_RTP{"RTP"};

// `a, b, ... = obj` for n targets (too many or too few values: the interpreter's ValueError texts).
std::vector<py::object> unpack(py::handle obj, size_t n);
// print(text) through the interpreter's print.
void print_line(const char *text);

// Names the window's methods share.
inline kv::Name n_P("P"), n_T("T"), n_mode("mode"), n_snp("snp"), n_plots("plots"), n_fifo("fifo"),
    n_timer("timer"), n_clear("clear"), n_curr_xy("curr_xy"), n_CN("CN"), n_forms("forms"), n_index("index"),
    n_connect("connect");
inline kv::Name n_pb("pb"), n_tb("tb"), n_xcb("xcb"), n_ycb("ycb"), n_fx("fx"), n_fy("fy"), n_angX("angX"),
    n_angY("angY");
inline kv::Name n_update("update"), n_updatePlot("updatePlot"), n_clear_plot("clear_plot"),
    n_update_comb("update_comb"), n_switch_to_last_option("switch_to_last_option"), n_update_xyfm("update_xyfm");

// Connects `signal` to the window's method `name` for the calls Qt makes: the method is looked up
// when the signal fires, gets the signal's first `nargs` arguments, and an error it raises is
// printed with its traceback instead of reaching Qt (which would end the process).  The window is
// held as a bound method's self, which the signal keeps only weakly.
void connect_guarded(py::handle signal, py::handle self, kv::Name &name, int nargs);

// Module body steps, in the order the module body runs them.
void body_imports(py::module_ &m);  // cm (reloaded), INSTR, mp + spawn, Qt, pg, np, style
void def_messages(py::module_ &m);  // Clear, PRoll, CN, Angle, Points, Traces
void def_rotate(py::module_ &m);
void def_snap(py::module_ &m);      // SNAP
void def_rtp(py::module_ &m);       // RTP, whose methods come in the steps below

void def_rtp_window(py::handle cls);    // __init__, clear, snp, initGui
void def_rtp_intake(py::handle cls);    // run, update (the queue drain of each timer tick)
void def_rtp_drawing(py::handle cls);   // clear_plot, updatePlot
void def_rtp_controls(py::handle cls);  // pair navigation, mode, forms and angles
void def_rtp_keys(py::handle cls);      // actions, keyPressEvent

}  // namespace grapher
