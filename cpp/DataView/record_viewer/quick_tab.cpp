/*
 * Builds the widget class shared by the quick-plot tabs, with a TabShape deciding which sweep
 * lists and how many side lists a tab gets. def_tab_class makes a Python class on QWidget whose
 * __init__ runs build_quick_tab, which creates the lists, editor, buttons and keys as attributes
 * of the instance and lays them out in a grid. The set_ methods later refill the lists through
 * fill_list. Selections, buttons and keys are connected to slots such as vol_activated and
 * run_func, which def_tab_class does not define; its caller adds them, as def_dim2_widget does.
 */
#include "quick_tab.hpp"

namespace record_viewer {

namespace {

kv::Name n_QLabel{"QLabel"}, n_QPushButton{"QPushButton"};
kv::Name n_setLayout{"setLayout"}, n_vll_idx{"vll_idx"}, n_itemSelectionChanged{"itemSelectionChanged"},
    n_label_LOG_LIST{"label_LOG_LIST"}, n_label_CN_LIST{"label_CN_LIST"}, n_setLineWrapMode{"setLineWrapMode"},
    n_NoWrap{"NoWrap"}, n_add{"add"}, n_add_short_cut{"add_short_cut"}, n_clicked{"clicked"}, n_activated{"activated"},
    n_clear_add_short_cut{"clear_add_short_cut"}, n_run{"run"}, n_run_add_short_cut{"run_add_short_cut"},
    n_del_add_short_cut{"del_add_short_cut"};

py::object key(const py::object &self, const char *letter) {
    return qt_widget(n_QShortcut, kv::call_method(G_QtGui.get(), n_QKeySequence, kv::text(letter)), self);
}

// layout.addWidget(widget, row, column, rows, columns)
void place(const py::object &layout, const py::object &widget, int row, const py::object &column, int rows, int columns) {
    kv::call_method(layout, n_addWidget, widget, py::int_(row), column, py::int_(rows), py::int_(columns));
}
void place(const py::object &layout, const py::object &widget, int row, int column, int rows, int columns) {
    place(layout, widget, row, py::int_(column), rows, columns);
}

// A button or a one-letter key of the tab that calls self.<slot>.
void button(const py::object &self, kv::Name &name, const char *text, kv::Name &slot) {
    // The button is stored on the tab but not yet in the grid; build_quick_tab places it
    // afterwards through that attribute.
    connect_guarded(keep(self, name, qt_widget(n_QPushButton, kv::text(text))), n_clicked, self, slot);
}
void letter(const py::object &self, kv::Name &name, const char *keys, kv::Name &slot) {
    connect_guarded(keep(self, name, key(self, keys)), n_activated, self, slot);
}

}  // namespace

void build_quick_tab(const py::object &self, const TabShape &shape) {
    // The base __init__ has to run before anything else, because Qt refuses to use a widget whose
    // base was never initialised.
    kv::call_method(kv::get_attr(G_QtWidgets.get(), n_QWidget), n_init, self);
    py::object layout = keep(self, n_layout, qt_widget(n_QGridLayout));
    kv::call_method(self, n_setLayout, layout);
    kv::set_attr(self, n_executer, py::none());
    kv::set_attr(self, n_vll_idx, py::int_(shape.vll_idx));

    connect_guarded(keep(self, n_LOG_LIST, qt_widget(n_QListWidget)), n_itemSelectionChanged, self, n_vol_activated);
    for (const VolList &v : shape.vol_lists)
        connect_guarded(keep(self, *v.list, qt_widget(n_QListWidget)), n_itemSelectionChanged, self, n_vol_activated);
    // Unlike the log and sweep lists, this one has no selection signal connected, so picking a
    // channel calls no slot.
    kv::set_attr(self, n_CN_LIST, qt_widget(n_QListWidget));
    py::list sides;
    for (int i = 0; i < shape.side_lists; ++i) sides.append(qt_widget(n_QListWidget));
    kv::set_attr(self, n_VOL_LIST_LIST, sides);

    kv::set_attr(self, n_label_LOG_LIST, qt_widget(n_QLabel, kv::text("LOG")));
    kv::set_attr(self, n_label_CN_LIST, qt_widget(n_QLabel, kv::text("CHANNELS")));
    for (const VolList &v : shape.vol_lists) kv::set_attr(self, *v.label, qt_widget(n_QLabel, kv::text(v.heading)));
    py::list side_labels;
    for (int i = 0; i < shape.side_lists; ++i) side_labels.append(qt_widget(n_QLabel, kv::text("")));
    kv::set_attr(self, n_label_VOL_LIST_LIST, side_labels);

    int col = 0;
    place(layout, kv::get_attr(self, n_label_LOG_LIST), 0, col++, 1, 1);
    place(layout, kv::get_attr(self, n_label_CN_LIST), 0, col++, 1, 1);
    for (const VolList &v : shape.vol_lists) place(layout, kv::get_attr(self, *v.label), 0, col++, 1, 1);
    // Side lists start at column vll_idx, which must equal 2 plus the number of sweep lists to
    // leave no gap or overlap: DIM2_SHAPE has two, so they start at 4 and fill columns 4 to 6.
    for (int i = 0; i < shape.side_lists; ++i)
        place(layout, side_labels[i], 0, kv::add(kv::get_attr(self, n_vll_idx), py::int_(i)), 1, 1);
    col = 0;
    place(layout, kv::get_attr(self, n_LOG_LIST), 1, col++, 1, 1);
    place(layout, kv::get_attr(self, n_CN_LIST), 1, col++, 1, 1);
    for (const VolList &v : shape.vol_lists) place(layout, kv::get_attr(self, *v.list), 1, col++, 1, 1);
    // Five rows from row 1 reach row 5, so the side lists stand beside the editor and the buttons
    // too.
    for (int i = 0; i < shape.side_lists; ++i)
        place(layout, sides[i], 1, kv::add(kv::get_attr(self, n_vll_idx), py::int_(i)), 5, 1);

    py::object code = keep(self, n_code, qt_widget(n_QPlainTextEdit));
    kv::call_method(code, n_setLineWrapMode, kv::get_attr(kv::get_attr(G_QtWidgets.get(), n_QPlainTextEdit), n_NoWrap));
    // col now counts the log, channel and sweep columns, so the editor spans exactly those: four
    // for DIM2_SHAPE, up to the first side list.
    place(layout, code, 2, 0, 1, col);

    button(self, n_add, "add", n_add_func);
    letter(self, n_add_short_cut, "a", n_add_func);
    button(self, n_clear, "clear", n_clear_func);
    letter(self, n_clear_add_short_cut, "c", n_clear_func);
    button(self, n_run, "run", n_run_func);
    letter(self, n_run_add_short_cut, "r", n_run_func);
    // Deleting has a key only, with no button to place below.
    letter(self, n_del_add_short_cut, "d", n_del_func);

    place(layout, kv::get_attr(self, n_clear), 5, 0, 1, 1);
    place(layout, kv::get_attr(self, n_run), 5, 1, 1, 1);
    place(layout, kv::get_attr(self, n_add), 5, 2, 1, 1);
}

void fill_list(const py::object &target, const py::object &names) {
    kv::call_method(target, n_clear);
    Py_ssize_t i = 0;
    for (py::handle name : names) {
        py::object item = qt_widget(n_QListWidgetItem, name);
        kv::call_method(target, n_addItem, item);
        // Making the first item current can emit itemSelectionChanged, so a connected
        // vol_activated may run while the list holds only that item. An empty `names` just leaves
        // the list cleared.
        if (i == 0) kv::call_method(target, n_setCurrentItem, item);
        ++i;
    }
}

py::dict set_data_annotations() {
    py::dict ann;
    ann["fn"] = annotation(kv::t_str());
    return ann;
}

py::object def_tab_class(py::module_ &m, const char *name, const TabShape &shape, const char *doc) {
    py::object cls = kv::make_class(m, name, py::make_tuple(m.attr("QtWidgets").attr("QWidget")));
    // The __init__ lambda keeps this address for the life of the class, so `shape` must be a
    // lasting object such as the namespace-level DIM2_SHAPE, not a temporary.
    const TabShape *built = &shape;
    void_method(cls, "__init__", {P("self")}, [built](kv::Args &a) { build_quick_tab(a[0], *built); }, doc);
    void_method(cls, "connect_executer", {P("self"), P("executer_")}, [](kv::Args &a) { kv::set_attr(a[0], n_executer, a[1]); },
                "Keep the callable that runs this tab's scripts.");
    void_method(cls, "set_logs", {P("self"), P("LOGS").def(py::list())},
                [](kv::Args &a) { fill_list(kv::get_attr(a[0], n_LOG_LIST), a[1]); }, "Show the log group names, the first current.");
    // set_vols fills the first sweep list only, VOL1_LIST for DIM2_SHAPE; a shape without sweep
    // lists would make front() undefined.
    kv::Name *target = shape.vol_lists.front().list;
    void_method(cls, "set_vols", {P("self"), P("VOLS").def(py::list())},
                [target](kv::Args &a) { fill_list(kv::get_attr(a[0], *target), a[1]); }, "Show the sweep names, the first current.");
    void_method(cls, "set_cns", {P("self"), P("CHANNELS").def(py::list())},
                [](kv::Args &a) { fill_list(kv::get_attr(a[0], n_CN_LIST), a[1]); }, "Show the channel names, the first current.");
    return cls;
}

}  // namespace record_viewer
