// TraceDataBox: each trace set (one array per channel) becomes the new roll 0 as it is.
#include "box_store.hpp"

namespace box_store {
using kv::P;

namespace {
kv::Name n_dirty("dirty");

// A fresh trace roll: an empty list, holding no channel.
py::object fresh_roll(py::handle) { return py::list(); }

py::object init_box_(kv::Args &a) { return init_box(a[0], fresh_roll); }

py::object at(kv::Args &a) {
    py::handle self = a[0], ts = a[1];
    kv::set_attr(self, n_dirty, py::bool_(true));
    check_length(self, ts, "TraceDataBox", "at");
    push_roll(self, ts);
    return py::none();
}

py::object show_info_(kv::Args &a) { return show_info(a[0], "TraceDataBox"); }

}  // namespace

void def_trace_data_box(py::module_ &m) {
    py::object cls = kv::make_class(m, "TraceDataBox");
    kv::method(cls, "__init__", {P("self")}, init);
    kv::method(cls, "__re_init__", {P("self"), P("_CN_").def(py::list())}, re_init, re_init_doc);
    kv::method(cls, "__init_box__", {P("self")}, init_box_, "Replace every roll by a fresh, empty one.");
    kv::method(cls, "set_CN", {P("self"), P("_cn_")}, set_CN, set_CN_doc);
    kv::method(cls, "at", {P("self"), P("ts")}, at,
               "Make the trace set ts (one array per channel, in the order of CN) the new roll 0.");
    kv::method(cls, "get_data", {P("self"), P("n"), P("xnm"), P("ynm")}, get_data, get_data_doc);
    kv::method(cls, "show_info", {P("self")}, show_info_, show_info_doc);
}

}  // namespace box_store
