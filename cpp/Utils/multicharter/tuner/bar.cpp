// AdjustmentBar: the control strip above the panels.  Construction lays out one grid row: the
// points/traces choice, the captions, the AR and CLR buttons, and the shown bundle's widgets.
#include "tuner.hpp"

namespace tuner {
using kv::P;

namespace {
inline kv::Name N_QWidget("QWidget"), N_QtWidgets("QtWidgets"), N_QRadioButton("QRadioButton"), N_QLabel("QLabel"),
    N_QPushButton("QPushButton"), N_SelectionBundle("SelectionBundle"), N_Qt("Qt"), N_style("style"),
    N_init("__init__"), N_setStyleSheet("setStyleSheet"), N_setChecked("setChecked"), N_toggled("toggled"),
    N_clicked("clicked"), N_setAlignment("setAlignment"), N_AlignRight("AlignRight"), N_connect("connect"),
    N_setContentsMargins("setContentsMargins"), N_setLayout("setLayout"), N_addWidget("addWidget"),
    N_setMaximumWidth("setMaximumWidth"), N_setToolTip("setToolTip"), N_layout("layout"),
    N_refresh_layout("refresh_layout"), N_textEdited("textEdited"), N_generateXYFM("generateXYFM"),
    N_link_edited("link_edited"), N_p_toggle("p_toggle"), N_t_toggle("t_toggle"), N_CR_action("CR_action"),
    N_all_enable_auto_range("all_enable_auto_range"), N_AR("AR"), N_CR("CR"), N_QGridLayout("QGridLayout");

py::object label(py::handle text) {
    py::object lb = kv::call(kv::get_attr(mod(), N_QLabel), text);
    kv::call_method(lb, N_setAlignment, kv::get_attr(kv::get_attr(mod(), N_Qt), N_AlignRight));
    return lb;
}

py::object button(const char *text, const char *tooltip) {
    py::object b = kv::call(kv::get_attr(mod(), N_QPushButton), kv::text(text));
    kv::call_method(b, N_setMaximumWidth, py::int_(30));
    kv::call_method(b, N_setToolTip, kv::text(tooltip));
    return b;
}

void place(py::handle layout, py::handle widget, int column) {
    kv::call_method(layout, N_addWidget, widget, py::int_(0), py::int_(column));
}

py::object bundle(py::handle self) {
    py::object b = kv::call(kv::get_attr(mod(), N_SelectionBundle));
    kv::call_method(b, N_connect, kv::get_attr(self, N_textEdited), kv::get_attr(self, N_generateXYFM),
                    kv::get_attr(self, N_link_edited));
    return b;
}
}  // namespace

void def_adjustment_bar(py::module_ &m) {
    py::object cls = kv::make_class(m, "AdjustmentBar", py::make_tuple(m.attr("QWidget")));

    kv::method(cls, "__init__", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        kv::call_method(kv::get_attr(mod(), N_QWidget), N_init, self);
        self.attr("mode") = kv::text("P");
        kv::call_method(self, N_setStyleSheet, kv::get_attr(mod(), N_style));

        // Checked before its handler is connected, so that no handler runs while the bar is built.
        py::object pb = kv::call(kv::get_attr(mod(), N_QRadioButton), kv::text("Points"));
        self.attr("pb") = pb;
        kv::call_method(pb, N_setChecked, py::bool_(true));
        connect_slot(kv::get_attr(pb, N_toggled), kv::get_attr(self, N_p_toggle));
        py::object tb = kv::call(kv::get_attr(mod(), N_QRadioButton), kv::text("Traces"));
        self.attr("tb") = tb;
        connect_slot(kv::get_attr(tb, N_toggled), kv::get_attr(self, N_t_toggle));

        self.attr("ytxt_lb") = label(kv::text("(X,Y)"));
        self.attr("fx_lb") = label(kv::text("fx"));
        self.attr("fy_lb") = label(kv::text("fy"));

        py::object ps = bundle(self);
        py::object ts = bundle(self);
        self.attr("ps") = ps;
        self.attr("ts") = ts;

        self.attr("xypairs") = py::list();
        self.attr("xypairs_dirty") = py::bool_(true);
        self.attr("fx") = py::none();
        self.attr("fy") = py::none();
        self.attr("xyfm_dirty") = py::bool_(true);
        self.attr("link_dirty") = py::bool_(true);
        self.attr("lx") = py::bool_(false);
        self.attr("ly") = py::bool_(false);

        py::object layout = kv::call(kv::get_attr(kv::get_attr(mod(), N_QtWidgets), N_QGridLayout));
        self.attr("layout") = layout;
        kv::call_method(layout, N_setContentsMargins, py::int_(0), py::int_(0), py::int_(0), py::int_(0));
        kv::call_method(self, N_setLayout, layout);

        place(layout, pb, 0);
        place(layout, tb, 1);
        place(layout, self.attr("ytxt_lb"), 2);
        place(layout, self.attr("fx_lb"), 4);
        place(layout, self.attr("fy_lb"), 6);

        self.attr("AR") = button("AR", "Auto Range");
        self.attr("CR") = button("CLR", "Clearing History Plots");
        self.attr("CR_flag") = py::bool_(false);
        place(layout, self.attr("AR"), 8);
        place(layout, self.attr("CR"), 9);

        kv::call_method(self, N_refresh_layout);
        return py::none();
    });

    kv::method(cls, "set_instruments", {P("self"), P("rt_"), P("pdb_"), P("tdb_")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        self.attr("rt") = a[1];
        self.attr("pdb") = a[2];
        self.attr("tdb") = a[3];
        connect_slot(kv::get_attr(kv::get_attr(self, N_AR), N_clicked), kv::get_attr(a[1], N_all_enable_auto_range));
        connect_slot(kv::get_attr(kv::get_attr(self, N_CR), N_clicked), kv::get_attr(self, N_CR_action));
        return py::none();
    }, "Take the owning window and its point and trace data boxes, and wire the AR and CLR buttons.");

    def_bar_handlers(cls);
}

}  // namespace tuner
