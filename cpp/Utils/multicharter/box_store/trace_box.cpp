// TraceDataBox: each trace set (one array per channel) becomes the new roll 0 as it is.
#include "box_store.hpp"

namespace box_store {
using kv::P;

namespace {
inline kv::Name N_dirty("dirty");

// A fresh trace roll: an empty list, holding no channel.
py::object fresh_roll(py::handle, py::handle) { return py::list(); }
}  // namespace

void def_trace_data_box(py::module_ &m) {
    py::object cls = kv::make_class(m, "TraceDataBox");
    py::object mod = m;

    def_init(cls);
    def_re_init(cls, mod);
    def_init_box(cls, mod, fresh_roll, "Replace every roll by a fresh, empty one.");
    def_set_cn(cls, mod);
    kv::method(cls, "at", {P("self"), P("ts")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0], ts = a[1];
        kv::set_attr(self, N_dirty, py::bool_(true));
        check_length(self, ts, "TraceDataBox", "at");
        push_roll(self, ts);
        return py::none();
    }, "Make the trace set ts (one array per channel, in the order of CN) the new roll 0.");
    def_get_data(cls);
    def_show_info(cls, "TraceDataBox");
}

}  // namespace box_store
