// Reading a run file without leaving it: members are reached only through links that stay inside
// the file (an external link, or a soft link whose target is missing or leads out, is never
// resolved by the library), names that are not UTF-8 are taken as Python's os module takes such
// file names, and what is reached is told apart (group, dataset, named datatype) before it is used.
#include "h5_store.hpp"

#include <map>

namespace h5_store {

namespace {

// Soft links one look-up follows at most, counted over the whole look-up (the links named in the
// targets of other soft links included), as the HDF5 library counts them.
constexpr int MAX_SOFT_HOPS = 16;

kv::Name n_encode{"encode"}, n_decode{"decode"}, n_id{"id"}, n_links{"links"}, n_exists{"exists"},
    n_get_info{"get_info"}, n_get_val{"get_val"}, n_type{"type"}, n_h5l{"h5l"}, n_h5d{"h5d"}, n_h5o{"h5o"},
    n_TYPE_HARD{"TYPE_HARD"}, n_TYPE_EXTERNAL{"TYPE_EXTERNAL"}, n_TYPE_SOFT{"TYPE_SOFT"}, n_VIRTUAL{"VIRTUAL"},
    n_startswith{"startswith"}, n_endswith{"endswith"}, n_split{"split"}, n_file{"file"}, n_name{"name"},
    n_Group{"Group"}, n_Dataset{"Dataset"}, n_get_create_plist{"get_create_plist"},
    n_get_external_count{"get_external_count"}, n_get_external{"get_external"}, n_get_layout{"get_layout"},
    n_get_virtual_count{"get_virtual_count"}, n_get_virtual_filename{"get_virtual_filename"},
    n_Datatype{"Datatype"}, n_u{"u"}, n_fileno{"fileno"}, n_addr{"addr"}, n_shape{"shape"}, n_dtype{"dtype"},
    n_get_type{"get_type"}, n_get_class{"get_class"}, n_h5t{"h5t"}, n_TIME{"TIME"}, n_h5{"h5"}, n_h5p{"h5p"},
    n_get_link_creation_order{"get_link_creation_order"}, n_CRT_ORDER_TRACKED{"CRT_ORDER_TRACKED"},
    n_iterate{"iterate"}, n_append{"append"}, n_INDEX_NAME{"INDEX_NAME"}, n_INDEX_CRT_ORDER{"INDEX_CRT_ORDER"},
    n_open{"open"}, n_h5i{"h5i"}, n_h5f{"h5f"}, n_GROUP{"GROUP"}, n_DATASET{"DATASET"}, n_DATATYPE{"DATATYPE"},
    n_get_file_id{"get_file_id"}, n_get_intent{"get_intent"}, n_ACC_RDONLY{"ACC_RDONLY"}, n_get_num_objs{"get_num_objs"};

// h5py.<name>, through the module's name h5py.
py::object h5py_attr(kv::Name &name) { return kv::get_attr(G_h5py.get(), name); }
// h5py.h5l.<name>: a link type.
py::object link_type(kv::Name &name) { return kv::get_attr(h5py_attr(n_h5l), name); }
// The low-level links of a group.
py::object links_of(const py::object &group) { return kv::get_attr(kv::get_attr(group, n_id), n_links); }

py::object encoded(py::handle name) { return kv::call_method(name, n_encode, kv::text("utf-8"), kv::text("surrogateescape")); }
bool starts_with_slash(py::handle path) { return kv::truth(kv::call_method(path, n_startswith, kv::text("/"))); }
std::string bytes_of(py::handle b) { return std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr())); }

// ---------------------------------------------------------------- resolving soft links

// An object reached inside the file: the object, its path of hard links from the root as bytes (empty
// when it is not known: it is then not kept for a second look-up) and its address in the file (a null
// object until asked for).
struct Place {
    py::object obj;
    std::string path;
    py::object addr;
};

// Where a walk along a path ended. FOUND: at `at`. Otherwise `why` says where the chain ended, worded
// to follow "a soft link to X, " ("whose target is missing", "through an external link ...").
// `hops`: the soft links followed on the way.
struct Walk {
    enum State { FOUND, MISSING, OUT, CYCLE, TOO_MANY } state = FOUND;
    Place at;
    std::string why;
    int hops = 0;
};

