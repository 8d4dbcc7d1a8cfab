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

kv::Name n_id{"id"}, n_h5o{"h5o"}, n_get_info{"get_info"}, n_fileno{"fileno"}, n_addr{"addr"}, n_file{"file"},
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
};

namespace {

thread_local ResolvedLinks::Table *current_links = nullptr;

// The table look-ups on this thread use: the one of the innermost opening for reading, or else one
// of the look-up's own.
struct TableInUse {
    ResolvedLinks::Table own;
    ResolvedLinks::Table *table = current_links ? current_links : &own;
};

py::object object_info(const py::object &obj) {
    return kv::call_method(h5py_attr(n_h5o), n_get_info, kv::get_attr(obj, n_id));
}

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
            if (e.hops > budget || (e.state == Walk::TOO_MANY && budget <= e.budget))
                return ended(Walk::TOO_MANY, budget + 1);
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

}  // namespace

ResolvedLinks::ResolvedLinks() : table_(new Table), outer_(current_links) { current_links = table_; }

ResolvedLinks::~ResolvedLinks() {
    current_links = outer_;
    delete table_;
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

}  // namespace h5_store
