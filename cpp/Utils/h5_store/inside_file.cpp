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

py::object h5py_mod() { return mattr("h5py"); }

py::object encoded(py::handle name) { return name.attr("encode")("utf-8", "surrogateescape"); }
py::str decoded(py::handle raw) { return raw.attr("decode")("utf-8", "surrogateescape"); }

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
    py::object links = group.attr("id").attr("links");
    py::object key = encoded(name);
    if (!kv::truth(links.attr("exists")(key))) return {};
    py::object h5l = h5py_mod().attr("h5l");
    py::object type = links.attr("get_info")(key).attr("type");
    if (kv::eq(type, h5l.attr("TYPE_HARD"))) return {kv::get_item(group, name), ""};
    if (kv::eq(type, h5l.attr("TYPE_EXTERNAL"))) {
        py::tuple val = links.attr("get_val")(key);
        return {py::object(), "an external link to " + quoted(decoded(val[1])) + " in file " + quoted(decoded(val[0]))};
    }
    if (kv::eq(type, h5l.attr("TYPE_SOFT"))) {
        py::str target = decoded(links.attr("get_val")(key));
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
    if (kv::truth(target.attr("startswith")("/"))) at = group.attr("file");
    for (py::handle part : py::list(target.attr("split")("/"))) {
        if (py::len(part) == 0 || kv::eq(part, py::str("."))) continue;
        if (!py::isinstance(at, h5py_mod().attr("Group"))) return {py::object(), missing};
        py::object links = at.attr("id").attr("links");
        py::object key = encoded(part);
        if (!kv::truth(links.attr("exists")(key))) return {py::object(), missing};
        bool soft = kv::eq(links.attr("get_info")(key).attr("type"), h5py_mod().attr("h5l").attr("TYPE_SOFT"));
        if (soft) {
            Chain c = follow_soft(at, decoded(links.attr("get_val")(key)), hops + 1);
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
    py::object dcpl = ds.attr("id").attr("get_create_plist")();
    if (py::cast<long>(dcpl.attr("get_external_count")()) > 0) {
        py::tuple first = dcpl.attr("get_external")(0);
        return "a dataset whose data are kept in file " + quoted(decoded(first[0]));
    }
    if (kv::eq(dcpl.attr("get_layout")(), h5py_mod().attr("h5d").attr("VIRTUAL"))) {
        long n = py::cast<long>(dcpl.attr("get_virtual_count")());
        for (long i = 0; i < n; ++i) {
            py::object source = dcpl.attr("get_virtual_filename")(i);
            if (!kv::eq(source, py::str("."))) return "a virtual dataset whose data come from file " + quoted(source);
        }
    }
    return "";
}

}  // namespace

Reached member_inside(const py::object &group, py::handle name) { return reach(group, name, 0); }

Reached path_inside(const py::object &group, py::handle path) {
    py::object at = group;
    if (kv::truth(path.attr("startswith")("/"))) at = group.attr("file");
    for (py::handle part : py::list(path.attr("split")("/"))) {
        if (py::len(part) == 0) continue;
        if (!py::isinstance(at, h5py_mod().attr("Group"))) return {};
        Reached step = reach(at, part, 0);
        if (!step.obj) return step;
        at = step.obj;
    }
    return {at, ""};
}

py::object member_path(const py::object &group, py::handle name) {
    py::str base = group.attr("name");
    if (kv::truth(base.attr("endswith")("/"))) return kv::add(base, name);
    return kv::add(kv::add(base, py::str("/")), name);
}

void warn_skipped(const py::object &fn, const py::object &path, const std::string &how) {
    py::print(py::str("skipped {} in file {}: it leads out of the file ({})").format(py::str(quoted(path)), py::str(quoted(fn)), py::str(how)));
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
    if (!py::isinstance(obj, h5py_mod().attr("Dataset"))) return "";
    return storage_outside(obj);
}

py::object read_whole(const py::object &obj, const py::object &fn) {
    // A dataset with no dataspace (h5py's Empty) has no size and reads as it is.
    if (py::isinstance(obj, h5py_mod().attr("Dataset")) && !obj.attr("size").is_none()) {
        py::object in_memory = obj.attr("size") * obj.attr("dtype").attr("itemsize");
        py::object in_file = obj.attr("id").attr("get_storage_size")();
        py::int_ big(BIG_BYTES), ratio(MAX_INFLATION);
        if (kv::compare(in_memory, big, Py_GT) && kv::compare(in_memory, ratio * in_file, Py_GT))
            kv::raise(PyExc_ValueError,
                      "the dataset " + quoted(obj.attr("name")) + " in file " + quoted(fn) + " is not read: it would take " +
                          kv::message_text(in_memory) + " bytes in memory but occupies " + kv::message_text(in_file) +
                          " bytes in the file (a dataset over " + std::to_string(BIG_BYTES) +
                          " bytes in memory is read only when that is at most " + std::to_string(MAX_INFLATION) +
                          " times its bytes in the file)");
    }
    return kv::get_item(obj, py::tuple());
}

}  // namespace h5_store
