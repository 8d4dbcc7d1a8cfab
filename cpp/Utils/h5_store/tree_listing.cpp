// The member listing: a line per member, indented by depth. An h5py group is listed from its links,
// so that the listing never leaves the file and ends on any file: a soft, external or user-defined
// link is printed as the link it is (nothing is opened through it), and an object reached again by
// a second hard link (a group holding one of its ancestors included) is printed as the same object
// as its first path instead of being listed again.
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_items{"items"}, n_keys{"keys"}, n_id{"id"}, n_h5o{"h5o"}, n_get_info{"get_info"}, n_fileno{"fileno"},
    n_addr{"addr"}, n_name{"name"};
Global G_print_tree_rec{"print_tree_rec"}, G_TABS{"TABS"};

py::object print_tree_rec(py::handle w, py::handle idt);

// print_tree_rec(w, idt), through the module's name.
py::object call_print_tree_rec(py::handle w, py::handle idt) { return G_print_tree_rec.call(print_tree_rec, w, idt); }

py::object indent_of(py::handle idt) { return kv::borrow(G_TABS.get()) * kv::borrow(idt); }

// The identity of an HDF5 object: the file it is in and its place there.
py::object identity(const py::object &obj) {
    py::object info = kv::call_method(kv::get_attr(G_h5py.get(), n_h5o), n_get_info, kv::get_attr(obj, n_id));
    return py::make_tuple(kv::get_attr(info, n_fileno), kv::get_attr(info, n_addr));
}

// The members of h5py group `group` at depth idt; `seen` maps the identity of every object listed so
// far to its path.
void list_group(const py::object &group, py::handle idt, py::dict &seen) {
    kv::RecursionGuard depth(" while listing members");
    py::object indent = indent_of(idt), next = kv::add(idt, py::int_(1));
    py::object inner = indent_of(next);
    for (py::handle name : member_names(group)) {
        py::print(kv::add(kv::add(indent, py::str(kv::message_text(name))), py::str(":")));
        Link link = link_of(group, name);
        if (link.kind != Link::HARD) {
            py::print(inner, py::str("<" + link_text(link) + ">"));
            continue;
        }
        py::object obj = kv::get_item(group, link.key);
        py::object id = identity(obj);
        if (kv::contains(seen, id)) {
            py::print(inner, py::str("<the same object as " + quoted(kv::get_item(seen, id)) + ">"));
            continue;
        }
        kv::set_item(seen, id, member_path(group, name));
        if (is_group(obj))
            list_group(obj, next, seen);
        else
            py::print(inner, obj);
    }
}

py::object print_tree_rec(py::handle w, py::handle idt) {
    py::object obj = kv::borrow(w);
    if (is_group(obj)) {
        py::dict seen;
        kv::set_item(seen, identity(obj), kv::get_attr(obj, n_name));
        list_group(obj, idt, seen);
        return py::none();
    }
    kv::RecursionGuard depth(" while listing members");
    py::object indent = indent_of(idt);
    if (kv::has_attr(w, n_keys)) {
        py::object next = kv::add(idt, py::int_(1));
        for (py::handle item : kv::call_method(w, n_items)) {
            py::print(kv::add(kv::add(indent, kv::get_item(item, py::int_(0))), py::str(":")));
            call_print_tree_rec(kv::get_item(item, py::int_(1)), next);
        }
    } else {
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

}  // namespace

void def_print_tree(py::module_ &m) {
    kv::def(m, "print_tree", {P("fn").typed(kv::t_str())}, print_tree, "Print the member tree of the file fn.");
}

void def_print_tree_rec(py::module_ &m) {
    kv::def_global(m, G_print_tree_rec, {P("w"), P("idt").typed(kv::t_int()).def(py::int_(0))},
                   [](kv::Args &a) { return print_tree_rec(a[0], a[1]); },
                   "Print the members of w (a group, file, mapping or dataset) at depth idt; an HDF5 group is "
                   "listed without following links out of it, each object once.");
}

}  // namespace h5_store
