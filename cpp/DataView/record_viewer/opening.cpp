// Opening a run: loading it into the console, the info tab and the 1-D tab; moving its script between
// the editor and the data file; running scripts in the console and redrawing the canvas.
#include "record_viewer.hpp"

namespace record_viewer {

namespace {

kv::Name n_load{"load"}, n_FREE_CODE{"FREE_CODE"}, n_DIM2_CODE{"DIM2_CODE"}, n_code_file{"code_file"};
kv::Name n_plt{"plt"}, n_cla{"cla"}, n_canvas{"canvas"}, n_draw{"draw"}, n_exec_id{"exec_id"},
    n_save_code{"save_code"}, n_exec_console{"exec_console"}, n_load_data{"load_data"},
    n_exec_console_plain{"exec_console_plain"}, n_print_exception{"print_exception"}, n_name{"__name__"},
    n_tabBar{"tabBar"}, n_setCurrentWidget{"setCurrentWidget"}, n_dim1plot{"dim1plot"}, n_path{"path"},
    n_dirname{"dirname"}, n_setWindowTitle{"setWindowTitle"}, n_title{"title"};
kv::Imported traceback{"traceback"};

// How many times an opening reads a file that changes while it is read before it gives up.
constexpr int READ_ATTEMPTS = 3;

void say(const char *line) { py::print(line); }

void require_open_run(const py::object &self) { KV_ASSERT_NOMSG(!kv::get_attr(self, n_data_path).is_none()); }

py::object data_file(const py::object &self) { return py::str(kv::get_attr(self, n_data_path)); }

py::object editor_text(const py::object &self) { return kv::call_method(kv::get_attr(self, n_editor), n_toPlainText); }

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

// The script the editor shows for a run: FREE_CODE, else DIM1_CODE, else DIM2_CODE (an empty text
// counts as none; a withheld one is a script).  Only the attributes the choice reaches are read.
struct EditorScript {
    Script script;
    py::object free_code;   // FREE_CODE's text
    bool from_dim2 = false;  // DIM2_CODE, which this browser never writes
};

EditorScript read_editor_script(ScriptFile &file, const Script *dim1) {
    EditorScript s;
    s.script = file.read(n_FREE_CODE);
    s.free_code = s.script.text;
    if (s.script.shown_empty()) s.script = dim1 ? *dim1 : file.read(n_DIM1_CODE);
    if (s.script.shown_empty()) {
        s.script = file.read(n_DIM2_CODE);
        s.from_dim2 = !s.script.shown_empty();
    }
    return s;
}

// A run read from its data file and checked, not shown yet: what the console's names, the info tab,
// the 1-D tab and (when asked for) the editor get.
struct RunRead {
    py::object fn;  // the data file, as text
    py::object W, WK, LG, CN, VN;
    py::object info;  // the info tab's text
    Script dim1;      // the 1-D tab's stored script
    EditorScript editor;
    py::object file;    // the identity of the file all of it was read from
    py::object run_id;  // the run's id, None for a run without one
};

// Runs `read` (which reads the file at `path`) until the file was the same one, unchanged, before
// and after it: the file replaced or written meanwhile (the next measurement, a save of another
// program) would mix two states of a run.  Returns what the last `read` returned and the identity
// of the file it read.
template <class F> auto read_unchanged(const py::object &path, F &&read) -> std::pair<decltype(read()), py::object> {
    for (int attempt = 1;; ++attempt) {
        py::object before = file_state(path);
        auto got = read();
        py::object after = file_state(path);
        if (kv::eq(before, after)) return {std::move(got), identity_of(before)};
        if (attempt == READ_ATTEMPTS)
            kv::raise(PyExc_OSError, kv::format("\"{}\" changed while it was read, {} times in a row (it is being "
                                                "written or replaced); try again", py::str(path), py::int_(READ_ATTEMPTS)));
    }
}

// Reads the run of the data file `path` (handed to h5_store.load as it is) and everything the window
// shows of it, the editor's script too when `editor`, from one unchanged file; raises on anything that
// could not be shown.
RunRead read_run(const py::object &path, bool editor) {
    auto [r, file] = read_unchanged(path, [&] {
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
        r.info = kv::format("CHANNEL NAMES: {}\nVOLATILE NAMES: {}\nLOGS: {}\nFILE: {}\n", kv::call_method(sep, n_join, r.CN),
                            kv::call_method(sep, n_join, r.VN), kv::call_method(sep, n_join, r.LG), r.fn);
        read_scripts(r.fn, [&](ScriptFile &scripts) {
            r.run_id = scripts.run_id();
            r.dim1 = scripts.read(n_DIM1_CODE);
            if (editor) {
                say("load code");
                r.editor = read_editor_script(scripts, &r.dim1);
            }
        });
        return r;
    });
    r.file = file;
    return r;
}

// Shows the read run in the console's namespace, the info tab (its names and its file) and the 1-D
// tab, and its folder in the window's title.
void show_run(const py::object &self, const RunRead &r) {
    py::object folder = kv::call_method(kv::get_attr(G_os.get(), n_path), n_dirname, r.fn);
    kv::call_method(self, n_setWindowTitle, kv::format("{} - {}", folder, kv::get_attr(self, n_title)));
    py::object ns = kv::call_method(kv::get_attr(self, n_console), n_globals);
    kv::set_item(ns, py::str("W"), r.W);
    kv::set_item(ns, py::str("WK"), r.WK);
    kv::set_item(ns, py::str("LG"), r.LG);
    kv::set_item(ns, py::str("CN"), r.CN);
    kv::set_item(ns, py::str("VN"), r.VN);
    kv::call_method(kv::get_attr(self, n_info), n_setPlainText, r.info);
    dim1_show(kv::get_attr(self, n_dim1plot), r.W, r.fn, r.dim1, r.file, r.run_id);
}

// The editor shows `s`, the script of the run whose data file is `fn`, read from the file `file` of
// the run `run_id`; saves go to that run only, while its FREE_CODE is still the one read, and none
// when the script is withheld.
void show_script(const py::object &self, const py::object &fn, const EditorScript &s, const py::object &file,
                 const py::object &run_id) {
    kv::call_method(kv::get_attr(self, n_editor), n_setPlainText, s.script.text);
    kv::set_attr(self, n_code_path, fn);
    kv::set_attr(self, n_code_file, origin(file, run_id, s.free_code));
    kv::set_attr(self, n_code_withheld, s.script.withheld ? s.script.withheld : py::none());
}

void load_data(const py::object &self) {
    say("load data");
    require_open_run(self);
    show_run(self, read_run(kv::get_attr(self, n_data_path), false));
}

void load_code(const py::object &self) {
    say("load code");
    require_open_run(self);
    py::object fn = data_file(self);
    auto [got, file] = read_unchanged(fn, [&] {
        std::pair<EditorScript, py::object> got;
        read_scripts(fn, [&](ScriptFile &scripts) {
            got.second = scripts.run_id();
            got.first = read_editor_script(scripts, nullptr);
        });
        return got;
    });
    const EditorScript &script = got.first;
    show_script(self, fn, script, file, got.second);
    if (script.script.withheld) tell(self, kv::format("SCRIPT NOT SHOWN: {}\n", script.script.withheld));
}

void save_code(const py::object &self) {
    say("save code");
    require_open_run(self);
    py::object fn = data_file(self);
    // The editor's text belongs to the run it was loaded from (none for a text typed before any run
    // was opened); it never replaces the script of another run.
    py::object owner = kv::get_attr(self, n_code_path);
    py::object text = editor_text(self);
    try {
        if (!owner.is_none() && !kv::eq(owner, fn))
            kv::raise(PyExc_ValueError, kv::format("the editor holds the script of \"{}\"; it is not saved into \"{}\" "
                                                   "(load_code shows that run's own script)", owner, fn));
        py::object withheld = kv::get_attr(self, n_code_withheld);
        if (!withheld.is_none())
            kv::raise(PyExc_ValueError, kv::format("the editor holds no text of \"{}\": {}", fn, withheld));
        py::object from = owner.is_none() ? py::none() : kv::get_attr(self, n_code_file);
        py::object now = save_script(fn, from, n_FREE_CODE, text, "the editor");
        if (!now.is_none()) kv::set_attr(self, n_code_file, now);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        tell_error(self, kv::format("NOT SAVED: {}", fn), e);
        throw;
    }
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
    kv::call_method(traceback.get(), n_print_exception, e.value());
    tell_error(self, head, e);
}

// Runs the opened run's script `s` when it may run on opening.
void run_on_opening(const py::object &self, const EditorScript &s) {
    if (s.script.withheld) return;  // the editor holds nothing of it
    // A script that arrived with the run (from another person or machine) is shown, not run: it
    // runs by itself only when this browser saved or ran that very text before.  DIM2_CODE, which
    // this browser never writes, never runs by itself.
    if (s.from_dim2) {
        append_info(self, "SCRIPT NOT RUN: a DIM2_CODE script never runs on opening; Ctrl+R runs it\n");
        return;
    }
    if (!trusted_here(s.script.text)) {
        append_info(self, "SCRIPT NOT RUN: this browser has not saved or run it before; Ctrl+R runs it\n");
        return;
    }
    // The file is written only when the text differs, so a read-only or locked run still opens.
    if (!kv::eq(s.script.text, s.free_code)) kv::call_method(self, n_save_code);
    kv::call_method(self, n_exec_console, s.script.text);
}

}  // namespace

void tell(const py::object &browser, const py::object &text) {
    append_info(browser, text);
    kv::call_method(kv::get_attr(browser, n_tabBar), n_setCurrentWidget, kv::get_attr(browser, n_info));
}

void tell_error(const py::object &browser, const py::object &head, const py::error_already_set &e) {
    py::object err = e.value();
    tell(browser, kv::format("{}\n{}: {}\n", head, kv::get_attr(py::type::of(err), n_name), err));
}

void open_run(const py::object &self, const py::object &fn) {
    RunRead run;
    try {
        say("load data");
        run = read_run(fn, true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        show_failure(self, kv::format("RUN NOT OPENED: {}", fn), e);
        return;
    }
    // All of it is good: every part of the window switches to this run.
    kv::set_attr(self, n_data_path, fn);
    show_run(self, run);
    highlight_open_run(self);
    show_script(self, run.fn, run.editor, run.file, run.run_id);
    // A script too large to show: the opening says so, once for a script that both the editor and
    // the 1-D tab would show.
    if (run.dim1.withheld) append_info(self, kv::format("SCRIPT NOT SHOWN: {}\n", run.dim1.withheld));
    if (run.editor.script.withheld && !(run.dim1.withheld && kv::eq(run.editor.script.withheld, run.dim1.withheld)))
        append_info(self, kv::format("SCRIPT NOT SHOWN: {}\n", run.editor.script.withheld));
    try {
        run_on_opening(self, run.editor);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        show_failure(self, py::str("SCRIPT NOT RUN:"), e);
    }
}

void def_opening_methods(py::handle cls) {
    self_method(cls, "load_data", load_data, "Load the open run into the console's namespace, the info tab and the 1-D tab.");
    self_method(cls, "load_code", load_code, "Show the open run's stored script in the editor.");
    self_method(cls, "save_code", save_code, "Store the editor's text as the open run's FREE_CODE; refused when the editor holds another run's script, "
                "or none, when another run is at that path now, or when the stored FREE_CODE changed since the editor read it.");
    self_method(cls, "exec_code", exec_code, "Store the editor's script in the open run, load the run again and run the script.");
    void_method(cls, "exec_console", {P("self"), P("content")}, [](kv::Args &a) { exec_console(a[0], a[1]); },
                "Load the open run again, then run `content` in the console.");
    void_method(cls, "exec_console_plain", {P("self"), P("content")}, [](kv::Args &a) { exec_console_plain(a[0], a[1]); },
                "Run `content` in the console on a cleared Axes and redraw the canvas.");
}

}  // namespace record_viewer
