// The selection widgets: a combo box and a line edit that keep one change callback each (a value
// set from code reaches the same callback as a user's edit), the form chooser, and the bundle of
// the seven widgets that choose pairs, forms, log axes and axis links for one kind of data.
#include "tuner.hpp"

namespace tuner {
using kv::P;

namespace {
kv::Name n_on_change("on_change_callable"), n_activated("activated"), n_editingFinished("editingFinished"),
    n_setCurrentIndex("setCurrentIndex"), n_setText("setText"), n_addItem("addItem"), n_setParent("setParent"),
    n_QCheckBox("QCheckBox");

// The base classes and the module's own widget classes, as the module binds them when one is made.
Global G_QComboBox{"QComboBox"}, G_Combo{"Combo"}, G_LineEdit{"LineEdit"}, G_FMTCombo{"FMTCombo"};

struct Cell {
    kv::Name *name;
    int column;
};
// The bundle's widgets in the order they are made, and the column of row 0 each takes in the bar.
const Cell cells[] = {{&n_stx, 3}, {&n_fx, 5}, {&n_fy, 7}, {&n_lx, 10}, {&n_ly, 11}, {&n_linkx, 12}, {&n_linky, 13}};

// Calls the widget's change callback once when it is callable; a widget that never had one
// (None, or a line edit before its first connect) only keeps the value.
void run_change_callback(py::handle self) {
    py::object cb = kv::attr_opt(self, n_on_change);
    if (cb && PyCallable_Check(cb.ptr())) kv::call(cb);
}

// ---------------------------------------------------------------- Combo and FMTCombo

py::object combo_init(kv::Args &a) {
    kv::call_method(G_QComboBox.get(), n_init, a[0]);
    kv::set_attr(a[0], n_on_change, py::none());
    return py::none();
}

py::object fmt_combo_init(kv::Args &a) {
    kv::call_method(G_Combo.get(), n_init, a[0]);
    for (const char *form : {"mag", "phase", "real", "imag"}) kv::call_method(a[0], n_addItem, kv::text(form));
    return py::none();
}

py::object combo_connect(kv::Args &a) {
    kv::set_attr(a[0], n_on_change, a[1]);
    // The variant of `activated` that carries the chosen text; the callback hears nothing of it.
    py::object text_variant = kv::get_item(kv::get_attr(a[0], n_activated), reinterpret_cast<PyObject *>(&PyUnicode_Type));
    connect_slot(text_variant, a[1]);
    return py::none();
}

py::object set_idx(kv::Args &a) {
    kv::call_method(a[0], n_setCurrentIndex, a[1]);
    run_change_callback(a[0]);
    return py::none();
}

// connect and set_idx, as Combo and FMTCombo both define them.
void def_combo_methods(py::handle cls) {
    kv::method(cls, "connect", {P("self"), P("w")}, combo_connect,
               "Make w the change callback and add a connection of the activated signal to it.");
    kv::method(cls, "set_idx", {P("self"), P("idx")}, set_idx,
               "Make entry idx current, then call the change callback once.");
}

// ---------------------------------------------------------------- LineEdit

py::object line_edit_connect(kv::Args &a) {
    kv::set_attr(a[0], n_on_change, a[1]);
    connect_slot(kv::get_attr(a[0], n_editingFinished), a[1]);
    return py::none();
}

py::object set_text(kv::Args &a) {
    kv::call_method(a[0], n_setText, a[1]);
    run_change_callback(a[0]);
    return py::none();
}

// ---------------------------------------------------------------- SelectionBundle

py::object bundle_init(kv::Args &a) {
    py::handle self = a[0];
    py::object check_box = kv::get_attr(G_QtWidgets.get(), n_QCheckBox);
    kv::set_attr(self, n_stx, kv::call(G_LineEdit.get()));
    kv::set_attr(self, n_fx, kv::call(G_FMTCombo.get()));
    kv::set_attr(self, n_fy, kv::call(G_FMTCombo.get()));
    kv::set_attr(self, n_lx, kv::call(check_box, kv::text("logX")));
    kv::set_attr(self, n_ly, kv::call(check_box, kv::text("logY")));
    kv::set_attr(self, n_linkx, kv::call(check_box, kv::text("lnkX")));
    kv::set_attr(self, n_linky, kv::call(check_box, kv::text("lnkY")));
    return py::none();
}

py::object bundle_connect(kv::Args &a) {
    py::handle self = a[0], w = a[1], u = a[2], z = a[3];
    kv::call_method(kv::get_attr(self, n_stx), n_connect, w);
    kv::call_method(kv::get_attr(self, n_fx), n_connect, u);
    kv::call_method(kv::get_attr(self, n_fy), n_connect, u);
    connect_slot(kv::get_attr(kv::get_attr(self, n_lx), n_toggled), u);
    connect_slot(kv::get_attr(kv::get_attr(self, n_ly), n_toggled), u);
    connect_slot(kv::get_attr(kv::get_attr(self, n_linkx), n_toggled), z);
    connect_slot(kv::get_attr(kv::get_attr(self, n_linky), n_toggled), z);
    return py::none();
}

py::object rm4l(kv::Args &a) {
    for (const Cell &c : cells) kv::call_method(kv::get_attr(a[0], *c.name), n_setParent, py::none());
    return py::none();
}

py::object a2l(kv::Args &a) {
    for (const Cell &c : cells)
        kv::call_method(a[1], n_addWidget, kv::get_attr(a[0], *c.name), py::int_(0), py::int_(c.column));
    return py::none();
}

}  // namespace

void def_combo(py::module_ &m) {
    py::object cls = kv::make_class(m, "Combo", py::make_tuple(m.attr("QComboBox")));
    kv::method(cls, "__init__", {P("self")}, combo_init);
    def_combo_methods(cls);
}

void def_fmt_combo(py::module_ &m) {
    py::object cls = kv::make_class(m, "FMTCombo", py::make_tuple(m.attr("Combo")));
    kv::method(cls, "__init__", {P("self")}, fmt_combo_init);
    def_combo_methods(cls);
}

void def_line_edit(py::module_ &m) {
    py::object cls = kv::make_class(m, "LineEdit", py::make_tuple(m.attr("QLineEdit")));
    kv::method(cls, "connect", {P("self"), P("w")}, line_edit_connect,
               "Make w the change callback and add a connection of the editingFinished signal to it.");
    kv::method(cls, "set_text", {P("self"), P("w")}, set_text, "Set the text to w, then call the change callback once.");
}

void def_selection_bundle(py::module_ &m) {
    py::object cls = kv::make_class(m, "SelectionBundle");
    kv::method(cls, "__init__", {P("self")}, bundle_init);
    kv::method(cls, "connect", {P("self"), P("w"), P("u"), P("z")}, bundle_connect,
               "w hears the pair expression, u the forms and log boxes, z the link boxes.");
    kv::method(cls, "rm4l", {P("self")}, rm4l,
               "Take the seven widgets out of the layout that holds them; they keep their values.");
    kv::method(cls, "a2l", {P("self"), P("layout")}, a2l, "Put the seven widgets into row 0 of the grid layout.");
}

}  // namespace tuner
