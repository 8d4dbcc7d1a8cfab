// Root: reading and writing the settings tree `base` by key path.
//
// The walking of key paths and the alias map are run_core's module functions and `defs`; each is
// looked up when the call is made.  Failures are reported with a context line naming the key as the
// caller passed it, the cause chained.
#include "root_internal.hpp"
#include "tree_api.hpp"

namespace run_core::root {
namespace {

Global G_on_set_key_str{"on_set_key_str"}, G_set_key_str{"set_key_str"};
Name n_s("s"), n_base("base"), n_keys("keys"), n_map("map"), n_defs("defs");

py::object keys(kv::Args &a) {
    py::handle self = a[0];
    // After a sort the keys come in execution order, until the next sort.
    if (py::object s = attr_opt(self, n_s)) return as_list(call_method(s, n_keys));
    return as_list(call_method(get_attr(self, n_base), n_keys));
}

py::object setitem(kv::Args &a) {
    py::handle self = a[0];
    kv::with_context(context_line("Root-__setitem__ key : \"{}\"\n", a[1]), [&] {
        // Mapped twice: a leading name that the first mapping produced may itself be an alias.
        py::object key = call_method(self, n_map, call_method(self, n_map, a[1]));
        call(G_on_set_key_str.value(), get_attr(self, n_base), key, a[2]);
    });
    return py::none();
}

py::object map(kv::Args &a) { return tree::mapped_key(get_attr(a[0], n_defs), a[1]); }  // defs._map_(k_)

py::object set(kv::Args &a) {
    py::handle self = a[0];
    kv::with_context(context_line("Root-set key : \"{}\"\n", a[1]),
                     [&] { call(G_set_key_str.value(), get_attr(self, n_base), a[1], a[2]); });
    return py::none();
}

py::object getitem(kv::Args &a) {
    py::handle self = a[0];
    return kv::with_context(context_line("Root-getting key : \"{}\"\n", a[1]),
                            [&] { return call(G_get_key_str.value(), get_attr(self, n_base), a[1]); });
}

}  // namespace

void def_root_access(py::handle cls) {
    kv::method(cls, "keys", {P("self")}, keys, "The top-level keys of the settings, in their order.");
    kv::method(cls, "__setitem__", {P("self"), P("ks_"), P("v")}, setitem,
               "root[ks_] = v: set the setting ks_ (a key path; short names of MAP are mapped, so\n"
               "\"!sample-gate\" may stand for \"!bench-sample-gate\").  v is a value, an expression text,\n"
               "or a vol (a sweep).  A key that exists keeps its place in the order of the settings.");
    kv::method(cls, "map", {P("self"), P("k_")}, map, "The key k_ with its short name of MAP replaced by the full one.");
    kv::method(cls, "set", {P("self"), P("ks_"), P("v")}, set, "root.set(ks_, v): the same as root[ks_] = v.");
    kv::method(cls, "__getitem__", {P("self"), P("ks_")}, getitem,
               "root[ks_]: the setting ks_ as stored (an expression text stays a text); short names are mapped.");
}

}  // namespace run_core::root
