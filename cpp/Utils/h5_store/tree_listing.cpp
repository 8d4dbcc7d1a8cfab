// The member listing: a line per member, indented by depth. An h5py group is listed from its links,
// so that the listing never leaves the file and ends on any file: a soft, external or user-defined
// link is printed as the link it is (nothing is opened through it), and an object reached again by
// a second hard link (a group holding one of its ancestors included) is printed as the same object
// as its first path instead of being listed again.
#include "h5_store.hpp"

#include <vector>

namespace h5_store {

namespace {

kv::Name n_items{"items"}, n_keys{"keys"}, n_id{"id"}, n_h5o{"h5o"}, n_get_info{"get_info"}, n_addr{"addr"},
    n_endswith{"endswith"}, n_path{"path"}, n_basename{"basename"}, n_shape{"shape"};
Global G_print_tree_rec{"print_tree_rec"}, G_TABS{"TABS"};

py::object print_tree_rec(py::handle w, py::handle idt);

// print_tree_rec(w, idt), through the module's name.
py::object call_print_tree_rec(py::handle w, py::handle idt) { return G_print_tree_rec.call(print_tree_rec, w, idt); }

py::object indent_of(py::handle idt) { return kv::borrow(G_TABS.get()) * kv::borrow(idt); }

// The address of an HDF5 object in its file.
py::object address(const py::object &obj) {
    return kv::get_attr(kv::call_method(kv::get_attr(G_h5py.get(), n_h5o), n_get_info, kv::get_attr(obj, n_id)), n_addr);
}

// One group whose members are being listed: its names, the next one to list, its path in the file
// and the indents of its members' lines.
struct Listing {
    py::object group, path;
    py::list names;
    size_t next = 0;
    py::object idt, indent, inner;
};

Listing listing(py::object group, py::object path, py::handle idt) {
    Listing l{std::move(group), std::move(path), py::list(), 0, kv::borrow(idt), indent_of(idt), py::object()};
    l.names = member_names(l.group);
    l.inner = indent_of(kv::add(idt, py::int_(1)));
    return l;
}

// What the listing prints of a dataset or named datatype: h5py's own text, or, for an element type
// numpy has no type for (h5py cannot make its text), the same text with the type as stored.
py::object described(const py::object &obj) {
    try {
        return py::str(obj);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    py::object name = kv::call_method(kv::get_attr(G_os.get(), n_path), n_basename, object_path(obj));
    std::string text = is_dataset(obj) ? "<HDF5 dataset " + quoted(name) + ": shape " +
                                             kv::message_text(kv::get_attr(obj, n_shape)) + ", type: "
                                       : "<HDF5 named type " + quoted(name) + ": ";
    return py::str(text + stored_type_text(obj) + ">");
}

py::object path_below(const py::object &path, py::handle name) {
    bool root = kv::truth(kv::call_method(path, n_endswith, kv::text("/")));
    return kv::add(root ? path : kv::add(path, py::str("/")), kv::borrow(name));
}

// The members of h5py group `group` at depth idt, each group's members below it, as deep as the file
// goes (the groups being listed are held here, not on the call stack). `seen` maps the address of
// every object listed so far to its path.
void list_group(const py::object &group, py::handle idt, py::dict &seen) {
    std::vector<Listing> open;
    open.push_back(listing(group, object_path(group), idt));
    while (!open.empty()) {
        Listing &l = open.back();
        if (l.next == py::len(l.names)) {
            open.pop_back();
            continue;
        }
        py::object name = l.names[l.next++];
        py::print(kv::add(kv::add(l.indent, py::str(kv::message_text(name))), py::str(":")));
        Link link = link_of(l.group, name);
        if (link.kind != Link::HARD) {
            py::print(l.inner, py::str("<" + link_text(link) + ">"));
            continue;
        }
        if (kv::contains(seen, link.addr)) {
            py::print(l.inner, py::str("<the same object as " + quoted(kv::get_item(seen, link.addr)) + ">"));
            continue;
        }
        py::object path = path_below(l.path, name);
        kv::set_item(seen, link.addr, path);
        py::object obj = open_member(l.group, link.key);
        if (is_group(obj)) {
            py::object next = kv::add(l.idt, py::int_(1));
            open.push_back(listing(obj, path, next));  // `l` is not used after this
        } else {
            py::print(l.inner, described(obj));
        }
    }
}

py::object print_tree_rec(py::handle w, py::handle idt) {
    py::object obj = kv::borrow(w);
    if (is_group(obj)) {
        py::dict seen;
        kv::set_item(seen, address(obj), object_path(obj));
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
