// Reading a run file without leaving it: members are reached only through links that stay inside
// the file (an external link, or a soft link whose target is missing or leads out, is never
// resolved by the library), names that are not UTF-8 are taken as Python's os module takes such
// file names, and what is reached is told apart (group, dataset, named datatype) before it is used.
#include "h5_store.hpp"

namespace h5_store {

namespace {

// Soft links followed one after another before a chain counts as leading nowhere (a cycle ends here).
constexpr int MAX_SOFT_HOPS = 16;

kv::Name n_encode{"encode"}, n_decode{"decode"}, n_id{"id"}, n_links{"links"}, n_exists{"exists"},
    n_get_info{"get_info"}, n_get_val{"get_val"}, n_type{"type"}, n_h5l{"h5l"}, n_h5d{"h5d"}, n_TYPE_HARD{"TYPE_HARD"},
    n_TYPE_EXTERNAL{"TYPE_EXTERNAL"}, n_TYPE_SOFT{"TYPE_SOFT"}, n_VIRTUAL{"VIRTUAL"}, n_startswith{"startswith"},
    n_endswith{"endswith"}, n_split{"split"}, n_file{"file"}, n_name{"name"}, n_Group{"Group"}, n_Dataset{"Dataset"},
    n_get_create_plist{"get_create_plist"}, n_get_external_count{"get_external_count"}, n_get_external{"get_external"},
    n_get_layout{"get_layout"}, n_get_virtual_count{"get_virtual_count"},
    n_get_virtual_filename{"get_virtual_filename"}, n_Datatype{"Datatype"};

// h5py.<name>, through the module's name h5py.
py::object h5py_attr(kv::Name &name) { return kv::get_attr(G_h5py.get(), name); }
// h5py.h5l.<name>: a link type.
py::object link_type(kv::Name &name) { return kv::get_attr(h5py_attr(n_h5l), name); }
// The low-level links of a group.
py::object links_of(const py::object &group) { return kv::get_attr(kv::get_attr(group, n_id), n_links); }

py::object encoded(py::handle name) { return kv::call_method(name, n_encode, kv::text("utf-8"), kv::text("surrogateescape")); }
bool starts_with_slash(py::handle path) { return kv::truth(kv::call_method(path, n_startswith, kv::text("/"))); }

// Where a soft link's target path leads: the object, or a null object and the reason, worded to
// follow "a soft link to X, " ("whose target is missing", "through an external link ...").
struct Chain {
    py::object obj;
    std::string why;
};
Chain follow_soft(const py::object &group, const py::str &target, int hops);

// What the link `name` of `group` leads to. `hops` counts the soft links crossed to get here. The
// reason for a soft link that leads nowhere inside the file is where its chain ended.
Reached reach(const py::object &group, py::handle name, int hops) {
    Link link = link_of(group, name);
    switch (link.kind) {
        case Link::NONE: return {};
        case Link::HARD: return {kv::get_item(group, link.key), ""};
        case Link::SOFT: {
            Chain c = follow_soft(group, link.target, hops + 1);
            if (c.obj) return {c.obj, ""};
            return {py::object(), link_text(link) + ", " + c.why};
        }
        default: return {py::object(), link_text(link)};
    }
}

Chain follow_soft(const py::object &group, const py::str &target, int hops) {
    const char *missing = "whose target is missing";
    if (hops > MAX_SOFT_HOPS) return {py::object(), "through more than 16 soft links"};
    py::object at = group;
    if (starts_with_slash(target)) at = kv::get_attr(group, n_file);
    for (py::handle part : kv::as_list(kv::call_method(target, n_split, kv::text("/")))) {
        if (py::len(part) == 0 || kv::eq(part, py::str("."))) continue;
        if (!is_group(at)) return {py::object(), missing};
        Link link = link_of(at, part);
        if (link.kind == Link::NONE) return {py::object(), missing};
        if (link.kind == Link::SOFT) {
            Chain c = follow_soft(at, link.target, hops + 1);
            if (!c.obj) return c;
            at = c.obj;
            continue;
        }
        if (link.kind != Link::HARD) return {py::object(), "through " + link_text(link)};
        at = kv::get_item(at, link.key);
    }
    return {at, ""};
}

bool is_a(const py::object &obj, kv::Name &h5py_class) { return py::isinstance(obj, h5py_attr(h5py_class)); }

// Where the data of dataset `ds` are kept when not in this file (external raw storage, a virtual
// dataset mapping other files); empty when they are in the file.
std::string storage_outside(const py::object &ds) {
    py::object dcpl = kv::call_method(kv::get_attr(ds, n_id), n_get_create_plist);
    if (py::cast<long>(kv::call_method(dcpl, n_get_external_count)) > 0) {
        py::object first = kv::call_method(dcpl, n_get_external, py::int_(0));
        return "a dataset whose data are kept in file " + quoted(decoded(kv::get_item(first, py::int_(0))));
    }
    if (kv::eq(kv::call_method(dcpl, n_get_layout), kv::get_attr(h5py_attr(n_h5d), n_VIRTUAL))) {
        long n = py::cast<long>(kv::call_method(dcpl, n_get_virtual_count));
        for (long i = 0; i < n; ++i) {
            py::object source = kv::call_method(dcpl, n_get_virtual_filename, py::int_(i));
            if (!kv::eq(source, py::str("."))) return "a virtual dataset whose data come from file " + quoted(source);
        }
    }
    return "";
}

}  // namespace

py::str decoded(py::handle raw) { return kv::call_method(raw, n_decode, kv::text("utf-8"), kv::text("surrogateescape")); }

std::string quoted(py::handle text) { return "\"" + kv::message_text(text) + "\""; }

py::list member_names(const py::object &group) {
    py::list out;
    for (py::handle name : group) out.append(PyBytes_Check(name.ptr()) ? decoded(name) : kv::borrow(name));
    return out;
}

Link link_of(const py::object &group, py::handle name) {
    py::object links = links_of(group);
    Link link;
    link.key = encoded(name);
    if (!kv::truth(kv::call_method(links, n_exists, link.key))) return link;
    py::object type = kv::get_attr(kv::call_method(links, n_get_info, link.key), n_type);
    if (kv::eq(type, link_type(n_TYPE_HARD))) {
        link.kind = Link::HARD;
    } else if (kv::eq(type, link_type(n_TYPE_SOFT))) {
        link.kind = Link::SOFT;
        link.target = decoded(kv::call_method(links, n_get_val, link.key));
    } else if (kv::eq(type, link_type(n_TYPE_EXTERNAL))) {
        link.kind = Link::EXTERNAL;
        py::object val = kv::call_method(links, n_get_val, link.key);
        link.target_file = decoded(kv::get_item(val, py::int_(0)));
        link.target = decoded(kv::get_item(val, py::int_(1)));
    } else {
        link.kind = Link::OTHER;
    }
    return link;
}

std::string link_text(const Link &link) {
    switch (link.kind) {
        case Link::SOFT: return "a soft link to " + quoted(link.target);
        case Link::EXTERNAL: return "an external link to " + quoted(link.target) + " in file " + quoted(link.target_file);
        case Link::OTHER: return "a user-defined link, which is not followed";
        default: return "";
    }
}

Reached member_inside(const py::object &group, py::handle name) { return reach(group, name, 0); }

Reached path_inside(const py::object &group, py::handle path) {
    // As h5py takes a path: bytes as UTF-8 text, empty parts and "." parts staying where they are,
    // a path of slashes alone naming the root; the empty path names nothing.
    py::object text = PyBytes_Check(path.ptr()) ? py::object(decoded(path)) : kv::borrow(path);
    if (kv::length(text) == 0) return {};
    py::object at = group;
    if (starts_with_slash(text)) at = kv::get_attr(group, n_file);
    for (py::handle part : kv::as_list(kv::call_method(text, n_split, kv::text("/")))) {
        if (py::len(part) == 0 || kv::eq(part, py::str("."))) continue;
        if (!is_group(at)) return {};
        Reached step = reach(at, part, 0);
        if (!step.obj) return step;
        at = step.obj;
    }
    return {at, ""};
}

py::object member_path(const py::object &group, py::handle name) {
    py::object base = kv::get_attr(group, n_name);
    if (kv::truth(kv::call_method(base, n_endswith, kv::text("/")))) return kv::add(base, name);
    return kv::add(kv::add(base, py::str("/")), name);
}

bool is_group(const py::object &obj) { return is_a(obj, n_Group); }
bool is_dataset(const py::object &obj) { return is_a(obj, n_Dataset); }

std::string kind_text(const py::object &obj) {
    if (is_group(obj)) return "a group";
    if (is_dataset(obj)) return "a dataset";
    if (is_a(obj, n_Datatype)) return "a named datatype";
    return "no HDF5 object";
}

void warn_skipped(const py::object &fn, const py::object &path, const std::string &why) {
    py::print(py::str("skipped " + quoted(path) + " in file " + quoted(fn) + ": " + why));
}

std::string out_of_file(const std::string &how) { return "it leads out of the file (" + how + ")"; }

[[noreturn]] void refuse_outside(const py::object &fn, const py::object &path, const std::string &how) {
    kv::raise(PyExc_ValueError, quoted(path) + " in file " + quoted(fn) + " leads out of the file (" + how +
                                    "); it is not followed");
}

[[noreturn]] void refuse_kind(const py::object &fn, const py::object &obj, const char *wanted) {
    kv::raise(PyExc_ValueError,
              quoted(kv::get_attr(obj, n_name)) + " in file " + quoted(fn) + " is " + kind_text(obj) + ", not " + wanted);
}

py::object required_member(const py::object &group, const py::object &name, const py::object &fn) {
    Reached m = member_inside(group, name);
    if (m.obj) return m.obj;
    if (!m.out.empty()) refuse_outside(fn, member_path(group, name), m.out);
    return kv::get_item(group, name);  // absent: the library's own key error
}

std::string leads_out(const py::object &obj) {
    if (!is_dataset(obj)) return "";
    return storage_outside(obj);
}

}  // namespace h5_store
