// Axis links between panels that show the same X channel, and auto-range over all panels.
#include "mulgrapher.hpp"
#include "names.hpp"

namespace mulgrapher {

namespace {

py::object view_box(py::handle pws, py::handle k) {
    return kv::get_attr(kv::get_attr(kv::get_item(pws, k), n_plotItem), n_vb);
}

// Calls `name` on every panel of pws, in order.
void each_panel(py::handle self, kv::Name &name) {
    // An error from one panel ends the walk, so the panels after it are not called.
    for (py::handle w : kv::as_list(kv::get_attr(self, n_pws))) kv::call_method(w, name);
}

}  // namespace

// Positions in the bar's xypairs serve as indices into pws, so the panels must already have been
// built from the current list, in its order; update rebuilds them before it links. For pairs
// (a,b), (c,d), (a,e) the groups are a: [0, 2] and c: [1], so panel 0 is linked to panel 2 and
// panel 1 is left alone.
py::object do_link(kv::Args &a) {
    py::handle self = a[0];
    py::object ab = kv::get_attr(self, n_ab);
    // panel positions grouped by X channel, groups in order of first appearance
    py::dict groups;
    Py_ssize_t pos = 0;
    py::object it = kv::iterate(kv::get_attr(ab, n_xypairs));
    while (py::object pair = kv::next_item(it)) {
        auto xy = kv::unpack2(pair);
        // The result is a borrowed reference. Null means either a new X name or a failed lookup,
        // such as an unhashable key, and only PyErr_Occurred tells them apart.
        PyObject *group = PyDict_GetItemWithError(groups.ptr(), xy.first.ptr());
        if (!group) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list fresh;
            kv::check(PyDict_SetItem(groups.ptr(), xy.first.ptr(), fresh.ptr()));
            // The dict holds its own reference to the list, so this pointer stays valid after
            // fresh goes out of scope.
            group = fresh.ptr();
        }
        kv::append(group, py::int_(pos++));
    }
    auto [lx_, ly_] = kv::unpack2(kv::call_method(ab, n_lnk));
    bool lx = kv::truth(lx_), ly = kv::truth(ly_);
    bool both = lx && ly;
    py::object pws = kv::get_attr(self, n_pws);
    for (auto entry : groups) {
        py::list group = py::reinterpret_borrow<py::list>(entry.second);
        // Links form a chain, each panel to the next of its group; a group of one never enters the
        // loop.
        for (size_t n = 1; n < group.size(); ++n) {
            py::object vj = view_box(pws, group[n - 1]);
            // An axis whose box is off must lose its earlier link, so both are cleared before the
            // wanted one is set. With both on, the two calls below replace the old links anyway.
            if (!both) {
                kv::call_method(vj, n_setXLink, py::none());
                kv::call_method(vj, n_setYLink, py::none());
            }
            if (lx) kv::call_method(vj, n_setXLink, view_box(pws, group[n]));
            if (ly) kv::call_method(vj, n_setYLink, view_box(pws, group[n]));
        }
    }
    return py::none();
}

py::object all_auto_range(kv::Args &a) {
    each_panel(a[0], n_ar);
    return py::none();
}

py::object all_enable_auto_range(kv::Args &a) {
    each_panel(a[0], n_ear);
    return py::none();
}

py::object prepare_pws(kv::Args &a) {
    py::object ab = kv::get_attr(a[0], n_ab);
    kv::get_attr(ab, n_xypairs);
    kv::get_attr(ab, n_fx);
    kv::get_attr(ab, n_fy);
    return py::none();
}

}  // namespace mulgrapher
