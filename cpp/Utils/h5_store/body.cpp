// Module body: imports and constants, and the file access every function shares: no function opens
// anything but a regular file.
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_File{"File"}, n_close{"close"}, n_create_group{"create_group"}, n_stat{"stat"}, n_lstat{"lstat"},
    n_fstat{"fstat"}, n_open{"open"}, n_st_mode{"st_mode"}, n_S_ISREG{"S_ISREG"}, n_S_ISLNK{"S_ISLNK"},
    n_S_ISDIR{"S_ISDIR"}, n_S_ISFIFO{"S_ISFIFO"}, n_S_ISCHR{"S_ISCHR"}, n_S_ISBLK{"S_ISBLK"}, n_S_ISSOCK{"S_ISSOCK"},
    n_O_RDONLY{"O_RDONLY"}, n_O_RDWR{"O_RDWR"}, n_O_CREAT{"O_CREAT"}, n_O_EXCL{"O_EXCL"}, n_O_NONBLOCK{"O_NONBLOCK"},
    n_O_CLOEXEC{"O_CLOEXEC"}, n_O_NOCTTY{"O_NOCTTY"}, n_path{"path"}, n_isdir{"isdir"}, n_st_nlink{"st_nlink"},
    n_st_size{"st_size"},
    n_monotonic{"monotonic"}, n_sleep{"sleep"};
kv::Imported stat_module{"stat"}, time_module{"time"};

bool mode_is(kv::Name &test, const py::object &mode) { return kv::truth(kv::call_method(stat_module.get(), test, mode)); }

// The mode of what `fn` names (after symbolic links with `how` stat, before them with lstat), or a
// null object when it cannot be looked at: nothing there, or no file name at all (h5py also takes an
// open file object); opening then reports it, or creates the file.
py::object mode_of(py::handle fn, kv::Name &how) {
    try {
        return kv::get_attr(kv::call_method(G_os.get(), how, fn), n_st_mode);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::object();
        throw;
    }
}

// What a file of mode `mode` is when it is no regular file ("a named pipe", ...); empty otherwise.
std::string kind_of(const py::object &mode) {
    if (!mode || mode_is(n_S_ISREG, mode)) return "";
    return mode_is(n_S_ISDIR, mode)    ? "a directory"
           : mode_is(n_S_ISFIFO, mode) ? "a named pipe"
           : mode_is(n_S_ISCHR, mode)  ? "a character device"
           : mode_is(n_S_ISBLK, mode)  ? "a block device"
           : mode_is(n_S_ISSOCK, mode) ? "a socket"
                                       : "a special file";
}

// `kind` said of `fn`, "a symbolic link to " before it when fn itself is a symbolic link.
std::string named_kind(py::handle fn, const std::string &kind) {
    py::object own = mode_of(fn, n_lstat);
    if (own && mode_is(n_S_ISLNK, own)) return "a symbolic link to " + kind;
    return kind;
}

[[noreturn]] void refuse_special(py::handle fn, const std::string &kind) {
    kv::raise(PyExc_OSError, quoted(fn) + " is " + named_kind(fn, kind) + ", not a regular file; it is not opened");
}

py::object os_attr(kv::Name &name) { return kv::get_attr(G_os.get(), name); }

// The descriptor of `fn` opened by the module itself, or a null object when `fn` is no file name
// (h5py also takes a file object) or this system cannot open a file without waiting. Opening never
// waits (a named pipe opens at once), never makes a terminal the process's own, and creates the
// file, as only this call's own, when `create` is set and nothing is there. `created` tells whether
// it did.
py::object open_descriptor(py::handle fn, bool read_only, bool create, bool &created) {
    py::handle os = G_os.get();
    if (!kv::has_attr(os, n_O_NONBLOCK)) return py::object();
    py::object flags = os_attr(read_only ? n_O_RDONLY : n_O_RDWR) | os_attr(n_O_NONBLOCK) | os_attr(n_O_CLOEXEC) |
                       os_attr(n_O_NOCTTY);
    for (int attempt = 0;; ++attempt) {
        try {
            return kv::call_method(os, n_open, fn, flags);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::object();
            if (!create || !e.matches(PyExc_FileNotFoundError)) throw;
        }
        try {
            py::object fd = kv::call_method(os, n_open, fn, flags | os_attr(n_O_CREAT) | os_attr(n_O_EXCL), py::int_(0666));
            created = true;
            return fd;
        } catch (py::error_already_set &e) {
            // Made by someone else in between: opened as it is, on the next round.
            if (attempt >= 3 || !e.matches(PyExc_FileExistsError)) throw;
        }
    }
}

