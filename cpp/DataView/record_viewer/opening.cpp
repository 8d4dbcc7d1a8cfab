// Opening a run: loading it into the console, the info tab and the 1-D tab; moving its script between
// the editor and the data file; running scripts in the console and redrawing the canvas.
#include "record_viewer.hpp"

namespace record_viewer {

namespace {

void say(const char *line) { py::print(line); }

void require_open_run(const py::object &self) { KV_ASSERT_NOMSG(!self.attr("data_path").is_none()); }

py::object data_file(const py::object &self) { return py::str(self.attr("data_path")); }

py::object stored(const py::object &self, const char *attr_name) {
    py::object h5 = mattr("h5_store");
    return script_text(h5.attr("get_attr")(data_file(self), h5.attr(attr_name), py::str("")));
}

py::object editor_text(const py::object &self) { return self.attr("editor").attr("toPlainText")(); }

// Records `text` as saved or run by this browser.  A store that cannot be written costs only the
// automatic run on the next opening: the reason is printed and the caller goes on.
void remember(const py::object &text) {
    try {
        trust(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print(py::str("the script could not be recorded as trusted: {}").format(e.value()));
    }
}

void load_data(const py::object &self) {
    say("load data");
    require_open_run(self);
    py::object h5 = mattr("h5_store");
    py::object W = h5.attr("load")(self.attr("data_path"));
    py::list WK = kv::as_list(W);
    py::object LG = kv::get_item(W, h5.attr("LOGS_NAME"));
    py::object CN = kv::get_item(W, h5.attr("NAME_OF_CN"));
    py::object VN = kv::get_item(W, h5.attr("NAME_OF_VOL_NAMES"));
    py::object ns = self.attr("console").attr("globals")();
    kv::set_item(ns, py::str("W"), W);
    kv::set_item(ns, py::str("WK"), WK);
    kv::set_item(ns, py::str("LG"), LG);
    kv::set_item(ns, py::str("CN"), CN);
    kv::set_item(ns, py::str("VN"), VN);
    py::str sep(" , ");
    py::object info = kv::format("CHANNEL NAMES: {}\nVOLATILE NAMES: {}\nLOGS: {}\n", sep.attr("join")(CN),
                                 sep.attr("join")(VN), sep.attr("join")(LG));
    self.attr("info").attr("setPlainText")(info);
    self.attr("dim1plot").attr("set_data")(W, data_file(self));
}

void load_code(const py::object &self) {
    say("load code");
    require_open_run(self);
    py::object text = stored(self, "FREE_CODE");
    if (kv::eq(text, py::str(""))) text = stored(self, "DIM1_CODE");
    if (kv::eq(text, py::str(""))) text = stored(self, "DIM2_CODE");
    self.attr("editor").attr("setPlainText")(text);
}

void save_code(const py::object &self) {
    say("save code");
    require_open_run(self);
    py::object h5 = mattr("h5_store");
    py::object text = editor_text(self);
    h5.attr("set_attr")(data_file(self), h5.attr("FREE_CODE"), text);
    remember(text);
}

void exec_console_plain(const py::object &self, const py::object &content) {
    self.attr("plt").attr("cla")();
    console_run(self.attr("console"), content);
    self.attr("canvas").attr("draw")();
    console_write(self.attr("console"), kv::format("\nExecuted[{}]\n", self.attr("exec_id")));
    self.attr("exec_id") = kv::add(self.attr("exec_id"), py::int_(1));
    remember(content);
}

void exec_code(const py::object &self) {
    self.attr("save_code")();
    self.attr("exec_console")(editor_text(self));
}

void exec_console(const py::object &self, const py::object &content) {
    self.attr("load_data")();
    self.attr("exec_console_plain")(content);
}

// Whether `text` may run on opening.  A store that cannot be read trusts nothing: the reason is
// printed and the script is shown as any foreign one.
bool trusted_here(const py::object &text) {
    try {
        return is_trusted(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print(py::str("the trusted-script store could not be read: {}").format(e.value()));
        return false;
    }
}

void append_info(const py::object &self, const py::object &text) {
    py::object info = self.attr("info");
    info.attr("setPlainText")(kv::add(info.attr("toPlainText")(), text));
}
void append_info(const py::object &self, const char *line) { append_info(self, py::str(line)); }

// The error `e`, printed with its traceback and shown in the info tab under `head`.
void show_failure(const py::object &self, const py::object &head, const py::error_already_set &e) {
    py::object err = e.value();
    py::module_::import("traceback").attr("print_exception")(err);
    append_info(self, kv::format("{}\n{}: {}\n", head, py::type::of(err).attr("__name__"), err));
    self.attr("tabBar").attr("setCurrentWidget")(self.attr("info"));
}

// The rest of opening once the run is loaded: show its script, and run it when it may run.
void show_and_run_script(const py::object &self) {
    self.attr("load_code")();
    // A script that arrived with the run (from another person or machine) is shown, not run: it
    // runs by itself only when this browser saved or ran that very text before.  DIM2_CODE, which
    // this browser never writes, never runs by itself.
    py::object text = editor_text(self);
    py::object free_code = stored(self, "FREE_CODE");
    bool from_dim2 = kv::eq(free_code, py::str("")) && kv::eq(stored(self, "DIM1_CODE"), py::str("")) &&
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
    if (!kv::eq(text, free_code)) self.attr("save_code")();
    self.attr("exec_console")(text);
}

}  // namespace

py::object script_text(const py::object &value) {
    if (py::isinstance<py::bytes>(value)) return value.attr("decode")("utf-8", "replace");
    if (py::isinstance<py::str>(value)) return py::str(value);
    return value;
}

void open_run(const py::object &self, const py::object &previous) {
    // A run that cannot be loaded changes nothing: the run open before stays the open one.
    try {
        self.attr("load_data")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object failed = self.attr("data_path");
        self.attr("data_path") = previous;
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
