// PW's key and mouse overrides.  Qt calls them, so each runs under the slot guard: an error is
// printed with its traceback and the panel goes on (a clipboard that cannot copy, for one).
#include "charter.hpp"

namespace charter {
using kv::P;

namespace {

Global G_hasCliper{"hasCliper"}, G_pc{"pc"};

kv::Name n_text("text"), n_autoRange("autoRange"), n_setAutoPan("setAutoPan"), n_range_select("range_select"),
    n_button("button"), n_flags("flags"), n_pos("pos"), n_mapSceneToView("mapSceneToView"), n_x("x"),
    n_copy("copy"), n_clippos1("clippos1"), n_clippos2("clippos2"), n_keyPressEvent("keyPressEvent"),
    n_keyReleaseEvent("keyReleaseEvent"), n_mousePressEvent("mousePressEvent"),
    n_mouseReleaseEvent("mouseReleaseEvent"), n_mouseDoubleClickEvent("mouseDoubleClickEvent");

bool is_letter(py::handle text, const char *lower, const char *upper) {
    return kv::eq(text, py::str(lower)) || kv::eq(text, py::str(upper));
}

// x, in view coordinates, of the event's position.
py::object view_x(py::handle self, py::handle ev) {
    py::object point = kv::call_method(view_box(self), n_mapSceneToView, kv::call_method(ev, n_pos));
    return kv::call_method(point, n_x);
}

// The base class's handler `name` with the panel and the event.
void to_base(kv::Name &name, py::handle self, py::handle ev) { kv::call(kv::get_attr(plot_widget, name), self, ev); }

// A button other than the middle one (4) goes to the base's handler `name`; true when it went.
bool passed_to_base(kv::Name &name, py::handle self, py::handle ev) {
    if (kv::eq(kv::call_method(ev, n_button), py::int_(4))) return false;
    to_base(name, self, ev);
    return true;
}

// The panel's actions of one key, at its press (press true) or its release.
void key_actions(py::handle self, py::handle ev, bool press) {
    py::object text = kv::call_method(ev, n_text);
    if (is_letter(text, "f", "F")) kv::call_method(view_box(self), n_autoRange);
    if (is_letter(text, "a", "A")) kv::call_method(view_box(self), n_setAutoPan);
    if (is_letter(text, "r", "R")) kv::set_attr(self, n_range_select, py::bool_(press));
}

py::object keyPressEvent(kv::Args &a) {
    key_actions(a[0], a[1], true);
    to_base(n_keyPressEvent, a[0], a[1]);
    return py::none();
}

py::object keyReleaseEvent(kv::Args &a) {
    key_actions(a[0], a[1], false);
    to_base(n_keyReleaseEvent, a[0], a[1]);
    return py::none();
}

py::object mousePressEvent(kv::Args &a) {
    py::handle self = a[0], ev = a[1];
    if (passed_to_base(n_mousePressEvent, self, ev)) return py::none();
    py::print(py::int_(kv::call_method(ev, n_flags)));
    if (!kv::truth(G_hasCliper.get())) return py::none();
    py::print("Mouse is pressed");
    kv::set_attr(self, n_clippos1, view_x(self, ev));
    return py::none();
}

py::object mouseReleaseEvent(kv::Args &a) {
    py::handle self = a[0], ev = a[1];
    if (passed_to_base(n_mouseReleaseEvent, self, ev)) return py::none();
    if (!kv::truth(G_hasCliper.get())) return py::none();
    py::print("Mouse is released");
    py::object x2 = view_x(self, ev);
    kv::set_attr(self, n_clippos2, x2);
    py::object text = py::str(x2);
    if (kv::truth(kv::get_attr(self, n_range_select)))
        text = kv::add(kv::add(py::str(kv::get_attr(self, n_clippos1)), py::str(",")), text);
    kv::call_method(G_pc.get(), n_copy, text);
    return py::none();
}

py::object mouseDoubleClickEvent(kv::Args &a) {
    to_base(n_mouseDoubleClickEvent, a[0], a[1]);
    return py::none();
}

}  // namespace

void def_pw_input(py::module_ &m) {
    py::object PW = m.attr("PW");
    kv::method(PW, "keyPressEvent", {P("self"), P("ev")}, kv::slot(keyPressEvent),
               "f fits the view, a sets auto-pan, r (held) turns range mode on; then the base's handling.");
    kv::method(PW, "keyReleaseEvent", {P("self"), P("ev")}, kv::slot(keyReleaseEvent),
               "f fits the view, a sets auto-pan, r ends range mode; then the base's handling.");
    kv::method(PW, "mousePressEvent", {P("self"), P("ev")}, kv::slot(mousePressEvent),
               "The middle button records the x under the pointer; other buttons go to the base.");
    kv::method(PW, "mouseReleaseEvent", {P("self"), P("ev")}, kv::slot(mouseReleaseEvent),
               "The middle button copies the x under the pointer (with r held: the press's x, a comma and\n"
               "the release's x) to the clipboard; other buttons go to the base.");
    kv::method(PW, "mouseDoubleClickEvent", {P("self"), P("ev")}, kv::slot(mouseDoubleClickEvent),
               "Handled by the base.");
}

}  // namespace charter
