// The panel grid: panel n of pws sits in row n // ncol + 1, column n % ncol.
#include "mulgrapher.hpp"
#include "names.hpp"

namespace mulgrapher {
using kv::P;
namespace N = names;

namespace {

// layout.addWidget(w, n // ncol + 1, n % ncol)
void place(py::handle self, py::handle w, Py_ssize_t n) {
    py::object ncol = kv::get_attr(self, N::ncol);
    py::int_ pos(n);
    py::object row = kv::add(kv::steal(PyNumber_FloorDivide(pos.ptr(), ncol.ptr())), py::int_(1));
    py::object col = kv::steal(PyNumber_Remainder(pos.ptr(), ncol.ptr()));
    kv::call_method(kv::get_attr(self, N::layout), N::addWidget, w, row, col);
}

void detach(py::handle w) { kv::call_method(w, N::setParent, py::none()); }

}  // namespace

void def_add_pw(py::module_ &m, py::handle cls) {
    py::module_ mod = m;
    kv::method(cls, "add_pw", {P("self")}, [mod](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object pws = kv::get_attr(self, N::pws);
        Py_ssize_t n = kv::length(pws);
        py::object w = mod.attr("PW")(self, kv::get_attr(self, N::minh));
        kv::append(pws, w);
        place(self, w, n);
        return w;
    }, "Build one panel, append it to pws, place it in the grid and return it.");
}

void def_del_pw(py::module_ &, py::handle cls) {
    kv::method(cls, "del_pw", {P("self"), P("i_").def(py::int_(-1))}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object i = kv::steal(PyNumber_Long(a[1].ptr()));
        py::object pws = kv::get_attr(self, N::pws);
        py::int_ n(kv::length(pws));
        py::int_ neg_n(-kv::length(pws));
        if (kv::compare_truth(i, neg_n, Py_GE) && kv::compare_truth(i, n, Py_LT)) {
            detach(kv::get_item(pws, i));
            kv::del_item(pws, i);
        }
        kv::call_method(self, N::reshufle);
        return py::none();
    }, "Remove panel i_ (negative counts from the end; a position without a panel removes nothing),\n"
       "then place the panels again.");
}

void def_gen_pws(py::module_ &, py::handle cls) {
    kv::method(cls, "gen_pws", {P("self"), P("xy_pairs")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object it = kv::iterate(a[1]);
        while (py::object pair = kv::next_item(it)) {
            auto [x, y] = kv::unpack2(pair);
            py::object w = kv::call_method(self, N::add_pw);
            kv::call_method(w, N::set_X_label, x);
            kv::call_method(w, N::set_Y_label, y);
        }
        kv::call_method(self, N::do_link);
        return py::none();
    }, "One labelled panel per (X name, Y name) pair, in order; then link the axes.");
}

void def_clear_pw(py::module_ &, py::handle cls) {
    kv::method(cls, "clear_pw", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object pws = kv::get_attr(self, N::pws);
        py::object layout = kv::get_attr(self, N::layout);
        for (Py_ssize_t i = 0; i < kv::length(pws); ++i) {
            py::object w = kv::get_item(pws, py::int_(i));
            kv::call_method(layout, N::removeWidget, w);
            detach(w);
        }
        kv::empty_in_place(pws);
        return py::none();
    }, "Remove every panel.");
}

void def_rem_pw(py::module_ &, py::handle cls) {
    kv::method(cls, "rem_pw", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        detach(a[1]);
        kv::get_attr(self, N::pws).attr("remove")(a[1]);
        kv::call_method(self, N::reshufle);
        return py::none();
    }, "Remove panel w, then place the panels again.");
}

void def_reshufle(py::module_ &, py::handle cls) {
    kv::method(cls, "reshufle", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::list pws = kv::as_list(kv::get_attr(self, N::pws));
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(pws.size()); ++i) {
            py::object w = pws[i];
            detach(w);
            place(self, w, i);
        }
        return py::none();
    }, "Place every panel again for the current number of columns.");
}

}  // namespace mulgrapher
