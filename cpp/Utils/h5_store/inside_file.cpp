// Reading a run file without leaving it: members are reached only through links that stay inside
// the file (an external link, or a soft link whose target is missing or leads out, is never
// resolved by the library), and a dataset is read only when its size in memory is plausible for the
// bytes it occupies in the file.
#include "h5_store.hpp"

namespace h5_store {

namespace {

// Soft links followed one after another before a chain counts as leading nowhere (a cycle ends here).
constexpr int MAX_SOFT_HOPS = 16;
// A dataset larger than this in memory is read only when it takes at most MAX_INFLATION times the
// bytes it occupies in the file (chunks never written, or compression, make a small file unfold).
constexpr long long BIG_BYTES = 256LL * 1024 * 1024;
constexpr long long MAX_INFLATION = 64;

kv::Name n_encode{"encode"}, n_decode{"decode"}, n_id{"id"}, n_links{"links"}, n_exists{"exists"},
    n_get_info{"get_info"}, n_get_val{"get_val"}, n_type{"type"}, n_h5l{"h5l"}, n_h5d{"h5d"}, n_TYPE_HARD{"TYPE_HARD"},
    n_TYPE_EXTERNAL{"TYPE_EXTERNAL"}, n_TYPE_SOFT{"TYPE_SOFT"}, n_VIRTUAL{"VIRTUAL"}, n_startswith{"startswith"},
    n_endswith{"endswith"}, n_split{"split"}, n_file{"file"}, n_name{"name"}, n_Group{"Group"}, n_Dataset{"Dataset"},
    n_get_create_plist{"get_create_plist"}, n_get_external_count{"get_external_count"}, n_get_external{"get_external"},
    n_get_layout{"get_layout"}, n_get_virtual_count{"get_virtual_count"},
    n_get_virtual_filename{"get_virtual_filename"}, n_size{"size"}, n_dtype{"dtype"}, n_itemsize{"itemsize"},
    n_get_storage_size{"get_storage_size"};

// h5py.<name>, through the module's name h5py.
py::object h5py_attr(kv::Name &name) { return kv::get_attr(G_h5py.get(), name); }
// h5py.h5l.<name>: a link type.
py::object link_type(kv::Name &name) { return kv::get_attr(h5py_attr(n_h5l), name); }
// The low-level links of a group.
py::object links_of(const py::object &group) { return kv::get_attr(kv::get_attr(group, n_id), n_links); }

py::object encoded(py::handle name) { return kv::call_method(name, n_encode, kv::text("utf-8"), kv::text("surrogateescape")); }
py::str decoded(py::handle raw) { return kv::call_method(raw, n_decode, kv::text("utf-8"), kv::text("surrogateescape")); }
bool starts_with_slash(py::handle path) { return kv::truth(kv::call_method(path, n_startswith, kv::text("/"))); }

std::string quoted(py::handle text) { return "\"" + kv::message_text(text) + "\""; }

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
    py::object links = links_of(group);
    py::object key = encoded(name);
    if (!kv::truth(kv::call_method(links, n_exists, key))) return {};
    py::object type = kv::get_attr(kv::call_method(links, n_get_info, key), n_type);
    if (kv::eq(type, link_type(n_TYPE_HARD))) return {kv::get_item(group, name), ""};
    if (kv::eq(type, link_type(n_TYPE_EXTERNAL))) {
        py::object val = kv::call_method(links, n_get_val, key);
        return {py::object(), "an external link to " + quoted(decoded(kv::get_item(val, py::int_(1)))) + " in file " +
                                  quoted(decoded(kv::get_item(val, py::int_(0))))};
    }
    if (kv::eq(type, link_type(n_TYPE_SOFT))) {
        py::str target = decoded(kv::call_method(links, n_get_val, key));
        Chain c = follow_soft(group, target, hops + 1);
        if (c.obj) return {c.obj, ""};
        return {py::object(), "a soft link to " + quoted(target) + ", " + c.why};
    }
    return {py::object(), "a user-defined link, which is not followed"};
}

Chain follow_soft(const py::object &group, const py::str &target, int hops) {
    const char *missing = "whose target is missing";
    if (hops > MAX_SOFT_HOPS) return {py::object(), "through more than 16 soft links"};
    py::object at = group;
    if (starts_with_slash(target)) at = kv::get_attr(group, n_file);
    for (py::handle part : kv::as_list(kv::call_method(target, n_split, kv::text("/")))) {
        if (py::len(part) == 0 || kv::eq(part, py::str("."))) continue;
        if (!py::isinstance(at, h5py_attr(n_Group))) return {py::object(), missing};
        py::object links = links_of(at);
        py::object key = encoded(part);
        if (!kv::truth(kv::call_method(links, n_exists, key))) return {py::object(), missing};
        bool soft = kv::eq(kv::get_attr(kv::call_method(links, n_get_info, key), n_type), link_type(n_TYPE_SOFT));
        if (soft) {
            Chain c = follow_soft(at, decoded(kv::call_method(links, n_get_val, key)), hops + 1);
            if (!c.obj) return c;
            at = c.obj;
            continue;
        }
        Reached step = reach(at, part, hops);
        if (!step.obj) return {py::object(), "through " + step.out};
        at = step.obj;
    }
    return {at, ""};
}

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

Reached member_inside(const py::object &group, py::handle name) { return reach(group, name, 0); }

Reached path_inside(const py::object &group, py::handle path) {
    py::object at = group;
    if (starts_with_slash(path)) at = kv::get_attr(group, n_file);
    for (py::handle part : kv::as_list(kv::call_method(path, n_split, kv::text("/")))) {
        if (py::len(part) == 0) continue;
        if (!py::isinstance(at, h5py_attr(n_Group))) return {};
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

void warn_skipped(const py::object &fn, const py::object &path, const std::string &how) {
    py::print(kv::format("skipped {} in file {}: it leads out of the file ({})", py::str(quoted(path)), py::str(quoted(fn)),
                         py::str(how)));
}

[[noreturn]] void refuse_outside(const py::object &fn, const py::object &path, const std::string &how) {
    kv::raise(PyExc_ValueError, quoted(path) + " in file " + quoted(fn) + " leads out of the file (" + how +
                                    "); it is not followed");
}

py::object required_member(const py::object &group, const py::object &name, const py::object &fn) {
    Reached m = member_inside(group, name);
    if (m.obj) return m.obj;
    if (!m.out.empty()) refuse_outside(fn, member_path(group, name), m.out);
    return kv::get_item(group, name);  // absent: the library's own key error
}

std::string leads_out(const py::object &obj) {
    if (!py::isinstance(obj, h5py_attr(n_Dataset))) return "";
    return storage_outside(obj);
}

py::object read_whole(const py::object &obj, const py::object &fn) {
    // A dataset with no dataspace (h5py's Empty) has no size and reads as it is.
    if (py::isinstance(obj, h5py_attr(n_Dataset)) && !kv::get_attr(obj, n_size).is_none()) {
        py::object in_memory = kv::get_attr(obj, n_size) * kv::get_attr(kv::get_attr(obj, n_dtype), n_itemsize);
        py::object in_file = kv::call_method(kv::get_attr(obj, n_id), n_get_storage_size);
        py::int_ big(BIG_BYTES), ratio(MAX_INFLATION);
        if (kv::compare(in_memory, big, Py_GT) && kv::compare(in_memory, ratio * in_file, Py_GT))
            kv::raise(PyExc_ValueError,
                      "the dataset " + quoted(kv::get_attr(obj, n_name)) + " in file " + quoted(fn) + " is not read: it would take " +
                          kv::message_text(in_memory) + " bytes in memory but occupies " + kv::message_text(in_file) +
                          " bytes in the file (a dataset over " + std::to_string(BIG_BYTES) +
                          " bytes in memory is read only when that is at most " + std::to_string(MAX_INFLATION) +
                          " times its bytes in the file)");
    }
    return kv::get_item(obj, py::tuple());
}

}  // namespace h5_store
