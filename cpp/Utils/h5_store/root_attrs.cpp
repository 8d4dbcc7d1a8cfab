// Root attributes of a run data file: the run browser's marks and scripts.
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_attrs{"attrs"};

py::object set_attr(kv::Args &a) {
    OpenFile f(a[0], "a");
    kv::set_item(kv::get_attr(f.file(), n_attrs), a[1], a[2]);
    f.close();
    return py::none();
}

py::object get_attr(kv::Args &a) {
    OpenFile f(a[0], "r");
    py::object attrs = kv::get_attr(f.file(), n_attrs);
    py::object result = kv::contains(attrs, a[1]) ? kv::get_item(attrs, a[1]) : a[2];
    f.close();
    return result;
}

}  // namespace

void def_set_attr(py::module_ &m) {
    kv::def(m, "set_attr", {P("fn"), P("w").typed(kv::t_str()), P("attr")}, set_attr,
            "Set the root attribute w of the file fn (created when missing) to attr.");
}

void def_get_attr(py::module_ &m) {
    kv::def(m, "get_attr", {P("fn"), P("w").typed(kv::t_str()), P("default")}, get_attr,
            "The root attribute w of the file fn, or default when the file has none of that name.");
}

}  // namespace h5_store
