// Root: reading and writing the settings tree `base` by key path.
//
// The walking of key paths and the alias map are run_core's module functions and `defs`; each is
// looked up when the call is made.  Failures are reported with a context line naming the key as the
// caller passed it, the cause chained.
#include "root_internal.hpp"
#include "tree_api.hpp"

namespace run_core::root {

void def_root_access(py::handle cls) {
    kv::method(cls, "keys", {P("self")}, [](kv::Args &a) -> py::object {
        py::handle self = a[0];
        // After a sort the keys come in execution order, until the next sort.
        if (py::hasattr(self, "s")) return py::list(self.attr("s").attr("keys")());
        return py::list(self.attr("base").attr("keys")());
    });

    kv::method(cls, "__setitem__", {P("self"), P("ks_"), P("v")}, [](kv::Args &a) {
        py::handle self = a[0];
        with_line("Root-__setitem__ key : \"{}\"\n", a[1], [&] {
            // Mapped twice: a leading name that the first mapping produced may itself be an alias.
            py::object key = self.attr("map")(self.attr("map")(a[1]));
            rc("on_set_key_str")(self.attr("base"), key, a[2]);
        });
        return py::none();
    });

    kv::method(cls, "map", {P("self"), P("k_")}, [](kv::Args &a) {
        static Name n_defs("defs");
        return tree::mapped_key(get_attr(a[0], n_defs), a[1]);  // defs._map_(k_)
    });

    kv::method(cls, "set", {P("self"), P("ks_"), P("v")}, [](kv::Args &a) {
        py::handle self = a[0];
        with_line("Root-set key : \"{}\"\n", a[1], [&] { rc("set_key_str")(self.attr("base"), a[1], a[2]); });
        return py::none();
    });

    kv::method(cls, "__getitem__", {P("self"), P("ks_")}, [](kv::Args &a) {
        py::handle self = a[0];
        return with_line("Root-getting key : \"{}\"\n", a[1],
                         [&] { return rc("get_key_str")(self.attr("base"), a[1]); });
    });
}

}  // namespace run_core::root
