// AdjustmentBar's handlers.  Each stores its result on the bar and raises a flag; the window's tick
// applies them to the panels.  Called directly they raise; signals reach them through qt_slot.
#include "tuner.hpp"

namespace tuner {
using kv::P;

namespace {
kv::Name n_isChecked("isChecked"), n_RadioClick("RadioClick"), n_refresh_comb("refresh_comb"), n_rm4l("rm4l"),
    n_a2l("a2l"), n_CN("CN"), n_currentText("currentText"), n_text("text"), n_print("print");

kv::Imported builtins{"builtins"};

// The current bundle and data box: the entry of `mode` in {"P": (ps, pdb), "T": (ts, tdb)}.
std::pair<py::object, py::object> current(py::handle self) {
    // Both entries are built whatever the mode, so ps, ts, pdb and tdb must all be set even when
    // only one pair is wanted.
    py::dict table;
    table["P"] = py::make_tuple(kv::get_attr(self, n_ps), kv::get_attr(self, n_pdb));
    table["T"] = py::make_tuple(kv::get_attr(self, n_ts), kv::get_attr(self, n_tdb));
    return kv::unpack2(kv::get_item(table, kv::get_attr(self, n_mode)));
}

bool checked(py::handle widget) { return kv::truth(kv::call_method(widget, n_isChecked)); }

// Whether two pair lists differ: in length, or in either name of a pair at some position.
bool pairs_differ(py::handle now, py::handle before) {
    // Order counts: [(a,b), (a,c)] and [(a,c), (a,b)] differ at position 0 although they hold the
    // same pairs.
    Py_ssize_t n = kv::length(now);
    if (n != kv::length(before)) return true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto [x1, y1] = kv::unpack2(kv::steal(PySequence_GetItem(now.ptr(), i)));
        auto [x0, y0] = kv::unpack2(kv::steal(PySequence_GetItem(before.ptr(), i)));
        if (kv::compare_truth(x1, x0, Py_NE) || kv::compare_truth(y1, y0, Py_NE)) return true;
    }
    return false;
}

// RadioClick, when the radio button self.<button> is the checked one.
py::object on_toggle(py::handle self, kv::Name &button) {
    // Switching the choice makes both buttons emit toggled. Going from Points to Traces, pb finds
    // itself unchecked and does nothing, while tb finds itself checked, so RadioClick runs once.
    if (checked(kv::get_attr(self, button))) kv::call_method(self, n_RadioClick);
    return py::none();
}

// ---------------------------------------------------------------- methods

py::object lnk(kv::Args &a) {
    // Reads the boxes live: link_edited stores no values, so whoever sees link_dirty asks here for
    // the current (X, Y) state.
    py::object b = current(a[0]).first;
    return py::make_tuple(py::bool_(checked(kv::get_attr(b, n_linkx))), py::bool_(checked(kv::get_attr(b, n_linky))));
}

py::object link_edited(kv::Args &a) {
    kv::call(kv::get_attr(builtins.get(), n_print), kv::text("LinkEdited"));
    kv::set_attr(a[0], n_link_dirty, py::bool_(true));
    return py::none();
}

py::object CR_action(kv::Args &a) {
    // Only records the request; several clicks before the flag is lowered count as one.
    kv::set_attr(a[0], n_CR_flag, py::bool_(true));
    return py::none();
}

py::object AR_action(kv::Args &a) {
    // Acts at once, without a flag, and looks rt up at each call, whereas the AR button stays
    // connected to the method found in set_instruments.
    kv::call_method(kv::get_attr(a[0], n_rt), n_all_enable_auto_range);
    return py::none();
}

py::object p_toggle(kv::Args &a) { return on_toggle(a[0], n_pb); }
py::object t_toggle(kv::Args &a) { return on_toggle(a[0], n_tb); }

py::object RadioClick(kv::Args &a) {
    py::handle self = a[0];
    // With neither button checked the mode stays as it was, and the two refreshes below still run.
    if (checked(kv::get_attr(self, n_pb)))
        kv::set_attr(self, n_mode, kv::text("P"));
    else if (checked(kv::get_attr(self, n_tb)))
        kv::set_attr(self, n_mode, kv::text("T"));
    // Both calls choose by mode, so they must follow its update. refresh_comb then replaces the
    // stored forms and pairs, which still describe the bundle shown before.
    kv::call_method(self, n_refresh_layout);
    kv::call_method(self, n_refresh_comb);
    return py::none();
}

py::object refresh_layout(kv::Args &a) {
    py::handle self = a[0];
    py::object mode = kv::get_attr(self, n_mode);
    kv::Name *going = nullptr, *coming = nullptr;
    if (kv::eq(mode, kv::text("P")))
        going = &n_ts, coming = &n_ps;
    else if (kv::eq(mode, kv::text("T")))
        going = &n_ps, coming = &n_ts;
    else
        return py::none();
    // The outgoing bundle leaves first because both use the same cells of row 0.
    kv::call_method(kv::get_attr(self, *going), n_rm4l);
    kv::call_method(kv::get_attr(self, *coming), n_a2l, kv::get_attr(self, n_layout));
    return py::none();
}

py::object refresh_comb(kv::Args &a) {
    py::handle self = a[0];
    py::object box = current(self).second;
    kv::call_method(self, n_generateXYFM);
    kv::call_method(self, n_textEdited);
    // setToolTip takes a string, so the collection of names is shown in its str() form.
    py::object names = kv::steal(PyObject_Str(kv::get_attr(box, n_CN).ptr()));
    kv::call_method(kv::get_attr(self, n_ytxt_lb), n_setToolTip, names);
    return py::none();
}

py::object generateXYFM(kv::Args &a) {
    py::handle self = a[0];
    py::object b = current(self).first;
    // The same names mean different things on each side: the bundle's fx is the combo box, the
    // bar's fx its chosen text, such as "mag".
    kv::set_attr(self, n_fx, kv::call_method(kv::get_attr(b, n_fx), n_currentText));
    kv::set_attr(self, n_fy, kv::call_method(kv::get_attr(b, n_fy), n_currentText));
    kv::set_attr(self, n_lx, py::bool_(checked(kv::get_attr(b, n_lx))));
    kv::set_attr(self, n_ly, py::bool_(checked(kv::get_attr(b, n_ly))));
    // Raised on every run, even when nothing changed, and only after all four values are stored,
    // so a failed read does not announce a half-updated set.
    kv::set_attr(self, n_xyfm_dirty, py::bool_(true));
    return py::none();
}

py::object textEdited(kv::Args &a) {
    py::handle self = a[0];
    auto [b, box] = current(self);
    py::object text = kv::call_method(kv::get_attr(b, n_stx), n_text);
    // With channels a, b and c, the text "(a,b;c)" gives (a,b) and (a,c). A pattern that does not
    // compile raises here, which leaves the earlier pairs and the flag untouched.
    py::object pairs = call_xy_pair_from_match(text, kv::get_attr(box, n_CN));
    // The flag is only ever raised here: a change not yet handled by the window stays announced.
    if (pairs_differ(pairs, kv::get_attr(self, n_xypairs))) kv::set_attr(self, n_xypairs_dirty, py::bool_(true));
    kv::set_attr(self, n_xypairs, pairs);
    return py::none();
}

}  // namespace

