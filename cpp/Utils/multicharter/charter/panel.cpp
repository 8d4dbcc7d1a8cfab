// PW: one plot panel of the multi-plot window, a pyqtgraph PlotWidget with one curve per roll and
// the "X:"/"Y:" labels in its top-left corner.
#include "charter.hpp"

namespace charter {
using kv::P;
using namespace pybind11::literals;

namespace {

Global G_COL_UNSEL{"COL_UNSEL"}, G_QLabel{"QLabel"}, G_widths{"widths"}, G_SymSize{"SymSize"}, G_ridx{"ridx"};

kv::Name n_rt("rt"), n_xname("xname"), n_yname("yname"), n_XLabel("XLabel"), n_YLabel("YLabel"), n_plots("plots"),
    n_clippos1("clippos1"), n_clippos2("clippos2"), n_range_select("range_select"), n_clr("clr"),
    n_autoRange("autoRange"), n_enableAutoRange("enableAutoRange"), n_setText("setText"), n_plot("plot"),
    n_update("update"), n___init__("__init__"), n_setMinimumHeight("setMinimumHeight"), n_showGrid("showGrid"),
    n_setBackground("setBackground"), n_move("move"), n_plotItem("plotItem"), n_layout("layout"),
    n_getContentsMargins("getContentsMargins"), n_setContentsMargins("setContentsMargins"), n_sizeHint("sizeHint"),
    n_height("height"), n_y("y");

// The label text: head ("X:" or "Y:") followed by str(w).
void set_label(py::handle self, kv::Name &name_attr, kv::Name &label_attr, const char *head, py::handle w) {
    kv::set_attr(self, name_attr, w);
    py::object text = kv::add(py::str(head), py::str(w));
    kv::call_method(kv::get_attr(self, label_attr), n_setText, text);
}

// A QLabel child of the panel kept as attribute `attr`, with `text`, at (0, y).
void corner_label(py::handle self, py::handle QLabel, kv::Name &attr, const char *text, int y) {
    py::object label = kv::call(QLabel, self);
    kv::set_attr(self, attr, label);
    kv::call_method(label, n_setText, kv::text(text));
    kv::call_method(label, n_move, py::int_(0), py::int_(y));
}

// The plot area starts below the lowest corner label, so that the labels cover neither the top tick
// label of the y axis nor the data drawn at the top of the view.
void clear_of_labels(py::handle self, kv::Name &lowest) {
    constexpr int kGap = 4;  // pixels between the label and the top of the axes
    py::object label = kv::get_attr(self, lowest);
    py::object hint = kv::call_method(kv::call_method(label, n_sizeHint), n_height);
    py::object top = kv::add(kv::add(kv::call_method(label, n_y), hint), py::int_(kGap));
    py::object layout = kv::get_attr(kv::get_attr(self, n_plotItem), n_layout);
    py::tuple m = kv::call_method(layout, n_getContentsMargins);
    kv::call_method(layout, n_setContentsMargins, m[0], top, m[2], m[3]);
}

py::object init(kv::Args &a) {
    py::handle self = a[0];
    kv::set_attr(self, n_rt, a[1]);
    kv::set_attr(self, n_xname, py::str(""));
    kv::set_attr(self, n_yname, py::str(""));
    kv::call(kv::get_attr(plot_widget, n___init__), self);
    kv::call_method(self, n_setMinimumHeight, a[2]);
    kv::get_attr(self, n_showGrid)("x"_a = true, "y"_a = true);
    kv::call_method(self, n_setBackground, G_COL_UNSEL.get());
    kv::call_method(view_box(self), n_autoRange);

    py::object QLabel = G_QLabel.value();
    corner_label(self, QLabel, n_XLabel, "X:", 5);
    corner_label(self, QLabel, n_YLabel, "Y:", 35);
    clear_of_labels(self, n_YLabel);

    py::dict plots;
    kv::set_attr(self, n_plots, plots);
    kv::set_attr(self, n_clippos1, py::int_(0));
    kv::set_attr(self, n_clippos2, py::int_(0));
    kv::set_attr(self, n_range_select, py::bool_(false));

    // Oldest roll first, so that the newest roll's curve is drawn above the others.
    py::object widths = G_widths.value(), sym_size = G_SymSize.value();
    for (py::handle i : kv::as_list(G_ridx.get())) {
        py::object c = kv::get_item(kv::get_attr(kv::get_attr(self, n_rt), n_clr), i);
        py::dict pen, sym_pen;
        pen["color"] = c;
        pen["width"] = kv::get_item(widths, i);
        sym_pen["width"] = 0;
        sym_pen["color"] = c;
        py::object curve = kv::get_attr(self, n_plot)(py::list(), py::list(), "pen"_a = pen, "symbolBrush"_a = c,
                                                      "symbolPen"_a = sym_pen,
                                                      "symbolSize"_a = kv::get_item(sym_size, i));
        kv::set_item(plots, i, curve);
    }
    kv::call_method(self, n_update);
    return py::none();
}

py::object set_X_label(kv::Args &a) {
    set_label(a[0], n_xname, n_XLabel, "X:", a[1]);
    return py::none();
}

py::object set_Y_label(kv::Args &a) {
    set_label(a[0], n_yname, n_YLabel, "Y:", a[1]);
    return py::none();
}

py::object ar(kv::Args &a) {
    kv::call_method(view_box(a[0]), n_autoRange);
    return py::none();
}

py::object ear(kv::Args &a) {
    kv::call_method(view_box(a[0]), n_enableAutoRange);
    return py::none();
}

py::object del(kv::Args &) {
    py::print("Deletated");
    return py::none();
}

}  // namespace

py::object view_box(py::handle self) {
    static kv::Name n_plotItem("plotItem"), n_vb("vb");
    return kv::get_attr(kv::get_attr(self, n_plotItem), n_vb);
}

void def_pw(py::module_ &m) {
    plot_widget = py::object(m.attr("pg").attr("PlotWidget")).release().ptr();
    py::object PW = kv::make_class(m, "PW", py::make_tuple(py::handle(plot_widget)));
    kv::method(PW, "__init__", {P("self"), P("rt_").def(py::none()), P("_min_h_").def(py::int_(300))}, init,
               "A panel owned by rt_ (whose clr gives the colour of each roll) with minimum height _min_h_.");
    kv::method(PW, "set_X_label", {P("self"), P("w")}, set_X_label, "Keep w as xname and show \"X:\" followed by w.");
    kv::method(PW, "set_Y_label", {P("self"), P("w")}, set_Y_label, "Keep w as yname and show \"Y:\" followed by w.");
    kv::method(PW, "ar", {P("self")}, ar, "Fit the view once to the data.");
    kv::method(PW, "ear", {P("self")}, ear, "Turn continuous auto-range on.");
    kv::method(PW, "__del__", {P("self")}, del);
}

}  // namespace charter
