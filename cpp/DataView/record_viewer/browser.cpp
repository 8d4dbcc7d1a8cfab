// The main window LogBrowser: the run list beside the canvas and its tool bar, the tabs (info, the
// two quick-plot tabs, the editor, the console) below, and the window's shortcuts.
#include "record_viewer.hpp"

namespace record_viewer {

namespace {

py::object shortcut(const char *keys, const py::object &parent) {
    py::object seq = mattr("QtGui").attr("QKeySequence")(keys);
    return mattr("QtWidgets").attr("QShortcut")(seq, parent);
}

void build_window(const py::object &self, const py::object &title) {
    py::object W = mattr("QtWidgets");
    W.attr("QMainWindow").attr("__init__")(self);
    self.attr("title") = title;
    self.attr("exec_id") = py::int_(0);

    self.attr("_main_") = W.attr("QWidget")();
    self.attr("setCentralWidget")(self.attr("_main_"));
    self.attr("layout") = W.attr("QGridLayout")(self.attr("_main_"));
    py::object layout = self.attr("layout");

    self.attr("log_path") = mattr("Path")(mattr("os").attr("getcwd")());
    self.attr("data_path") = py::none();

    layout.attr("setColumnStretch")(0, 3);
    layout.attr("setColumnStretch")(1, 1);
    layout.attr("setRowStretch")(1, 3);
    layout.attr("setRowStretch")(2, 1);

    self.attr("log_list") = W.attr("QListWidget")();
    py::object log_list = self.attr("log_list");
    layout.attr("addWidget")(log_list, 1, 1, 1, 1);
    connect_guarded(log_list, "clicked", self, "log_list_left_click", 1);
    connect_guarded(log_list, "doubleClicked", self, "log_list_left_double_click", 1);
    log_list.attr("keyPressEvent") = guarded(self, "list_key_event", 1);

    self.attr("fresh_log_list")();

    self.attr("tabBar") = W.attr("QTabWidget")();
    py::object tabs = self.attr("tabBar");
    layout.attr("addWidget")(tabs, 2, 0, 1, 2);
    tabs.attr("setFont")(mattr("FontNormal"));

    self.attr("info") = W.attr("QPlainTextEdit")();
    self.attr("info").attr("setFont")(mattr("FontNormal"));
    tabs.attr("addTab")(self.attr("info"), "info");
    self.attr("dim1plot") = mattr("dim1_widget")();
    self.attr("dim1plot").attr("setFont")(mattr("FontVisible"));
    tabs.attr("addTab")(self.attr("dim1plot"), "1d-quick-plot");
    self.attr("dim2plot") = mattr("dim2_widget")();
    self.attr("dim2plot").attr("setFont")(mattr("FontVisible"));
    tabs.attr("addTab")(self.attr("dim2plot"), "2d-quick-plot");

    self.attr("editor") = W.attr("QTextEdit")();
    py::object editor = self.attr("editor");
    // The editor holds the highlighter: with no Python reference its Python part is collected and the
    // document keeps a bare QSyntaxHighlighter that colours nothing.
    editor.attr("highlighter") = mattr("PythonHighlighter")(editor.attr("document")());
    editor.attr("setFont")(mattr("FontNormal"));
    editor.attr("setTabStopWidth")(20);
    tabs.attr("addTab")(editor, "editor");

    py::object fig = mattr("Figure")(py::arg("figsize") = py::make_tuple(5, 3), py::arg("tight_layout") = true);
    self.attr("canvas") = mattr("FigureCanvas")(fig);
    self.attr("bar") = mattr("NavigationToolbar")(self.attr("canvas"), self);
    self.attr("addToolBar")(self.attr("bar"));
    layout.attr("addWidget")(self.attr("canvas"), 1, 0, 1, 1);
    self.attr("plt") = self.attr("canvas").attr("figure").attr("subplots")();

    py::dict ns;
    ns["self"] = self;
    ns["canvas"] = self.attr("canvas");
    ns["plt"] = self.attr("plt");
    ns["np"] = mattr("np");
    ns["pwd"] = mattr("os").attr("getcwd");
    ns["h5_store"] = mattr("h5_store");
    self.attr("console") = mattr("pyqtgraph").attr("console").attr("ConsoleWidget")(py::arg("namespace") = ns);
    tabs.attr("addTab")(self.attr("console"), "console");

    self.attr("dim1plot").attr("connect_executer")(self.attr("exec_console_plain"));

    // Ctrl+R and F5 live on as children of their parents; the attributes move on to the next key.
    self.attr("exec_file_short_cut") = shortcut("Ctrl+R", editor);
    connect_guarded(self.attr("exec_file_short_cut"), "activated", self, "exec_code");
    self.attr("exec_file_short_cut") = shortcut("Ctrl+T", self);
    self.attr("exec_file_short_cut").attr("activated").attr("connect")(editor.attr("setFocus"));
    self.attr("exec_refresh") = shortcut("F5", self);
    connect_guarded(self.attr("exec_refresh"), "activated", self, "fresh_log_list");
    self.attr("exec_refresh") = shortcut("F4", self);
    connect_guarded(self.attr("exec_refresh"), "activated", self, "log_list_left_double_click");
    self.attr("save_file_short_cut") = shortcut("Ctrl+S", editor);
    connect_guarded(self.attr("save_file_short_cut"), "activated", self, "save_code");
}

}  // namespace

void def_browser_init(py::handle cls) {
    void_method(cls, "__init__", {P("self"), P("title_").def(py::str("Log Browser"))},
                [](kv::Args &a) { build_window(a[0], a[1]); }, "Build the run browser window over the current working directory.");
}

void def_log_browser(py::module_ &m) {
    py::object base = m.attr("QtWidgets").attr("QMainWindow");
    py::object cls = kv::make_class(m, "LogBrowser", py::make_tuple(base));
    def_browser_init(cls);
    def_run_list_methods(cls);
    def_opening_methods(cls);
}

}  // namespace record_viewer
