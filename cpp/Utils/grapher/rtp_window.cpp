// RTP: the real-time plot window. Creating one sets up the data side only (no Qt call, no Qt
// application needed); initGui, called by run once the application exists, initialises the widget
// base late and builds the controls, the plot with its seven curves and the grid layout.
#include "grapher.hpp"

#include <map>
#include <string>

namespace grapher {

namespace {

// Builds the RTP class and the two halves of a window. The data half, made by `__init__`, is two
// SNAP objects and a mode letter, which `snp` turns into the snapshot that drawing reads. The
// widget half, made by initGui, is stored as attributes of self, where other methods find the
// controls and curves by name. Signals of the controls reach the window's handlers through
// connect_guarded. The order matters: a QApplication must exist before initGui, and initGui must
// have run before a Qt method is called on the window or a curve is drawn.
kv::Name n_title("title"), n_layout("layout"), n_init("__init__"), n_QWidget("QWidget"), n_QLabel("QLabel"),
    n_QComboBox("QComboBox"), n_QSlider("QSlider"), n_QRadioButton("QRadioButton"), n_QGridLayout("QGridLayout"),
    n_PlotWidget("PlotWidget"), n_mkPen("mkPen"), n_plot("plot"), n_showGrid("showGrid"), n_addWidget("addWidget"),
    n_addItem("addItem"), n_setLayout("setLayout"), n_setStyleSheet("setStyleSheet"), n_setAlignment("setAlignment"),
    n_AlignRight("AlignRight"), n_Horizontal("Horizontal"), n_Vertical("Vertical"), n_setChecked("setChecked"),
    n_setMinimum("setMinimum"), n_setMaximum("setMaximum"), n_activated("activated"), n_toggled("toggled"),
    n_valueChanged("valueChanged"), n_colors("colors"), n_widths("widths"), n_SymSize("SymSize"), n_plt("plt");
kv::Name n_xcb_lb("xcb_lb"), n_ycb_lb("ycb_lb"), n_fx_lb("fx_lb"), n_fy_lb("fy_lb"), n_angX_lb("angX_lb"),
    n_angY_lb("angY_lb");
kv::Name n_RadioClick("RadioClick"), n_xcbOnChanged("xcbOnChanged"), n_ycbOnChanged("ycbOnChanged"),
    n_fxOnChanged("fxOnChanged"), n_fyOnChanged("fyOnChanged"), n_XangOnChanged("XangOnChanged"),
    n_YangOnChanged("YangOnChanged");

// A class table indexed by layer (0 the newest), as a list.
py::list layer_table(std::initializer_list<py::object> items) {
    // The position in the list is the layer number, so a table needs seven items: `plot` reads
    // indices 6 down to 0.
    py::list l;
    for (auto &o : items) l.append(o);
    return l;
}

// QtWidgets.<name>, as the module binds QtWidgets now.
py::object widget_class(kv::Name &name) { return kv::get_attr(G_QtWidgets.get(), name); }

// A label with `text`, aligned right, stored as self.<attr>.
void label(py::handle self, kv::Name &attr, const char *text) {
    py::object lb = kv::call(widget_class(n_QLabel), kv::text(text));
    kv::call_method(lb, n_setAlignment, kv::get_attr(G_Qt.get(), n_AlignRight));
    kv::set_attr(self, attr, lb);
}

// A combo box stored as self.<attr> whose user choice runs the window's `handler` with the
// chosen item's text.
py::object chooser(py::handle self, kv::Name &attr, kv::Name &handler) {
    py::object cb = kv::call(widget_class(n_QComboBox));
    kv::set_attr(self, attr, cb);
    py::object activated = kv::get_attr(cb, n_activated);
    // Indexing the signal with Python's `str` type selects the overload that carries the item's
    // text instead of its index. The 1 lets that text through to the handler.
    connect_guarded(kv::get_item(activated, reinterpret_cast<PyObject *>(&PyUnicode_Type)), self, handler, 1);
    return cb;
}

// An angle slider, 0 to 3600 tenths of a degree, stored as self.<attr>.
void angle_slider(py::handle self, kv::Name &attr, kv::Name &orientation, kv::Name &handler) {
    // The range is set before the signal is connected, so setting it up cannot run the handler.
    // Unlike a combo box's `activated`, `valueChanged` also fires when code moves the slider.
    py::object sl = kv::call(widget_class(n_QSlider), kv::get_attr(G_Qt.get(), orientation));
    kv::set_attr(self, attr, sl);
    kv::call_method(sl, n_setMinimum, py::int_(0));
    kv::call_method(sl, n_setMaximum, py::int_(3600));
    connect_guarded(kv::get_attr(sl, n_valueChanged), self, handler, 1);
}

// A radio button with `text` stored as self.<attr>, whose toggles run RadioClick.
py::object mode_button(py::handle self, kv::Name &attr, const char *text) {
    // The button is only made and stored here. initGui connects `toggled` itself, which lets it
    // check a button first without running RadioClick.
    py::object b = kv::call(widget_class(n_QRadioButton), kv::text(text));
    kv::set_attr(self, attr, b);
    return b;
}

// The plot with its seven curves (oldest first, so that the newest layer lies on top), stored as
// self.plt, the curves as self.plots {layer: curve}.
py::object plot(py::handle self) {
    py::object pg = G_pg.value();
    py::object plt = kv::call(kv::get_attr(pg, n_PlotWidget));
    kv::set_attr(self, n_plt, plt);
    kv::get_attr(plt, n_showGrid)(py::arg("x") = true, py::arg("y") = true);
    py::dict plots;
    // The dict is stored on self while still empty and filled by the loop below, keyed by layer
    // number, which is how updatePlot and clear_plot find their curve.
    kv::set_attr(self, n_plots, plots);
    // Read through self, so an attribute set on the instance or a subclass takes precedence over
    // the class tables.
    py::object colors = kv::get_attr(self, n_colors), widths = kv::get_attr(self, n_widths),
               sizes = kv::get_attr(self, n_SymSize);
    py::object mkPen = kv::get_attr(pg, n_mkPen), add_curve = kv::get_attr(plt, n_plot);
    for (int i = 6; i >= 0; --i) {
        py::int_ layer(i);
        // Each curve starts empty and gets its looks once, by layer: layer 0 has colour (200, 0,
        // 0), width 3 and symbol size 7, layer 6 has (25, 30, 40), width 1 and size 0. Rolling the
        // history moves data between curves, so a trace fades without its pen being touched.
        py::object curve = add_curve(
            py::list(), py::list(),
            py::arg("pen") = mkPen(py::arg("color") = kv::get_item(colors, layer), py::arg("width") = kv::get_item(widths, layer)),
            py::arg("symbolBrush") = py::make_tuple(255, 0, 0),
            py::arg("symbolPen") = mkPen(py::arg("width") = 0, py::arg("color") = py::make_tuple(255, 0, 0)),
            py::arg("symbolSize") = kv::get_item(sizes, layer));
        kv::set_item(plots, layer, curve);
    }
    kv::call_method(plt, n_update);
    return plt;
}

// ---------------------------------------------------------------- methods

py::object init(kv::Args &a) {
    py::handle self = a[0];
    kv::set_attr(self, n_title, a[1]);
    py::object SNAP = G_SNAP.value();
    // Each mode has its own snapshot, so histories, channel names and current pairs of "P" and "T"
    // do not mix.
    kv::set_attr(self, n_P, kv::call(SNAP));
    kv::set_attr(self, n_T, kv::call(SNAP));
    // Must agree with the button that initGui checks at the start, "Points".
    kv::set_attr(self, n_mode, kv::text("P"));
    kv::call_method(self, n_clear);
    return py::none();
}

// Works on the data alone; the curves keep their old contents until clear_plot or a redraw, which
// is why the queue's Clear message calls both.
py::object clear(kv::Args &a) {
    kv::call_method(kv::get_attr(a[0], n_P), n_clear);
    kv::call_method(kv::get_attr(a[0], n_T), n_clear);
    return py::none();
}

// Compares the mode by value on each call, so a switch of mode takes effect at the next call.
// Another value prints a line and gives None, which updatePlot turns into a failed assertion.
py::object snp(kv::Args &a) {
    py::object mode = kv::get_attr(a[0], n_mode);
    if (kv::compare_truth(mode, kv::text("P"), Py_EQ)) return kv::get_attr(a[0], n_P);
    if (kv::compare_truth(mode, kv::text("T"), Py_EQ)) return kv::get_attr(a[0], n_T);
    print_line("========internal error========");
    return py::none();
}

py::object initGui(kv::Args &a) {
    py::handle self = a[0];
    // The widget base is initialised here rather than in `__init__`, because a QWidget needs an
    // existing application. It has to come before the first Qt call on self, which is
    // setStyleSheet.
    kv::call_method(widget_class(n_QWidget), n_init, self);
    kv::call_method(self, n_setStyleSheet, G_style.get());

    py::object pb = mode_button(self, n_pb, "Points");
    // Checked before `toggled` is connected: otherwise RadioClick would run now, while the combo
    // boxes, sliders and curves do not exist yet.
    kv::call_method(pb, n_setChecked, py::bool_(true));
    connect_guarded(kv::get_attr(pb, n_toggled), self, n_RadioClick, 0);
    py::object tb = mode_button(self, n_tb, "Traces");
    connect_guarded(kv::get_attr(tb, n_toggled), self, n_RadioClick, 0);

    label(self, n_xcb_lb, "X");
    chooser(self, n_xcb, n_xcbOnChanged);
    label(self, n_ycb_lb, "Y");
    chooser(self, n_ycb, n_ycbOnChanged);
    label(self, n_fx_lb, "fx");
    label(self, n_fy_lb, "fy");
    // The names come in the order of SNAP's `forms` table. fidxs returns positions in that same
    // order, so item k of both form boxes must stay form k.
    py::object form_names = kv::as_list(kv::get_attr(G_SNAP.get(), n_forms));
    py::object fx = chooser(self, n_fx, n_fxOnChanged);
    // Filling the box after its signal is connected is harmless, since `activated` reports user
    // choices and not added items.
    for (py::handle name : form_names) kv::call_method(fx, n_addItem, name);
    py::object fy = chooser(self, n_fy, n_fyOnChanged);
    for (py::handle name : form_names) kv::call_method(fy, n_addItem, name);

    label(self, n_angX_lb, "RX");
    angle_slider(self, n_angX, n_Horizontal, n_XangOnChanged);
    label(self, n_angY_lb, "RY");
    angle_slider(self, n_angY, n_Vertical, n_YangOnChanged);

    py::object plt = plot(self);

    py::object layout = kv::call(widget_class(n_QGridLayout));
    kv::set_attr(self, n_layout, layout);
    kv::call_method(self, n_setLayout, layout);
    struct Cell { kv::Name *attr; int row, col; };
    // Rows and columns count from 0. Row 0 holds the controls in columns 0 to 11; the RY slider
    // and its label stand in column 12 beside the plot. The attributes are read back from self, so
    // all of them must be set by now.
    for (const Cell &c : {Cell{&n_pb, 0, 0}, Cell{&n_tb, 0, 1}, Cell{&n_xcb_lb, 0, 2}, Cell{&n_xcb, 0, 3},
                          Cell{&n_ycb_lb, 0, 4}, Cell{&n_ycb, 0, 5}, Cell{&n_fx_lb, 0, 6}, Cell{&n_fx, 0, 7},
                          Cell{&n_fy_lb, 0, 8}, Cell{&n_fy, 0, 9}, Cell{&n_angX_lb, 0, 10}, Cell{&n_angX, 0, 11},
                          Cell{&n_angY_lb, 2, 12}, Cell{&n_angY, 1, 12}})
        kv::call_method(layout, n_addWidget, kv::get_attr(self, *c.attr), py::int_(c.row), py::int_(c.col));
    // Row 1, column 0, spanning 2 rows and 12 columns: the plot fills rows 1 and 2 of columns 0 to
    // 11 and leaves column 12 to the RY slider and label.
    kv::call_method(layout, n_addWidget, plt, py::int_(1), py::int_(0), py::int_(2), py::int_(12));
    return py::none();
}

// The callable a signal is connected to for the window's method `name` (see connect_guarded).
py::object guarded_entry(kv::Name &name, int nargs) {
    kv::FunctionSpec spec{name.c_str(), std::string("RTP.") + name.c_str(), "", {P("self"), P::star("args")},
                          py::object()};
    // The lambda keeps `name` by reference and lives as long as the process, so callers must pass
    // a kv::Name of static lifetime, as the file-level ones are.
    return kv::make_function(module_scope.module(), std::move(spec), kv::slot([&name, nargs](kv::Args &a) -> py::object {
        py::tuple given = a.tuple(1);
        // Cuts the signal's arguments to at most nargs: `toggled` sends a bool, and with nargs = 0
        // RadioClick gets nothing beyond self; with nargs = 1 a combo box's text passes through.
        Py_ssize_t n = std::min<Py_ssize_t>(nargs, PyTuple_GET_SIZE(given.ptr()));
        py::object args = kv::steal(PyTuple_GetSlice(given.ptr(), 0, n));
        // The handler is looked up by name at each signal, so a method replaced later is used
        // without connecting again.
        return kv::steal(PyObject_Call(kv::get_attr(a[0], name).ptr(), args.ptr(), nullptr));
    }));
}

}  // namespace

void connect_guarded(py::handle signal, py::handle self, kv::Name &name, int nargs) {
    // Qt's binding keeps a bound method's function only as a borrowed reference (it expects a class
    // attribute), so each entry is made once and kept for the life of the process.
    static auto *entries = new std::map<std::pair<std::string, int>, py::object>();
    // The key is the method name with nargs, so windows share an entry; pb and tb, for example,
    // both use ("RadioClick", 0). If making the entry throws, the empty slot stays in the map and
    // the next call tries again.
    py::object &entry = (*entries)[{name.c_str(), nargs}];
    if (!entry) entry = guarded_entry(name, nargs);
    // The window is bound here, per connection, which is what allows the shared entry to serve
    // several windows.
    kv::call_method(signal, n_connect, kv::steal(PyMethod_New(entry.ptr(), self.ptr())));
}

void def_rtp(py::module_ &m) {
    py::object QWidget = m.attr("QtWidgets").attr("QWidget");
    py::dict ns;
    // Seven items in each of the three tables, matching the seven curves and SNAP's depth of 7; a
    // change of the layer count must touch all of these and the loops over 6 to 0.
    ns["colors"] = layer_table({py::make_tuple(200, 0, 0), py::make_tuple(55, 100, 180), py::make_tuple(40, 80, 150),
                                py::make_tuple(30, 50, 110), py::make_tuple(25, 40, 70), py::make_tuple(25, 30, 50),
                                py::make_tuple(25, 30, 40)});
    ns["widths"] = layer_table({py::int_(3), py::int_(2), py::int_(2), py::int_(2), py::int_(1), py::int_(1), py::int_(1)});
    // A size above 0 for layer 0 alone: the newest layer shows its points, the older ones just
    // their lines.
    ns["SymSize"] = layer_table({py::int_(7), py::int_(0), py::int_(0), py::int_(0), py::int_(0), py::int_(0), py::int_(0)});
    py::object cls = kv::make_class(
        m, "RTP", py::make_tuple(QWidget), ns,
        "The real-time plot window: one pair of channels against each other, the newest layer of points\n"
        "(or traces) in red over a fading history of six more.\n"
        "\n"
        "RTP(title_=\"Real time measurement\"); run(queue) shows it and feeds it from the queue of\n"
        "messages (CN, Points, Traces, PRoll, Clear, Angle) until it is closed, so it runs in a process\n"
        "of its own.  Without a display, set QT_QPA_PLATFORM=offscreen before Qt is imported.");
    def_rtp_window(cls);
    def_rtp_intake(cls);
    def_rtp_drawing(cls);
    def_rtp_controls(cls);
    // Must come after the calls that define the operations, because it takes their functions out
    // of the class `__dict__` to fill the key table.
    def_rtp_keys(cls);
}

void def_rtp_window(py::handle cls) {
    kv::method(cls, "__init__", {P("self"), P("title_").def(py::str("Real time measurement"))}, init);
    kv::method(cls, "clear", {P("self")}, clear,
               "Empty the data layers of both modes; channel names and display settings stay.");
    kv::method(cls, "snp", {P("self")}, snp, "The snapshot of the shown mode.");
    kv::method(cls, "initGui", {P("self")}, initGui,
               "Build the widget side: controls, the plot with its seven curves, and the grid layout.");
}

}  // namespace grapher