Walk ended(Walk::State state, int hops, std::string why = "") {
    Walk w;
    w.state = state;
    w.hops = hops;
    w.why = std::move(why);
    return w;
}

// The reason a walk that did not arrive gives, worded to follow "a soft link to X, ".
std::string reason(const Walk &w) {
    if (!w.why.empty()) return w.why;
    switch (w.state) {
        case Walk::MISSING: return "whose target is missing";
        case Walk::CYCLE: return "in a cycle of soft links";
        case Walk::TOO_MANY: return "through more than 16 soft links";
        default: return "";
    }
}

}  // namespace

// What a target resolved to, kept for the next look-up that meets the same target from the same place.
struct ResolvedLinks::Table {
    struct Entry {
        Walk::State state = Walk::FOUND;
        std::string path, why;
        py::object addr;
        int hops = 0, budget = 0;
        bool busy = true;  // being resolved: meeting it again is a cycle
    };
    std::map<std::string, Entry> entries;
};

namespace {

thread_local ResolvedLinks::Table *current_links = nullptr;

// The table look-ups on this thread use: the one of the innermost opening for reading, or else one
// of the look-up's own.
struct TableInUse {
    ResolvedLinks::Table own;
    ResolvedLinks::Table *table = current_links ? current_links : &own;
};

py::object object_info(const py::object &obj) { return kv::call_method(h5py_attr(n_h5o), n_get_info, kv::get_attr(obj, n_id)); }

const py::object &addr_of(Place &p) {
    if (!p.addr) p.addr = kv::get_attr(object_info(p.obj), n_addr);
    return p.addr;
}

std::string joined(const std::string &path, const py::object &key) {
    if (path.empty()) return "";
    std::string k = bytes_of(key);
    if (k.empty() || k == "." || k == "..") return "";  // not a name a path can carry
    return (path == "/" ? path : path + "/") + k;
}

class Resolver {
  public:
    explicit Resolver(const py::object &file) : file_(file) {}

    // Walks `text` (a path of member names) from `at` with `budget` soft links left. With `top`, the
    // walk is the look-up itself: the reason for a link not followed then names that link, and a
    // member missing on the way (or one that is no group) leaves the reason empty.
    Walk walk(Place at, const py::str &text, int budget, bool top) {
        int hops = 0;
        if (starts_with_slash(text)) at = root();
        for (py::handle part : kv::as_list(kv::call_method(text, n_split, kv::text("/")))) {
            if (py::len(part) == 0 || kv::eq(part, py::str("."))) continue;
            if (!is_group(at.obj)) return ended(Walk::MISSING, hops);
            Link link = link_of(at.obj, part);
            if (link.kind == Link::NONE) return ended(Walk::MISSING, hops);
            if (link.kind == Link::HARD) {
                at = {open_member(at.obj, link.key), joined(at.path, link.key), link.addr};
                continue;
            }
            if (link.kind != Link::SOFT)
                return ended(Walk::OUT, hops, top ? link_text(link) : "through " + link_text(link));
            Walk sub = hops < budget ? resolve(at, link.target, budget - hops - 1) : ended(Walk::TOO_MANY, 0);
            hops += 1 + sub.hops;
            if (sub.state != Walk::FOUND) {
                sub.hops = hops;
                sub.why = top ? link_text(link) + ", " + reason(sub) : reason(sub);
                return sub;
            }
            at = std::move(sub.at);
        }
        Walk w;
        w.at = std::move(at);
        w.hops = hops;
        return w;
    }

  private:
    Place root() {
        if (!root_.obj) root_ = {kv::get_item(file_, py::str("/")), "/", py::object()};
        return root_;
    }

