// The selection widgets: a combo box and a line edit that keep one change callback each (a value
// set from code reaches the same callback as a user's edit), the form chooser, and the bundle of
// the seven widgets that choose pairs, forms, log axes and axis links for one kind of data.
#include "tuner.hpp"

namespace tuner {
using kv::P;

namespace {
inline kv::Name N_on_change("on_change_callable"), N_activated("activated"), N_editingFinished("editingFinished"),
    N_toggled("toggled"), N_setCurrentIndex("setCurrentIndex"), N_setText("setText"), N_addItem("addItem"),
    N_setParent("setParent"), N_addWidget("addWidget"), N_connect("connect"), N_init("__init__"),
    N_QComboBox("QComboBox"), N_QtWidgets("QtWidgets"), N_Combo("Combo"), N_LineEdit("LineEdit"),
    N_FMTCombo("FMTCombo");

// Calls the widget's change callback once when it is callable; a widget that never had one
// (None, or a line edit before its first connect) only keeps the value.
void run_change_callback(py::handle self) {
    py::object cb = kv::attr_opt(self, N_on_change);
    if (cb && PyCallable_Check(cb.ptr())) kv::call(cb);
}

// connect and set_idx, as Combo and FMTCombo both define them.
void def_combo_methods(py::handle cls) {
    kv::method(cls, "connect", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        kv::set_attr(a[0], N_on_change, a[1]);
        // The variant of `activated` that carries the chosen text; the callback hears nothing of it.
        py::object text_variant = kv::get_item(kv::get_attr(a[0], N_activated),
                                               reinterpret_cast<PyObject *>(&PyUnicode_Type));
        connect_slot(text_variant, a[1]);
        return py::none();
    }, "Make w the change callback and add a connection of the activated signal to it.");
    kv::method(cls, "set_idx", {P("self"), P("idx")}, [](kv::Args &a) -> py::object {
        kv::call_method(a[0], N_setCurrentIndex, a[1]);
        run_change_callback(a[0]);
        return py::none();
    }, "Make entry idx current, then call the change callback once.");
}
}  // namespace

void def_combo(py::module_ &m) {
    py::object cls = kv::make_class(m, "Combo", py::make_tuple(m.attr("QComboBox")));
    kv::method(cls, "__init__", {P("self")}, [](kv::Args &a) -> py::object {
        kv::call_method(kv::get_attr(mod(), N_QComboBox), N_init, a[0]);
        kv::set_attr(a[0], N_on_change, py::none());
        return py::none();
    });
    def_combo_methods(cls);
}

void def_fmt_combo(py::module_ &m) {
    py::object cls = kv::make_class(m, "FMTCombo", py::make_tuple(m.attr("Combo")));
    kv::method(cls, "__init__", {P("self")}, [](kv::Args &a) -> py::object {
        kv::call_method(kv::get_attr(mod(), N_Combo), N_init, a[0]);
        for (const char *form : {"mag", "phase", "real", "imag"}) kv::call_method(a[0], N_addItem, kv::text(form));
        return py::none();
    });
    def_combo_methods(cls);
}

void def_line_edit(py::module_ &m) {
    py::object cls = kv::make_class(m, "LineEdit", py::make_tuple(m.attr("QLineEdit")));
    kv::method(cls, "connect", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        kv::set_attr(a[0], N_on_change, a[1]);
        connect_slot(kv::get_attr(a[0], N_editingFinished), a[1]);
        return py::none();
    }, "Make w the change callback and add a connection of the editingFinished signal to it.");
    kv::method(cls, "set_text", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        kv::call_method(a[0], N_setText, a[1]);
        run_change_callback(a[0]);
        return py::none();
    }, "Set the text to w, then call the change callback once.");
}

namespace {
struct Cell {
    const char *name;
    int column;
};
// The bundle's widgets in the order they are made, and the column of row 0 each takes in the bar.
constexpr Cell cells[] = {{"stx", 3}, {"fx", 5}, {"fy", 7}, {"lx", 10}, {"ly", 11}, {"linkx", 12}, {"linky", 13}};
}  // namespace

void def_selection_bundle(py::module_ &m) {
    py::object cls = kv::make_class(m, "SelectionBundle");
    kv::method(cls, "__init__", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        py::object check_box = kv::get_attr(mod(), N_QtWidgets).attr("QCheckBox");
        self.attr("stx") = kv::call(kv::get_attr(mod(), N_LineEdit));
        self.attr("fx") = kv::call(kv::get_attr(mod(), N_FMTCombo));
        self.attr("fy") = kv::call(kv::get_attr(mod(), N_FMTCombo));
        self.attr("lx") = kv::call(check_box, kv::text("logX"));
        self.attr("ly") = kv::call(check_box, kv::text("logY"));
        self.attr("linkx") = kv::call(check_box, kv::text("lnkX"));
        self.attr("linky") = kv::call(check_box, kv::text("lnkY"));
        return py::none();
    });
    kv::method(cls, "connect", {P("self"), P("w"), P("u"), P("z")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0], w = a[1], u = a[2], z = a[3];
        kv::call_method(self.attr("stx"), N_connect, w);
        kv::call_method(self.attr("fx"), N_connect, u);
        kv::call_method(self.attr("fy"), N_connect, u);
        connect_slot(kv::get_attr(self.attr("lx"), N_toggled), u);
        connect_slot(kv::get_attr(self.attr("ly"), N_toggled), u);
        connect_slot(kv::get_attr(self.attr("linkx"), N_toggled), z);
        connect_slot(kv::get_attr(self.attr("linky"), N_toggled), z);
        return py::none();
    }, "w hears the pair expression, u the forms and log boxes, z the link boxes.");
    kv::method(cls, "rm4l", {P("self")}, [](kv::Args &a) -> py::object {
        for (const Cell &c : cells) kv::call_method(a[0].attr(c.name), N_setParent, py::none());
        return py::none();
    }, "Take the seven widgets out of the layout that holds them; they keep their values.");
    kv::method(cls, "a2l", {P("self"), P("layout")}, [](kv::Args &a) -> py::object {
        for (const Cell &c : cells)
            kv::call_method(a[1], N_addWidget, a[0].attr(c.name), py::int_(0), py::int_(c.column));
        return py::none();
    }, "Put the seven widgets into row 0 of the grid layout.");
}

}  // namespace tuner
