#include "quick_tab.hpp"

namespace record_viewer {

namespace {

py::object widget(const char *cls) { return mattr("QtWidgets").attr(cls)(); }
py::object widget(const char *cls, const char *text) { return mattr("QtWidgets").attr(cls)(text); }

py::object key(const py::object &self, const char *letter) {
    return mattr("QtWidgets").attr("QShortcut")(mattr("QtGui").attr("QKeySequence")(letter), self);
}

}  // namespace

void build_quick_tab(const py::object &self, const TabShape &shape) {
    mattr("QtWidgets").attr("QWidget").attr("__init__")(self);
    self.attr("layout") = widget("QGridLayout");
    self.attr("setLayout")(self.attr("layout"));
    py::object layout = self.attr("layout");
    self.attr("executer") = py::none();
    self.attr("vll_idx") = py::int_(shape.vll_idx);

    self.attr("LOG_LIST") = widget("QListWidget");
    connect_guarded(self.attr("LOG_LIST"), "itemSelectionChanged", self, "vol_activated");
    for (auto &[name, heading] : shape.vol_lists) {
        self.attr(name) = widget("QListWidget");
        connect_guarded(self.attr(name), "itemSelectionChanged", self, "vol_activated");
    }
    self.attr("CN_LIST") = widget("QListWidget");
    py::list sides;
    for (int i = 0; i < shape.side_lists; ++i) sides.append(widget("QListWidget"));
    self.attr("VOL_LIST_LIST") = sides;

    self.attr("label_LOG_LIST") = widget("QLabel", "LOG");
    self.attr("label_CN_LIST") = widget("QLabel", "CHANNELS");
    for (auto &[name, heading] : shape.vol_lists)
        self.attr((std::string("label_") + name).c_str()) = widget("QLabel", heading);
    py::list side_labels;
    for (int i = 0; i < shape.side_lists; ++i) side_labels.append(widget("QLabel", ""));
    self.attr("label_VOL_LIST_LIST") = side_labels;

    int col = 0;
    layout.attr("addWidget")(self.attr("label_LOG_LIST"), 0, col++, 1, 1);
    layout.attr("addWidget")(self.attr("label_CN_LIST"), 0, col++, 1, 1);
    for (auto &[name, heading] : shape.vol_lists)
        layout.attr("addWidget")(self.attr((std::string("label_") + name).c_str()), 0, col++, 1, 1);
    for (int i = 0; i < shape.side_lists; ++i)
        layout.attr("addWidget")(side_labels[i], 0, kv::add(self.attr("vll_idx"), py::int_(i)), 1, 1);
    col = 0;
    layout.attr("addWidget")(self.attr("LOG_LIST"), 1, col++, 1, 1);
    layout.attr("addWidget")(self.attr("CN_LIST"), 1, col++, 1, 1);
    for (auto &[name, heading] : shape.vol_lists) layout.attr("addWidget")(self.attr(name), 1, col++, 1, 1);
    for (int i = 0; i < shape.side_lists; ++i)
        layout.attr("addWidget")(sides[i], 1, kv::add(self.attr("vll_idx"), py::int_(i)), 5, 1);

    self.attr("code") = widget("QPlainTextEdit");
    self.attr("code").attr("setLineWrapMode")(mattr("QtWidgets").attr("QPlainTextEdit").attr("NoWrap"));
    layout.attr("addWidget")(self.attr("code"), 2, 0, 1, col);

    self.attr("add") = widget("QPushButton", "add");
    connect_guarded(self.attr("add"), "clicked", self, "add_func");
    self.attr("add_short_cut") = key(self, "a");
    connect_guarded(self.attr("add_short_cut"), "activated", self, "add_func");
    self.attr("clear") = widget("QPushButton", "clear");
    connect_guarded(self.attr("clear"), "clicked", self, "clear_func");
    self.attr("clear_add_short_cut") = key(self, "c");
    connect_guarded(self.attr("clear_add_short_cut"), "activated", self, "clear_func");
    self.attr("run") = widget("QPushButton", "run");
    connect_guarded(self.attr("run"), "clicked", self, "run_func");
    self.attr("run_add_short_cut") = key(self, "r");
    connect_guarded(self.attr("run_add_short_cut"), "activated", self, "run_func");
    self.attr("del_add_short_cut") = key(self, "d");
    connect_guarded(self.attr("del_add_short_cut"), "activated", self, "del_func");

    layout.attr("addWidget")(self.attr("clear"), 5, 0, 1, 1);
    layout.attr("addWidget")(self.attr("run"), 5, 1, 1, 1);
    layout.attr("addWidget")(self.attr("add"), 5, 2, 1, 1);
}

void fill_list(const py::object &target, const py::object &names) {
    target.attr("clear")();
    Py_ssize_t i = 0;
    for (py::handle name : names) {
        py::object item = mattr("QtWidgets").attr("QListWidgetItem")(name);
        target.attr("addItem")(item);
        if (i == 0) target.attr("setCurrentItem")(item);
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
    const TabShape *built = &shape;
    void_method(cls, "__init__", {P("self")}, [built](kv::Args &a) { build_quick_tab(a[0], *built); }, doc);
    void_method(cls, "connect_executer", {P("self"), P("executer_")}, [](kv::Args &a) { a[0].attr("executer") = a[1]; },
                "Keep the callable that runs this tab's scripts.");
    void_method(cls, "set_logs", {P("self"), P("LOGS").def(py::list())}, [](kv::Args &a) { fill_list(a[0].attr("LOG_LIST"), a[1]); },
                "Show the log group names, the first current.");
    std::string target = shape.vol_lists.front().first;
    void_method(cls, "set_vols", {P("self"), P("VOLS").def(py::list())},
                [target](kv::Args &a) { fill_list(a[0].attr(target.c_str()), a[1]); }, "Show the sweep names, the first current.");
    void_method(cls, "set_cns", {P("self"), P("CHANNELS").def(py::list())}, [](kv::Args &a) { fill_list(a[0].attr("CN_LIST"), a[1]); },
                "Show the channel names, the first current.");
    return cls;
}

}  // namespace record_viewer
