// MainWindow's methods, registered in the order of the class body; each implementation lives in
// the file named after what it does (window.cpp, grid.cpp, linking.cpp, tick.cpp).
#include "mulgrapher.hpp"

namespace {
using kv::P;
using namespace mulgrapher;

// The names given here are also the ones the C++ code calls back through self: update runs
// clear_pw, gen_pws, do_link and reshufle that way. Renaming a method means changing its entry in
// names.hpp too.
void def_main_window_methods(py::module_ &m, py::handle cls) {
    // The default for given_colors is read from the module now, at registration, so chart_style's
    // names must already be imported. init itself reads chart_style_colors again for each window.
    kv::method(cls, "__init__",
               {P("self"), P("_NCol_").def(py::int_(3)), P("_min_h_").def(py::int_(350)),
                P("given_colors").def(m.attr("chart_style_colors"))},
               init,
               "The window with _NCol_ panel columns, panels at least _min_h_ pixels high and the roll\n"
               "colours given_colors (the leading ones; defaults for the rest). It shows itself and starts\n"
               "its 250 ms update timer.");
    kv::method(cls, "set_ncol", {P("self"), P("w")}, set_ncol,
               "Set the number of panel columns to int(w), kept within 1 to 10; the grid follows at the next tick.");
    // Needed before the first useful tick: init starts the timer but sets none of q, p and t.
    // Until this call, update fails at its first step and the slot guard prints the error.
    kv::method(cls, "init_box_store", {P("self"), P("fifo")}, init_box_store,
               "Make the point and trace boxes and the reader of the plot command queue fifo.");
    kv::method(cls, "add_pw", {P("self")}, add_pw,
               "Build one panel, append it to pws, place it in the grid and return it.");
    // The default of -1 removes the last panel.
    kv::method(cls, "del_pw", {P("self"), P("i_").def(py::int_(-1))}, del_pw,
               "Remove panel i_ (negative counts from the end; a position without a panel removes nothing),\n"
               "then place the panels again.");
    kv::method(cls, "do_link", {P("self")}, do_link,
               "Link, as the bar's lnkX and lnkY boxes ask, each panel's axes to the next panel with the same X "
               "channel.");
    kv::method(cls, "gen_pws", {P("self"), P("xy_pairs")}, gen_pws,
               "One labelled panel per (X name, Y name) pair, in order; then link the axes.");
    kv::method(cls, "clear_pw", {P("self")}, clear_pw, "Remove every panel.");
    kv::method(cls, "rem_pw", {P("self"), P("w")}, rem_pw, "Remove panel w, then place the panels again.");
    kv::method(cls, "reshufle", {P("self")}, reshufle, "Place every panel again for the current number of columns.");
    // Called from Qt's event loop, so it goes through the same slot guard as update: an error is
    // printed with its traceback.
    kv::method(cls, "keyPressEvent", {P("self"), P("ev")}, kv::slot(keyPressEvent),
               "\"-\" (or \"_\") takes one panel column away, \"+\" (or \"=\") adds one.");
    kv::method(cls, "mouse_click", {P("self")}, mouse_click);
    kv::method(cls, "all_auto_range", {P("self")}, all_auto_range, "Fit every panel's view once to its data.");
    kv::method(cls, "all_enable_auto_range", {P("self")}, all_enable_auto_range,
               "Turn continuous auto-range on in every panel.");
    kv::method(cls, "prepare_pws", {P("self")}, prepare_pws, "Read the bar's pairs and forms; changes nothing.");
    // On this class the name hides QWidget.update, so calling update() on the window from Python
    // runs a whole tick and does not just schedule a repaint.
    kv::method(cls, "update", {P("self")}, kv::slot(update),
               "One tick of the update cycle: drain the command queue, rebuild, relink and re-lay out the\n"
               "panels as asked, apply the log axes, clear the history on request and redraw every panel.");
}
}  // namespace

KV_MODULE(mulgrapher, mulgrapher::module_scope, m) {
    using namespace mulgrapher;
    // Must come first: both the base class and the default colours are looked up among the
    // imported names.
    body_imports(m);
    // def_main_window runs as the argument, so the class exists before its first method is
    // registered.
    def_main_window_methods(m, def_main_window(m));
}
