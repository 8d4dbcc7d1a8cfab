// The run list: styling entries by display weight, the run test of a directory, the listing of a
// folder newest first, and the window's handlers that rebuild the list, go up and down, open runs
// and toggle a run's important mark.
#include "record_viewer.hpp"

namespace record_viewer {

namespace {

const char *const DATA_FILE = "DATA.hdf5";

kv::Name n_IMPORTANT{"IMPORTANT"}, n_attrs{"attrs"};
kv::Name n_os_slash{"os_slash"}, n_setForeground{"setForeground"}, n_listdir{"listdir"}, n_path{"path"},
    n_isfile{"isfile"}, n_getmtime{"getmtime"}, n_iterdir{"iterdir"}, n_itemgetter{"itemgetter"}, n_reverse{"reverse"},
    n_is_dir{"is_dir"}, n_name{"name"}, n_parent{"parent"}, n_fresh_log_list{"fresh_log_list"},
    n_hit_action{"hit_action"}, n_key{"key"}, n_count{"count"}, n_item{"item"}, n_Qt{"Qt"}, n_Key_Space{"Key_Space"}, n_keyPressEvent{"keyPressEvent"};
Global G_weight_item{"weight_item"}, G_DispChoices{"DispChoices"}, G_valuable{"valuable"}, G_get_dirs{"get_dirs"},
    G_create_new_item{"create_new_item"}, G_theEnterKey{"theEnterKey"}, G_leftKey{"leftKey"}, G_rightKey{"rightKey"};
kv::Imported operator_mod{"operator"}, builtins{"builtins"};
kv::Name n_sorted{"sorted"};

py::object os_slash(const py::object &path) { return kv::call_method(G_cm.get(), n_os_slash, path); }
py::object path_text(const py::object &path) { return py::str(path); }
// os.path.isfile(path)
bool is_file(const py::object &path) { return kv::truth(kv::call_method(kv::get_attr(G_os.get(), n_path), n_isfile, path)); }
// os.listdir(path)
py::object list_dir(const py::object &path) { return kv::call_method(G_os.get(), n_listdir, path); }

// The current item of the window's run list, or None.
py::object current_item(const py::object &self) { return kv::call_method(kv::get_attr(self, n_log_list), n_currentItem); }

void set_weight(const py::object &item, int w) { kv::call(G_weight_item.get(), item, py::int_(w)); }

// Path(<log_path>/<name>)
py::object entry_path(const py::object &self, const py::object &name) {
    return kv::call(G_Path.get(), kv::add(os_slash(path_text(kv::get_attr(self, n_log_path))), name));
}

// The data file of the run at `fp` (an entry_path), as data_path names it once the run is open.
py::object run_data_file(const py::object &fp) { return kv::add(os_slash(path_text(fp)), py::str(DATA_FILE)); }

// ---------------------------------------------------------------- module functions

py::object weight_item(kv::Args &a) {
    py::object choice = kv::get_item(G_DispChoices.get(), a[1]);
    kv::call_method(a[0], n_setFont, kv::get_item(choice, py::int_(0)));
    choice = kv::get_item(G_DispChoices.get(), a[1]);
    kv::call_method(a[0], n_setForeground, kv::get_item(choice, py::int_(1)));
    return py::none();
}

// The largest IMPORTANT mark, in bytes, that the run list reads: a mark is one boolean, and a value
// of hundreds of megabytes stored under its name would be read on every refresh of the list.
constexpr long long MARK_READ_LIMIT = 256 * 1024;

// Refuses the IMPORTANT mark of the data file `fn` when its stored size says it is larger than a mark
// may be, before it is read (ValueError naming the file and the size).
void refuse_large_mark(const py::object &fn, const py::object &key) {
    py::object held = py::none();
    read_data_file(
        fn,
        [&](const py::object &file) {
            if (kv::contains(kv::get_attr(file, n_attrs), key)) held = stored_value_bytes(file, key);
        },
        true);
    if (!held.is_none() && kv::compare_truth(held, py::int_(MARK_READ_LIMIT), Py_GT))
        kv::raise(PyExc_ValueError, kv::format("the {} mark of \"{}\" holds {} bytes, more than the {} a mark may have; "
                                               "it is not read", key, fn, held, py::int_(MARK_READ_LIMIT)));
}

py::object valuable(kv::Args &a) {
    bool hasdata = false;
    py::object important = py::bool_(false);
    for (py::handle f : list_dir(a[0])) {
        py::object entry = kv::add(os_slash(a[0]), f);
        if (is_file(entry) && kv::eq(f, py::str(DATA_FILE))) {
            hasdata = true;
            py::handle store = G_h5_store.get();
            refuse_large_mark(entry, kv::get_attr(store, n_IMPORTANT));
            important = kv::call_method(store, n_get_attr, entry, kv::get_attr(store, n_IMPORTANT), py::bool_(false));
        }
    }
    return py::make_tuple(py::bool_(hasdata), important);
}

py::object get_dirs(kv::Args &a) {
    py::list result;
    result.append(py::str(".."));
    py::object getmtime = kv::get_attr(kv::get_attr(G_os.get(), n_path), n_getmtime);
    // Entries whose time cannot be read (a broken link, an entry removed meanwhile) are left out
    // instead of failing the whole listing; none of them is a directory to list.
    py::list timed;
    for (py::handle entry : kv::call_method(kv::call(G_Path.get(), a[0]), n_iterdir)) {
        py::object t;
        try {
            t = kv::call(getmtime, entry);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            continue;
        }
        timed.append(py::make_tuple(t, py::len(timed), entry));
    }
    // Stable ascending sort by time alone, then reversed: newest first, ties in the reverse of the
    // listing order.
    py::object by_time = kv::call_method(operator_mod.get(), n_itemgetter, py::int_(0));
    py::list order = kv::get_attr(builtins.get(), n_sorted)(timed, py::arg("key") = by_time);
    kv::call_method(order, n_reverse);
    for (py::handle row : order) {
        py::object entry = kv::get_item(row, py::int_(2));
        if (kv::truth(kv::call_method(entry, n_is_dir))) result.append(py::str(kv::get_attr(entry, n_name)));
    }
    return result;
}

py::object create_new_item(kv::Args &a) {
    py::object item = qt_widget(n_QListWidgetItem, a[0]);
    kv::call(G_weight_item.get(), item, py::int_(2));
    return item;
}

}  // namespace

RunTest tolerant_run_test(const py::object &dir_path) {
    try {
        auto [hasdata, important] = kv::unpack2(kv::call(G_valuable.get(), dir_path));
        return {kv::truth(hasdata), kv::truth(important), true};
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The directory or its data file could not be read: still list the entry; it is a run when
        // the listing shows its data file, with its mark unknown.
        py::print(kv::format("cannot read the mark of {}: {}", dir_path, e.value()));
        try {
            py::object names = list_dir(dir_path);
            bool run = kv::contains(names, py::str(DATA_FILE)) && is_file(kv::add(os_slash(dir_path), py::str(DATA_FILE)));
            return {run, false, false};
        } catch (py::error_already_set &e2) {
            if (!e2.matches(PyExc_Exception)) throw;
            return {false, false, false};
        }
    }
}

namespace {

// ---------------------------------------------------------------- the window's handlers

void fresh_log_list(const py::object &self) {
    py::object log_list = kv::get_attr(self, n_log_list);
    kv::call_method(log_list, n_clear);
    py::object p = path_text(kv::get_attr(self, n_log_path));
    // A folder that cannot be listed (removed meanwhile, unreadable) still shows "..", so that the
    // user can go back up.
    py::object dirs;
    try {
        dirs = kv::call(G_get_dirs.get(), p);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print(kv::format("cannot list {}: {}", p, e.value()));
        dirs = py::make_tuple(py::str(".."));
    }
    Py_ssize_t i = 0;
    for (py::handle d : dirs) {
        py::object item = kv::call(G_create_new_item.get(), d);
        // A run whose mark cannot be read keeps the plain style.
        RunTest t = tolerant_run_test(kv::add(os_slash(p), d));
        if (t.important)
            set_weight(item, 0);
        else if (t.hasdata && t.known)
            set_weight(item, 1);
        kv::call_method(log_list, n_addItem, item);
        if (i == 0) kv::call_method(log_list, n_setCurrentItem, item);
        ++i;
    }
    highlight_open_run(self);
}

void hit_action(const py::object &self, const py::object &item) {
    py::object tx = kv::call_method(item, n_text);
    py::object fp = entry_path(self, tx);
    bool haveh5 = tolerant_run_test(path_text(fp)).hasdata;
    if (kv::eq(tx, py::str(".."))) {
        kv::set_attr(self, n_log_path, kv::get_attr(kv::get_attr(self, n_log_path), n_parent));
        kv::call_method(self, n_fresh_log_list);
    } else if (haveh5) {
        open_run(self, run_data_file(fp));
    } else {
        kv::set_attr(self, n_log_path, fp);
        kv::call_method(self, n_fresh_log_list);
    }
}

// Space: the current run's important mark is written first; the entry is restyled only when the
// write succeeded.
void toggle_mark(const py::object &self) {
    py::object item = current_item(self);
    if (item.is_none()) return;
    py::object tx = kv::call_method(item, n_text);
    py::object fp = entry_path(self, tx);
    auto [hasdata, important] = kv::unpack2(kv::call(G_valuable.get(), path_text(fp)));
    if (!kv::truth(hasdata)) return;
    bool was = kv::truth(important);
    py::object data_file = run_data_file(fp);
    py::handle store = G_h5_store.get();
    kv::with_context([&] { return "the important mark of " + kv::message_text(data_file) + " was not written: "; },
                     [&] { own_write(data_file, kv::get_attr(store, n_IMPORTANT), py::bool_(!was)); });
    set_weight(item, was ? 1 : 0);
}

void open_current_entry(const py::object &self) {
    py::object item = current_item(self);
    if (!item.is_none()) kv::call_method(self, n_hit_action, item);
}

void list_key_event(const py::object &self, const py::object &ev) {
    py::object key = kv::call_method(ev, n_key);
    if (kv::eq(key, G_theEnterKey.value()) || kv::eq(key, G_leftKey.value()) || kv::eq(key, G_rightKey.value()))
        open_current_entry(self);
    else if (kv::eq(key, kv::get_attr(kv::get_attr(G_QtCore.get(), n_Qt), n_Key_Space)))
        toggle_mark(self);
    kv::call_method(kv::get_attr(G_QtWidgets.get(), n_QListWidget), n_keyPressEvent, kv::get_attr(self, n_log_list), ev);
}

}  // namespace

void highlight_open_run(const py::object &self) {
    // The listing needs only log_list and log_path: an owner without data_path has no run open.
    py::object open = kv::attr_opt(self, n_data_path);
    if (!open || open.is_none()) return;
    py::object log_list = kv::get_attr(self, n_log_list);
    long count = py::cast<long>(kv::call_method(log_list, n_count));
    for (long i = 0; i < count; ++i) {
        py::object item = kv::call_method(log_list, n_item, py::int_(i));
        py::object name = kv::call_method(item, n_text);
        if (kv::eq(name, py::str(".."))) continue;
        if (kv::eq(run_data_file(entry_path(self, name)), open)) {
            kv::call_method(log_list, n_setCurrentItem, item);
            return;
        }
    }
}

void def_weight_item(py::module_ &m) {
    py::dict ann;
    ann["a"] = m.attr("QtWidgets").attr("QListWidgetItem");
    ann["w"] = annotation(kv::t_int());
    def_annotated(m, "weight_item", {P("a"), P("w").def(py::int_(2)).typed(kv::t_int())}, ann, weight_item,
                  "Style the list item `a` with the font and colour of display weight `w`.");
}

void def_valuable(py::module_ &m) {
    kv::def(m, "valuable", {P("path")}, valuable,
                   "(hasdata, important): whether the directory holds DATA.hdf5, and that file's IMPORTANT mark.");
}

void def_get_dirs(py::module_ &m) {
    kv::def(m, "get_dirs", {P("path")}, get_dirs, "\"..\" followed by the names of the sub-directories of `path`, newest first.");
}

void def_create_new_item(py::module_ &m) {
    py::dict ann;
    ann["name"] = annotation(kv::t_str());
    ann["return"] = m.attr("QtWidgets").attr("QListWidgetItem");
    def_annotated(m, "create_new_item", {P("name").typed(kv::t_str())}, ann, create_new_item,
                  "A new list item showing `name` in the plain style.");
}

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