    // The soft-link target `target` of a link in group `at`, with `budget` soft links left.
    Walk resolve(Place &at, const py::str &target, int budget) {
        bool absolute = starts_with_slash(target);
        if (!fileno_) fileno_ = kv::get_attr(object_info(absolute ? file_ : at.obj), n_fileno);
        std::string key = kv::message_text(fileno_) + ":" + (absolute ? "" : kv::message_text(addr_of(at))) + ":" +
                          bytes_of(encoded(target));
        auto [it, fresh] = table_.table->entries.try_emplace(key);
        ResolvedLinks::Table::Entry &e = it->second;
        if (!fresh) {
            if (e.busy) return ended(Walk::CYCLE, 0);
            if (e.hops > budget || (e.state == Walk::TOO_MANY && budget <= e.budget)) return ended(Walk::TOO_MANY, budget + 1);
            if (e.state != Walk::TOO_MANY) {
                Walk w = ended(e.state, e.hops, e.why);
                if (e.state == Walk::FOUND) w.at = {kv::get_item(file_, py::bytes(e.path)), e.path, e.addr};
                return w;
            }
            e.busy = true;
        }
        Walk w;
        try {
            w = walk(at, target, budget, false);
        } catch (...) {
            table_.table->entries.erase(key);
            throw;
        }
        // The entry is found again by its key: the walk may have added entries.
        ResolvedLinks::Table::Entry &done = table_.table->entries[key];
        done.busy = false;
        done.budget = budget;
        if (w.state == Walk::FOUND && w.at.path.empty()) {
            table_.table->entries.erase(key);  // no path to find it again by
        } else {
            done.state = w.state;
            done.why = w.why;
            done.hops = w.hops;
            done.path = w.at.path;
            done.addr = w.at.addr;
        }
        return w;
    }

