// Axis links between panels that show the same X channel, and auto-range over all panels.
#include "mulgrapher.hpp"
#include "names.hpp"

namespace mulgrapher {
using kv::P;
namespace N = names;

namespace {

py::object view_box(py::handle pws, py::handle k) {
    return kv::get_attr(kv::get_attr(kv::get_item(pws, k), N::plotItem), N::vb);
}

// Calls `name` on every panel of pws, in order.
void each_panel(py::handle self, kv::Name &name) {
    for (py::handle w : kv::as_list(kv::get_attr(self, N::pws))) kv::call_method(w, name);
}

}  // namespace

void def_do_link(py::module_ &, py::handle cls) {
    kv::method(cls, "do_link", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object ab = kv::get_attr(self, N::ab);
        // panel positions grouped by X channel, groups in order of first appearance
        py::dict groups;
        Py_ssize_t pos = 0;
        py::object it = kv::iterate(kv::get_attr(ab, N::xypairs));
        while (py::object pair = kv::next_item(it)) {
            auto xy = kv::unpack2(pair);
            PyObject *group = PyDict_GetItemWithError(groups.ptr(), xy.first.ptr());
            if (!group) {
                if (PyErr_Occurred()) throw py::error_already_set();
                py::list fresh;
                kv::check(PyDict_SetItem(groups.ptr(), xy.first.ptr(), fresh.ptr()));
                group = fresh.ptr();
            }
            kv::append(group, py::int_(pos++));
        }
        auto [lx_, ly_] = kv::unpack2(kv::call_method(ab, N::lnk));
        bool lx = kv::truth(lx_), ly = kv::truth(ly_);
        bool both = lx && ly;
        py::object pws = kv::get_attr(self, N::pws);
        for (auto entry : groups) {
            py::list group = py::reinterpret_borrow<py::list>(entry.second);
            for (size_t n = 1; n < group.size(); ++n) {
                py::object vj = view_box(pws, group[n - 1]);
                if (!both) {
                    kv::call_method(vj, N::setXLink, py::none());
                    kv::call_method(vj, N::setYLink, py::none());
                }
                if (lx) kv::call_method(vj, N::setXLink, view_box(pws, group[n]));
                if (ly) kv::call_method(vj, N::setYLink, view_box(pws, group[n]));
            }
        }
        return py::none();
    }, "Link, as the bar's lnkX and lnkY boxes ask, each panel's axes to the next panel with the same X channel.");
}

void def_all_auto_range(py::module_ &, py::handle cls) {
    kv::method(cls, "all_auto_range", {P("self")}, [](kv::Args &a) -> py::object {
        each_panel(a[0], N::ar);
        return py::none();
    }, "Fit every panel's view once to its data.");
}

void def_all_enable_auto_range(py::module_ &, py::handle cls) {
    kv::method(cls, "all_enable_auto_range", {P("self")}, [](kv::Args &a) -> py::object {
        each_panel(a[0], N::ear);
        return py::none();
    }, "Turn continuous auto-range on in every panel.");
}

void def_prepare_pws(py::module_ &, py::handle cls) {
    kv::method(cls, "prepare_pws", {P("self")}, [](kv::Args &a) -> py::object {
        py::object ab = kv::get_attr(a[0], N::ab);
        kv::get_attr(ab, N::xypairs);
        kv::get_attr(ab, N::fx);
        kv::get_attr(ab, N::fy);
        return py::none();
    }, "Read the bar's pairs and forms; changes nothing.");
}

}  // namespace mulgrapher
