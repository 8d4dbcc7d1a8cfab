// PW's key and mouse overrides.  Qt calls them, so each runs under the slot guard: an error is
// printed with its traceback and the panel goes on (a clipboard that cannot copy, for one).
#include "charter.hpp"

namespace charter {
using kv::P;

namespace {

kv::Name N_text("text"), N_plotItem("plotItem"), N_vb("vb"), N_autoRange("autoRange"), N_setAutoPan("setAutoPan"),
    N_range_select("range_select"), N_button("button"), N_flags("flags"), N_pos("pos"),
    N_mapSceneToView("mapSceneToView"), N_x("x"), N_hasCliper("hasCliper"), N_pc("pc"), N_copy("copy"),
    N_clippos1("clippos1"), N_clippos2("clippos2");

py::object view_box(py::handle self) { return kv::get_attr(kv::get_attr(self, N_plotItem), N_vb); }

bool is_letter(py::handle text, const char *lower, const char *upper) {
    return kv::eq(text, py::str(lower)) || kv::eq(text, py::str(upper));
}

// x, in view coordinates, of the event's position.
py::object view_x(py::handle self, py::handle ev) {
    py::object point = kv::call_method(view_box(self), N_mapSceneToView, kv::call_method(ev, N_pos));
    return kv::call_method(point, N_x);
}

// A button other than the middle one (4) goes to the base's handler `name`; true when it went.
bool passed_to_base(py::handle base, const char *name, py::handle self, py::handle ev) {
    if (kv::eq(kv::call_method(ev, N_button), py::int_(4))) return false;
    base.attr(name)(self, ev);
    return true;
}

// The panel's actions of one key, at its press (press true) or its release.
void key_actions(py::handle self, py::handle ev, bool press) {
    py::object text = kv::call_method(ev, N_text);
    if (is_letter(text, "f", "F")) kv::call_method(view_box(self), N_autoRange);
    if (is_letter(text, "a", "A")) kv::call_method(view_box(self), N_setAutoPan);
    if (is_letter(text, "r", "R")) kv::set_attr(self, N_range_select, py::bool_(press));
}

}  // namespace

void def_pw_input(py::module_ &m) {
    py::module_ mod = m;
    py::object PW = m.attr("PW");
    py::object base = m.attr("pg").attr("PlotWidget");

    kv::method(PW, "keyPressEvent", {P("self"), P("ev")}, kv::slot([base](kv::Args &a) -> py::object {
        key_actions(a[0], a[1], true);
        base.attr("keyPressEvent")(a[0], a[1]);
        return py::none();
    }), "f fits the view, a sets auto-pan, r (held) turns range mode on; then the base's handling.");
    kv::method(PW, "keyReleaseEvent", {P("self"), P("ev")}, kv::slot([base](kv::Args &a) -> py::object {
        key_actions(a[0], a[1], false);
        base.attr("keyReleaseEvent")(a[0], a[1]);
        return py::none();
    }), "f fits the view, a sets auto-pan, r ends range mode; then the base's handling.");

    kv::method(PW, "mousePressEvent", {P("self"), P("ev")}, kv::slot([mod, base](kv::Args &a) -> py::object {
        py::handle self = a[0], ev = a[1];
        if (passed_to_base(base, "mousePressEvent", self, ev)) return py::none();
        py::print(py::int_(kv::call_method(ev, N_flags)));
        if (!kv::truth(kv::get_attr(mod, N_hasCliper))) return py::none();
        py::print("Mouse is pressed");
        kv::set_attr(self, N_clippos1, view_x(self, ev));
        return py::none();
    }), "The middle button records the x under the pointer; other buttons go to the base.");

    kv::method(PW, "mouseReleaseEvent", {P("self"), P("ev")}, kv::slot([mod, base](kv::Args &a) -> py::object {
        py::handle self = a[0], ev = a[1];
        if (passed_to_base(base, "mouseReleaseEvent", self, ev)) return py::none();
        if (!kv::truth(kv::get_attr(mod, N_hasCliper))) return py::none();
        py::print("Mouse is released");
        py::object x2 = view_x(self, ev);
        kv::set_attr(self, N_clippos2, x2);
        py::object text = py::str(x2);
        if (kv::truth(kv::get_attr(self, N_range_select)))
            text = kv::add(kv::add(py::str(kv::get_attr(self, N_clippos1)), py::str(",")), text);
        kv::call_method(kv::get_attr(mod, N_pc), N_copy, text);
        return py::none();
    }), "The middle button copies the x under the pointer (with r held: the press's x, a comma and\n"
        "the release's x) to the clipboard; other buttons go to the base.");

    kv::method(PW, "mouseDoubleClickEvent", {P("self"), P("ev")}, kv::slot([base](kv::Args &a) -> py::object {
        base.attr("mouseDoubleClickEvent")(a[0], a[1]);
        return py::none();
    }), "Handled by the base.");
}

}  // namespace charter
