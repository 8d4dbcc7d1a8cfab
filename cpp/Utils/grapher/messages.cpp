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
    auto message = [&m](const char *name, const char *doc) {
        return kv::make_class(m, name, py::tuple(), py::dict(), doc);
    };
    message("Clear", "A message of the real-time window: empty the history and the curves.");
    message("PRoll", "A message of the real-time window: start a new layer of points.");
    kv::method(message("CN", "A message of the real-time window: CN(mode_, arg_), the channel names arg_ (a list) of\n"
                             "the point channels when mode_ is \"P\", of the trace channels when it is \"T\"."),
               "__init__", {P("self"), P("mode_"), P("arg_")}, init_mode_arg);
    kv::method(message("Angle", "A message of the real-time window that it takes and ignores."), "__init__",
               {P("self"), P("arg_")}, init_arg);
    kv::method(message("Points", "A message of the real-time window: Points(arg_), one point, a value per point\n"
                                 "channel in the order of the names last given by CN(\"P\", ...)."),
               "__init__", {P("self"), P("arg_")}, init_arg);
    kv::method(message("Traces", "A message of the real-time window: Traces(arg_), one trace set, a sequence of\n"
                                 "values per trace channel in the order of the names last given by CN(\"T\", ...)."),
               "__init__", {P("self"), P("arg_")}, init_arg);
}

void def_rotate(py::module_ &m) { kv::def(m, "rotate", {P("dat"), P("ang")}, rotate); }

}  // namespace grapher
