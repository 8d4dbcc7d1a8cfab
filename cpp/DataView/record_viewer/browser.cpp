// The main window LogBrowser: the run list beside the canvas and its tool bar, the tabs (info, the
// two quick-plot tabs, the editor, the console) below, and the window's shortcuts.
#include "record_viewer.hpp"

namespace record_viewer {

namespace {

// Builds the LogBrowser window in one pass and registers its class. Construction runs from the
// base initialiser through the run list, tabs, canvas and console to the shortcuts, and later
// steps use widgets that earlier ones stored on the window. User actions reach the window's
// methods by name through guarded connections, while the console shares the live window, canvas
// and axes through its namespace. The handlers themselves are attached to the class separately,
// and must be there before a window is built.
kv::Name n_QMainWindow{"QMainWindow"}, n_QTabWidget{"QTabWidget"}, n_QTextEdit{"QTextEdit"}, n_title{"title"},
    n_exec_id{"exec_id"}, n_main{"_main_"}, n_setCentralWidget{"setCentralWidget"}, n_getcwd{"getcwd"},
    n_setColumnStretch{"setColumnStretch"}, n_setRowStretch{"setRowStretch"}, n_clicked{"clicked"},
    n_doubleClicked{"doubleClicked"}, n_log_list_left_click{"log_list_left_click"},
    n_log_list_left_double_click{"log_list_left_double_click"}, n_keyPressEvent{"keyPressEvent"},
    n_list_key_event{"list_key_event"}, n_fresh_log_list{"fresh_log_list"}, n_tabBar{"tabBar"}, n_addTab{"addTab"},
    n_dim1plot{"dim1plot"}, n_dim2plot{"dim2plot"}, n_highlighter{"highlighter"}, n_document{"document"},
    n_setTabStopWidth{"setTabStopWidth"}, n_canvas{"canvas"}, n_bar{"bar"}, n_addToolBar{"addToolBar"}, n_plt{"plt"},
    n_figure{"figure"}, n_subplots{"subplots"}, n_ConsoleWidget{"ConsoleWidget"}, n_connect_executer{"connect_executer"},
    n_exec_console_plain{"exec_console_plain"}, n_exec_file_short_cut{"exec_file_short_cut"}, n_activated{"activated"},
    n_exec_code{"exec_code"}, n_setFocus{"setFocus"}, n_exec_refresh{"exec_refresh"},
    n_save_file_short_cut{"save_file_short_cut"}, n_save_code{"save_code"}, n_code_file{"code_file"};
Global G_FontNormal{"FontNormal"}, G_FontVisible{"FontVisible"}, G_dim1_widget{"dim1_widget"},
    G_dim2_widget{"dim2_widget"}, G_PythonHighlighter{"PythonHighlighter"}, G_Figure{"Figure"},
    G_FigureCanvas{"FigureCanvas"}, G_NavigationToolbar{"NavigationToolbar"}, G_np{"np"}, G_pyqtgraph{"pyqtgraph"};

// Takes the key in Qt's text form, such as "Ctrl+R". The parent decides where the key is active
// and also owns the shortcut, which is why a caller may overwrite the attribute that held it.
py::object shortcut(const char *keys, const py::object &parent) {
    py::object seq = kv::call_method(G_QtGui.get(), n_QKeySequence, kv::text(keys));
    return qt_widget(n_QShortcut, seq, parent);
}

// A tab of the window: made, given `font`, added under `label`.
py::object add_tab(const py::object &self, const py::object &tabs, kv::Name &name, const py::object &widget,
                   Global &font, const char *label) {
    // The widget is stored on the window under `name` as well as put in the tab bar, so later code
    // such as the executer hookup can fetch it from the window.
    py::object tab = keep(self, name, widget);
    kv::call_method(tab, n_setFont, font.value());
    kv::call_method(tabs, n_addTab, tab, kv::text(label));
    return tab;
}

void build_window(const py::object &self, const py::object &title) {
    // PyQt needs the base class initialised before any Qt method is called on the window, so this
    // comes first.
    kv::call_method(kv::get_attr(G_QtWidgets.get(), n_QMainWindow), n_init, self);
    kv::set_attr(self, n_title, title);
    kv::set_attr(self, n_exec_id, py::int_(0));

    py::object main = keep(self, n_main, qt_widget(n_QWidget));
    kv::call_method(self, n_setCentralWidget, main);
    py::object layout = keep(self, n_layout, qt_widget(n_QGridLayout, main));

    // The folder is fixed here from the working directory at the time the window is built; a later
    // change of directory does not by itself alter this value.
    kv::set_attr(self, n_log_path, kv::call(G_Path.get(), kv::call_method(G_os.get(), n_getcwd)));
    kv::set_attr(self, n_data_path, py::none());
    // The data file whose script the editor holds (none before a run's script was shown), the file it
    // was read from (its identity), and why the editor holds none of that run's text when it is withheld.
    kv::set_attr(self, n_code_path, py::none());
    kv::set_attr(self, n_code_file, py::none());
    kv::set_attr(self, n_code_withheld, py::none());

    // Stretch factors share out spare space: the canvas column gets three parts to the run list's
    // one, and the upper row three parts to the tabs' one. Row 0 holds no widget.
    kv::call_method(layout, n_setColumnStretch, py::int_(0), py::int_(3));
    kv::call_method(layout, n_setColumnStretch, py::int_(1), py::int_(1));
    kv::call_method(layout, n_setRowStretch, py::int_(1), py::int_(3));
    kv::call_method(layout, n_setRowStretch, py::int_(2), py::int_(1));

    py::object log_list = keep(self, n_log_list, qt_widget(n_QListWidget));
    kv::call_method(layout, n_addWidget, log_list, py::int_(1), py::int_(1), py::int_(1), py::int_(1));
    // Both signals carry the index of the clicked item, and the 1 passes it on to the handler.
    connect_guarded(log_list, n_clicked, self, n_log_list_left_click, 1);
    connect_guarded(log_list, n_doubleClicked, self, n_log_list_left_double_click, 1);
    // Assigning on the instance replaces the list's own key handler, so built-in keys such as the
    // arrows work only if list_key_event passes the event on.
    kv::set_attr(log_list, n_keyPressEvent, guarded(self, n_list_key_event, 1));

    // The list is filled before the tabs, editor, canvas and console exist, so fresh_log_list must
    // not depend on them during this first call.
    kv::call_method(self, n_fresh_log_list);

    py::object tabs = keep(self, n_tabBar, qt_widget(n_QTabWidget));
    // The tabs start at column 0 of row 2 and span both columns, lying under the canvas and the
    // run list.
    kv::call_method(layout, n_addWidget, tabs, py::int_(2), py::int_(0), py::int_(1), py::int_(2));
    kv::call_method(tabs, n_setFont, G_FontNormal.value());

    add_tab(self, tabs, n_info, qt_widget(n_QPlainTextEdit), G_FontNormal, "info");
    add_tab(self, tabs, n_dim1plot, kv::call(G_dim1_widget.get()), G_FontVisible, "1d-quick-plot");
    add_tab(self, tabs, n_dim2plot, kv::call(G_dim2_widget.get()), G_FontVisible, "2d-quick-plot");

    py::object editor = keep(self, n_editor, qt_widget(n_QTextEdit));
    // The editor holds the highlighter: with no Python reference its Python part is collected and the
    // document keeps a bare QSyntaxHighlighter that colours nothing.
    kv::set_attr(editor, n_highlighter, kv::call(G_PythonHighlighter.get(), kv::call_method(editor, n_document)));
    kv::call_method(editor, n_setFont, G_FontNormal.value());
    // This width is in pixels, not in characters.
    kv::call_method(editor, n_setTabStopWidth, py::int_(20));
    kv::call_method(tabs, n_addTab, editor, kv::text("editor"));

    py::object fig = kv::borrow(G_Figure.get())(py::arg("figsize") = py::make_tuple(5, 3), py::arg("tight_layout") = true);
    py::object canvas = keep(self, n_canvas, kv::call(G_FigureCanvas.get(), fig));
    // The tool bar acts on the canvas and has the window as its parent; it is docked by the
    // window, not placed in the grid.
    py::object bar = keep(self, n_bar, kv::call(G_NavigationToolbar.get(), canvas, self));
    kv::call_method(self, n_addToolBar, bar);
    kv::call_method(layout, n_addWidget, canvas, py::int_(1), py::int_(0), py::int_(1), py::int_(1));
    // With no arguments subplots makes a single Axes, so `plt` here is that Axes and not the
    // pyplot module. Plot lines generated by the 1-D tab call plt.plot on it.
    py::object plt = keep(self, n_plt, kv::call_method(kv::get_attr(canvas, n_figure), n_subplots));

    // These are the names a script in the console can use from the start. The run W is not among
    // them, since none is open yet.
    py::dict ns;
    ns["self"] = self;
    ns["canvas"] = canvas;
    ns["plt"] = plt;
    ns["np"] = G_np.value();
    // The function is stored, not its result, so typing pwd() reports the working directory at
    // that moment.
    ns["pwd"] = kv::get_attr(G_os.get(), n_getcwd);
    ns["h5_store"] = G_h5_store.value();
    py::object console_mod = kv::get_attr(G_pyqtgraph.get(), n_console);
    py::object console = keep(self, n_console, kv::get_attr(console_mod, n_ConsoleWidget)(py::arg("namespace") = ns));
    kv::call_method(tabs, n_addTab, console, kv::text("console"));

    // The 1-D tab runs its code box through an executer, and this hands it the window's method for
    // that. The bound method is fetched now, so replacing exec_console_plain on the window later
    // does not affect the tab.
    kv::call_method(kv::get_attr(self, n_dim1plot), n_connect_executer, kv::get_attr(self, n_exec_console_plain));

    // Ctrl+R and F5 live on as children of their parents; the attributes move on to the next key.
    py::object key = keep(self, n_exec_file_short_cut, shortcut("Ctrl+R", editor));
    connect_guarded(key, n_activated, self, n_exec_code);
    key = keep(self, n_exec_file_short_cut, shortcut("Ctrl+T", self));
    // The target is the editor's own slot rather than a method of the window, so no guard on the
    // window is involved.
    kv::call_method(kv::get_attr(key, n_activated), n_connect, kv::get_attr(editor, n_setFocus));
    key = keep(self, n_exec_refresh, shortcut("F5", self));
    connect_guarded(key, n_activated, self, n_fresh_log_list);
    key = keep(self, n_exec_refresh, shortcut("F4", self));
    // A shortcut's activated signal has no argument, whereas doubleClicked delivers an index to
    // the same handler. The handler's index parameter must therefore stay optional.
    connect_guarded(key, n_activated, self, n_log_list_left_double_click);
    key = keep(self, n_save_file_short_cut, shortcut("Ctrl+S", editor));
    connect_guarded(key, n_activated, self, n_save_code);
}

}  // namespace

void def_browser_init(py::handle cls) {
    void_method(cls, "__init__", {P("self"), P("title_").def(py::str("Log Browser"))},
                [](kv::Args &a) { build_window(a[0], a[1]); }, "Build the run browser window over the current working directory.");
}

void def_log_browser(py::module_ &m) {
    // The base is read from the module, so body_imports must have bound QtWidgets before the class
    // is made.
    py::object base = m.attr("QtWidgets").attr("QMainWindow");
    py::object cls = kv::make_class(
        m, "LogBrowser", py::make_tuple(base), py::dict(),
        "The run browser: a window over the run directories of the current working directory.\n"
        "\n"
        "LogBrowser(title_=\"Log Browser\") needs a QApplication (examples/open_browser.py makes one).\n"
        "Return, a double click or F4 opens a run or a folder, Space marks a run important, F5 lists the\n"
        "folder again.  An opened run is W in the console tab (what h5_store.load returns; CN, VN, LG its\n"
        "name lists, plt the canvas's Axes); the tab 1d-quick-plot writes plot lines for you.  Without a\n"
        "display, set QT_QPA_PLATFORM=offscreen before Qt is imported.");
    // The order of these three calls does not matter to build_window, which looks methods up when
    // a window is created. All must have run by then: a missing exec_console_plain, for instance,
    // would raise AttributeError in the constructor.
    def_browser_init(cls);
    def_run_list_methods(cls);
    def_opening_methods(cls);
}

}  // namespace record_viewer
