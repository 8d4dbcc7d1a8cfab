// A change of a data file that is whole at every moment: made in a copy beside the file, which then
// takes the file's place in one rename. A process killed at any point leaves either the file as it
// was or the file as changed, never a file HDF5 can no longer open.
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_listdir{"listdir"}, n_startswith{"startswith"}, n_endswith{"endswith"}, n_join{"join"},
    n_fspath{"fspath"}, n_fsdecode{"fsdecode"}, n_path{"path"}, n_realpath{"realpath"}, n_dirname{"dirname"},
    n_basename{"basename"}, n_stat{"stat"}, n_open{"open"}, n_close{"close"}, n_fsync{"fsync"},
    n_replace{"replace"}, n_remove{"remove"}, n_chown{"chown"}, n_mkstemp{"mkstemp"}, n_copyfile{"copyfile"},
    n_copymode{"copymode"}, n_O_RDONLY{"O_RDONLY"}, n_st_ino{"st_ino"}, n_st_dev{"st_dev"}, n_st_size{"st_size"}, n_st_mtime_ns{"st_mtime_ns"},
    n_st_uid{"st_uid"}, n_st_gid{"st_gid"}, n_st_nlink{"st_nlink"}, n_listxattr{"listxattr"}, n_getxattr{"getxattr"}, n_setxattr{"setxattr"};
kv::Imported tempfile{"tempfile"}, shutil{"shutil"};

py::object os_call(kv::Name &name, py::handle arg) { return kv::call_method(G_os.get(), name, arg); }

// Opens `path` with the os flag `flag` and closes it again; with sync, its data go to the disk first.
void touch_fd(py::handle path, kv::Name &flag, bool sync) {
    py::object fd = kv::call_method(G_os.get(), n_open, path, kv::get_attr(G_os.get(), flag));
    try {
        if (sync) os_call(n_fsync, fd);
    } catch (...) {
        try {
            os_call(n_close, fd);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    os_call(n_close, fd);
}

// What tells whether a file was written: its identity, size and time of change.
py::tuple fingerprint(const py::object &st) {
    return py::make_tuple(kv::get_attr(st, n_st_dev), kv::get_attr(st, n_st_ino), kv::get_attr(st, n_st_size),
                          kv::get_attr(st, n_st_mtime_ns));
}

// Removes the unfinished copy; the failure that ended the change is the one to report.
void drop(const py::object &copy) {
    try {
        os_call(n_remove, copy);
    } catch (py::error_already_set &) {
    }
}

const char *const kCopySuffix = ".saving";
constexpr Py_ssize_t kCopyRandom = 8;  // the letters tempfile.mkstemp puts between prefix and suffix

// Removes the copies that changes of the file `base` in `folder` left when their process was
// killed. Called under the file's lock, which every change holds: no copy is in use then.
void drop_stale_copies(const py::object &folder, const py::object &base) {
    py::object prefix = kv::add(kv::text("."), base), suffix = kv::text(kCopySuffix);
    Py_ssize_t size = kv::length(prefix) + kCopyRandom + kv::length(suffix);
    py::list names;
    try {
        names = kv::as_list(os_call(n_listdir, folder));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError)) return;
        throw;
    }
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr()) || kv::length(name) != size) continue;
        if (!kv::truth(kv::call_method(name, n_startswith, prefix)) ||
            !kv::truth(kv::call_method(name, n_endswith, suffix)))
            continue;
        drop(kv::call_method(kv::get_attr(G_os.get(), n_path), n_join, folder, name));
    }
}

// The bytes a change of a file of `size` bytes that adds about `extra` may need in its folder: the
// copy, what the change adds, and room for what the library adds to its own records.
py::object room_needed(const py::object &size, py::handle extra) {
    py::object margin = kv::add(py::int_(256 << 10), kv::steal(PyNumber_FloorDivide(size.ptr(), py::int_(256).ptr())));
    return kv::add(kv::add(size, extra), margin);
}

