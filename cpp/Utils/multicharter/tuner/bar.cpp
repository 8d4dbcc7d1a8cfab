// AdjustmentBar: the control strip above the panels.  Construction lays out one grid row: the
// points/traces choice, the captions, the AR and CLR buttons, and the shown bundle's widgets.
#include "tuner.hpp"

namespace tuner {
using kv::P;

namespace {
kv::Name n_QGridLayout("QGridLayout"), n_setStyleSheet("setStyleSheet"), n_setChecked("setChecked"),
    n_clicked("clicked"), n_setAlignment("setAlignment"), n_AlignRight("AlignRight"),
    n_setContentsMargins("setContentsMargins"), n_setLayout("setLayout"), n_setMaximumWidth("setMaximumWidth"),
    n_link_edited("link_edited"), n_p_toggle("p_toggle"), n_t_toggle("t_toggle"), n_CR_action("CR_action"),
    n_AR("AR"), n_CR("CR"), n_fx_lb("fx_lb"), n_fy_lb("fy_lb");

// Module-level names the bar reads when it is built (chart_style's Qt names, the style sheet and the
// selection bundle class).
Global G_QWidget{"QWidget"}, G_QRadioButton{"QRadioButton"}, G_QLabel{"QLabel"}, G_QPushButton{"QPushButton"},
    G_Qt{"Qt"}, G_style{"style"}, G_SelectionBundle{"SelectionBundle"};

// Right-aligned, so that each caption sits against the widget in the next column: "fx" goes into
// column 4 and its chooser into column 5.
py::object label(const char *text) {
    py::object lb = kv::call(G_QLabel.get(), kv::text(text));
    kv::call_method(lb, n_setAlignment, kv::get_attr(G_Qt.get(), n_AlignRight));
    return lb;
}

py::object button(const char *text, const char *tooltip) {
    py::object b = kv::call(G_QPushButton.get(), kv::text(text));
    kv::call_method(b, n_setMaximumWidth, py::int_(30));
    kv::call_method(b, n_setToolTip, kv::text(tooltip));
    return b;
}

// The row is fixed at 0. Columns 3, 5, 7 and 10 to 13 are missing from the calls in init because
// a2l puts the bundle's widgets there; a new widget must keep clear of them.
void place(py::handle layout, py::handle widget, int column) {
    kv::call_method(layout, n_addWidget, widget, py::int_(0), py::int_(column));
}

// Both bundles get the same three handlers; textEdited and generateXYFM find their bundle through
// the bar's mode, not through the sender.
py::object bundle(py::handle self) {
    py::object b = kv::call(G_SelectionBundle.get());
    kv::call_method(b, n_connect, kv::get_attr(self, n_textEdited), kv::get_attr(self, n_generateXYFM),
                    kv::get_attr(self, n_link_edited));
    return b;
}

py::object init(kv::Args &a) {
    py::handle self = a[0];
    // Must run before any other Qt call on self, since the Qt object behind it does not exist
    // until then.
    kv::call_method(G_QWidget.get(), n_init, self);
    // Has to agree with the button checked below: no handler runs during construction to derive
    // the mode from the buttons.
    kv::set_attr(self, n_mode, kv::text("P"));
    kv::call_method(self, n_setStyleSheet, G_style.get());

    // Checked before its handler is connected, so that no handler runs while the bar is built.
    py::object pb = kv::call(G_QRadioButton.get(), kv::text("Points"));
    kv::set_attr(self, n_pb, pb);
    kv::call_method(pb, n_setChecked, py::bool_(true));
    connect_slot(kv::get_attr(pb, n_toggled), kv::get_attr(self, n_p_toggle));
    py::object tb = kv::call(G_QRadioButton.get(), kv::text("Traces"));
    kv::set_attr(self, n_tb, tb);
    connect_slot(kv::get_attr(tb, n_toggled), kv::get_attr(self, n_t_toggle));

    kv::set_attr(self, n_ytxt_lb, label("(X,Y)"));
    kv::set_attr(self, n_fx_lb, label("fx"));
    kv::set_attr(self, n_fy_lb, label("fy"));

    // Neither bundle is placed yet; refresh_layout does that for the one the mode names. The bar
    // keeps both, so switching back finds the earlier choices.
    py::object ps = bundle(self);
    py::object ts = bundle(self);
    kv::set_attr(self, n_ps, ps);
    kv::set_attr(self, n_ts, ts);

    kv::set_attr(self, n_xypairs, py::list());
    // The dirty flags start raised, so that the initial state counts as a change. Until the
    // handlers first run, fx and fy are None and the pair list is empty.
    kv::set_attr(self, n_xypairs_dirty, py::bool_(true));
    kv::set_attr(self, n_fx, py::none());
    kv::set_attr(self, n_fy, py::none());
    kv::set_attr(self, n_xyfm_dirty, py::bool_(true));
    kv::set_attr(self, n_link_dirty, py::bool_(true));
    kv::set_attr(self, n_lx, py::bool_(false));
    kv::set_attr(self, n_ly, py::bool_(false));

    py::object layout = kv::call(kv::get_attr(G_QtWidgets.get(), n_QGridLayout));
    kv::set_attr(self, n_layout, layout);
    kv::call_method(layout, n_setContentsMargins, py::int_(0), py::int_(0), py::int_(0), py::int_(0));
    kv::call_method(self, n_setLayout, layout);

    place(layout, pb, 0);
    place(layout, tb, 1);
    place(layout, kv::get_attr(self, n_ytxt_lb), 2);
    place(layout, kv::get_attr(self, n_fx_lb), 4);
    place(layout, kv::get_attr(self, n_fy_lb), 6);

    kv::set_attr(self, n_AR, button("AR", "Auto Range"));
    kv::set_attr(self, n_CR, button("CLR", "Clearing History Plots"));
    kv::set_attr(self, n_CR_flag, py::bool_(false));
    place(layout, kv::get_attr(self, n_AR), 8);
    place(layout, kv::get_attr(self, n_CR), 9);

    // Comes last because it reads mode, ps, ts and layout. With mode "P" it detaches ts and puts
    // ps into the free columns.
    kv::call_method(self, n_refresh_layout);
    return py::none();
}

// Needed before the handlers that pick a bundle can work: current() reads both pdb and tdb
// whatever the mode. A second call would connect both buttons again, so one click would then act
// twice.
py::object set_instruments(kv::Args &a) {
    py::handle self = a[0];
    kv::set_attr(self, n_rt, a[1]);
    kv::set_attr(self, n_pdb, a[2]);
    kv::set_attr(self, n_tdb, a[3]);
    connect_slot(kv::get_attr(kv::get_attr(self, n_AR), n_clicked), kv::get_attr(a[1], n_all_enable_auto_range));
    connect_slot(kv::get_attr(kv::get_attr(self, n_CR), n_clicked), kv::get_attr(self, n_CR_action));
    return py::none();
}

}  // namespace

// QWidget is read from the module here, so body_imports must have run. The handlers added last are
// the ones init looks up on self when it wires the signals.
void def_adjustment_bar(py::module_ &m) {
    py::object cls = kv::make_class(m, "AdjustmentBar", py::make_tuple(m.attr("QWidget")));
    kv::method(cls, "__init__", {P("self")}, init);
    kv::method(cls, "set_instruments", {P("self"), P("rt_"), P("pdb_"), P("tdb_")}, set_instruments,
               "Take the owning window and its point and trace data boxes, and wire the AR and CLR buttons.");
    def_bar_handlers(cls);
}

}  // namespace tuner
