// The 2-D quick-plot tab: the skeleton of the 1-D tab with an X and a Y sweep list and three side
// lists; it keeps the run it is given and has no plotting of its own yet.
#include "quick_tab.hpp"

namespace record_viewer {

namespace {
kv::Name n_VOL1_LIST{"VOL1_LIST"}, n_label_VOL1_LIST{"label_VOL1_LIST"}, n_VOL2_LIST{"VOL2_LIST"},
    n_label_VOL2_LIST{"label_VOL2_LIST"};
const TabShape DIM2_SHAPE{4, {{&n_VOL1_LIST, &n_label_VOL1_LIST, "VOL-X"}, {&n_VOL2_LIST, &n_label_VOL2_LIST, "VOL-Y"}}, 3};
}

void def_dim2_widget(py::module_ &m) {
    py::object cls = def_tab_class(m, "dim2_widget", DIM2_SHAPE, "The 2-D quick-plot tab, empty.");
    void_method(cls, "set_data", {P("self"), P("W"), P("fn").typed(kv::t_str())}, [](kv::Args &a) {
        kv::set_attr(a[0], n_W, a[1]);
        kv::set_attr(a[0], n_fn, a[2]);
    }, "Keep the loaded run W and its data file path fn.", set_data_annotations());
    void_method(cls, "vol_activated", {P("self"), P("qmodelindex").def(py::none())}, [](kv::Args &) {});
    for (const char *name : {"add_func", "del_func", "clear_func", "run_func"})
        self_method(cls, name, [](const py::object &) {});
}

}  // namespace record_viewer