// Why a copy of `need` bytes cannot be written in `folder` by this process ("" when it can): the
// free space of the folder's file system, and the process's file size limit.
std::string no_room(const py::object &folder, const py::object &need, int &err) {
    long long bytes = py::cast<long long>(need);
    Shortfall s = room_shortfall(folder, 0, bytes);
    err = s.err;
    if (s.err == ENOSPC)
        return "the disk is full: the save needs about " + std::to_string(bytes) + " bytes in the folder " +
               quoted(folder) + " and " + std::to_string(s.have) + " are free";
    if (s.err == EFBIG)
        return "the file size limit: the changed copy may take about " + std::to_string(bytes) +
               " bytes and this process may write files of at most " + std::to_string(s.have) +
               " bytes (its RLIMIT_FSIZE, ulimit -f)";
    return "";
}

// Gives the copy the file's owner and group (the owner only where this process may: root, or the
// owner itself) and then its permission bits, which a change of owner may clear. A group that this
// process cannot give (it is not a member) is refused: the run would no longer be its group's.
void keep_owner(py::handle fn, const py::object &target, const py::object &copy, const py::object &before) {
    py::object uid = kv::get_attr(before, n_st_uid), gid = kv::get_attr(before, n_st_gid);
    try {
        kv::call_method(G_os.get(), n_chown, copy, uid, gid);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        try {
            kv::call_method(G_os.get(), n_chown, copy, py::int_(-1), gid);
        } catch (py::error_already_set &e2) {
            if (!e2.matches(PyExc_OSError)) throw;
        }
    }
    if (!kv::eq(kv::get_attr(os_call(n_stat, copy), n_st_gid), gid))
        kv::raise(PyExc_PermissionError,
                  quoted(fn) + " is left as it was: its group (gid " + kv::message_text(gid) +
                      ") cannot be given to the changed copy by this user, who is not a member of it, and a save "
                      "would take the run from that group");
    kv::call_method(shutil.get(), n_copymode, target, copy);
}

// Gives the copy every extended attribute of the file (user attributes, access control lists); one
// that cannot be given is refused, naming it.
void keep_xattrs(py::handle fn, const py::object &target, const py::object &copy) {
    if (!kv::has_attr(G_os.get(), n_listxattr)) return;
    py::list names;
    try {
        names = kv::as_list(os_call(n_listxattr, target));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError)) return;  // a file system without them
        throw;
    }
    for (py::handle name : names) {
        py::object value = kv::call_method(G_os.get(), n_getxattr, target, name);
        try {
            kv::call_method(G_os.get(), n_setxattr, copy, name, value);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            try {  // the copy may have it already (a label the folder gives every new file)
                if (kv::eq(kv::call_method(G_os.get(), n_getxattr, copy, name), value)) continue;
            } catch (py::error_already_set &) {
            }
            kv::raise_from(quoted(fn) + " is left as it was: its extended attribute " + quoted(name) +
                               " cannot be given to the changed copy: ",
                           PyExc_OSError);
        }
    }
}

}  // namespace

bool is_path(py::handle fn) {
    try {
        os_call(n_fspath, fn);
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError)) return false;
        throw;
    }
}

