// PointDataBox: one value per channel per point, appended to roll 0; a new roll starts at __roll__.
#include "box_store.hpp"

namespace box_store {
using kv::P;

namespace {
kv::Name n_nc("nc"), n_box("box"), n_dirty("dirty");

// A fresh point roll: one new empty list per channel.
py::object fresh_roll(py::handle self) { return kv::call(G_n_card.get(), kv::get_attr(self, n_nc)); }

py::object init_box_(kv::Args &a) { return init_box(a[0], fresh_roll); }

// Shifts the rolls by one place: with Nroll 6, old rolls 0 to 4 become 1 to 5 and old roll 5 goes,
// so the count stays 6.
py::object roll(kv::Args &a) {
    push_roll(a[0], fresh_roll(a[0]));
    return py::none();
}

py::object ap(kv::Args &a) {
    py::handle self = a[0], ps = a[1];
    kv::set_attr(self, n_dirty, py::bool_(true));
    check_length(self, ps, "PointDataBox", "ap");
    // Roll 0 is looked up on each call, since __roll__ and __init_box__ put a new list there.
    py::object roll0 = kv::get_item(kv::get_attr(self, n_box), py::int_(0));
    py::object it = kv::iterate(ps);
    // i follows the order of CN, the same positions id2n gives get_data: with CN t, v and ps (1,
    // 5), 1 goes to list 0 and 5 to list 1.
    Py_ssize_t i = 0;
    while (py::object v = kv::next_item(it)) kv::append(kv::steal(PySequence_GetItem(roll0.ptr(), i++)), v);
    return py::none();
}

py::object show_info_(kv::Args &a) { return show_info(a[0], "PointDataBox"); }

}  // namespace

void def_point_data_box(py::module_ &m) {
    py::object cls = kv::make_class(m, "PointDataBox");
    kv::method(cls, "__init__", {P("self")}, init);
    // __init__ passes no names, so a new box has nc 0 and rolls without lists; set_CN with names
    // then rebuilds them at the matching size.
    kv::method(cls, "__re_init__", {P("self"), P("_CN_").def(py::list())}, re_init, re_init_doc);
    kv::method(cls, "__init_box__", {P("self")}, init_box_, "Replace every roll by a fresh one (nc empty lists each).");
    kv::method(cls, "__roll__", {P("self")}, roll, "Start a new roll 0; the oldest roll is dropped.");
    kv::method(cls, "set_CN", {P("self"), P("_cn_")}, set_CN, set_CN_doc);
    kv::method(cls, "ap", {P("self"), P("ps")}, ap, "Append one value per channel (in the order of CN) to roll 0.");
    kv::method(cls, "get_data", {P("self"), P("n"), P("xnm"), P("ynm")}, get_data, get_data_doc);
    kv::method(cls, "show_info", {P("self")}, show_info_, show_info_doc);
}

}  // namespace box_store
