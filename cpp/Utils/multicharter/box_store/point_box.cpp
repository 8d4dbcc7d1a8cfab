// PointDataBox: one value per channel per point, appended to roll 0; a new roll starts at __roll__.
#include "box_store.hpp"

namespace box_store {
using kv::P;

namespace {
inline kv::Name N_n_card("n_card"), N_nc("nc"), N_box("box"), N_dirty("dirty");

// A fresh point roll: one new empty list per channel.
py::object fresh_roll(py::handle mod, py::handle self) {
    return kv::call(kv::get_attr(mod, N_n_card), kv::get_attr(self, N_nc));
}
}  // namespace

void def_point_data_box(py::module_ &m) {
    py::object cls = kv::make_class(m, "PointDataBox");
    py::object mod = m;

    def_init(cls);
    def_re_init(cls, mod);
    def_init_box(cls, mod, fresh_roll, "Replace every roll by a fresh one (nc empty lists each).");
    kv::method(cls, "__roll__", {P("self")}, [mod](kv::Args &a) -> py::object {
        push_roll(a[0], fresh_roll(mod, a[0]));
        return py::none();
    }, "Start a new roll 0; the oldest roll is dropped.");
    def_set_cn(cls, mod);
    kv::method(cls, "ap", {P("self"), P("ps")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0], ps = a[1];
        kv::set_attr(self, N_dirty, py::bool_(true));
        check_length(self, ps, "PointDataBox", "ap");
        py::object roll = kv::get_item(kv::get_attr(self, N_box), py::int_(0));
        py::object it = kv::iterate(ps);
        Py_ssize_t i = 0;
        while (py::object v = kv::next_item(it)) kv::append(kv::steal(PySequence_GetItem(roll.ptr(), i++)), v);
        return py::none();
    }, "Append one value per channel (in the order of CN) to roll 0.");
    def_get_data(cls);
    def_show_info(cls, "PointDataBox");
}

}  // namespace box_store
