// The update cycle: one tick drains the command queue, applies what the adjustment bar asked for
// and hands every panel the data of every roll of the box shown.  The timer calls it, so it runs
// under the slot guard: an error is printed with its traceback and the next tick starts afresh.
#include "mulgrapher.hpp"
#include "names.hpp"

namespace mulgrapher {

namespace {

// chart_style's names, taken by the star import
Global G_ridx{"ridx"}, G_forms{"forms"};

bool flag(py::handle obj, kv::Name &name) { return kv::truth(kv::get_attr(obj, name)); }
void lower(py::handle obj, kv::Name &name) { kv::set_attr(obj, name, Py_False); }

// seq[:m], or seq itself when it holds exactly m items.
py::object first(py::handle seq, Py_ssize_t len, Py_ssize_t m) {
    if (len == m) return kv::borrow(seq);
    return kv::steal(PySequence_GetSlice(seq.ptr(), 0, m));
}

// Step 5: every panel's log axes as the bar chose them.
void apply_log_axes(py::handle pws, py::handle ab) {
    py::object lx = kv::get_attr(ab, n_lx), ly = kv::get_attr(ab, n_ly);
    for (py::handle w : kv::as_list(pws)) {
        py::object ctrl = kv::get_attr(kv::get_attr(w, n_plotItem), n_ctrl);
        kv::call_method(kv::get_attr(ctrl, n_logXCheck), n_setChecked, lx);
        kv::call_method(kv::get_attr(ctrl, n_logYCheck), n_setChecked, ly);
    }
}

// Step 7: keep the newest roll, make the others fresh and add len(ridx) - 1 empty entries.
void clear_history(py::handle box, py::handle ridx) {
    py::int_ zero(0);
    py::object kept = kv::get_item(kv::get_attr(box, n_box), zero);
    kv::call_method(box, n___init_box__);
    py::object rolls = kv::get_attr(box, n_box);
    kv::set_item(rolls, zero, kept);
    for (Py_ssize_t i = 1; i < kv::length(ridx); ++i) kv::append(rolls, py::list());
    kv::set_attr(box, n_dirty, Py_True);
}

// Step 8 for one panel: every roll's curve gets the box's data for the panel's two channels, cut
// to the shorter length and passed through the bar's forms with the angle 0.
void redraw_panel(py::handle w, py::handle box, py::handle ab, py::handle forms, py::handle ridx, bool fit) {
    py::object fx = kv::get_item(forms, kv::get_attr(ab, n_fx));
    py::object fy = kv::get_item(forms, kv::get_attr(ab, n_fy));
    py::object xname = kv::get_attr(w, n_xname), yname = kv::get_attr(w, n_yname);
    py::object plots = kv::get_attr(w, n_plots);
    py::int_ angle(0);
    py::object it = kv::iterate(ridx);
    while (py::object i = kv::next_item(it)) {
        auto [X, Y] = kv::unpack2(kv::call_method(box, n_get_data, i, xname, yname));
        Py_ssize_t lx = kv::length(X), ly = kv::length(Y);
        Py_ssize_t m = lx < ly ? lx : ly;
        py::object x = kv::call(fx, first(X, lx, m), angle);
        py::object y = kv::call(fy, first(Y, ly, m), angle);
        kv::call_method(kv::get_item(plots, i), n_setData, x, y);
    }
    kv::call_method(w, n_update);
    if (fit) kv::call_method(w, n_ar);
}

}  // namespace

py::object update(kv::Args &a) {
    py::handle self = a[0];
    // 1. commands that arrived since the last tick
    kv::call_method(kv::get_attr(self, n_q), n_update);
    py::object ab = kv::get_attr(self, n_ab);
    // 2. panels for a changed pair list
    if (flag(ab, n_xypairs_dirty)) {
        kv::call_method(self, n_clear_pw);
        kv::call_method(self, n_gen_pws, kv::get_attr(ab, n_xypairs));
        lower(ab, n_xypairs_dirty);
        kv::set_attr(self, n_new_pws_flag, Py_True);
    }
    // 3. links
    if (flag(ab, n_link_dirty)) {
        kv::call_method(self, n_do_link);
        lower(ab, n_link_dirty);
    }
    // 4. columns
    if (flag(self, n_ncol_flag)) {
        lower(self, n_ncol_flag);
        kv::call_method(self, n_reshufle);
    }
    // 5. log axes
    if (flag(ab, n_xyfm_dirty)) apply_log_axes(kv::get_attr(self, n_pws), ab);
    // 6. the box of the data kind shown
    py::dict boxes;
    boxes["P"] = kv::get_attr(self, n_p);
    boxes["T"] = kv::get_attr(self, n_t);
    py::object box = kv::get_item(boxes, kv::get_attr(ab, n_mode));
    py::object ridx = G_ridx.value();
    // 7. history cleared on request
    if (flag(ab, n_CR_flag)) {
        lower(ab, n_CR_flag);
        clear_history(box, ridx);
    }
    // 8. redraw
    if (flag(box, n_dirty) || flag(ab, n_xyfm_dirty) || flag(self, n_new_pws_flag)) {
        lower(box, n_dirty);
        py::object forms = G_forms.value();
        for (py::handle w : kv::as_list(kv::get_attr(self, n_pws)))
            redraw_panel(w, box, ab, forms, ridx, flag(self, n_new_pws_flag));
        lower(self, n_new_pws_flag);
    }
    return py::none();
}

}  // namespace mulgrapher
