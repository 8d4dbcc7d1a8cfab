// Module kelvra.Utils.multicharter.box_store: the point and trace data boxes of the multi-plot
// window, each holding its channel names and the newest Nroll rolls of data (roll 0 the newest).
#pragma once

#include "support/kv.hpp"

namespace box_store {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

void body_imports(py::module_ &m);        // chart_style's public names, cm
void def_constants(py::module_ &m);       // PAUSE_TIME
void def_point_data_box(py::module_ &m);  // PointDataBox
void def_trace_data_box(py::module_ &m);  // TraceDataBox

// Methods the two boxes share (boxes.cpp).  `mod` is the module: its names (Nroll, once_str_list,
// check_same, n_card) are looked up when a method runs.
void def_init(py::handle cls);
void def_re_init(py::handle cls, py::object mod);
// __init_box__: Nroll rolls, each made anew by `fresh(self)`.
void def_init_box(py::handle cls, py::object mod, py::object (*fresh)(py::handle mod, py::handle self), const char *doc);
void def_set_cn(py::handle cls, py::object mod);
void def_get_data(py::handle cls);
void def_show_info(py::handle cls, const char *class_name);
// box = [roll] + box[:-1]: `roll` becomes roll 0, the last entry is dropped.
void push_roll(py::handle self, py::handle roll);
// The length check of ap and at: an assertion naming the box, the method, CN and the given data.
void check_length(py::handle self, py::handle data, const char *class_name, const char *method);

}  // namespace box_store
