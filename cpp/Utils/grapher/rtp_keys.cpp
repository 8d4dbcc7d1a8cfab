// The keyboard map: sixteen keys step the pair, switch the mode, cycle the forms and turn the
// angles. Modifiers are not looked at, so Shift+W acts as W.
#include "grapher.hpp"

namespace grapher {

namespace {

kv::Name n_actions("actions"), n_key("key");

// Runs the operation that the class table `actions` of RTP, as the module binds it now, maps the
// pressed key to.
py::object keyPressEvent(kv::Args &a) {
    py::object key = kv::call_method(a[1], n_key);
    py::object table = kv::get_attr(G_RTP.get(), n_actions);
    if (kv::contains(table, key)) kv::call(kv::get_item(table, key), a[0]);
    return py::none();
}

}  // namespace

void def_rtp_keys(py::handle cls) {
    py::object Qt = G_Qt.value();
    py::dict actions;
    struct Binding { const char *key, *method; };
    for (const Binding &b : {Binding{"Key_W", "move_y_down"}, Binding{"Key_Up", "move_y_down"},
                             Binding{"Key_S", "move_y_up"}, Binding{"Key_Down", "move_y_up"},
                             Binding{"Key_A", "move_x_down"}, Binding{"Key_Left", "move_x_down"},
                             Binding{"Key_D", "move_x_up"}, Binding{"Key_Right", "move_x_up"},
                             Binding{"Key_P", "point_click"}, Binding{"Key_T", "trace_click"},
                             Binding{"Key_R", "move_fx"}, Binding{"Key_V", "move_fy"},
                             Binding{"Key_Q", "rxminus"}, Binding{"Key_Z", "ryminus"},
                             Binding{"Key_E", "rxplus"}, Binding{"Key_C", "ryplus"}}) {
        py::object code = kv::steal(PyNumber_Index(Qt.attr(b.key).ptr()));
        actions[code] = kv::get_item(cls.attr("__dict__"), kv::text(b.method));
    }
    cls.attr("actions") = actions;

    kv::method(cls, "keyPressEvent", {P("self"), P("event")}, kv::slot(keyPressEvent),
               "Run the operation that `actions` maps the pressed key to.");
}

}  // namespace grapher