    py::object file_;
    TableInUse table_;
    py::object fileno_;
    Place root_;
};

// What the look-up of the path `text` from `group` reached.
Reached look_up(const py::object &group, const py::str &text) {
    py::object name = kv::get_attr(group, n_name);
    std::string path = name.is_none() ? "" : bytes_of(PyBytes_Check(name.ptr()) ? name : encoded(name));
    Resolver r(kv::get_attr(group, n_file));
    Walk w = r.walk({group, path, py::object()}, text, MAX_SOFT_HOPS, true);
    switch (w.state) {
        case Walk::FOUND: return {w.at.obj, ""};
        case Walk::MISSING:
        case Walk::OUT: return {py::object(), w.why};
        default: return {py::object(), w.why, true};
    }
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

ResolvedLinks::ResolvedLinks() : table_(new Table), outer_(current_links) { current_links = table_; }

ResolvedLinks::~ResolvedLinks() {
    current_links = outer_;
    delete table_;
}

py::object open_member(const py::object &group, const py::object &key) {
    // What group[key] gives, without h5py's look-ups around the opening (a file object made for every
    // dataset, to ask whether the file is read-only).
    py::handle h5py = G_h5py.get();
    py::object oid = kv::call_method(kv::get_attr(h5py, n_h5o), n_open, kv::get_attr(group, n_id), key);
    py::object type = kv::call_method(kv::get_attr(h5py, n_h5i), n_get_type, oid);
    py::handle h5i = kv::get_attr(h5py, n_h5i);
    if (kv::eq(type, kv::get_attr(h5i, n_GROUP))) return kv::get_attr(h5py, n_Group)(oid);
    if (kv::eq(type, kv::get_attr(h5i, n_DATATYPE))) return kv::get_attr(h5py, n_Datatype)(oid);
    if (!kv::eq(type, kv::get_attr(h5i, n_DATASET))) return kv::get_item(group, key);  // h5py's own error
    py::object intent = kv::call_method(kv::call_method(kv::get_attr(h5py, n_h5i), n_get_file_id, oid), n_get_intent);
    bool readonly = kv::eq(intent, kv::get_attr(kv::get_attr(h5py, n_h5f), n_ACC_RDONLY));
    return kv::get_attr(h5py, n_Dataset)(oid, py::arg("readonly") = py::bool_(readonly));
}

py::str decoded(py::handle raw) { return kv::call_method(raw, n_decode, kv::text("utf-8"), kv::text("surrogateescape")); }

std::string quoted(py::handle text) { return "\"" + kv::message_text(text) + "\""; }

py::list member_names(const py::object &group) {
    // In h5py's order (creation order where the group tracks it, else by name), from one pass of the
    // library over the links: asking for the names one by one makes the library sort a large group
    // anew for each.
    py::object id = kv::get_attr(group, n_id);
    py::object h5 = h5py_attr(n_h5);
    py::object order = kv::call_method(kv::call_method(id, n_get_create_plist), n_get_link_creation_order);
    bool by_creation = kv::truth(order & kv::get_attr(h5py_attr(n_h5p), n_CRT_ORDER_TRACKED));
    py::list raw;
    kv::get_attr(kv::get_attr(id, n_links), n_iterate)(kv::get_attr(raw, n_append),
                                                        py::arg("idx_type") = kv::get_attr(h5, by_creation ? n_INDEX_CRT_ORDER : n_INDEX_NAME));
    py::list out;
    for (py::handle name : raw) out.append(decoded(name));
    return out;
}

Link link_of(const py::object &group, py::handle name) {
    py::object links = links_of(group);
    Link link;
    link.key = encoded(name);
    if (!kv::truth(kv::call_method(links, n_exists, link.key))) return link;
    py::object info = kv::call_method(links, n_get_info, link.key);
    py::object type = kv::get_attr(info, n_type);
    if (kv::eq(type, link_type(n_TYPE_HARD))) {
        link.kind = Link::HARD;
        link.addr = kv::get_attr(info, n_u);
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

Reached member_inside(const py::object &group, py::handle name) {
    Link link = link_of(group, name);
    switch (link.kind) {
        case Link::NONE: return {};
        case Link::HARD: return {open_member(group, link.key), ""};
        case Link::SOFT: return look_up(group, decoded(link.key));  // a name holds no "/"
        default: return {py::object(), link_text(link)};
    }
}

Reached path_inside(const py::object &group, py::handle path) {
    // As h5py takes a path: bytes as UTF-8 text, empty parts and "." parts staying where they are,
    // a path of slashes alone naming the root; the empty path names nothing.
    py::object text = PyBytes_Check(path.ptr()) ? py::object(decoded(path)) : kv::borrow(path);
    if (kv::length(text) == 0) return {};
    return look_up(group, py::str(text));
}

py::object object_path(const py::object &obj) {
    py::object name = kv::get_attr(obj, n_name);
    return PyBytes_Check(name.ptr()) ? py::object(decoded(name)) : name;
}

py::object member_path(const py::object &group, py::handle name) {
    py::object base = object_path(group);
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

std::string unreached(const Reached &m) {
    if (m.endless) return "it is not resolved (" + m.out + ")";
    return out_of_file(m.out);
}

[[noreturn]] void refuse_outside(const py::object &fn, const py::object &path, const std::string &how) {
    kv::raise(PyExc_ValueError, quoted(path) + " in file " + quoted(fn) + " leads out of the file (" + how +
                                    "); it is not followed");
}

[[noreturn]] void refuse_unreached(const py::object &fn, const py::object &path, const Reached &m) {
    if (!m.endless) refuse_outside(fn, path, m.out);
    kv::raise(PyExc_ValueError, quoted(path) + " in file " + quoted(fn) + " is not resolved (" + m.out +
                                    "); it is not followed");
}

[[noreturn]] void refuse_missing(const py::object &fn, const py::object &path) {
    kv::raise(PyExc_KeyError, "file " + quoted(fn) + " has no " + quoted(path));
}

[[noreturn]] void refuse_kind(const py::object &fn, const py::object &obj, const char *wanted) {
    kv::raise(PyExc_ValueError,
              quoted(object_path(obj)) + " in file " + quoted(fn) + " is " + kind_text(obj) + ", not " + wanted);
}

py::object required_member(const py::object &group, const py::object &name, const py::object &fn) {
    Reached m = member_inside(group, name);
    if (m.obj) return m.obj;
    if (!m.out.empty()) refuse_unreached(fn, member_path(group, name), m);
    refuse_missing(fn, member_path(group, name));
}

std::string unreadable(const py::object &ds) {
    if (kv::get_attr(ds, n_shape).is_none()) return "it is a dataset with a null dataspace, which holds no value";
    try {
        kv::get_attr(ds, n_dtype);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        py::object cls = kv::call_method(kv::call_method(kv::get_attr(ds, n_id), n_get_type), n_get_class);
        bool time = kv::eq(cls, kv::get_attr(h5py_attr(n_h5t), n_TIME));
        return std::string("it is a dataset of ") + (time ? "the HDF5 time type" : "an HDF5 element type") +
               ", which numpy has no type for";
    }
    return "";
}

std::string leads_out(const py::object &obj) {
    if (!is_dataset(obj)) return "";
    return storage_outside(obj);
}

}  // namespace h5_store
