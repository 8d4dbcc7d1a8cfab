// The run list: styling entries by display weight, the run test of a directory, the listing of a
// folder newest first, and the window's handlers that rebuild the list, go up and down, open runs
// and toggle a run's important mark.
#include "record_viewer.hpp"

namespace record_viewer {

namespace {

const char *const DATA_FILE = "DATA.hdf5";

py::object os_slash(const py::object &path) { return mattr("cm").attr("os_slash")(path); }
py::object path_text(const py::object &path) { return py::str(path); }

// The current item of the window's run list, or None.
py::object current_item(const py::object &self) { return self.attr("log_list").attr("currentItem")(); }

void set_weight(const py::object &item, int w) { mattr("weight_item")(item, py::int_(w)); }

}  // namespace

void def_weight_item(py::module_ &m) {
    py::dict ann;
    ann["a"] = m.attr("QtWidgets").attr("QListWidgetItem");
    ann["w"] = annotation(kv::t_int());
    def_annotated(m, "weight_item", {P("a"), P("w").def(py::int_(2)).typed(kv::t_int())}, ann, [](kv::Args &a) -> py::object {
        py::object set_font = a[0].attr("setFont");
        set_font(kv::get_item(mattr("DispChoices"), a[1])[py::int_(0)]);
        py::object set_fg = a[0].attr("setForeground");
        set_fg(kv::get_item(mattr("DispChoices"), a[1])[py::int_(1)]);
        return py::none();
    }, "Style the list item `a` with the font and colour of display weight `w`.");
}

void def_valuable(py::module_ &m) {
    kv::def(m, "valuable", {P("path")}, [](kv::Args &a) -> py::object {
        bool hasdata = false;
        py::object important = py::bool_(false);
        py::object os = mattr("os");
        for (py::handle f : os.attr("listdir")(a[0])) {
            py::object entry = kv::add(os_slash(a[0]), f);
            bool is_file = kv::truth(os.attr("path").attr("isfile")(entry));
            if (is_file && kv::eq(f, py::str(DATA_FILE))) {
                hasdata = true;
                py::object h5 = mattr("h5_store");
                important = h5.attr("get_attr")(entry, h5.attr("IMPORTANT"), py::bool_(false));
            }
        }
        return py::make_tuple(py::bool_(hasdata), important);
    }, "(hasdata, important): whether the directory holds DATA.hdf5, and that file's IMPORTANT mark.");
}

void def_get_dirs(py::module_ &m) {
    kv::def(m, "get_dirs", {P("path")}, [](kv::Args &a) -> py::object {
        py::list result;
        result.append(py::str(".."));
        py::object getmtime = mattr("os").attr("path").attr("getmtime");
        // Entries whose time cannot be read (a broken link, an entry removed meanwhile) are left
        // out instead of failing the whole listing; none of them is a directory to list.
        py::list timed;
        for (py::handle entry : mattr("Path")(a[0]).attr("iterdir")()) {
            py::object t;
            try {
                t = getmtime(entry);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                continue;
            }
            timed.append(py::make_tuple(t, py::len(timed), entry));
        }
        // Stable ascending sort by time alone, then reversed: newest first, ties in the reverse of
        // the listing order.
        py::object by_time = py::module_::import("operator").attr("itemgetter")(0);
        py::list order = py::module_::import("builtins").attr("sorted")(timed, py::arg("key") = by_time);
        order.attr("reverse")();
        for (py::handle row : order) {
            py::object entry = row[py::int_(2)];
            if (kv::truth(entry.attr("is_dir")())) result.append(py::str(entry.attr("name")));
        }
        return result;
    }, "\"..\" followed by the names of the sub-directories of `path`, newest first.");
}

void def_create_new_item(py::module_ &m) {
    py::dict ann;
    ann["name"] = annotation(kv::t_str());
    ann["return"] = m.attr("QtWidgets").attr("QListWidgetItem");
    def_annotated(m, "create_new_item", {P("name").typed(kv::t_str())}, ann, [](kv::Args &a) -> py::object {
        py::object item = mattr("QtWidgets").attr("QListWidgetItem")(a[0]);
        mattr("weight_item")(item, py::int_(2));
        return item;
    }, "A new list item showing `name` in the plain style.");
}

RunTest tolerant_run_test(const py::object &dir_path) {
    try {
        auto [hasdata, important] = kv::unpack2(mattr("valuable")(dir_path));
        return {kv::truth(hasdata), kv::truth(important), true};
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The directory or its data file could not be read: still list the entry; it is a run when
        // the listing shows the data file, with its mark unknown.
        py::print(py::str("cannot read the mark of {}: {}").format(dir_path, e.value()));
        py::object os = mattr("os");
        try {
            py::object names = os.attr("listdir")(dir_path);
            bool run = kv::contains(names, py::str(DATA_FILE)) &&
                       kv::truth(os.attr("path").attr("isfile")(kv::add(os_slash(dir_path), py::str(DATA_FILE))));
            return {run, false, false};
        } catch (py::error_already_set &e2) {
            if (!e2.matches(PyExc_Exception)) throw;
            return {false, false, false};
        }
    }
}

namespace {

void fresh_log_list(const py::object &self) {
    py::object log_list = self.attr("log_list");
    log_list.attr("clear")();
    py::object p = path_text(self.attr("log_path"));
    // A folder that cannot be listed (removed meanwhile, unreadable) still shows "..", so that the
    // user can go back up.
    py::object dirs;
    try {
        dirs = mattr("get_dirs")(p);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print(py::str("cannot list {}: {}").format(p, e.value()));
        dirs = py::make_tuple(py::str(".."));
    }
    Py_ssize_t i = 0;
    for (py::handle d : dirs) {
        py::object item = mattr("create_new_item")(d);
        // A run whose mark cannot be read keeps the plain style.
        RunTest t = tolerant_run_test(kv::add(os_slash(p), d));
        if (t.important)
            set_weight(item, 0);
        else if (t.hasdata && t.known)
            set_weight(item, 1);
        log_list.attr("addItem")(item);
        if (i == 0) log_list.attr("setCurrentItem")(item);
        ++i;
    }
}

void hit_action(const py::object &self, const py::object &item) {
    py::object tx = item.attr("text")();
    py::object fp = mattr("Path")(kv::add(os_slash(path_text(self.attr("log_path"))), tx));
    bool haveh5 = tolerant_run_test(path_text(fp)).hasdata;
    if (kv::eq(tx, py::str(".."))) {
        self.attr("log_path") = self.attr("log_path").attr("parent");
        self.attr("fresh_log_list")();
    } else if (haveh5) {
        py::object previous = self.attr("data_path");
        self.attr("data_path") = kv::add(os_slash(path_text(fp)), py::str(DATA_FILE));
        open_run(self, previous);
    } else {
        self.attr("log_path") = fp;
        self.attr("fresh_log_list")();
    }
}

// Space: the current run's important mark is written first; the entry is restyled only when the
// write succeeded.
void toggle_mark(const py::object &self) {
    py::object item = current_item(self);
    if (item.is_none()) return;
    py::object tx = item.attr("text")();
    py::object fp = mattr("Path")(kv::add(os_slash(path_text(self.attr("log_path"))), tx));
    auto [hasdata, important] = kv::unpack2(mattr("valuable")(path_text(fp)));
    if (!kv::truth(hasdata)) return;
    bool was = kv::truth(important);
    py::object data_file = kv::add(os_slash(path_text(fp)), py::str(DATA_FILE));
    py::object h5 = mattr("h5_store");
    kv::with_context([&] { return "the important mark of " + kv::message_text(data_file) + " was not written: "; },
                     [&] { h5.attr("set_attr")(data_file, h5.attr("IMPORTANT"), py::bool_(!was)); });
    set_weight(item, was ? 1 : 0);
}

void open_current_entry(const py::object &self) {
    py::object item = current_item(self);
    if (!item.is_none()) self.attr("hit_action")(item);
}

void list_key_event(const py::object &self, const py::object &ev) {
    py::object key = ev.attr("key")();
    if (kv::eq(key, mattr("theEnterKey")) || kv::eq(key, mattr("leftKey")) || kv::eq(key, mattr("rightKey")))
        open_current_entry(self);
    else if (kv::eq(key, mattr("QtCore").attr("Qt").attr("Key_Space")))
        toggle_mark(self);
    mattr("QtWidgets").attr("QListWidget").attr("keyPressEvent")(self.attr("log_list"), ev);
}

}  // namespace

void def_run_list_methods(py::handle cls) {
    self_method(cls, "fresh_log_list", fresh_log_list, "List the folder log_path again, \"..\" first and current.");
    void_method(cls, "hit_action", {P("self"), P("item")}, [](kv::Args &a) { hit_action(a[0], a[1]); },
                "Go up for \"..\", open a run, or go down into a folder.");
    void_method(cls, "list_key_event", {P("self"), P("ev")}, [](kv::Args &a) { list_key_event(a[0], a[1]); },
                "Key handler of the run list: Return, Left and Right open, Space toggles the important mark.");
    void_method(cls, "log_list_left_click", {P("self"), P("qmodelindex")}, [](kv::Args &) {});
    void_method(cls, "log_list_left_double_click", {P("self"), P("qmodelindex").def(py::int_(0))},
                [](kv::Args &a) { open_current_entry(a[0]); }, "Open the run list's current entry.");
}

}  // namespace record_viewer
