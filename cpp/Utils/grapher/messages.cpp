// The plot messages: plain classes that carry the very objects they are given across the window's
// queue (pickled by reference to their class), and the unused module function `rotate`.
#include "grapher.hpp"

namespace grapher {

namespace {

// A message class whose constructor stores each argument, unchanged, under its field name.
void message_class(py::module_ &m, const char *name, std::vector<std::pair<const char *, const char *>> fields) {
    py::object cls = kv::make_class(m, name);
    std::vector<P> params{P("self")};
    for (auto &f : fields) params.emplace_back(f.second);
    kv::method(cls, "__init__", std::move(params), [fields](kv::Args &a) -> py::object {
        for (size_t i = 0; i < fields.size(); ++i) a[0].attr(fields[i].first) = a[i + 1];
        return py::none();
    });
}

}  // namespace

void def_messages(py::module_ &m) {
    kv::make_class(m, "Clear");
    kv::make_class(m, "PRoll");
    message_class(m, "CN", {{"mode", "mode_"}, {"arg", "arg_"}});
    message_class(m, "Angle", {{"arg", "arg_"}});
    message_class(m, "Points", {{"arg", "arg_"}});
    message_class(m, "Traces", {{"arg", "arg_"}});
}

void def_rotate(py::module_ &m) {
    kv::def(m, "rotate", {P("dat"), P("ang")}, [](kv::Args &) { return py::none(); });
}

}  // namespace grapher