// The name under which this process opens the file of descriptor `fd` anew, or a null object when it
// has none.
py::object descriptor_path(const py::object &fd) {
    for (const char *dir : {"/proc/self/fd", "/dev/fd"}) {
        if (kv::truth(kv::call_method(kv::get_attr(G_os.get(), n_path), n_isdir, kv::text(dir))))
            return py::str(std::string(dir) + "/" + kv::message_text(fd));
    }
    return py::object();
}

// Whether the file open as `fd` has no name left (a save put its copy in its place).
bool unlinked(const py::object &fd) {
    return kv::eq(kv::get_attr(kv::call_method(G_os.get(), n_fstat, fd), n_st_nlink), py::int_(0));
}

// h5py's File(fn, mode), on the regular file fn names at the moment it is opened; a null object,
// with `replaced` set, when that file was removed from its folder before the library was done
// opening it (a save that put its changed copy in its place): what would be written into it would
// be lost with it. While HDF5's own locking is off, a file opened for writing is locked by the
// module itself first, and `own_lock` is then the descriptor that holds the lock.
py::object open_once(py::handle fn, const char *mode, bool &replaced, py::object &own_lock) {
    // A special file is refused before anything opens it (opening a device may act on it).
    std::string kind = kind_of(mode_of(fn, n_stat));
    if (!kind.empty()) refuse_special(fn, kind);
    std::string m = mode;
    bool known = m == "r" || m == "r+" || m == "a" || m == "w";
    bool created = false;
    py::object fd = known ? open_descriptor(fn, m == "r", m == "a" || m == "w", created) : py::object();
    py::object at = fd ? descriptor_path(fd) : py::object();
    if (!at) {
        if (fd) kv::call_method(G_os.get(), n_close, fd);
        return kv::call_method(G_h5py.get(), n_File, fn, kv::text(mode));
    }
    try {
        py::object st = kv::call_method(G_os.get(), n_fstat, fd);
        kind = kind_of(kv::get_attr(st, n_st_mode));
        if (!kind.empty()) refuse_special(fn, kind);
        bool lock_own = m != "r" && hdf5_locking_off() && lock_descriptor(fd);
        // A file this call has just made is empty: h5py makes it an HDF5 file as mode "a" would.
        py::object f;
        try {
            f = kv::call_method(G_h5py.get(), n_File, at, kv::text(created ? "w" : mode));
        } catch (py::error_already_set &e) {
            // The library looks the file up by its name again; one removed from its folder meanwhile
            // (another file put in its place) has none. It also takes the file's size as it opens
            // it, before its lock: a file that a writer made longer in between (a chunk written and
            // let go) looks cut short to it. Either is opened again.
            if (!e.matches(PyExc_OSError) ||
                !(unlinked(fd) || !kv::eq(kv::get_attr(kv::call_method(G_os.get(), n_fstat, fd), n_st_size),
                                          kv::get_attr(st, n_st_size))))
                throw;
            replaced = true;
        }
        // Opened (and locked, by the library or here) after it lost its name: opened again.
        if (f && unlinked(fd)) {
            kv::call_method(f, n_close);
            f = py::object();
            replaced = true;
        }
        if (f && lock_own) own_lock = fd;
        else kv::call_method(G_os.get(), n_close, fd);
        return f;
    } catch (...) {
        try {
            kv::call_method(G_os.get(), n_close, fd);
        } catch (py::error_already_set &) {
            // The failure already under way is the one to report.
        }
        throw;
    }
}

// How many times in a row an opening finds the file replaced before it gives up.
constexpr int kReopenings = 5;

// open_once, opened again when the file was replaced meanwhile: the name then leads to the file
// that took its place. A file replaced at every try is refused as busy (BlockingIOError).
py::object open_regular(py::handle fn, const char *mode, py::object &own_lock) {
    for (int attempt = 1;; ++attempt) {
        bool replaced = false;
        py::object f = open_once(fn, mode, replaced, own_lock);
        if (!replaced) return f;
        if (attempt == kReopenings)
            raise_os_error(PyExc_BlockingIOError, 11,
                           "The data file was replaced by another process (a save) each of the " +
                               std::to_string(kReopenings) + " times it was opened; it is not opened",
                           fn);
    }
}

