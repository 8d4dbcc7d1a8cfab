// Module kelvra.Utils.multicharter.box_store: the point and trace data boxes of the multi-plot
// window, each holding its channel names and the newest Nroll rolls of data (roll 0 the newest).
#pragma once

#include "support/kv.hpp"

namespace box_store {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

// chart_style's names, taken by the star import, that the boxes' methods reach when they run.
inline Global G_Nroll{"Nroll"}, G_once_str_list{"once_str_list"}, G_check_same{"check_same"}, G_n_card{"n_card"};

void body_imports(py::module_ &m);        // chart_style's public names, cm
void def_constants(py::module_ &m);       // PAUSE_TIME
void def_point_data_box(py::module_ &m);  // PointDataBox
void def_trace_data_box(py::module_ &m);  // TraceDataBox

// Methods the two boxes share (boxes.cpp), registered by each box's table.
py::object init(kv::Args &a);      // __init__
py::object re_init(kv::Args &a);   // __re_init__
py::object set_CN(kv::Args &a);    // set_CN
py::object get_data(kv::Args &a);  // get_data

// __init_box__: Nroll rolls, each made anew by `fresh(self)`.
py::object init_box(py::handle self, py::object (*fresh)(py::handle self));
// show_info: the box's kind, then its channel names.
py::object show_info(py::handle self, const char *class_name);
// box = [roll] + box[:-1]: `roll` becomes roll 0, the last entry is dropped.
void push_roll(py::handle self, py::handle roll);
// The length check of ap and at: an assertion naming the box, the method, CN and the given data.
void check_length(py::handle self, py::handle data, const char *class_name, const char *method);

// Docs of the shared methods.
extern const char *const re_init_doc, *const set_CN_doc, *const get_data_doc, *const show_info_doc;

}  // namespace box_store
