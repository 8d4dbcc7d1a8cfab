// The file a script in the browser came from, and saving into it: a text is stored only into the
// very file it was read from (the file's identity, st_dev and st_ino, not only its path), never into
// a file that took its place under that path, and never into a path whose file is gone.
#include "record_viewer.hpp"

#include <map>
#include <utility>

namespace record_viewer {

namespace {

kv::Name n_stat{"stat"}, n_st_dev{"st_dev"}, n_st_ino{"st_ino"}, n_st_size{"st_size"}, n_st_mtime_ns{"st_mtime_ns"};

using Id = std::pair<unsigned long long, unsigned long long>;

Id id_of(const py::object &identity) {
    return {py::cast<unsigned long long>(identity[py::int_(0)]), py::cast<unsigned long long>(identity[py::int_(1)])};
}

// Writes of this process that left another file at a path (h5_store writing a copy that replaces
// the file): (path, the file before) -> the file after.  A text read from the file before belongs
// to the file after.
std::map<std::pair<std::string, Id>, Id> &replaced_by_own_writes() {
    static std::map<std::pair<std::string, Id>, Id> replaced;
    return replaced;
}

// Whether the file `now` at `fn` is the file `from`, or what this process's own writes made of it.
bool same_file(const py::object &fn, const py::object &from, const py::object &now) {
    const auto &replaced = replaced_by_own_writes();
    std::string path = kv::message_text(fn);
    Id at = id_of(from), target = id_of(now);
    for (size_t step = 0; step <= replaced.size(); ++step) {
        if (at == target) return true;
        auto next = replaced.find({path, at});
        if (next == replaced.end()) return false;
        at = next->second;
    }
    return false;
}

py::object described(const py::object &identity) {
    return kv::format("device {}, inode {}", identity[py::int_(0)], identity[py::int_(1)]);
}

}  // namespace

py::object file_identity(const py::object &fn) {
    try {
        return identity_of(file_state(fn));
    } catch (py::error_already_set &e) {
        // Nothing at the path, or a part of it that is no folder any more.
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError)) return py::none();
        throw;
    }
}

py::object file_state(const py::object &fn) {
    py::object st = kv::call_method(G_os.get(), n_stat, fn);
    return py::make_tuple(kv::get_attr(st, n_st_dev), kv::get_attr(st, n_st_ino), kv::get_attr(st, n_st_size),
                          kv::get_attr(st, n_st_mtime_ns));
}

py::object identity_of(const py::object &state) { return py::make_tuple(state[py::int_(0)], state[py::int_(1)]); }

void own_write(const py::object &fn, const py::object &key, const py::object &value) {
    py::object before = file_identity(fn);
    kv::call_method(G_h5_store.get(), n_set_attr, fn, key, value);
    py::object after = file_identity(fn);
    if (!before.is_none() && !after.is_none() && !kv::eq(before, after))
        replaced_by_own_writes()[{kv::message_text(fn), id_of(before)}] = id_of(after);
}

py::object save_script(const py::object &fn, const py::object &from, kv::Name &attr, const py::object &text) {
    py::object key = h5(attr);
    if (from.is_none()) {
        kv::call_method(G_h5_store.get(), n_set_attr, fn, key, text);
        return py::none();
    }
    py::object now = file_identity(fn);
    if (now.is_none())
        kv::raise(PyExc_ValueError, kv::format("{} not saved: the text came from \"{}\" ({}), and that path now holds "
                                               "no file (the run was moved or removed); nothing was written",
                                               key, fn, described(from)));
    if (!same_file(fn, from, now))
        kv::raise(PyExc_ValueError, kv::format("{} not saved: the text came from \"{}\" ({}), and the file now at that "
                                               "path is another one ({}): the run was moved or replaced since; nothing "
                                               "was written (open the run again to edit its own script)",
                                               key, fn, described(from), described(now)));
    own_write(fn, key, text);
    // A file gone right after the write is found by the next save, which then refuses.
    py::object after = file_identity(fn);
    return after.is_none() ? from : after;
}

}  // namespace record_viewer
