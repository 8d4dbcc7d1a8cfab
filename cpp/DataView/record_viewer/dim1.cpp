// The 1-D quick-plot tab: pick a log group, a channel and the axis sweep, fix every other sweep in
// a side list, and generate plot lines that run in the console against the loaded run.
#include "quick_tab.hpp"

namespace record_viewer {

namespace {

kv::Name n_setText{"setText"}, n_NAME_OF_VOLS{"NAME_OF_VOLS"}, n_DATA_MATRIX_DIM_NAME{"DATA_MATRIX_DIM_NAME"},
    n_DATA_MATRIX_NAME{"DATA_MATRIX_NAME"}, n_fn_file{"fn_file"}, n_window{"window"};
Global G_LogBrowser{"LogBrowser"};
kv::Name n_VOL_LIST{"VOL_LIST"}, n_label_VOL_LIST{"label_VOL_LIST"}, n_blockSignals{"blockSignals"},
    n_set_logs{"set_logs"}, n_set_vols{"set_vols"}, n_set_cns{"set_cns"}, n_count{"count"}, n_item{"item"},
    n_addItems{"addItems"}, n_currentRow{"currentRow"}, n_pop{"pop"};

const TabShape DIM1_SHAPE{3, {{&n_VOL_LIST, &n_label_VOL_LIST, "VOL"}}, 4};

// The sweep values of `log` in the tab's run, or a null object when the run holds no such log group
// or sweep (the lists may still show the names of the run shown before).
py::object sweep_values(const py::object &self, const py::object &log, const py::object &name) {
    py::object W = kv::get_attr(self, n_W);
    if (!kv::contains(W, log)) return py::object();
    py::object vols = kv::get_item(kv::get_item(W, log), h5(n_NAME_OF_VOLS));
    if (!kv::contains(vols, name)) return py::object();
    return kv::get_item(vols, name);
}

// Whether the tab's run holds the channel `cn` of `log` on its sweep grid (the load leaves a grid
// out when it does not fit; the channel's recorded points stay in DATA).
bool on_grid(const py::object &self, const py::object &log, const py::object &cn) {
    py::object W = kv::get_attr(self, n_W);
    if (!kv::contains(W, log)) return true;
    py::object grids = kv::get_item(W, log);
    if (!kv::contains(grids, h5(n_DATA_MATRIX_DIM_NAME))) return true;
    return kv::contains(kv::get_item(grids, h5(n_DATA_MATRIX_DIM_NAME)), cn);
}

}  // namespace

void dim1_show(const py::object &self, const py::object &W, const py::object &fn, const Script &code,
               const py::object &file, const py::object &run_id) {
    kv::set_attr(self, n_W, W);
    kv::set_attr(self, n_fn, fn);
    // The run the code box's text came from and the DIM1_CODE then stored, and why it holds none of the
    // run's text when the stored one is withheld: "run" stores only into that run while its DIM1_CODE
    // is the one read, and never over a withheld script.
    kv::set_attr(self, n_fn_file, origin(file, run_id, code.withheld ? py::object(py::none()) : code.text));
    kv::set_attr(self, n_code_withheld, code.withheld ? code.withheld : py::none());
    // The side lists still show the previous run's sweeps: empty them without notifications.
    py::list sides = kv::get_attr(self, n_VOL_LIST_LIST);
    py::list labels = kv::get_attr(self, n_label_VOL_LIST_LIST);
    for (size_t k = 0; k < py::len(sides); ++k) {
        py::object side = sides[k];
        py::object was = kv::call_method(side, n_blockSignals, py::bool_(true));
        kv::call_method(side, n_clear);
        kv::call_method(side, n_blockSignals, was);
        kv::call_method(labels[k], n_setText, kv::text(""));
    }
    kv::call_method(self, n_set_logs, kv::get_item(W, h5(n_LOGS_NAME)));
    kv::call_method(self, n_set_vols, kv::get_item(W, h5(n_NAME_OF_VOL_NAMES)));
    kv::call_method(self, n_set_cns, kv::get_item(W, h5(n_NAME_OF_CN)));
    kv::call_method(kv::get_attr(self, n_code), n_setPlainText, code.text);
}

namespace {

// The stored script is read first: a file without a readable one leaves the tab as it was.  One too
// large to show is not shown, and a line says so.
void set_data(const py::object &self, const py::object &W, const py::object &fn) {
    py::object file = file_identity(fn);
    py::object run_id;
    Script code;
    read_scripts(fn, [&](ScriptFile &scripts) {
        run_id = scripts.run_id();
        code = scripts.read(n_DIM1_CODE);
    });
    dim1_show(self, W, fn, code, file, run_id);
    if (code.withheld) py::print(code.withheld);
}

void vol_activated(const py::object &self) {
    py::object vol_list = kv::get_attr(self, n_VOL_LIST);
    py::object axis = kv::call_method(vol_list, n_currentItem);
    py::object log = kv::call_method(kv::get_attr(self, n_LOG_LIST), n_currentItem);
    if (axis.is_none() || log.is_none()) return;
    KV_ASSERT(py::cast<long>(kv::call_method(vol_list, n_count)) <= 5, "cant display more than 5 dimention");
    py::list sides = kv::get_attr(self, n_VOL_LIST_LIST);
    py::list labels = kv::get_attr(self, n_label_VOL_LIST_LIST);
    size_t n_sides = py::len(sides);
    for (size_t k = 0; k < n_sides; ++k) {
        kv::call_method(labels[k], n_setText, kv::text(""));
        kv::call_method(sides[k], n_clear);
    }
    py::object axis_name = kv::call_method(axis, n_text);
    py::object log_name = kv::call_method(log, n_text);
    long count = py::cast<long>(kv::call_method(vol_list, n_count));
    size_t at = 0;
    for (long i = 0; i < count && at < n_sides; ++i) {
        py::object name = kv::call_method(kv::call_method(vol_list, n_item, py::int_(i)), n_text);
        if (kv::eq(name, axis_name)) continue;
        py::object values = sweep_values(self, log_name, name);
        if (!values) continue;
        kv::call_method(labels[at], n_setText, name);
        py::list texts;
        for (py::handle v : values) texts.append(kv::format("{:.5e}", v));
        kv::call_method(sides[at], n_addItems, texts);
        ++at;
    }
}

void add_func(const py::object &self) {
    py::object log = kv::call_method(kv::get_attr(self, n_LOG_LIST), n_currentItem);
    py::object cn = kv::call_method(kv::get_attr(self, n_CN_LIST), n_currentItem);
    py::object axis = kv::call_method(kv::get_attr(self, n_VOL_LIST), n_currentItem);
    py::dict chosen;
    py::list sides = kv::get_attr(self, n_VOL_LIST_LIST);
    py::list labels = kv::get_attr(self, n_label_VOL_LIST_LIST);
    for (size_t k = 0; k < py::len(sides); ++k)
        if (!kv::call_method(sides[k], n_currentItem).is_none())
            kv::set_item(chosen, kv::call_method(labels[k], n_text), kv::call_method(sides[k], n_currentRow));
    if (log.is_none() || cn.is_none() || axis.is_none()) return;
    py::object names = kv::get_item(kv::get_attr(self, n_W), h5(n_NAME_OF_VOL_NAMES));
    Py_ssize_t n = kv::length(names);
    if (n != static_cast<Py_ssize_t>(py::len(chosen)) + 1) return;

    py::object axis_name = kv::call_method(axis, n_text);
    py::object idx = py::str("");
    Py_ssize_t i = 0;
    for (py::handle name : names) {
        if (kv::eq(name, axis_name))
            idx = kv::add(idx, py::str(":"));
        else if (chosen.contains(name))
            idx = kv::add(idx, py::str(kv::get_item(chosen, name)));
        else
            kv::raise(PyExc_Exception, kv::format("the volatile name \"{}\" is not set", name));
        if (i != n - 1) idx = kv::add(idx, py::str(","));
        ++i;
    }
    py::object log_name = kv::call_method(log, n_text);
    py::object cn_name = kv::call_method(cn, n_text);
    py::object line;
    if (on_grid(self, log_name, cn_name)) {
        line = py::str("plt.plot(");
        line = kv::add(line, kv::format("np.real(W[\"{}\"][\"{}\"][\"{}\"]) , ", log_name, h5(n_NAME_OF_VOLS), axis_name));
        line = kv::add(line, kv::format("np.abs(W[\"{}\"][\"{}\"][\"{}\"][{}])", log_name, h5(n_DATA_MATRIX_DIM_NAME),
                                        cn_name, idx));
        line = kv::add(line, py::str(");\n"));
    } else {
        // The load left the channel's grid out: its recorded points, in measuring order.
        line = kv::format("plt.plot(np.abs(W[\"{}\"][\"{}\"][\"{}\"]));  # not in {}: the points in measuring order\n",
                          log_name, h5(n_DATA_MATRIX_NAME), cn_name, h5(n_DATA_MATRIX_DIM_NAME));
    }
    py::object code = kv::get_attr(self, n_code);
    kv::call_method(code, n_setPlainText, kv::add(kv::call_method(code, n_toPlainText), line));
}

void del_func(const py::object &self) {
    py::object code = kv::get_attr(self, n_code);
    py::list lines = kv::call_method(kv::call_method(code, n_toPlainText), n_split, kv::text("\n"));
    if (py::len(lines) && kv::eq(lines[py::len(lines) - 1], py::str(""))) kv::call_method(lines, n_pop);
    py::object text = py::str("");
    for (size_t i = 0; i + 1 < py::len(lines); ++i) text = kv::add(text, kv::add(lines[i], py::str("\n")));
    kv::call_method(code, n_setPlainText, text);
}

// The run browser the tab is shown in, or a null object for a tab on its own.
py::object browser_of(const py::object &self) {
    py::object top = kv::call_method(self, n_window);
    return py::isinstance(top, G_LogBrowser.get()) ? top : py::object();
}

void run_func(const py::object &self) {
    py::object fn = kv::get_attr(self, n_fn);
    KV_ASSERT_NOMSG(!fn.is_none());
    py::object text = kv::call_method(kv::get_attr(self, n_code), n_toPlainText);
    // A tab given its run by hand (no set_data) has no file of its text to check.
    py::object from = kv::attr_opt(self, n_fn_file);
    py::object withheld = kv::attr_opt(self, n_code_withheld);
    try {
        if (withheld && !withheld.is_none())
            kv::raise(PyExc_ValueError, kv::format("the 1-D tab holds no text of \"{}\": {}", fn, withheld));
        py::object now = save_script(fn, from ? from : py::none(), n_DIM1_CODE, text, "the 1-D tab");
        if (!now.is_none()) kv::set_attr(self, n_fn_file, now);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (py::object browser = browser_of(self))
            tell_error(browser, kv::format("NOT SAVED: {}", fn), e);
        throw;
    }
    kv::call_method(self, n_executer, text);
}

}  // namespace

void def_dim1_widget(py::module_ &m) {
    py::object cls = def_tab_class(m, "dim1_widget", DIM1_SHAPE, "The 1-D quick-plot tab, empty.");
    void_method(cls, "set_data", {P("self"), P("W"), P("fn").typed(kv::t_str())}, [](kv::Args &a) { set_data(a[0], a[1], a[2]); },
                "Show the loaded run W, whose data file is fn, and its stored 1-D script.", set_data_annotations());
    void_method(cls, "vol_activated", {P("self"), P("qmodelindex").def(py::none())}, [](kv::Args &a) { vol_activated(a[0]); },
                "Show the values of the sweeps other than the axis sweep in the side lists.");
    self_method(cls, "add_func", add_func, "Append a plot line for the chosen log group, channel, axis sweep and side values.");
    self_method(cls, "del_func", del_func, "Remove the last line of the code box.");
    self_method(cls, "clear_func", [](const py::object &self) { kv::call_method(kv::get_attr(self, n_code), n_setPlainText, kv::text("")); },
                "Empty the code box.");
    self_method(cls, "run_func", run_func, "Store the code box as the run's DIM1_CODE and run it; refused when another run is at that path now, or when "
                "the stored DIM1_CODE changed since the tab read it.");
}

}  // namespace record_viewer
