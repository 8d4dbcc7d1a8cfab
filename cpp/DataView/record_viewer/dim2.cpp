// The 2-D quick-plot tab: the skeleton of the 1-D tab with an X and a Y sweep list and three side
// lists; it keeps the run it is given and has no plotting of its own yet.
#include "quick_tab.hpp"

namespace record_viewer {

namespace {
const TabShape DIM2_SHAPE{4, {{"VOL1_LIST", "VOL-X"}, {"VOL2_LIST", "VOL-Y"}}, 3};
}

void def_dim2_widget(py::module_ &m) {
    py::object cls = kv::make_class(m, "dim2_widget", py::make_tuple(m.attr("QtWidgets").attr("QWidget")));
    kv::method(cls, "__init__", {P("self")}, [](kv::Args &a) -> py::object {
        build_quick_tab(a[0], DIM2_SHAPE);
        return py::none();
    }, "The 2-D quick-plot tab, empty.");
    def_tab_common(cls, "VOL1_LIST");
    py::dict ann;
    ann["fn"] = py::reinterpret_borrow<py::object>(kv::t_str());
    method_annotated(cls, "set_data", {P("self"), P("W"), P("fn").typed(kv::t_str())}, ann, [](kv::Args &a) -> py::object {
        a[0].attr("W") = a[1];
        a[0].attr("fn") = a[2];
        return py::none();
    }, "Keep the loaded run W and its data file path fn.");
    kv::method(cls, "vol_activated", {P("self"), P("qmodelindex").def(py::none())}, [](kv::Args &) -> py::object {
        return py::none();
    });
    for (const char *name : {"add_func", "del_func", "clear_func", "run_func"})
        kv::method(cls, name, {P("self")}, [](kv::Args &) -> py::object { return py::none(); });
}

}  // namespace record_viewer
