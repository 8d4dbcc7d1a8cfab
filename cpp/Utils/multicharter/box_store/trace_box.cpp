// TraceDataBox: each trace set (one array per channel) becomes the new roll 0 as it is.
#include "box_store.hpp"

namespace box_store {
using kv::P;

namespace {
inline kv::Name N_Nroll("Nroll"), N_box("box"), N_dirty("dirty"), N_re_init("__re_init__"),
    N_init_box("__init_box__");
}

void def_trace_data_box(py::module_ &m) {
    py::object cls = kv::make_class(m, "TraceDataBox");
    py::object mod = m;

    kv::method(cls, "__init__", {P("self")}, [](kv::Args &a) -> py::object {
        kv::call_method(a[0], N_re_init);
        kv::call_method(a[0], N_init_box);
        kv::set_attr(a[0], N_dirty, py::bool_(true));
        return py::none();
    });
    def_re_init(cls, mod);
    kv::method(cls, "__init_box__", {P("self")}, [mod](kv::Args &a) -> py::object {
        Py_ssize_t n = py::cast<Py_ssize_t>(kv::get_attr(mod, N_Nroll));
        py::list box;
        for (Py_ssize_t i = 0; i < n; ++i) box.append(py::list());
        kv::set_attr(a[0], N_box, box);
        return py::none();
    }, "Replace every roll by a fresh, empty one.");
    def_set_cn(cls, mod);
    kv::method(cls, "at", {P("self"), P("ts")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0], ts = a[1];
        kv::set_attr(self, N_dirty, py::bool_(true));
        check_length(self, ts, "TraceDataBox", "at");
        py::object old = kv::get_attr(self, N_box);
        py::list box;
        box.append(ts);
        py::object kept = kv::steal(PySequence_GetSlice(old.ptr(), 0, kv::length(old) - 1));
        kv::check(PyList_SetSlice(box.ptr(), 1, 1, kept.ptr()));
        kv::set_attr(self, N_box, box);
        return py::none();
    }, "Make the trace set ts (one array per channel, in the order of CN) the new roll 0.");
    def_get_data(cls);
    def_show_info(cls, "TraceDataBox");
}

}  // namespace box_store
