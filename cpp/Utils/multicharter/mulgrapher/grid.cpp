// The panel grid: panel n of pws sits in row n // ncol + 1, column n % ncol.
#include "mulgrapher.hpp"
#include "names.hpp"

namespace mulgrapher {

namespace {

Global G_PW{"PW"};
kv::Name n_remove("remove");

// layout.addWidget(w, n // ncol + 1, n % ncol)
void place(py::handle self, py::handle w, Py_ssize_t n) {
    // With ncol 3, panel 4 lands in row 4 // 3 + 1 = 2 and column 4 % 3 = 1. Row 0 of the layout
    // gets no panel. ncol must not be 0, or the division raises ZeroDivisionError.
    py::object ncol = kv::get_attr(self, n_ncol);
    py::int_ pos(n);
    py::object row = kv::add(kv::steal(PyNumber_FloorDivide(pos.ptr(), ncol.ptr())), py::int_(1));
    py::object col = kv::steal(PyNumber_Remainder(pos.ptr(), ncol.ptr()));
    kv::call_method(kv::get_attr(self, n_layout), n_addWidget, w, row, col);
}

// In Qt a widget without a parent also leaves the layout that held it, so the cell is free for the
// next place().
void detach(py::handle w) { kv::call_method(w, n_setParent, py::none()); }

}  // namespace

// The count is read before the append, so it is the new panel's own position in pws.
py::object add_pw(kv::Args &a) {
    py::handle self = a[0];
    py::object pws = kv::get_attr(self, n_pws);
    Py_ssize_t n = kv::length(pws);
    py::object w = kv::call(G_PW.get(), self, kv::get_attr(self, n_minh));
    kv::append(pws, w);
    place(self, w, n);
    return w;
}

// Valid positions run from -n to n - 1: with 4 panels, -1 removes the last one, while 4 and -5
// fall outside and remove nothing. The panels are placed again in either case.
py::object del_pw(kv::Args &a) {
    py::handle self = a[0];
    py::object i = kv::steal(PyNumber_Long(a[1].ptr()));
    py::object pws = kv::get_attr(self, n_pws);
    py::int_ n(kv::length(pws));
    py::int_ neg_n(-kv::length(pws));
    if (kv::compare_truth(i, neg_n, Py_GE) && kv::compare_truth(i, n, Py_LT)) {
        detach(kv::get_item(pws, i));
        kv::del_item(pws, i);
    }
    kv::call_method(self, n_reshufle);
    return py::none();
}

// Appends to whatever pws already holds. do_link matches panels to the bar's pairs by position, so
// update calls clear_pw first.
py::object gen_pws(kv::Args &a) {
    py::handle self = a[0];
    py::object it = kv::iterate(a[1]);
    while (py::object pair = kv::next_item(it)) {
        auto [x, y] = kv::unpack2(pair);
        py::object w = kv::call_method(self, n_add_pw);
        kv::call_method(w, n_set_X_label, x);
        kv::call_method(w, n_set_Y_label, y);
    }
    kv::call_method(self, n_do_link);
    return py::none();
}

// The list is emptied only after the loop, so position i stays valid while the panels are being
// detached.
py::object clear_pw(kv::Args &a) {
    py::handle self = a[0];
    py::object pws = kv::get_attr(self, n_pws);
    py::object layout = kv::get_attr(self, n_layout);
    for (Py_ssize_t i = 0; i < kv::length(pws); ++i) {
        py::object w = kv::get_item(pws, py::int_(i));
        kv::call_method(layout, n_removeWidget, w);
        detach(w);
    }
    kv::empty_in_place(pws);
    return py::none();
}

// Finds w with the list's own remove, which raises ValueError when w is not in pws; the panels are
// then not placed again.
py::object rem_pw(kv::Args &a) {
    py::handle self = a[0];
    detach(a[1]);
    kv::call_method(kv::get_attr(self, n_pws), n_remove, a[1]);
    kv::call_method(self, n_reshufle);
    return py::none();
}

// Keeps the order of pws and changes only the cells, so links made by position still refer to the
// same panels.
py::object reshufle(kv::Args &a) {
    py::handle self = a[0];
    py::list pws = kv::as_list(kv::get_attr(self, n_pws));
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(pws.size()); ++i) {
        py::object w = pws[i];
        detach(w);
        place(self, w, i);
    }
    return py::none();
}

}  // namespace mulgrapher
