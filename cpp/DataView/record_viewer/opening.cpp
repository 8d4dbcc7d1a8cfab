// Opening a run: loading it into the console, the info tab and the 1-D tab; moving its script between
// the editor and the data file; running scripts in the console and redrawing the canvas.
#include "record_viewer.hpp"

namespace record_viewer {

namespace {

kv::Name n_load{"load"}, n_FREE_CODE{"FREE_CODE"}, n_DIM2_CODE{"DIM2_CODE"}, n_decode{"decode"};
kv::Name n_set_data{"set_data"}, n_plt{"plt"}, n_cla{"cla"}, n_canvas{"canvas"}, n_draw{"draw"}, n_exec_id{"exec_id"},
    n_save_code{"save_code"}, n_exec_console{"exec_console"}, n_load_data{"load_data"},
    n_exec_console_plain{"exec_console_plain"}, n_load_code{"load_code"}, n_print_exception{"print_exception"},
    n_name{"__name__"}, n_tabBar{"tabBar"}, n_setCurrentWidget{"setCurrentWidget"}, n_dim1plot{"dim1plot"};
kv::Imported traceback{"traceback"};

void say(const char *line) { py::print(line); }

void require_open_run(const py::object &self) { KV_ASSERT_NOMSG(!kv::get_attr(self, n_data_path).is_none()); }

py::object data_file(const py::object &self) { return py::str(kv::get_attr(self, n_data_path)); }

// The open run's stored script `name` (a root attribute of its data file), as text; "" when none.
py::object stored(const py::object &self, kv::Name &name) {
    py::handle store = G_h5_store.get();
    return script_text(kv::call_method(store, n_get_attr, data_file(self), kv::get_attr(store, name), py::str("")));
}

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

void load_data(const py::object &self) {
    say("load data");
    require_open_run(self);
    py::handle store = G_h5_store.get();
    py::object W = kv::call_method(store, n_load, kv::get_attr(self, n_data_path));
    py::list WK = kv::as_list(W);
    py::object LG = kv::get_item(W, kv::get_attr(store, n_LOGS_NAME));
    py::object CN = kv::get_item(W, kv::get_attr(store, n_NAME_OF_CN));
    py::object VN = kv::get_item(W, kv::get_attr(store, n_NAME_OF_VOL_NAMES));
    py::object ns = kv::call_method(kv::get_attr(self, n_console), n_globals);
    kv::set_item(ns, py::str("W"), W);
    kv::set_item(ns, py::str("WK"), WK);
    kv::set_item(ns, py::str("LG"), LG);
    kv::set_item(ns, py::str("CN"), CN);
    kv::set_item(ns, py::str("VN"), VN);
    py::object sep = kv::text(" , ");
    py::object info = kv::format("CHANNEL NAMES: {}\nVOLATILE NAMES: {}\nLOGS: {}\n", kv::call_method(sep, n_join, CN),
                                 kv::call_method(sep, n_join, VN), kv::call_method(sep, n_join, LG));
    kv::call_method(kv::get_attr(self, n_info), n_setPlainText, info);
    kv::call_method(kv::get_attr(self, n_dim1plot), n_set_data, W, data_file(self));
}

void load_code(const py::object &self) {
    say("load code");
    require_open_run(self);
    py::object text = stored(self, n_FREE_CODE);
    if (kv::eq(text, py::str(""))) text = stored(self, n_DIM1_CODE);
    if (kv::eq(text, py::str(""))) text = stored(self, n_DIM2_CODE);
    kv::call_method(kv::get_attr(self, n_editor), n_setPlainText, text);
}

void save_code(const py::object &self) {
    say("save code");
    require_open_run(self);
    py::handle store = G_h5_store.get();
    py::object text = editor_text(self);
    kv::call_method(store, n_set_attr, data_file(self), kv::get_attr(store, n_FREE_CODE), text);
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

// The rest of opening once the run is loaded: show its script, and run it when it may run.
void show_and_run_script(const py::object &self) {
    kv::call_method(self, n_load_code);
    // A script that arrived with the run (from another person or machine) is shown, not run: it
    // runs by itself only when this browser saved or ran that very text before.  DIM2_CODE, which
    // this browser never writes, never runs by itself.
    py::object text = editor_text(self);
    py::object free_code = stored(self, n_FREE_CODE);
    bool from_dim2 = kv::eq(free_code, py::str("")) && kv::eq(stored(self, n_DIM1_CODE), py::str("")) &&
                     !kv::eq(text, py::str(""));
    if (from_dim2) {
        append_info(self, "SCRIPT NOT RUN: a DIM2_CODE script never runs on opening; Ctrl+R runs it\n");
        return;
    }
    if (!trusted_here(text)) {
        append_info(self, "SCRIPT NOT RUN: this browser has not saved or run it before; Ctrl+R runs it\n");
        return;
    }
    // The file is written only when the text differs, so a read-only or locked run still opens.
    if (!kv::eq(text, free_code)) kv::call_method(self, n_save_code);
    kv::call_method(self, n_exec_console, text);
}

}  // namespace

py::object script_text(const py::object &value) {
    if (py::isinstance<py::bytes>(value)) return kv::call_method(value, n_decode, kv::text("utf-8"), kv::text("replace"));
    if (py::isinstance<py::str>(value)) return py::str(value);
    return value;
}

void open_run(const py::object &self, const py::object &previous) {
    // A run that cannot be loaded changes nothing: the run open before stays the open one.
    try {
        kv::call_method(self, n_load_data);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object failed = kv::get_attr(self, n_data_path);
        kv::set_attr(self, n_data_path, previous);
        show_failure(self, kv::format("RUN NOT OPENED: {}", failed), e);
        return;
    }
    try {
        show_and_run_script(self);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        show_failure(self, py::str("SCRIPT NOT SHOWN OR NOT RUN:"), e);
    }
}

void def_opening_methods(py::handle cls) {
    self_method(cls, "load_data", load_data, "Load the open run into the console's namespace, the info tab and the 1-D tab.");
    self_method(cls, "load_code", load_code, "Show the open run's stored script in the editor.");
    self_method(cls, "save_code", save_code, "Store the editor's text as the open run's FREE_CODE.");
    self_method(cls, "exec_code", exec_code, "Store the editor's script in the open run, load the run again and run the script.");
    void_method(cls, "exec_console", {P("self"), P("content")}, [](kv::Args &a) { exec_console(a[0], a[1]); },
                "Load the open run again, then run `content` in the console.");
    void_method(cls, "exec_console_plain", {P("self"), P("content")}, [](kv::Args &a) { exec_console_plain(a[0], a[1]); },
                "Run `content` in the console on a cleared Axes and redraw the canvas.");
}

}  // namespace record_viewer
