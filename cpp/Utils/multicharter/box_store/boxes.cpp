// What the two boxes share: the channel names, the name change that keeps or rebuilds the rolls,
// reading a pair of channels out of a roll, the printed summary and the length check of new data.
#include "box_store.hpp"

namespace box_store {

namespace {
kv::Name n_dirty("dirty"), n_CN("CN"), n_nc("nc"), n_id2n("id2n"), n_box("box"), n___re_init__("__re_init__"),
    n___init_box__("__init_box__"), n_join("join");
}  // namespace

const char *const re_init_doc =
    "Set the channel names CN (each text once), their count nc and the name-to-position map id2n.";
const char *const set_CN_doc =
    "Take new channel names; the rolls keep their data only when the names are the same, in order.";
const char *const get_data_doc =
    "The data of channels xnm and ynm in roll n (0 the newest), the stored objects themselves.";
const char *const show_info_doc = "Print the box's kind and its channel names.";

py::object init(kv::Args &a) {
    kv::call_method(a[0], n___re_init__);
    kv::call_method(a[0], n___init_box__);
    kv::set_attr(a[0], n_dirty, py::bool_(true));
    return py::none();
}

py::object init_box(py::handle self, py::object (*fresh)(py::handle self)) {
    Py_ssize_t n = py::cast<Py_ssize_t>(G_Nroll.value());
    py::list box;
    for (Py_ssize_t i = 0; i < n; ++i) box.append(fresh(self));
    kv::set_attr(self, n_box, box);
    return py::none();
}

void push_roll(py::handle self, py::handle roll) {
    py::object old = kv::get_attr(self, n_box);
    py::list box;
    box.append(roll);
    py::object kept = kv::steal(PySequence_GetSlice(old.ptr(), 0, kv::length(old) - 1));
    kv::check(PyList_SetSlice(box.ptr(), 1, 1, kept.ptr()));
    kv::set_attr(self, n_box, box);
}

py::object re_init(kv::Args &a) {
    py::handle self = a[0];
    py::object cn = kv::call(G_once_str_list.get(), a[1]);
    kv::set_attr(self, n_CN, cn);
    kv::set_attr(self, n_nc, py::int_(kv::length(cn)));
    py::dict id2n;
    Py_ssize_t i = 0;
    py::object it = kv::iterate(cn);
    while (py::object name = kv::next_item(it)) kv::set_item(id2n, name, py::int_(i++));
    kv::set_attr(self, n_id2n, id2n);
    return py::none();
}

py::object set_CN(kv::Args &a) {
    py::handle self = a[0];
    py::object cn = kv::call(G_once_str_list.get(), a[1]);
    bool same = kv::truth(kv::call(G_check_same.get(), cn, kv::get_attr(self, n_CN)));
    kv::call_method(self, n___re_init__, cn);
    // Other names (or the same names in another order) make every roll fresh.
    if (!same) kv::call_method(self, n___init_box__);
    return py::none();
}

py::object get_data(kv::Args &a) {
    py::handle self = a[0];
    py::object roll = kv::get_item(kv::get_attr(self, n_box), a[1]);
    py::object id2n = kv::get_attr(self, n_id2n);
    py::object ix = kv::get_item(id2n, a[2]);
    py::object iy = kv::get_item(id2n, a[3]);
    // A roll that holds no data set yet (a fresh trace roll, or one emptied by clearing) gives
    // two empty sequences, so the window draws no curve for it.
    if (kv::length(roll) == 0) return py::make_tuple(py::list(), py::list());
    return py::make_tuple(kv::get_item(roll, ix), kv::get_item(roll, iy));
}

py::object show_info(py::handle self, const char *class_name) {
    py::print(class_name);
    py::print(kv::get_attr(self, n_CN));
    return py::none();
}

void check_length(py::handle self, py::handle data, const char *class_name, const char *method) {
    if (!kv::asserts_on()) return;
    py::object cn = kv::get_attr(self, n_CN);
    if (kv::length(data) == kv::length(cn)) return;
    py::tuple lines = py::make_tuple(py::str("-") + py::str(class_name), py::str("-") + py::str(method),
                                     py::str("-Length Must be same"), py::str("the CN : ") + py::str(cn),
                                     py::str("given data : ") + py::str(data));
    kv::raise_assertion(kv::call_method(kv::text("\n"), n_join, lines));
}

}  // namespace box_store