// open_regular; for reading, a file locked by a writer is waited for up to `wait` seconds.
py::object open_waiting(py::handle fn, const char *mode, std::optional<double> wait, py::object &own_lock) {
    if (std::string(mode) != "r") return open_regular(fn, mode, own_lock);
    return while_locked(fn, [&] { return open_regular(fn, mode, own_lock); }, wait);
}

void close_fd(py::object &fd) {
    py::object held = std::move(fd);
    fd = py::object();
    if (held) kv::call_method(G_os.get(), n_close, held);
}

}  // namespace

// How often a reader or a save looks again at a file that another process holds locked.
constexpr double kLockPoll = 0.02;

py::object while_locked(py::handle fn, const std::function<py::object()> &attempt, std::optional<double> wait_for) {
    py::object deadline;
    double wait = 0;
    for (;;) {
        try {
            return attempt();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_BlockingIOError)) throw;
            py::object now = kv::call_method(time_module.get(), n_monotonic);
            if (!deadline) {
                wait = wait_for ? *wait_for : lock_wait();
                deadline = kv::add(now, py::float_(wait));
            }
            else if (kv::compare(now, deadline, Py_GE))
                raise_os_error(PyExc_BlockingIOError, 11,
                               "The data file is being written by another process (a measurement or a save) and "
                               "stayed locked for " +
                                   py::str(py::float_(wait)).cast<std::string>() +
                                   " s; it was neither read nor changed, try again once it is free",
                               fn, e.value());
        }
        kv::call_method(time_module.get(), n_sleep, py::float_(kLockPoll));
    }
}

void raise_os_error(py::handle type, int err, const std::string &message, py::handle filename, py::handle cause) {
    py::object exc = kv::steal(PyObject_CallFunctionObjArgs(type.ptr(), py::int_(err).ptr(), py::str(message).ptr(),
                                                            filename.ptr(), nullptr));
    if (cause) {
        PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    }
    PyErr_SetRaisedException(exc.release().ptr());
    throw py::error_already_set();
}

void body_imports(py::module_ &m) {
    kv::import_common(m);
    m.attr("os") = py::module_::import("os");
    m.attr("h5py") = py::module_::import("h5py");
    m.attr("np") = py::module_::import("numpy");
}

void def_constants(py::module_ &m) {
    m.attr("NAME_OF_VOLS") = py::str("VOLS");
    m.attr("NAME_OF_VOL_NAMES") = py::str("VOL_NAMES");
    m.attr("NAME_OF_CN") = py::str("CHANNEL_NAMES");
    m.attr("LOG_NAME") = py::str("LOG");
    m.attr("DATA_MATRIX_NAME") = py::str("DATA");
    m.attr("DATA_MATRIX_DIM_NAME") = py::str("DATA_dim");
    m.attr("LOGS_NAME") = py::str("LOGS");
    m.attr("TABS") = py::str("  ");
    m.attr("IMPORTANT") = py::str("IMPORTANT");
    m.attr("DIM1_CODE") = py::str("DIM1_CODE");
    m.attr("DIM2_CODE") = py::str("DIM2_CODE");
    m.attr("FREE_CODE") = py::str("FREE_CODE");
    m.attr("LOCK_WAIT") = py::float_(kLockWait);
    m.attr("ATTR_LOCK_WAIT") = py::float_(kShortLockWait);
}

OpenFile::OpenFile(py::handle fn, const char *mode, std::optional<double> lock_wait)
    : f_(open_waiting(fn, mode, lock_wait, own_lock_)) {
    if (std::string(mode) == "r") links_ = std::make_unique<ResolvedLinks>();
}

OpenFile::~OpenFile() {
    links_.reset();
    try {
        if (f_) kv::call_method(f_, n_close);
    } catch (...) {
        // The call is already failing with its own error; that error is the one to report.
    }
    try {
        close_fd(own_lock_);
    } catch (...) {
    }
}

void OpenFile::close() {
    links_.reset();
    py::object f = std::move(f_);
    f_ = py::object();
    try {
        kv::call_method(f, n_close);
    } catch (...) {
        try {
            close_fd(own_lock_);
        } catch (...) {
        }
        throw;
    }
    close_fd(own_lock_);  // the lock is let go once the library has written all
}

py::object member_or_group(const py::object &parent, const py::object &name) {
    if (kv::contains(parent, name)) return kv::get_item(parent, name);
    return kv::call_method(parent, n_create_group, name);
}

}  // namespace h5_store
