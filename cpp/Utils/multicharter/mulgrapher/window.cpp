// MainWindow: construction, the column count, the data boxes and the queue reader, the column keys.
#include "mulgrapher.hpp"
#include "names.hpp"

namespace mulgrapher {

namespace {

Global G_style{"style"}, G_chart_style_colors{"chart_style_colors"}, G_QtWidgets{"QtWidgets"}, G_Qt{"Qt"},
    G_QScrollArea{"QScrollArea"}, G_QWidget{"QWidget"}, G_AdjustmentBar{"AdjustmentBar"}, G_QtCore{"QtCore"},
    G_TraceDataBox{"TraceDataBox"}, G_PointDataBox{"PointDataBox"}, G_QueueHandler{"QueueHandler"};

kv::Name n___init__("__init__"), n_setStyleSheet("setStyleSheet"), n_setMinimumHeight("setMinimumHeight"),
    n_setMinimumWidth("setMinimumWidth"), n_QGridLayout("QGridLayout"), n_setLayout("setLayout"),
    n_setVerticalScrollBarPolicy("setVerticalScrollBarPolicy"), n_ScrollBarAlwaysOn("ScrollBarAlwaysOn"),
    n_setHorizontalScrollBarPolicy("setHorizontalScrollBarPolicy"), n_ScrollBarAlwaysOff("ScrollBarAlwaysOff"),
    n_setWidgetResizable("setWidgetResizable"), n_setWidget("setWidget"), n_setCentralWidget("setCentralWidget"),
    n_QDockWidget("QDockWidget"), n_setAllowedAreas("setAllowedAreas"), n_TopDockWidgetArea("TopDockWidgetArea"),
    n_BottomDockWidgetArea("BottomDockWidgetArea"), n_addDockWidget("addDockWidget"), n_setFloating("setFloating"),
    n_setFeatures("setFeatures"), n_DockWidgetMovable("DockWidgetMovable"), n_setWindowTitle("setWindowTitle"),
    n_show("show"), n_QTimer("QTimer"), n_timeout("timeout"), n_connect("connect"), n_start("start");

const char *kColourMessage = "please input 3 int as a tuple to express one color";

// Roll i's colour: entry i of given_colors when there is one (three integers), else the default c.
py::object roll_colour(py::handle given, Py_ssize_t i, py::handle c) {
    // A short given_colors covers only the leading rolls: with two entries, rolls 0 and 1 take
    // them and roll 2 onwards keeps its default. Entries beyond the default list are never
    // reached, because init walks chart_style_colors.
    if (i >= kv::length(given)) return kv::borrow(c);
    py::object g = kv::get_item(given, py::int_(i));
    KV_ASSERT(kv::length(g) == 3, kColourMessage);
    // The element check is skipped as a whole when assertions are off. PyLong_Check also accepts
    // subclasses of int, so a bool passes, and the values' range is not checked.
    if (kv::asserts_on()) {
        bool ints = true;
        for (py::handle v : g) ints = ints && PyLong_Check(v.ptr());
        KV_ASSERT(ints, kColourMessage);
    }
    return g;
}

}  // namespace

// Builds the window from the inside out and starts the timer last, because a tick reads attributes
// set along the way, such as ab, pws and the flags. The data boxes and the queue reader come
// later, from init_box_store.
py::object init(kv::Args &a) {
    py::handle self = a[0];
    // The Qt base must be initialised before any of its methods is called on self. The stored
    // class is used, so rebinding QMainWindow in the module later has no effect here.
    kv::call(kv::get_attr(main_window_base, n___init__), self);
    kv::call_method(self, n_setStyleSheet, G_style.get());
    kv::set_attr(self, n_ncol, a[1]);
    kv::set_attr(self, n_ncol_flag, py::bool_(false));
    kv::set_attr(self, n_minh, a[2]);
    kv::set_attr(self, n_pws, py::list());

    py::list clr;
    // The window and this function share one list, so the colours appended below show up in
    // self.clr.
    kv::set_attr(self, n_clr, clr);
    Py_ssize_t i = 0;
    for (py::handle c : kv::as_list(G_chart_style_colors.get())) {
        py::print(py::int_(i), c);
        kv::append(clr, roll_colour(a[3], i, c));
        ++i;
    }
    py::print(clr);

    kv::call_method(self, n_setMinimumHeight, py::int_(500));
    kv::call_method(self, n_setMinimumWidth, py::int_(700));

    py::object QtWidgets = G_QtWidgets.value(), Qt = G_Qt.value();
    py::object scroll = kv::call(G_QScrollArea.get());
    py::object widget = kv::call(G_QWidget.get());
    py::object layout = kv::call_method(QtWidgets, n_QGridLayout);
    kv::set_attr(self, n_scroll, scroll);
    kv::set_attr(self, n_widget, widget);
    kv::set_attr(self, n_layout, layout);
    // The nesting is grid layout in widget, widget in scroll area, scroll area as the central
    // widget. place() adds panels to this layout, so they scroll together.
    kv::call_method(widget, n_setLayout, layout);
    kv::call_method(scroll, n_setVerticalScrollBarPolicy, kv::get_attr(Qt, n_ScrollBarAlwaysOn));
    kv::call_method(scroll, n_setHorizontalScrollBarPolicy, kv::get_attr(Qt, n_ScrollBarAlwaysOff));
    // Lets the inner widget follow the scroll area's width, which matters because the horizontal
    // scroll bar is switched off.
    kv::call_method(scroll, n_setWidgetResizable, py::bool_(true));
    kv::call_method(scroll, n_setWidget, widget);
    kv::call_method(self, n_setCentralWidget, scroll);

    // The bar is made without the window or the boxes; init_box_store hands them over through
    // set_instruments.
    py::object ab = kv::call(G_AdjustmentBar.get());
    kv::set_attr(self, n_ab, ab);

    py::object QDockWidget = kv::get_attr(QtWidgets, n_QDockWidget);
    py::object dock = kv::call(QDockWidget, self);
    kv::set_attr(self, n_dock, dock);
    py::object top = kv::get_attr(Qt, n_TopDockWidgetArea);
    py::object areas = kv::steal(PyNumber_Or(top.ptr(), kv::get_attr(Qt, n_BottomDockWidgetArea).ptr()));
    kv::call_method(dock, n_setAllowedAreas, areas);
    kv::call_method(self, n_addDockWidget, kv::get_attr(Qt, n_TopDockWidgetArea), dock);
    kv::call_method(dock, n_setFloating, py::bool_(false));
    kv::call_method(dock, n_setWidget, ab);
    // Naming only the movable feature takes away the others, so the dock can be neither closed nor
    // floated by the user.
    kv::call_method(dock, n_setFeatures, kv::get_attr(QDockWidget, n_DockWidgetMovable));

    kv::call_method(self, n_setWindowTitle, kv::text("Scroll multi view"));
    kv::call_method(self, n_show);
    // Makes the first complete tick go through its redraw step even if nothing else is marked
    // dirty, and fit each panel's view. That tick lowers the flag; update raises it again whenever
    // it rebuilds the panels.
    kv::set_attr(self, n_new_pws_flag, py::bool_(true));

    py::object timer = kv::call_method(G_QtCore.get(), n_QTimer);
    // The timer has no Qt parent, so this attribute is what keeps it alive after init returns.
    kv::set_attr(self, n_timer, timer);
    kv::call_method(kv::get_attr(timer, n_timeout), n_connect, kv::get_attr(self, n_update));
    kv::call_method(timer, n_start, py::int_(250));
    return py::none();
}

// Converts as Python's int() does, then clamps: 4.7 becomes 4, 0 becomes 1 and 12 becomes 10. Only
// a real change raises ncol_flag; the layout itself waits for update, which lowers the flag and
// calls reshufle. Two steps up from 3 within one tick thus give 5 columns and a single new layout.
py::object set_ncol(kv::Args &a) {
    py::handle self = a[0];
    py::object n = kv::steal(PyNumber_Long(a[1].ptr()));
    py::int_ lo(1), hi(10);
    if (kv::compare_truth(hi, n, Py_LT)) n = hi;
    if (kv::compare_truth(lo, n, Py_GT)) n = lo;
    if (kv::compare_truth(n, kv::get_attr(self, n_ncol), Py_NE)) {
        kv::set_attr(self, n_ncol_flag, py::bool_(true));
        kv::set_attr(self, n_ncol, n);
    }
    return py::none();
}

// Both boxes must exist before the reader and the bar are given them. Calling this again replaces
// the boxes and the reader with new ones, so the data held by the old boxes is no longer shown.
py::object init_box_store(kv::Args &a) {
    py::handle self = a[0];
    py::object t = kv::call(G_TraceDataBox.get());
    kv::set_attr(self, n_t, t);
    py::object p = kv::call(G_PointDataBox.get());
    kv::set_attr(self, n_p, p);
    py::object q = kv::call(G_QueueHandler.get());
    kv::set_attr(self, n_q, q);
    py::object ab = kv::get_attr(self, n_ab);
    // The order must match QueueHandler's parameters: window, bar, queue, point box, trace box.
    // With p and t swapped, the PN and PD commands would go to the trace box.
    kv::call_method(q, n_set_instruments, self, ab, a[1], p, t);
    kv::call_method(ab, n_set_instruments, self, p, t);
    kv::call_method(kv::get_attr(ab, n_pb), n_setChecked, py::bool_(true));
    return py::none();
}

// Compares the typed text, not key codes, so the shifted and unshifted characters of a key are
// listed separately. Other keys leave step at 0 and do nothing; the event is not passed on to
// QMainWindow's handler.
py::object keyPressEvent(kv::Args &a) {
    py::handle self = a[0];
    py::object text = kv::call_method(a[1], n_text);
    int step = 0;
    if (kv::eq(text, py::str("_")) || kv::eq(text, py::str("-")))
        step = -1;
    else if (kv::eq(text, py::str("=")) || kv::eq(text, py::str("+")))
        step = 1;
    // set_ncol does the clamping: \"+\" at 10 columns asks for 11, gets 10 back, and no new layout
    // follows.
    if (step)
        kv::call_method(self, n_set_ncol, kv::add(kv::get_attr(self, n_ncol), py::int_(step)));
    return py::none();
}

py::object mouse_click(kv::Args &) { return py::none(); }

}  // namespace mulgrapher
