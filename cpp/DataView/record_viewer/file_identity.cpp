// The run a script in the browser came from, and saving into it: a text is stored only into the
// very run it was read from, never into another run made at that path (a run moved away and a new
// one made under its name, a measurement that made a new run in the same file), never into a path
// whose file is gone, and never over a text that someone else stored there since it was read.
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
// to the file after.  Only runs without a run id need it.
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

// The run of a file: its run id, or its file for a run without one.
py::object run_described(const py::object &run_id, const py::object &identity) {
    if (!run_id.is_none()) return kv::format("run id {}", run_id);
    return kv::format("a run without a run id, {}", described(identity));
}

const char *COPY_FIRST = "copy your text if you need it, then open the run again";

// The parts of an origin (see origin()).
struct Origin {
    py::object file, run_id, stored;
};
Origin parts(const py::object &origin) {
    return {origin[py::int_(0)], origin[py::int_(1)], origin[py::int_(2)]};
}

}  // namespace

py::object origin(const py::object &file, const py::object &run_id, const py::object &stored) {
    return py::make_tuple(file, run_id, stored);
}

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

void own_write(const py::object &fn, const py::object &key, const py::object &value, const py::object &check) {
    py::object before = file_identity(fn);
    kv::get_attr(G_h5_store.get(), n_set_attr)(fn, key, value, py::arg("check") = check);
    py::object after = file_identity(fn);
    if (!before.is_none() && !after.is_none() && !kv::eq(before, after))
        replaced_by_own_writes()[{kv::message_text(fn), id_of(before)}] = id_of(after);
}

namespace {

// The identity of the file at `fn`; when none is there, a ValueError says that a text from the
// origin `was` is not saved under `key`, and why.
py::object present_file(const py::object &fn, const Origin &was, const py::object &key) {
    py::object now = file_identity(fn);
    if (now.is_none())
        kv::raise(PyExc_ValueError, kv::format("{} not saved: the text came from \"{}\" ({}), and that path now holds "
                                               "no file (the run was moved or removed); nothing was written: {} where "
                                               "it is now",
                                               key, fn, described(was.file), py::str(COPY_FIRST)));
    return now;
}

// Refuses (a ValueError that says why and what to do) to store a text under `attr` of the data
// file `fn`, read through `file`, when it is not the run of the origin `was`, or when the text
// stored there is not the one read.
void check_same_run(const py::object &fn, const Origin &was, ScriptFile &file, kv::Name &attr, const char *reader) {
    py::object key = h5(attr);
    py::object now = present_file(fn, was, key);
    py::object run_id = file.run_id();
    Script stored = file.read(attr);
    // A run with a run id is the same run exactly when the id is: its own saves and any change of its
    // attributes keep it, a new run gets a new one.  For a run written before runs had one, the file
    // itself (or what this process's own saves made of it) stands for the run.
    if (!was.run_id.is_none() || !run_id.is_none()) {
        if (!kv::eq(was.run_id, run_id))
            kv::raise(PyExc_ValueError,
                      kv::format("{} not saved: another run is at \"{}\" now: the text came from {}, and the file "
                                 "there holds {} (the run was moved away or replaced, or a measurement made a new "
                                 "run in its file); nothing was written: {} (it shows the run there now)",
                                 key, fn, run_described(was.run_id, was.file), run_described(run_id, now),
                                 py::str(COPY_FIRST)));
    } else if (!same_file(fn, was.file, now)) {
        kv::raise(PyExc_ValueError,
                  kv::format("{} not saved: the text came from \"{}\" ({}), and the file now at that path is another "
                             "one ({}): the run was moved or replaced since, or changed by another program (a run "
                             "without a run id cannot tell); nothing was written: {}",
                             key, fn, described(was.file), described(now), py::str(COPY_FIRST)));
    }
    if (stored.withheld || !kv::eq(stored.text, was.stored))
        kv::raise(PyExc_ValueError,
                  kv::format("{} not saved: the {} stored in \"{}\" changed since {} read it (another browser or "
                             "program saved it); nothing was written and the stored text stays: {} to see the "
                             "stored one, and save again from there",
                             key, key, fn, py::str(reader), py::str(COPY_FIRST)));
}

}  // namespace

py::object save_script(const py::object &fn, const py::object &from, kv::Name &attr, const py::object &text,
                       const char *reader) {
    py::object key = h5(attr);
    if (from.is_none()) {
        kv::call_method(G_h5_store.get(), n_set_attr, fn, key, text);
        return py::none();
    }
    Origin was = parts(from);
    // Checked first as the file is now, so that a refused save makes no copy of it, and then again
    // while the save holds the file locked, where no other save can come between the check and the
    // write.
    present_file(fn, was, key);
    read_scripts(fn, [&](ScriptFile &file) { check_same_run(fn, was, file, attr, reader); });
    kv::Name *attr_at = &attr;
    py::cpp_function locked_check([fn, was, attr_at, reader](py::object locked) {
        ScriptFile file(fn, locked);
        check_same_run(fn, was, file, *attr_at, reader);
    });
    own_write(fn, key, text, locked_check);
    // A file gone right after the write is found by the next save, which then refuses.
    py::object after = file_identity(fn);
    return origin(after.is_none() ? was.file : after, was.run_id, text);
}

}  // namespace record_viewer
