// Opening a run: loading it into the console, the info tab and the 1-D tab; moving its script between
// the editor and the data file; running scripts in the console and redrawing the canvas.
#include "record_viewer.hpp"

namespace record_viewer {

namespace {

kv::Name n_load{"load"}, n_FREE_CODE{"FREE_CODE"}, n_DIM2_CODE{"DIM2_CODE"}, n_decode{"decode"};
kv::Name n_plt{"plt"}, n_cla{"cla"}, n_canvas{"canvas"}, n_draw{"draw"}, n_exec_id{"exec_id"},
    n_save_code{"save_code"}, n_exec_console{"exec_console"}, n_load_data{"load_data"},
    n_exec_console_plain{"exec_console_plain"}, n_print_exception{"print_exception"}, n_name{"__name__"},
    n_tabBar{"tabBar"}, n_setCurrentWidget{"setCurrentWidget"}, n_dim1plot{"dim1plot"};
kv::Imported traceback{"traceback"};

void say(const char *line) { py::print(line); }

void require_open_run(const py::object &self) { KV_ASSERT_NOMSG(!kv::get_attr(self, n_data_path).is_none()); }

py::object data_file(const py::object &self) { return py::str(kv::get_attr(self, n_data_path)); }

py::object editor_text(const py::object &self) { return kv::call_method(kv::get_attr(self, n_editor), n_toPlainText); }

bool empty(const py::object &text) { return kv::eq(text, py::str("")); }

// Records `text` as saved or run by this browser.  A store that cannot be written costs only the
// automatic run on the next opening: the reason is printed and the caller goes on.
void remember(const py::object &text) {
    try {
        trust(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print(kv::format("the script could not be recorded as trusted: {}", e.value()));
    }
}

// A run read from its data file and checked, not shown yet: what the console's names, the info tab
// and the 1-D tab get.
struct RunRead {
    py::object fn;  // the data file, as text
    py::object W, WK, LG, CN, VN;
    py::object info;       // the info tab's text
    py::object dim1_code;  // the 1-D tab's stored script
};

// Reads the run of the data file `path` (handed to h5_store.load as it is) and everything the window
// shows of it; raises on anything that could not be shown.
RunRead read_run(const py::object &path) {
    py::handle store = G_h5_store.get();
    RunRead r;
    r.fn = py::str(path);
    r.W = kv::call_method(store, n_load, path);
    r.WK = kv::as_list(r.W);
    r.LG = kv::get_item(r.W, kv::get_attr(store, n_LOGS_NAME));
    r.CN = kv::get_item(r.W, kv::get_attr(store, n_NAME_OF_CN));
    r.VN = kv::get_item(r.W, kv::get_attr(store, n_NAME_OF_VOL_NAMES));
    // Joining the three name lists also checks that every name is a text, as the 1-D tab's lists
    // need them.
    py::object sep = kv::text(" , ");
    r.info = kv::format("CHANNEL NAMES: {}\nVOLATILE NAMES: {}\nLOGS: {}\n", kv::call_method(sep, n_join, r.CN),
                        kv::call_method(sep, n_join, r.VN), kv::call_method(sep, n_join, r.LG));
    r.dim1_code = stored_script(r.fn, n_DIM1_CODE);
    return r;
}

// Shows the read run in the console's namespace, the info tab and the 1-D tab.
void show_run(const py::object &self, const RunRead &r) {
    py::object ns = kv::call_method(kv::get_attr(self, n_console), n_globals);
    kv::set_item(ns, py::str("W"), r.W);
    kv::set_item(ns, py::str("WK"), r.WK);
    kv::set_item(ns, py::str("LG"), r.LG);
    kv::set_item(ns, py::str("CN"), r.CN);
    kv::set_item(ns, py::str("VN"), r.VN);
    kv::call_method(kv::get_attr(self, n_info), n_setPlainText, r.info);
    dim1_show(kv::get_attr(self, n_dim1plot), r.W, r.fn, r.dim1_code);
}

// The script the editor shows for a run: FREE_CODE, else DIM1_CODE, else DIM2_CODE (an empty text
// counts as none).  Only the attributes the choice reaches are read.
struct EditorScript {
    py::object text;
    py::object free_code;
    bool from_dim2 = false;  // DIM2_CODE, which this browser never writes
};

EditorScript read_editor_script(const py::object &fn, py::object dim1_code = py::object()) {
    EditorScript s;
    s.free_code = stored_script(fn, n_FREE_CODE);
    s.text = s.free_code;
    if (empty(s.text)) s.text = dim1_code ? dim1_code : stored_script(fn, n_DIM1_CODE);
    if (empty(s.text)) {
        s.text = stored_script(fn, n_DIM2_CODE);
        s.from_dim2 = !empty(s.text);
    }
    return s;
}

// The editor shows `text`, the script of the run whose data file is `fn`; saves go to that run only.
void show_script(const py::object &self, const py::object &fn, const py::object &text) {
    kv::call_method(kv::get_attr(self, n_editor), n_setPlainText, text);
    kv::set_attr(self, n_code_path, fn);
}

void load_data(const py::object &self) {
    say("load data");
    require_open_run(self);
    show_run(self, read_run(kv::get_attr(self, n_data_path)));
}

void load_code(const py::object &self) {
    say("load code");
    require_open_run(self);
    py::object fn = data_file(self);
    show_script(self, fn, read_editor_script(fn).text);
}

void save_code(const py::object &self) {
    say("save code");
    require_open_run(self);
    py::object fn = data_file(self);
    // The editor's text belongs to the run it was loaded from (none for a text typed before any run
    // was opened); it never replaces the script of another run.
    py::object owner = kv::get_attr(self, n_code_path);
    if (!owner.is_none() && !kv::eq(owner, fn))
        kv::raise(PyExc_ValueError, kv::format("the editor holds the script of \"{}\"; it is not saved into \"{}\" "
                                               "(load_code shows that run's own script)", owner, fn));
    py::handle store = G_h5_store.get();
    py::object text = editor_text(self);
    kv::call_method(store, n_set_attr, fn, kv::get_attr(store, n_FREE_CODE), text);
    remember(text);
}

void exec_console_plain(const py::object &self, const py::object &content) {
    kv::call_method(kv::get_attr(self, n_plt), n_cla);
    console_run(kv::get_attr(self, n_console), content);
    kv::call_method(kv::get_attr(self, n_canvas), n_draw);
    console_write(kv::get_attr(self, n_console), kv::format("\nExecuted[{}]\n", kv::get_attr(self, n_exec_id)));
    kv::set_attr(self, n_exec_id, kv::add(kv::get_attr(self, n_exec_id), py::int_(1)));
    remember(content);
}

void exec_code(const py::object &self) {
    kv::call_method(self, n_save_code);
    kv::call_method(self, n_exec_console, editor_text(self));
}

void exec_console(const py::object &self, const py::object &content) {
    kv::call_method(self, n_load_data);
    kv::call_method(self, n_exec_console_plain, content);
}

// Whether `text` may run on opening.  A store that cannot be read trusts nothing: the reason is
// printed and the script is shown as any foreign one.
bool trusted_here(const py::object &text) {
    try {
        return is_trusted(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print(kv::format("the trusted-script store could not be read: {}", e.value()));
        return false;
    }
}

void append_info(const py::object &self, const py::object &text) {
    py::object info = kv::get_attr(self, n_info);
    kv::call_method(info, n_setPlainText, kv::add(kv::call_method(info, n_toPlainText), text));
}
void append_info(const py::object &self, const char *line) { append_info(self, py::str(line)); }

// The error `e`, printed with its traceback and shown in the info tab under `head`.
void show_failure(const py::object &self, const py::object &head, const py::error_already_set &e) {
    py::object err = e.value();
    kv::call_method(traceback.get(), n_print_exception, err);
    append_info(self, kv::format("{}\n{}: {}\n", head, kv::get_attr(py::type::of(err), n_name), err));
    kv::call_method(kv::get_attr(self, n_tabBar), n_setCurrentWidget, kv::get_attr(self, n_info));
}

// Runs the opened run's script `s` when it may run on opening.
void run_on_opening(const py::object &self, const EditorScript &s) {
    // A script that arrived with the run (from another person or machine) is shown, not run: it
    // runs by itself only when this browser saved or ran that very text before.  DIM2_CODE, which
    // this browser never writes, never runs by itself.
    if (s.from_dim2) {
        append_info(self, "SCRIPT NOT RUN: a DIM2_CODE script never runs on opening; Ctrl+R runs it\n");
        return;
    }
    if (!trusted_here(s.text)) {
        append_info(self, "SCRIPT NOT RUN: this browser has not saved or run it before; Ctrl+R runs it\n");
        return;
    }
    // The file is written only when the text differs, so a read-only or locked run still opens.
    if (!kv::eq(s.text, s.free_code)) kv::call_method(self, n_save_code);
    kv::call_method(self, n_exec_console, s.text);
}

}  // namespace

py::object stored_script(const py::object &fn, kv::Name &name) {
    py::handle store = G_h5_store.get();
    py::object key = kv::get_attr(store, name);
    py::object value = kv::call_method(store, n_get_attr, fn, key, py::str(""));
    if (py::isinstance<py::bytes>(value))
        return kv::call_method(value, n_decode, kv::text("utf-8"), kv::text("replace"));
    if (py::isinstance<py::str>(value)) return py::str(value);
    // A number, an array of texts or any other value: not shown as a script, and no guess is made
    // at which text it stands for.
    kv::raise(PyExc_ValueError,
              kv::format("the root attribute \"{}\" of \"{}\" is not a text but a value of type {}: {!r:.100}", key,
                         fn, kv::get_attr(py::type::of(value), n_name), value));
}

void open_run(const py::object &self, const py::object &fn) {
    RunRead run;
    EditorScript script;
    try {
        say("load data");
        run = read_run(fn);
        say("load code");
        script = read_editor_script(run.fn, run.dim1_code);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        show_failure(self, kv::format("RUN NOT OPENED: {}", fn), e);
        return;
    }
    // All of it is good: every part of the window switches to this run.
    kv::set_attr(self, n_data_path, fn);
    show_run(self, run);
    show_script(self, run.fn, script.text);
    try {
        run_on_opening(self, script);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        show_failure(self, py::str("SCRIPT NOT RUN:"), e);
    }
}

void def_opening_methods(py::handle cls) {
    self_method(cls, "load_data", load_data, "Load the open run into the console's namespace, the info tab and the 1-D tab.");
    self_method(cls, "load_code", load_code, "Show the open run's stored script in the editor.");
    self_method(cls, "save_code", save_code, "Store the editor's text as the open run's FREE_CODE; refused when the editor holds another run's script.");
    self_method(cls, "exec_code", exec_code, "Store the editor's script in the open run, load the run again and run the script.");
    void_method(cls, "exec_console", {P("self"), P("content")}, [](kv::Args &a) { exec_console(a[0], a[1]); },
                "Load the open run again, then run `content` in the console.");
    void_method(cls, "exec_console_plain", {P("self"), P("content")}, [](kv::Args &a) { exec_console_plain(a[0], a[1]); },
                "Run `content` in the console on a cleared Axes and redraw the canvas.");
}

}  // namespace record_viewer
