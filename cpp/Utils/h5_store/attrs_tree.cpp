// Root attributes of a run data file (the run browser's marks and scripts) and the member listing.
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_attrs{"attrs"}, n_items{"items"}, n_keys{"keys"};
Global G_print_tree_rec{"print_tree_rec"}, G_TABS{"TABS"};

py::object print_tree_rec(py::handle w, py::handle idt);

// print_tree_rec(w, idt), through the module's name.
py::object call_print_tree_rec(py::handle w, py::handle idt) { return G_print_tree_rec.call(print_tree_rec, w, idt); }

// Recurses depth first: whatever has a keys attribute counts as a container and gets one "name:"
// line per item, with the item's own listing one level deeper; anything else is a leaf and is
// printed itself.
py::object print_tree_rec(py::handle w, py::handle idt) {
    kv::RecursionGuard depth(" while listing members");
    // TABS repeated idt times: with the two spaces def_constants sets, depth 2 indents by four
    // spaces and depth 0 by none.
    py::object indent = kv::borrow(G_TABS.get()) * kv::borrow(idt);
    if (kv::has_attr(w, n_keys)) {
        py::object next = kv::add(idt, py::int_(1));
        for (py::handle item : kv::call_method(w, n_items)) {
            py::print(kv::add(kv::add(indent, kv::get_item(item, py::int_(0))), py::str(":")));
            call_print_tree_rec(kv::get_item(item, py::int_(1)), next);
        }
    } else {
        // Two arguments, so print puts its own space between them: a leaf at depth 1 starts after
        // three spaces, a name at that depth after two.
        py::print(indent, w);
    }
    return py::none();
}

py::object print_tree(kv::Args &a) {
    OpenFile f(a[0], "r");
    call_print_tree_rec(f.file(), py::int_(0));
    f.close();
    return py::none();
}

py::object set_attr(kv::Args &a) {
    // Mode "a" skips the wait for a lock that open_waiting gives readers, so a locked file fails
    // here at once.
    OpenFile f(a[0], "a");
    kv::set_item(kv::get_attr(f.file(), n_attrs), a[1], a[2]);
    // Closed explicitly because the destructor swallows errors: a failure while closing must reach
    // the caller.
    f.close();
    return py::none();
}

py::object get_attr(kv::Args &a) {
    OpenFile f(a[0], "r");
    py::object attrs = kv::get_attr(f.file(), n_attrs);
    // The value is fetched while the file is still open; the default is handed back without being
    // stored.
    py::object result = kv::contains(attrs, a[1]) ? kv::get_item(attrs, a[1]) : a[2];
    f.close();
    return result;
}

}  // namespace

void def_print_tree(py::module_ &m) {
    kv::def(m, "print_tree", {P("fn").typed(kv::t_str())}, print_tree, "Print the member tree of the file fn.");
}

void def_print_tree_rec(py::module_ &m) {
    kv::def_global(m, G_print_tree_rec, {P("w"), P("idt").typed(kv::t_int()).def(py::int_(0))},
                   [](kv::Args &a) { return print_tree_rec(a[0], a[1]); },
                   "Print the members of w (a group, file, mapping or dataset) at depth idt.");
}

void def_set_attr(py::module_ &m) {
    kv::def(m, "set_attr", {P("fn"), P("w").typed(kv::t_str()), P("attr")}, set_attr,
            "Set the root attribute w of the file fn (created when missing) to attr.");
}

void def_get_attr(py::module_ &m) {
    kv::def(m, "get_attr", {P("fn"), P("w").typed(kv::t_str()), P("default")}, get_attr,
            "The root attribute w of the file fn, or default when the file has none of that name.");
}

}  // namespace h5_store