void change_whole(py::handle fn, py::handle extra, const std::function<void(const py::object &)> &change) {
    py::object os_path = kv::get_attr(G_os.get(), n_path);
    // The file a symbolic link names is the one replaced; the link stays.
    py::object target = os_call(n_fsdecode, kv::call_method(os_path, n_realpath, fn));
    // The file must open as HDF5 (its error names the file); a file another process holds locked
    // for writing is waited for. While HDF5's locking is off, the file is looked at once locked: a
    // chunk write may be under way until then, and the library then finds the file cut short.
    auto opens = [&] {
        OpenFile check(fn, "r");
        check.close();
    };
    const bool own_locks = hdf5_locking_off();
    if (!own_locks) opens();
    // Opened for writing (a read-only or immutable file is refused here, with the error of that
    // opening) and locked as HDF5 locks a file it writes: a process that opens the file meanwhile,
    // a measurement appending to the run or a reader, finds it busy and tries again; the lock is
    // held until the copy has taken the file's place. It is the lock of the file at the name: a
    // save that waited for another one locks the file that save left, not the one it replaced.
    FileLock lock(fn, target);
    if (own_locks) opens();
    py::object before = os_call(n_stat, target);
    py::object names = kv::get_attr(before, n_st_nlink);
    if (kv::compare(names, py::int_(1), Py_GT))
        kv::raise(PyExc_OSError, quoted(fn) + " is left as it was: it has " + kv::message_text(names) +
                                     " names (hard links), and a save puts its changed copy in the place of this name "
                                     "only, so the other names would keep the old contents");
    py::object folder = kv::call_method(os_path, n_dirname, target);
    py::object base = kv::call_method(os_path, n_basename, target);
    drop_stale_copies(folder, base);
    // Nothing is copied unless the copy can be completed: the library does not survive a disk that
    // fills under it.
    py::object need = room_needed(kv::get_attr(before, n_st_size), extra);
    int err = 0;
    std::string full = no_room(folder, need, err);
    if (!full.empty()) raise_os_error(PyExc_OSError, err, quoted(fn) + " is left as it was: " + full, fn);
    py::tuple made;
    try {
        made = kv::get_attr(tempfile.get(), n_mkstemp)(py::arg("dir") = folder,
                                                       py::arg("prefix") = kv::add(kv::text("."), base),
                                                       py::arg("suffix") = kv::text(kCopySuffix));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        // The same kind of error (a PermissionError stays one), saying what it stops.
        py::object kind = kv::borrow(e.type());
        kv::raise_from(quoted(fn) + " is left as it was: the copy in which it is changed cannot be made in its folder " +
                           quoted(folder) + ": ",
                       kind);
    }
    os_call(n_close, made[0]);
    py::object copy = made[1];
    try {
        // A failure of the copy or of the library names the user's file (not the copy, nor the
        // descriptor the library was given), says it is left as it was, and why when space ran out.
        auto completed = [&](const std::function<void()> &step) {
            try {
                step();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError) && !e.matches(PyExc_RuntimeError)) throw;
                int why_err = 0;
                std::string why = no_room(folder, need, why_err);
                py::object kind = e.matches(PyExc_OSError) ? kv::borrow(e.type()) : kv::borrow(PyExc_OSError);
                kv::raise_from(quoted(fn) + " is left as it was: the save could not be completed" +
                                   (why.empty() ? "" : " (" + why + ")") + ": ",
                               kind);
            }
        };
        completed([&] { kv::call_method(shutil.get(), n_copyfile, target, copy); });
        keep_owner(fn, target, copy, before);
        keep_xattrs(fn, target, copy);
        completed([&] {
            OpenFile f(copy, "r+");
            // What the change may add to the copy is set aside first: the library never meets a
            // disk that another program filled since the check.
            long long size = py::cast<long long>(kv::get_attr(before, n_st_size));
            set_aside_in(fn, f.file(), size, py::cast<long long>(need) - size);
            change(f.file());
            give_back_aside(f.file());
            f.close();
            touch_fd(copy, n_O_RDONLY, true);
        });
        // Without HDF5's file locking nothing kept writers out: a file written meanwhile is kept.
        if (!fingerprint(os_call(n_stat, target)).equal(fingerprint(before)))
            kv::raise(PyExc_BlockingIOError,
                      quoted(fn) + " was written by another process while it was being changed; it is left as that "
                                   "process wrote it and the change was not made");
        kv::call_method(G_os.get(), n_replace, copy, target);
    } catch (...) {
        drop(copy);
        throw;
    }
    // The rename itself reaches the disk with the folder. The old file stays locked meanwhile: a
    // writer that opened it just before the rename finds it busy, or gone, and opens the new one.
    try {
        touch_fd(folder, n_O_RDONLY, true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;  // a folder that cannot be synced: the rename is made all the same
    }
    lock.release();
}

}  // namespace h5_store
