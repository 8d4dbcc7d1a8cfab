// The plot messages: plain classes that carry the very objects they are given across the window's
// queue (pickled by reference to their class), and the unused module function `rotate`.
#include "grapher.hpp"

namespace grapher {

namespace {

kv::Name n_arg("arg");

// CN.__init__(mode_, arg_): the mode and the channel names, stored unchanged.
py::object init_mode_arg(kv::Args &a) {
    kv::set_attr(a[0], n_mode, a[1]);
    kv::set_attr(a[0], n_arg, a[2]);
    return py::none();
}

// Angle, Points, Traces .__init__(arg_): the message's one object, stored unchanged.
py::object init_arg(kv::Args &a) {
    kv::set_attr(a[0], n_arg, a[1]);
    return py::none();
}

py::object rotate(kv::Args &) { return py::none(); }

}  // namespace

void def_messages(py::module_ &m) {
    kv::make_class(m, "Clear");
    kv::make_class(m, "PRoll");
    kv::method(kv::make_class(m, "CN"), "__init__", {P("self"), P("mode_"), P("arg_")}, init_mode_arg);
    kv::method(kv::make_class(m, "Angle"), "__init__", {P("self"), P("arg_")}, init_arg);
    kv::method(kv::make_class(m, "Points"), "__init__", {P("self"), P("arg_")}, init_arg);
    kv::method(kv::make_class(m, "Traces"), "__init__", {P("self"), P("arg_")}, init_arg);
}

void def_rotate(py::module_ &m) { kv::def(m, "rotate", {P("dat"), P("ang")}, rotate); }

}  // namespace grapher
