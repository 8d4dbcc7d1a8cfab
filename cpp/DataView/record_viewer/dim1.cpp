// The 1-D quick-plot tab: pick a log group, a channel and the axis sweep, fix every other sweep in
// a side list, and generate plot lines that run in the console against the loaded run.
#include "quick_tab.hpp"

namespace record_viewer {

namespace {

const TabShape DIM1_SHAPE{3, {{"VOL_LIST", "VOL"}}, 4};

py::object h5(const char *name) { return mattr("h5_store").attr(name); }

// The sweep values of `log` in the tab's run, or a null object when the run holds no such log group
// or sweep (the lists may still show the names of the run shown before).
py::object sweep_values(const py::object &self, const py::object &log, const py::object &name) {
    py::object W = self.attr("W");
    if (!kv::contains(W, log)) return py::object();
    py::object vols = kv::get_item(kv::get_item(W, log), h5("NAME_OF_VOLS"));
    if (!kv::contains(vols, name)) return py::object();
    return kv::get_item(vols, name);
}

void set_data(const py::object &self, const py::object &W, const py::object &fn) {
    self.attr("W") = W;
    self.attr("fn") = fn;
    // The side lists still show the previous run's sweeps: empty them without notifications.
    py::list sides = self.attr("VOL_LIST_LIST");
    py::list labels = self.attr("label_VOL_LIST_LIST");
    for (size_t k = 0; k < py::len(sides); ++k) {
        py::object was = sides[k].attr("blockSignals")(true);
        sides[k].attr("clear")();
        sides[k].attr("blockSignals")(was);
        labels[k].attr("setText")("");
    }
    self.attr("set_logs")(kv::get_item(W, h5("LOGS_NAME")));
    self.attr("set_vols")(kv::get_item(W, h5("NAME_OF_VOL_NAMES")));
    self.attr("set_cns")(kv::get_item(W, h5("NAME_OF_CN")));
    py::object code = script_text(h5("get_attr")(self.attr("fn"), h5("DIM1_CODE"), py::str("")));
    self.attr("code").attr("setPlainText")(code);
}

void vol_activated(const py::object &self) {
    py::object vol_list = self.attr("VOL_LIST");
    py::object axis = vol_list.attr("currentItem")();
    py::object log = self.attr("LOG_LIST").attr("currentItem")();
    if (axis.is_none() || log.is_none()) return;
    KV_ASSERT(py::cast<long>(vol_list.attr("count")()) <= 5, "cant display more than 5 dimention");
    py::list sides = self.attr("VOL_LIST_LIST");
    py::list labels = self.attr("label_VOL_LIST_LIST");
    size_t n_sides = py::len(sides);
    for (size_t k = 0; k < n_sides; ++k) {
        labels[k].attr("setText")("");
        sides[k].attr("clear")();
    }
    py::object axis_name = axis.attr("text")();
    py::object log_name = log.attr("text")();
    long count = py::cast<long>(vol_list.attr("count")());
    size_t at = 0;
    for (long i = 0; i < count && at < n_sides; ++i) {
        py::object name = vol_list.attr("item")(i).attr("text")();
        if (kv::eq(name, axis_name)) continue;
        py::object values = sweep_values(self, log_name, name);
        if (!values) continue;
        labels[at].attr("setText")(name);
        py::list texts;
        for (py::handle v : values) texts.append(kv::format("{:.5e}", v));
        sides[at].attr("addItems")(texts);
        ++at;
    }
}

void add_func(const py::object &self) {
    py::object log = self.attr("LOG_LIST").attr("currentItem")();
    py::object cn = self.attr("CN_LIST").attr("currentItem")();
    py::object axis = self.attr("VOL_LIST").attr("currentItem")();
    py::dict chosen;
    py::list sides = self.attr("VOL_LIST_LIST");
    py::list labels = self.attr("label_VOL_LIST_LIST");
    for (size_t k = 0; k < py::len(sides); ++k)
        if (!sides[k].attr("currentItem")().is_none()) chosen[labels[k].attr("text")()] = sides[k].attr("currentRow")();
    if (log.is_none() || cn.is_none() || axis.is_none()) return;
    py::object names = kv::get_item(self.attr("W"), h5("NAME_OF_VOL_NAMES"));
    Py_ssize_t n = kv::length(names);
    if (n != static_cast<Py_ssize_t>(py::len(chosen)) + 1) return;

    py::object axis_name = axis.attr("text")();
    py::object idx = py::str("");
    Py_ssize_t i = 0;
    for (py::handle name : names) {
        if (kv::eq(name, axis_name))
            idx = kv::add(idx, py::str(":"));
        else if (chosen.contains(name))
            idx = kv::add(idx, py::str(chosen[name]));
        else
            kv::raise(PyExc_Exception, kv::format("the volatile name \"{}\" is not set", name));
        if (i != n - 1) idx = kv::add(idx, py::str(","));
        ++i;
    }
    py::object log_name = log.attr("text")();
    py::object line = py::str("plt.plot(");
    line = kv::add(line, kv::format("np.real(W[\"{}\"][\"{}\"][\"{}\"]) , ", log_name, h5("NAME_OF_VOLS"), axis_name));
    line = kv::add(line, kv::format("np.abs(W[\"{}\"][\"{}\"][\"{}\"][{}])", log_name, h5("DATA_MATRIX_DIM_NAME"),
                                    cn.attr("text")(), idx));
    line = kv::add(line, py::str(");\n"));
    py::object code = self.attr("code");
    code.attr("setPlainText")(kv::add(code.attr("toPlainText")(), line));
}

void del_func(const py::object &self) {
    py::object code = self.attr("code");
    py::list lines = code.attr("toPlainText")().attr("split")("\n");
    if (py::len(lines) && kv::eq(lines[py::len(lines) - 1], py::str(""))) lines.attr("pop")();
    py::object text = py::str("");
    for (size_t i = 0; i + 1 < py::len(lines); ++i) text = kv::add(text, kv::add(lines[i], py::str("\n")));
    code.attr("setPlainText")(text);
}

void run_func(const py::object &self) {
    py::object fn = self.attr("fn");
    KV_ASSERT_NOMSG(!fn.is_none());
    py::object text = self.attr("code").attr("toPlainText")();
    h5("set_attr")(fn, h5("DIM1_CODE"), text);
    self.attr("executer")(text);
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
    self_method(cls, "clear_func", [](const py::object &self) { self.attr("code").attr("setPlainText")(""); }, "Empty the code box.");
    self_method(cls, "run_func", run_func, "Store the code box as the run's DIM1_CODE and run it.");
}

}  // namespace record_viewer
