// References between settings: finding "$" references and "&" machine references in a text,
// taking the path out of one, and resolving a path relative to the referring key first and from
// the top of the tree second.
#include "run_core.hpp"
#include "tree_api.hpp"

namespace run_core {
namespace tree {
namespace {

using kv::P;

Global G_ref4("ref4"), G_ref5("ref5");
Name n_findall("findall");

py::object ref_str_impl(py::handle s) {
    if (end_char_is(s, '}', true)) {
        Py_ssize_t two = 2, minus_one = -1;
        return slice_of(s, &two, &minus_one);
    }
    Py_ssize_t one = 1;
    return slice_of(s, &one, nullptr);
}

// Every match of the unbraced pattern, then every match of the braced one, each left to right.
py::object find_both(Global &unbraced, Global &braced, py::handle s) {
    py::object first = call_method(unbraced.get(), n_findall, s);
    py::object second = call_method(braced.get(), n_findall, s);
    return add(first, second);
}

py::object get_refs_impl(py::handle s) { return find_both(G_ref1, G_ref2, s); }

py::object resolve_path_impl(py::handle r, py::handle cur_str, py::handle path_str, py::handle m) {
    py::object candidate = resolve_local_key_str(cur_str, path_str);
    if (truth(have_key_list(r, candidate, m))) return jnk(candidate);
    if (truth(have_key_str(r, path_str, m))) return borrow(path_str);
    return py::none();
}

}  // namespace

py::object ref_str(py::handle s) { return G_ref_str.call(ref_str_impl, s); }
py::object get_refs(py::handle s) { return G_get_refs.call(get_refs_impl, s); }

}  // namespace tree

using kv::P;
using namespace tree;

void def_references(py::module_ &m) {
    def_global(m, G_ref_str, {P("s")}, [](kv::Args &a) { return ref_str_impl(a[0]); },
               "The path of one reference text: '${a/b}' and '$a/b' both give 'a/b'.");
    def_global(m, G_get_refs, {P("s")}, [](kv::Args &a) { return get_refs_impl(a[0]); },
               "The \"$\" references of text s: the unbraced ones first, then the braced ones.");
    kv::def(m, "get_refs_mach", {P("s")}, [](kv::Args &a) { return find_both(G_ref4, G_ref5, a[0]); },
            "The \"&\" machine references of text s: the unbraced ones first, then the braced ones.");
    kv::def(m, "_resolve_path_", {P("r"), P("cur_str"), P("path_str"), P("m").def(make_identity_mapper(m))},
            [](kv::Args &a) { return resolve_path_impl(a[0], a[1], a[2], a[3]); },
            "The key string that reference path path_str names from the setting at cur_str: relative to "
            "its container first, then from the top of r; None when it names nothing.");
}

}  // namespace run_core
