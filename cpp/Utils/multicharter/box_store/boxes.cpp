// What the two boxes share: the channel names, the name change that keeps or rebuilds the rolls,
// reading a pair of channels out of a roll, the printed summary and the length check of new data.
#include "box_store.hpp"

namespace box_store {
using kv::P;

namespace {
inline kv::Name N_Nroll("Nroll"), N_dirty("dirty"), N_CN("CN"), N_nc("nc"), N_id2n("id2n"), N_box("box"), N_once_str_list("once_str_list"),
    N_check_same("check_same"), N_re_init("__re_init__"), N_init_box("__init_box__");
}

void def_init(py::handle cls) {
    kv::method(cls, "__init__", {P("self")}, [](kv::Args &a) -> py::object {
        kv::call_method(a[0], N_re_init);
        kv::call_method(a[0], N_init_box);
        kv::set_attr(a[0], N_dirty, py::bool_(true));
        return py::none();
    });
}

void def_init_box(py::handle cls, py::object mod, py::object (*fresh)(py::handle mod, py::handle self), const char *doc) {
    kv::method(cls, "__init_box__", {P("self")}, [mod, fresh](kv::Args &a) -> py::object {
        Py_ssize_t n = py::cast<Py_ssize_t>(kv::get_attr(mod, N_Nroll));
        py::list box;
        for (Py_ssize_t i = 0; i < n; ++i) box.append(fresh(mod, a[0]));
        kv::set_attr(a[0], N_box, box);
        return py::none();
    }, doc);
}

void push_roll(py::handle self, py::handle roll) {
    py::object old = kv::get_attr(self, N_box);
    py::list box;
    box.append(roll);
    py::object kept = kv::steal(PySequence_GetSlice(old.ptr(), 0, kv::length(old) - 1));
    kv::check(PyList_SetSlice(box.ptr(), 1, 1, kept.ptr()));
    kv::set_attr(self, N_box, box);
}

void def_re_init(py::handle cls, py::object mod) {
    kv::method(cls, "__re_init__", {P("self"), P("_CN_").def(py::list())}, [mod](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object cn = kv::call(kv::get_attr(mod, N_once_str_list), a[1]);
        kv::set_attr(self, N_CN, cn);
        kv::set_attr(self, N_nc, py::int_(kv::length(cn)));
        py::dict id2n;
        Py_ssize_t i = 0;
        py::object it = kv::iterate(cn);
        while (py::object name = kv::next_item(it)) kv::set_item(id2n, name, py::int_(i++));
        kv::set_attr(self, N_id2n, id2n);
        return py::none();
    }, "Set the channel names CN (each text once), their count nc and the name-to-position map id2n.");
}

void def_set_cn(py::handle cls, py::object mod) {
    kv::method(cls, "set_CN", {P("self"), P("_cn_")}, [mod](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object cn = kv::call(kv::get_attr(mod, N_once_str_list), a[1]);
        bool same = kv::truth(kv::call(kv::get_attr(mod, N_check_same), cn, kv::get_attr(self, N_CN)));
        kv::call_method(self, N_re_init, cn);
        // Other names (or the same names in another order) make every roll fresh.
        if (!same) kv::call_method(self, N_init_box);
        return py::none();
    }, "Take new channel names; the rolls keep their data only when the names are the same, in order.");
}

void def_get_data(py::handle cls) {
    kv::method(cls, "get_data", {P("self"), P("n"), P("xnm"), P("ynm")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object roll = kv::get_item(kv::get_attr(self, N_box), a[1]);
        py::object id2n = kv::get_attr(self, N_id2n);
        py::object ix = kv::get_item(id2n, a[2]);
        py::object iy = kv::get_item(id2n, a[3]);
        // A roll that holds no data set yet (a fresh trace roll, or one emptied by clearing) gives
        // two empty sequences, so the window draws no curve for it.
        if (kv::length(roll) == 0) return py::make_tuple(py::list(), py::list());
        return py::make_tuple(kv::get_item(roll, ix), kv::get_item(roll, iy));
    }, "The data of channels xnm and ynm in roll n (0 the newest), the stored objects themselves.");
}

void def_show_info(py::handle cls, const char *class_name) {
    kv::method(cls, "show_info", {P("self")}, [class_name](kv::Args &a) -> py::object {
        py::print(class_name);
        py::print(kv::get_attr(a[0], N_CN));
        return py::none();
    }, "Print the box's kind and its channel names.");
}

void check_length(py::handle self, py::handle data, const char *class_name, const char *method) {
    if (!kv::asserts_on()) return;
    py::object cn = kv::get_attr(self, N_CN);
    if (kv::length(data) == kv::length(cn)) return;
    py::str message = py::str("\n").attr("join")(py::make_tuple(
        py::str("-") + py::str(class_name), py::str("-") + py::str(method), py::str("-Length Must be same"),
        py::str("the CN : ") + py::str(cn), py::str("given data : ") + py::str(data)));
    kv::raise_assertion(message);
}

}  // namespace box_store
