// RTP: the real-time plot window. Creating one sets up the data side only (no Qt call, no Qt
// application needed); initGui, called by run once the application exists, initialises the widget
// base late and builds the controls, the plot with its seven curves and the grid layout.
#include "grapher.hpp"

#include <map>
#include <string>

namespace grapher {

namespace {

kv::Name n_title("title"), n_layout("layout"), n_forms("forms");

// A class table indexed by layer (0 the newest), as a list.
py::list layer_table(std::initializer_list<py::object> items) {
    py::list l;
    for (auto &o : items) l.append(o);
    return l;
}

// A label with `text`, aligned right, stored as self.<attr>.
py::object label(py::handle self, const char *attr, const char *text) {
    py::object lb = mattr(n_QtWidgets).attr("QLabel")(text);
    lb.attr("setAlignment")(mattr(n_Qt).attr("AlignRight"));
    self.attr(attr) = lb;
    return lb;
}

// A combo box stored as self.<attr> whose user choice runs the window's `handler` with the
// chosen item's text.
py::object chooser(py::handle self, const char *attr, const char *handler) {
    py::object cb = mattr(n_QtWidgets).attr("QComboBox")();
    self.attr(attr) = cb;
    py::object activated = cb.attr("activated");
    connect_guarded(kv::get_item(activated, reinterpret_cast<PyObject *>(&PyUnicode_Type)), self, handler, 1);
    return cb;
}

// An angle slider, 0 to 3600 tenths of a degree, stored as self.<attr>.
py::object angle_slider(py::handle self, const char *attr, const char *orientation, const char *handler) {
    py::object sl = mattr(n_QtWidgets).attr("QSlider")(mattr(n_Qt).attr(orientation));
    self.attr(attr) = sl;
    sl.attr("setMinimum")(0);
    sl.attr("setMaximum")(3600);
    connect_guarded(sl.attr("valueChanged"), self, handler, 1);
    return sl;
}

}  // namespace

void connect_guarded(py::handle signal, py::handle self, const char *name, int nargs) {
    // Qt's binding keeps a bound method's function only as a borrowed reference (it expects a class
    // attribute), so each entry is made once and kept for the life of the process.
    static std::map<std::pair<std::string, int>, py::object> *entries = new std::map<std::pair<std::string, int>, py::object>();
    py::object &entry = (*entries)[{name, nargs}];
    if (!entry) {
        std::string method = name;
        kv::FunctionSpec spec{name, std::string("RTP.") + name, "", {P("self"), P::star("args")}, py::object()};
        entry = kv::make_function(mod(), std::move(spec), kv::slot([method, nargs](kv::Args &a) -> py::object {
            py::tuple given = a.tuple(1);
            Py_ssize_t n = std::min<Py_ssize_t>(nargs, PyTuple_GET_SIZE(given.ptr()));
            py::object args = kv::steal(PyTuple_GetSlice(given.ptr(), 0, n));
            return kv::steal(PyObject_Call(a[0].attr(method.c_str()).ptr(), args.ptr(), nullptr));
        }));
    }
    signal.attr("connect")(kv::steal(PyMethod_New(entry.ptr(), self.ptr())));
}

void def_rtp(py::module_ &m) {
    py::object QWidget = m.attr("QtWidgets").attr("QWidget");
    py::dict ns;
    ns["colors"] = layer_table({py::make_tuple(200, 0, 0), py::make_tuple(55, 100, 180), py::make_tuple(40, 80, 150),
                                py::make_tuple(30, 50, 110), py::make_tuple(25, 40, 70), py::make_tuple(25, 30, 50),
                                py::make_tuple(25, 30, 40)});
    ns["widths"] = layer_table({py::int_(3), py::int_(2), py::int_(2), py::int_(2), py::int_(1), py::int_(1), py::int_(1)});
    ns["SymSize"] = layer_table({py::int_(7), py::int_(0), py::int_(0), py::int_(0), py::int_(0), py::int_(0), py::int_(0)});
    py::object cls = kv::make_class(m, "RTP", py::make_tuple(QWidget), ns);
    def_rtp_window(cls);
    def_rtp_intake(cls);
    def_rtp_drawing(cls);
    def_rtp_controls(cls);
    def_rtp_keys(cls);
}

void def_rtp_window(py::handle cls) {
    kv::method(cls, "__init__", {P("self"), P("title_").def(py::str("Real time measurement"))},
               [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        kv::set_attr(self, n_title, a[1]);
        py::object SNAP = mattr(n_SNAP);
        kv::set_attr(self, n_P, kv::call(SNAP));
        kv::set_attr(self, n_T, kv::call(SNAP));
        kv::set_attr(self, n_mode, kv::text("P"));
        kv::call_method(self, n_clear);
        return py::none();
    });

    kv::method(cls, "clear", {P("self")}, [](kv::Args &a) -> py::object {
        kv::call_method(kv::get_attr(a[0], n_P), n_clear);
        kv::call_method(kv::get_attr(a[0], n_T), n_clear);
        return py::none();
    }, "Empty the data layers of both modes; channel names and display settings stay.");

    kv::method(cls, "snp", {P("self")}, [](kv::Args &a) -> py::object {
        py::object mode = kv::get_attr(a[0], n_mode);
        if (kv::compare_truth(mode, kv::text("P"), Py_EQ)) return kv::get_attr(a[0], n_P);
        if (kv::compare_truth(mode, kv::text("T"), Py_EQ)) return kv::get_attr(a[0], n_T);
        print_line("========internal error========");
        return py::none();
    }, "The snapshot of the shown mode.");

    kv::method(cls, "initGui", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object QtW = mattr(n_QtWidgets), pg = mattr(n_pg);
        QtW.attr("QWidget").attr("__init__")(self);
        self.attr("setStyleSheet")(mattr(n_style));

        py::object pb = QtW.attr("QRadioButton")("Points");
        self.attr("pb") = pb;
        pb.attr("setChecked")(true);
        connect_guarded(pb.attr("toggled"), self, "RadioClick", 0);
        py::object tb = QtW.attr("QRadioButton")("Traces");
        self.attr("tb") = tb;
        connect_guarded(tb.attr("toggled"), self, "RadioClick", 0);

        label(self, "xcb_lb", "X");
        chooser(self, "xcb", "xcbOnChanged");
        label(self, "ycb_lb", "Y");
        chooser(self, "ycb", "ycbOnChanged");
        label(self, "fx_lb", "fx");
        label(self, "fy_lb", "fy");
        py::object form_names = kv::as_list(kv::get_attr(mattr(n_SNAP), n_forms));
        py::object fx = chooser(self, "fx", "fxOnChanged");
        for (py::handle name : form_names) fx.attr("addItem")(name);
        py::object fy = chooser(self, "fy", "fyOnChanged");
        for (py::handle name : form_names) fy.attr("addItem")(name);

        label(self, "angX_lb", "RX");
        angle_slider(self, "angX", "Horizontal", "XangOnChanged");
        label(self, "angY_lb", "RY");
        angle_slider(self, "angY", "Vertical", "YangOnChanged");

        py::object plt = pg.attr("PlotWidget")();
        self.attr("plt") = plt;
        plt.attr("showGrid")(py::arg("x") = true, py::arg("y") = true);
        py::dict plots;
        kv::set_attr(self, n_plots, plots);
        py::object colors = self.attr("colors"), widths = self.attr("widths"), sizes = self.attr("SymSize");
        py::object mkPen = pg.attr("mkPen");
        for (int i = 6; i >= 0; --i) {
            // oldest first, so that the newest layer lies on top
            py::object curve = plt.attr("plot")(
                py::list(), py::list(), py::arg("pen") = mkPen(py::arg("color") = colors[py::int_(i)], py::arg("width") = widths[py::int_(i)]),
                py::arg("symbolBrush") = py::make_tuple(255, 0, 0),
                py::arg("symbolPen") = mkPen(py::arg("width") = 0, py::arg("color") = py::make_tuple(255, 0, 0)),
                py::arg("symbolSize") = sizes[py::int_(i)]);
            plots[py::int_(i)] = curve;
        }
        plt.attr("update")();

        py::object layout = QtW.attr("QGridLayout")();
        kv::set_attr(self, n_layout, layout);
        self.attr("setLayout")(layout);
        struct Cell { const char *attr; int row, col; };
        for (const Cell &c : {Cell{"pb", 0, 0}, Cell{"tb", 0, 1}, Cell{"xcb_lb", 0, 2}, Cell{"xcb", 0, 3},
                              Cell{"ycb_lb", 0, 4}, Cell{"ycb", 0, 5}, Cell{"fx_lb", 0, 6}, Cell{"fx", 0, 7},
                              Cell{"fy_lb", 0, 8}, Cell{"fy", 0, 9}, Cell{"angX_lb", 0, 10}, Cell{"angX", 0, 11},
                              Cell{"angY_lb", 2, 12}, Cell{"angY", 1, 12}})
            layout.attr("addWidget")(self.attr(c.attr), c.row, c.col);
        layout.attr("addWidget")(plt, 1, 0, 2, 12);
        return py::none();
    }, "Build the widget side: controls, the plot with its seven curves, and the grid layout.");
}

}  // namespace grapher
