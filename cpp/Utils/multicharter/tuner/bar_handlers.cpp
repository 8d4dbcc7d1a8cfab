// AdjustmentBar's handlers.  Each stores its result on the bar and raises a flag; the window's tick
// applies them to the panels.  Called directly they raise; signals reach them through qt_slot.
#include "tuner.hpp"

namespace tuner {
using kv::P;

namespace {
inline kv::Name N_mode("mode"), N_ps("ps"), N_ts("ts"), N_pdb("pdb"), N_tdb("tdb"), N_pb("pb"), N_tb("tb"),
    N_rt("rt"), N_isChecked("isChecked"), N_linkx("linkx"), N_linky("linky"), N_link_dirty("link_dirty"),
    N_CR_flag("CR_flag"), N_all_enable_auto_range("all_enable_auto_range"), N_RadioClick("RadioClick"),
    N_refresh_layout("refresh_layout"), N_refresh_comb("refresh_comb"), N_rm4l("rm4l"), N_a2l("a2l"),
    N_layout("layout"), N_generateXYFM("generateXYFM"), N_textEdited("textEdited"), N_ytxt_lb("ytxt_lb"),
    N_setToolTip("setToolTip"), N_CN("CN"), N_fx("fx"), N_fy("fy"), N_lx("lx"), N_ly("ly"),
    N_currentText("currentText"), N_xyfm_dirty("xyfm_dirty"), N_xypairs("xypairs"),
    N_xypairs_dirty("xypairs_dirty"), N_xy_pair_from_match("xy_pair_from_match"), N_stx("stx"), N_text("text");

// The current bundle and data box: the entry of `mode` in {"P": (ps, pdb), "T": (ts, tdb)}.
std::pair<py::object, py::object> current(py::handle self) {
    py::dict table;
    table["P"] = py::make_tuple(kv::get_attr(self, N_ps), kv::get_attr(self, N_pdb));
    table["T"] = py::make_tuple(kv::get_attr(self, N_ts), kv::get_attr(self, N_tdb));
    return kv::unpack2(kv::get_item(table, kv::get_attr(self, N_mode)));
}

bool checked(py::handle widget) { return kv::truth(kv::call_method(widget, N_isChecked)); }

void toggle_handler(py::handle cls, const char *name, kv::Name &button) {
    kv::method(cls, name, {P("self")}, [&button](kv::Args &a) -> py::object {
        if (checked(kv::get_attr(a[0], button))) kv::call_method(a[0], N_RadioClick);
        return py::none();
    });
}

// Whether two pair lists differ: in length, or in either name of a pair at some position.
bool pairs_differ(py::handle now, py::handle before) {
    Py_ssize_t n = kv::length(now);
    if (n != kv::length(before)) return true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto [x1, y1] = kv::unpack2(kv::steal(PySequence_GetItem(now.ptr(), i)));
        auto [x0, y0] = kv::unpack2(kv::steal(PySequence_GetItem(before.ptr(), i)));
        if (kv::compare_truth(x1, x0, Py_NE) || kv::compare_truth(y1, y0, Py_NE)) return true;
    }
    return false;
}
}  // namespace

void def_bar_handlers(py::handle cls) {
    kv::method(cls, "lnk", {P("self")}, [](kv::Args &a) -> py::object {
        py::object b = current(a[0]).first;
        return py::make_tuple(py::bool_(checked(kv::get_attr(b, N_linkx))), py::bool_(checked(kv::get_attr(b, N_linky))));
    }, "Whether the shown bundle's lnkX and lnkY boxes are checked.");

    kv::method(cls, "link_edited", {P("self")}, [](kv::Args &a) -> py::object {
        py::print("LinkEdited");
        kv::set_attr(a[0], N_link_dirty, py::bool_(true));
        return py::none();
    });

    kv::method(cls, "CR_action", {P("self")}, [](kv::Args &a) -> py::object {
        kv::set_attr(a[0], N_CR_flag, py::bool_(true));
        return py::none();
    });

    kv::method(cls, "AR_action", {P("self")}, [](kv::Args &a) -> py::object {
        kv::call_method(kv::get_attr(a[0], N_rt), N_all_enable_auto_range);
        return py::none();
    });

    toggle_handler(cls, "p_toggle", N_pb);
    toggle_handler(cls, "t_toggle", N_tb);

    kv::method(cls, "RadioClick", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        if (checked(kv::get_attr(self, N_pb)))
            kv::set_attr(self, N_mode, kv::text("P"));
        else if (checked(kv::get_attr(self, N_tb)))
            kv::set_attr(self, N_mode, kv::text("T"));
        kv::call_method(self, N_refresh_layout);
        kv::call_method(self, N_refresh_comb);
        return py::none();
    });

    kv::method(cls, "refresh_layout", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object mode = kv::get_attr(self, N_mode);
        kv::Name *going = nullptr, *coming = nullptr;
        if (kv::eq(mode, kv::text("P")))
            going = &N_ts, coming = &N_ps;
        else if (kv::eq(mode, kv::text("T")))
            going = &N_ps, coming = &N_ts;
        else
            return py::none();
        kv::call_method(kv::get_attr(self, *going), N_rm4l);
        kv::call_method(kv::get_attr(self, *coming), N_a2l, kv::get_attr(self, N_layout));
        return py::none();
    }, "Show the bundle of the current mode in the bar's row; the other keeps its values.");

    kv::method(cls, "refresh_comb", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object box = current(self).second;
        kv::call_method(self, N_generateXYFM);
        kv::call_method(self, N_textEdited);
        py::object names = kv::steal(PyObject_Str(kv::get_attr(box, N_CN).ptr()));
        kv::call_method(kv::get_attr(self, N_ytxt_lb), N_setToolTip, names);
        return py::none();
    }, "Re-read the forms and log boxes, re-match the pair text, and show the channel names as a tooltip.");

    kv::method(cls, "generateXYFM", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object b = current(self).first;
        kv::set_attr(self, N_fx, kv::call_method(kv::get_attr(b, N_fx), N_currentText));
        kv::set_attr(self, N_fy, kv::call_method(kv::get_attr(b, N_fy), N_currentText));
        kv::set_attr(self, N_lx, py::bool_(checked(kv::get_attr(b, N_lx))));
        kv::set_attr(self, N_ly, py::bool_(checked(kv::get_attr(b, N_ly))));
        kv::set_attr(self, N_xyfm_dirty, py::bool_(true));
        return py::none();
    }, "Read the shown bundle's forms and log boxes into fx, fy, lx and ly.");

    kv::method(cls, "textEdited", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        auto [b, box] = current(self);
        py::object text = kv::call_method(kv::get_attr(b, N_stx), N_text);
        py::object pairs = kv::call(kv::get_attr(mod(), N_xy_pair_from_match), text, kv::get_attr(box, N_CN));
        // The flag is only ever raised here: a change not yet handled by the window stays announced.
        if (pairs_differ(pairs, kv::get_attr(self, N_xypairs))) kv::set_attr(self, N_xypairs_dirty, py::bool_(true));
        kv::set_attr(self, N_xypairs, pairs);
        return py::none();
    }, "Match the shown bundle's pair text against the current box's names into xypairs.");
}

}  // namespace tuner
