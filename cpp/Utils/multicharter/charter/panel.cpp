// PW: one plot panel of the multi-plot window, a pyqtgraph PlotWidget with one curve per roll and
// the "X:"/"Y:" labels in its top-left corner.
#include "charter.hpp"

namespace charter {
using kv::P;

namespace {

kv::Name N_rt("rt"), N_xname("xname"), N_yname("yname"), N_XLabel("XLabel"), N_YLabel("YLabel"),
    N_plots("plots"), N_clippos1("clippos1"), N_clippos2("clippos2"), N_range_select("range_select"),
    N_clr("clr"), N_plotItem("plotItem"), N_vb("vb"), N_autoRange("autoRange"),
    N_enableAutoRange("enableAutoRange"), N_setText("setText"), N_plot("plot"), N_update("update");

// The view box of a panel: self.plotItem.vb
py::object view_box(py::handle self) { return kv::get_attr(kv::get_attr(self, N_plotItem), N_vb); }

// The label text: head ("X:" or "Y:") followed by str(w).
void set_label(py::handle self, kv::Name &name_attr, kv::Name &label_attr, const char *head, py::handle w) {
    kv::set_attr(self, name_attr, w);
    py::object text = kv::add(py::str(head), py::str(w));
    kv::call_method(kv::get_attr(self, label_attr), N_setText, text);
}

}  // namespace

void def_pw(py::module_ &m) {
    py::module_ mod = m;
    py::object PlotWidget = m.attr("pg").attr("PlotWidget");
    py::object PW = kv::make_class(m, "PW", py::make_tuple(PlotWidget));

    kv::method(PW, "__init__", {P("self"), P("rt_").def(py::none()), P("_min_h_").def(py::int_(300))},
               [mod, PlotWidget](kv::Args &a) -> py::object {
        py::handle self = a[0];
        kv::set_attr(self, N_rt, a[1]);
        kv::set_attr(self, N_xname, py::str(""));
        kv::set_attr(self, N_yname, py::str(""));
        PlotWidget.attr("__init__")(self);
        self.attr("setMinimumHeight")(a[2]);
        self.attr("showGrid")(py::arg("x") = true, py::arg("y") = true);
        self.attr("setBackground")(mod.attr("COL_UNSEL"));
        kv::call_method(view_box(self), N_autoRange);

        py::object QLabel = mod.attr("QLabel");
        py::object xl = QLabel(self);
        kv::set_attr(self, N_XLabel, xl);
        xl.attr("setText")("X:");
        xl.attr("move")(0, 5);
        py::object yl = QLabel(self);
        kv::set_attr(self, N_YLabel, yl);
        yl.attr("setText")("Y:");
        yl.attr("move")(0, 35);

        py::dict plots;
        kv::set_attr(self, N_plots, plots);
        kv::set_attr(self, N_clippos1, py::int_(0));
        kv::set_attr(self, N_clippos2, py::int_(0));
        kv::set_attr(self, N_range_select, py::bool_(false));

        // Oldest roll first, so that the newest roll's curve is drawn above the others.
        py::object widths = mod.attr("widths"), sym_size = mod.attr("SymSize");
        for (py::handle i : kv::as_list(mod.attr("ridx"))) {
            py::object c = kv::get_item(kv::get_attr(kv::get_attr(self, N_rt), N_clr), i);
            py::dict pen, sym_pen;
            pen["color"] = c;
            pen["width"] = kv::get_item(widths, i);
            sym_pen["width"] = 0;
            sym_pen["color"] = c;
            py::object curve = kv::get_attr(self, N_plot)(py::list(), py::list(), py::arg("pen") = pen,
                                                          py::arg("symbolBrush") = c, py::arg("symbolPen") = sym_pen,
                                                          py::arg("symbolSize") = kv::get_item(sym_size, i));
            kv::set_item(plots, i, curve);
        }
        kv::call_method(self, N_update);
        return py::none();
    }, "A panel owned by rt_ (whose clr gives the colour of each roll) with minimum height _min_h_.");

    kv::method(PW, "set_X_label", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        set_label(a[0], N_xname, N_XLabel, "X:", a[1]);
        return py::none();
    }, "Keep w as xname and show \"X:\" followed by w.");
    kv::method(PW, "set_Y_label", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        set_label(a[0], N_yname, N_YLabel, "Y:", a[1]);
        return py::none();
    }, "Keep w as yname and show \"Y:\" followed by w.");

    kv::method(PW, "ar", {P("self")}, [](kv::Args &a) -> py::object {
        kv::call_method(view_box(a[0]), N_autoRange);
        return py::none();
    }, "Fit the view once to the data.");
    kv::method(PW, "ear", {P("self")}, [](kv::Args &a) -> py::object {
        kv::call_method(view_box(a[0]), N_enableAutoRange);
        return py::none();
    }, "Turn continuous auto-range on.");

    kv::method(PW, "__del__", {P("self")}, [](kv::Args &) -> py::object {
        py::print("Deletated");
        return py::none();
    });
}

}  // namespace charter
