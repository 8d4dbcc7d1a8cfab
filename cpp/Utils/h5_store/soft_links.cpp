// Soft links resolved as the HDF5 library resolves them, but by the module itself and in bounded
// work: at most 16 soft links in one look-up, counted over the whole look-up (the links met in the
// targets of other soft links included), as the library counts them; a cycle of soft links is told
// apart from a long chain; and while a file is open for reading, each target is walked once from
// each group, however many links name it, so that a load takes time in proportion to the file.
#include "h5_store.hpp"

#include <map>

namespace h5_store {

namespace {

constexpr int MAX_SOFT_HOPS = 16;

kv::Name n_id{"id"}, n_get_objinfo{"get_objinfo"}, n_objno{"objno"}, n_fileno{"fileno"}, n_h5g{"h5g"},
    n_open{"open"}, n_Group{"Group"},
    n_name{"name"}, n_startswith{"startswith"}, n_split{"split"};

bool starts_with_slash(py::handle path) { return kv::truth(kv::call_method(path, n_startswith, kv::text("/"))); }
std::string bytes_of(py::handle b) { return std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr())); }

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
    // The root group of each file met, by the file's number (opening it anew for every look-up
    // costs more than the look-up).
    std::map<std::string, py::object> roots;
};

namespace {

thread_local ResolvedLinks::Table *current_links = nullptr;

// The table look-ups on this thread use: the one of the innermost opening for reading, or else one
// of the look-up's own.
struct TableInUse {
    ResolvedLinks::Table own;
    ResolvedLinks::Table *table = current_links ? current_links : &own;
};

// The library's basic facts of an object: its file's number and its address (h5o.get_info would also
// measure the object's storage, walking a group's whole index of links).
py::object object_info(const py::object &obj) {
    return kv::call_method(h5py_attr(n_h5g), n_get_objinfo, kv::get_attr(obj, n_id));
}

const py::object &addr_of(Place &p) {
    if (!p.addr) p.addr = kv::get_item(kv::get_attr(object_info(p.obj), n_objno), py::int_(0));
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
    explicit Resolver(const py::object &group) : group_(group) {}

    // Follows the soft link `link`, a member of the group at `at`, as a look-up of its name does.
    Walk follow(Place at, const Link &link) {
        Walk sub = resolve(at, link.target, MAX_SOFT_HOPS - 1);
        sub.hops += 1;
        if (sub.state != Walk::FOUND) sub.why = link_text(link) + ", " + reason(sub);
        return sub;
    }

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
    const std::string &fileno() {
        if (fileno_.empty()) fileno_ = kv::message_text(kv::get_attr(object_info(group_), n_fileno));
        return fileno_;
    }

    // The root group of the file.
    const py::object &root_group() {
        auto [it, fresh] = table_.table->roots.try_emplace(fileno());
        if (fresh) {
            try {
                it->second = kv::call(h5py_attr(n_Group), kv::call_method(h5py_attr(n_h5g), n_open, kv::get_attr(group_, n_id),
                                                                           py::bytes("/")));
            } catch (...) {
                table_.table->roots.erase(it);
                throw;
            }
        }
        return it->second;
    }

    Place root() {
        if (!root_.obj) root_ = {root_group(), "/", py::object()};
        return root_;
    }

    // The soft-link target `target` of a link in group `at`, with `budget` soft links left.
    Walk resolve(Place &at, const py::str &target, int budget) {
        bool absolute = starts_with_slash(target);
        std::string key = fileno() + ":" + (absolute ? "" : kv::message_text(addr_of(at))) + ":" +
                          bytes_of(encoded(target));
        auto [it, fresh] = table_.table->entries.try_emplace(key);
        ResolvedLinks::Table::Entry &e = it->second;
        if (!fresh) {
            if (e.busy) return ended(Walk::CYCLE, 0);
            if (e.hops > budget || (e.state == Walk::TOO_MANY && budget <= e.budget))
                return ended(Walk::TOO_MANY, budget + 1);
            if (e.state != Walk::TOO_MANY) {
                Walk w = ended(e.state, e.hops, e.why);
                if (e.state == Walk::FOUND) w.at = {open_member(root_group(), py::bytes(e.path)), e.path, e.addr};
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

    py::object group_;
    TableInUse table_;
    std::string fileno_;
    Place root_;
};

Place place_of(const py::object &group) {
    py::object name = kv::get_attr(group, n_name);
    std::string path = name.is_none() ? "" : bytes_of(PyBytes_Check(name.ptr()) ? name : encoded(name));
    return {group, path, py::object()};
}

Reached reached(const Walk &w) {
    switch (w.state) {
        case Walk::FOUND: return {w.at.obj, ""};
        case Walk::MISSING:
        case Walk::OUT: return {py::object(), w.why};
        default: return {py::object(), w.why, true};
    }
}

// What the look-up of the path `text` from `group` reached.
Reached look_up(const py::object &group, const py::str &text) {
    Resolver r(group);
    return reached(r.walk(place_of(group), text, MAX_SOFT_HOPS, true));
}

}  // namespace

ResolvedLinks::ResolvedLinks() : table_(new Table), outer_(current_links) { current_links = table_; }

ResolvedLinks::~ResolvedLinks() {
    current_links = outer_;
    delete table_;
}

Reached member_inside(const py::object &group, const Link &link) {
    switch (link.kind) {
        case Link::NONE: return {};
        case Link::HARD: return {open_member(group, link.key), ""};
        case Link::SOFT: {
            Resolver r(group);
            return reached(r.follow(place_of(group), link));
        }
        default: return {py::object(), link_text(link)};
    }
}

Reached member_inside(const py::object &group, py::handle name) { return member_inside(group, link_of(group, name)); }

Reached path_inside(const py::object &group, py::handle path) {
    // As h5py takes a path: bytes as UTF-8 text, empty parts and "." parts staying where they are,
    // a path of slashes alone naming the root; the empty path names nothing.
    py::object text = PyBytes_Check(path.ptr()) ? py::object(decoded(path)) : kv::borrow(path);
    if (kv::length(text) == 0) return {};
    return look_up(group, py::str(text));
}

}  // namespace h5_store
