// Root attributes of a run data file (the run browser's marks and scripts) and the member listing.
#include "h5_store.hpp"

namespace h5_store {

void def_print_tree(py::module_ &m) {
    kv::def(m, "print_tree", {P("fn").typed(kv::t_str())}, [](kv::Args &a) -> py::object {
        OpenFile f(a[0], "r");
        mattr("print_tree_rec")(f.file());
        f.close();
        return py::none();
    }, "Print the member tree of the file fn.");
}

void def_print_tree_rec(py::module_ &m) {
    kv::def(m, "print_tree_rec", {P("w"), P("idt").typed(kv::t_int()).def(py::int_(0))},
            [](kv::Args &a) -> py::object {
                py::object indent = mattr("TABS") * a[1];
                if (py::hasattr(a[0], "keys")) {
                    py::object next = a[1] + py::int_(1);
                    for (py::handle item : a[0].attr("items")()) {
                        py::print(indent + item[py::int_(0)] + py::str(":"));
                        mattr("print_tree_rec")(item[py::int_(1)], next);
                    }
                } else {
                    py::print(indent, a[0]);
                }
                return py::none();
            },
            "Print the members of w (a group, file, mapping or dataset) at depth idt.");
}

void def_set_attr(py::module_ &m) {
    kv::def(m, "set_attr", {P("fn"), P("w").typed(kv::t_str()), P("attr")}, [](kv::Args &a) -> py::object {
        OpenFile f(a[0], "a");
        f.file().attr("attrs")[a[1]] = a[2];
        f.close();
        return py::none();
    }, "Set the root attribute w of the file fn (created when missing) to attr.");
}

void def_get_attr(py::module_ &m) {
    kv::def(m, "get_attr", {P("fn"), P("w").typed(kv::t_str()), P("default")}, [](kv::Args &a) -> py::object {
        OpenFile f(a[0], "r");
        py::object attrs = f.file().attr("attrs");
        py::object result = attrs.contains(a[1]) ? py::object(attrs[a[1]]) : a[2];
        f.close();
        return result;
    }, "The root attribute w of the file fn, or default when the file has none of that name.");
}

}  // namespace h5_store
