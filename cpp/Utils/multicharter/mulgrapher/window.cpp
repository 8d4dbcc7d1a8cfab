// MainWindow: construction, the column count, the data boxes and the queue reader, the column keys.
#include "mulgrapher.hpp"
#include "names.hpp"

namespace mulgrapher {
using kv::P;
namespace N = names;

namespace {

const char *kColourMessage = "please input 3 int as a tuple to express one color";

// Roll i's colour: entry i of given_colors when there is one (three integers), else the default c.
py::object roll_colour(py::handle given, Py_ssize_t i, py::handle c) {
    if (i >= kv::length(given)) return kv::borrow(c);
    py::object g = kv::get_item(given, py::int_(i));
    KV_ASSERT(kv::length(g) == 3, kColourMessage);
    if (kv::asserts_on()) {
        bool ints = true;
        for (py::handle v : g) ints = ints && PyLong_Check(v.ptr());
        KV_ASSERT(ints, kColourMessage);
    }
    return g;
}

}  // namespace

void def_init(py::module_ &m, py::handle cls) {
    py::module_ mod = m;
    py::object base = m.attr("QMainWindow");
    kv::method(cls, "__init__",
               {P("self"), P("_NCol_").def(py::int_(3)), P("_min_h_").def(py::int_(350)),
                P("given_colors").def(m.attr("chart_style_colors"))},
               [mod, base](kv::Args &a) -> py::object {
        py::handle self = a[0];
        base.attr("__init__")(self);
        self.attr("setStyleSheet")(mod.attr("style"));
        kv::set_attr(self, N::ncol, a[1]);
        kv::set_attr(self, N::ncol_flag, py::bool_(false));
        kv::set_attr(self, N::minh, a[2]);
        kv::set_attr(self, N::pws, py::list());

        py::list clr;
        kv::set_attr(self, N::clr, clr);
        Py_ssize_t i = 0;
        for (py::handle c : kv::as_list(mod.attr("chart_style_colors"))) {
            py::print(py::int_(i), c);
            kv::append(clr, roll_colour(a[3], i, c));
            ++i;
        }
        py::print(clr);

        self.attr("setMinimumHeight")(500);
        self.attr("setMinimumWidth")(700);

        py::object QtWidgets = mod.attr("QtWidgets"), Qt = mod.attr("Qt");
        py::object scroll = mod.attr("QScrollArea")();
        py::object widget = mod.attr("QWidget")();
        py::object layout = QtWidgets.attr("QGridLayout")();
        kv::set_attr(self, N::scroll, scroll);
        kv::set_attr(self, N::widget, widget);
        kv::set_attr(self, N::layout, layout);
        widget.attr("setLayout")(layout);
        scroll.attr("setVerticalScrollBarPolicy")(Qt.attr("ScrollBarAlwaysOn"));
        scroll.attr("setHorizontalScrollBarPolicy")(Qt.attr("ScrollBarAlwaysOff"));
        scroll.attr("setWidgetResizable")(true);
        scroll.attr("setWidget")(widget);
        self.attr("setCentralWidget")(scroll);

        py::object ab = mod.attr("AdjustmentBar")();
        kv::set_attr(self, N::ab, ab);

        py::object QDockWidget = QtWidgets.attr("QDockWidget");
        py::object dock = QDockWidget(self);
        kv::set_attr(self, N::dock, dock);
        dock.attr("setAllowedAreas")(Qt.attr("TopDockWidgetArea") | Qt.attr("BottomDockWidgetArea"));
        self.attr("addDockWidget")(Qt.attr("TopDockWidgetArea"), dock);
        dock.attr("setFloating")(false);
        dock.attr("setWidget")(ab);
        dock.attr("setFeatures")(QDockWidget.attr("DockWidgetMovable"));

        self.attr("setWindowTitle")("Scroll multi view");
        self.attr("show")();
        kv::set_attr(self, N::new_pws_flag, py::bool_(true));

        py::object timer = mod.attr("QtCore").attr("QTimer")();
        kv::set_attr(self, N::timer, timer);
        timer.attr("timeout").attr("connect")(kv::get_attr(self, N::update));
        timer.attr("start")(250);
        return py::none();
    }, "The window with _NCol_ panel columns, panels at least _min_h_ pixels high and the roll\n"
       "colours given_colors (the leading ones; defaults for the rest). It shows itself and starts\n"
       "its 250 ms update timer.");
}

void def_set_ncol(py::module_ &, py::handle cls) {
    kv::method(cls, "set_ncol", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object n = kv::steal(PyNumber_Long(a[1].ptr()));
        py::int_ lo(1), hi(10);
        if (kv::compare_truth(hi, n, Py_LT)) n = hi;
        if (kv::compare_truth(lo, n, Py_GT)) n = lo;
        if (kv::compare_truth(n, kv::get_attr(self, N::ncol), Py_NE)) {
            kv::set_attr(self, N::ncol_flag, py::bool_(true));
            kv::set_attr(self, N::ncol, n);
        }
        return py::none();
    }, "Set the number of panel columns to int(w), kept within 1 to 10; the grid follows at the next tick.");
}

void def_init_box_store(py::module_ &m, py::handle cls) {
    py::module_ mod = m;
    kv::method(cls, "init_box_store", {P("self"), P("fifo")}, [mod](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object t = mod.attr("TraceDataBox")();
        kv::set_attr(self, N::t, t);
        py::object p = mod.attr("PointDataBox")();
        kv::set_attr(self, N::p, p);
        py::object q = mod.attr("QueueHandler")();
        kv::set_attr(self, N::q, q);
        py::object ab = kv::get_attr(self, N::ab);
        kv::call_method(q, N::set_instruments, self, ab, a[1], p, t);
        kv::call_method(ab, N::set_instruments, self, p, t);
        kv::get_attr(ab, N::pb).attr("setChecked")(true);
        return py::none();
    }, "Make the point and trace boxes and the reader of the plot command queue fifo.");
}

void def_key_press(py::module_ &, py::handle cls) {
    kv::method(cls, "keyPressEvent", {P("self"), P("ev")}, kv::slot([](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object text = a[1].attr("text")();
        int step = 0;
        if (kv::eq(text, py::str("_")) || kv::eq(text, py::str("-")))
            step = -1;
        else if (kv::eq(text, py::str("=")) || kv::eq(text, py::str("+")))
            step = 1;
        if (step)
            kv::call_method(self, N::set_ncol, kv::add(kv::get_attr(self, N::ncol), py::int_(step)));
        return py::none();
    }), "\"-\" (or \"_\") takes one panel column away, \"+\" (or \"=\") adds one.");
}

void def_mouse_click(py::module_ &, py::handle cls) {
    kv::method(cls, "mouse_click", {P("self")}, [](kv::Args &) { return py::none(); });
}

}  // namespace mulgrapher