void def_bar_handlers(py::handle cls) {
    kv::method(cls, "lnk", {P("self")}, lnk, "Whether the shown bundle's lnkX and lnkY boxes are checked.");
    kv::method(cls, "link_edited", {P("self")}, link_edited);
    kv::method(cls, "CR_action", {P("self")}, CR_action);
    kv::method(cls, "AR_action", {P("self")}, AR_action);
    kv::method(cls, "p_toggle", {P("self")}, p_toggle);
    kv::method(cls, "t_toggle", {P("self")}, t_toggle);
    kv::method(cls, "RadioClick", {P("self")}, RadioClick);
    kv::method(cls, "refresh_layout", {P("self")}, refresh_layout,
               "Show the bundle of the current mode in the bar's row; the other keeps its values.");
    kv::method(cls, "refresh_comb", {P("self")}, refresh_comb,
               "Re-read the forms and log boxes, re-match the pair text, and show the channel names as a tooltip.");
    kv::method(cls, "generateXYFM", {P("self")}, generateXYFM,
               "Read the shown bundle's forms and log boxes into fx, fy, lx and ly.");
    kv::method(cls, "textEdited", {P("self")}, textEdited,
               "Match the shown bundle's pair text against the current box's names into xypairs.");
}

}  // namespace tuner
