// Locks on data files beside the HDF5 library's own: the lock a save holds while its copy takes the
// file's place, the lock a writer takes itself while the library's locking is off, the settings of
// how long a reading or a save waits for a locked file, and the room a run gives back at its end.
#include "h5_store.hpp"

#include <cerrno>
#include <cmath>

namespace h5_store {

namespace {

kv::Name n_open{"open"}, n_close{"close"}, n_fstat{"fstat"}, n_stat{"stat"}, n_remove{"remove"}, n_O_RDWR{"O_RDWR"},
    n_O_CLOEXEC{"O_CLOEXEC"}, n_flock{"flock"}, n_LOCK_EX{"LOCK_EX"}, n_LOCK_NB{"LOCK_NB"}, n_st_dev{"st_dev"},
    n_st_ino{"st_ino"}, n_st_nlink{"st_nlink"}, n_st_mode{"st_mode"}, n_S_ISREG{"S_ISREG"}, n_mkstemp{"mkstemp"},
    n_File{"File"}, n_environ{"environ"}, n_get{"get"}, n_path{"path"}, n_exists{"exists"}, n_realpath{"realpath"},
    n_fsdecode{"fsdecode"};
kv::Imported fcntl{"fcntl"}, stat_module{"stat"}, tempfile{"tempfile"};

py::object os_call(kv::Name &name, py::handle arg) { return kv::call_method(G_os.get(), name, arg); }

// How many times in a row a lock may find the file at the name replaced before it is refused as busy.
constexpr int kRelocks = 5;

double setting(Global &g, const char *name) {
    py::object v = g.value();
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) PyErr_Clear();
    else if (d >= 0) return d;  // a NaN or a negative number is no time
    kv::raise(PyExc_ValueError, std::string("h5_store.") + name +
                                    " is the time in seconds to wait for a data file another process holds, a number "
                                    "of 0 or more, not " +
                                    kv::message_text(kv::steal(PyObject_Repr(v.ptr()))));
}

// The flag fcntl.LOCK_EX | fcntl.LOCK_NB.
py::object exclusive_now() {
    return kv::steal(
        PyNumber_Or(kv::get_attr(fcntl.get(), n_LOCK_EX).ptr(), kv::get_attr(fcntl.get(), n_LOCK_NB).ptr()));
}

// Whether the HDF5 library locks the files it opens for writing, found out once by trying: a scratch
// file it holds open for writing is then locked for another descriptor. The environment alone would
// not tell (the library reads HDF5_USE_FILE_LOCKING once, when it starts). Null when it cannot be
// tried (no scratch file, a file system without locks): the environment tells then.
int probed_locking() {
    py::object made;
    try {
        made = kv::get_attr(tempfile.get(), n_mkstemp)(py::arg("prefix") = kv::text(".kelvra-lock-probe-"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return -1;
    }
    py::object fd = made[py::int_(0)], path = made[py::int_(1)];
    int result = -1;
    try {
        os_call(n_close, fd);
        py::object f = kv::call_method(G_h5py.get(), n_File, path, kv::text("w"));
        py::object other = kv::call_method(G_os.get(), n_open, path, kv::get_attr(G_os.get(), n_O_RDWR));
        try {
            kv::call_method(fcntl.get(), n_flock, other, exclusive_now());
            result = 0;
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_BlockingIOError)) result = 1;
            else if (!e.matches(PyExc_OSError)) throw;
        }
        os_call(n_close, other);
        kv::call_method(f, n_close);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    try {
        os_call(n_remove, path);
    } catch (py::error_already_set &) {
    }
    return result;
}

}  // namespace

double lock_wait() { return setting(G_LOCK_WAIT, "LOCK_WAIT"); }
double attr_lock_wait() { return setting(G_ATTR_LOCK_WAIT, "ATTR_LOCK_WAIT"); }

bool hdf5_locking_off() {
    static int locking = -2;  // not found out yet
    if (locking == -2) locking = probed_locking();
    if (locking >= 0) return locking == 0;
    py::object v = kv::call_method(kv::get_attr(G_os.get(), n_environ), n_get, kv::text("HDF5_USE_FILE_LOCKING"));
    return kv::eq(v, kv::text("FALSE")) || kv::eq(v, kv::text("0"));
}

bool lock_descriptor(const py::object &fd) {
    try {
        kv::call_method(fcntl.get(), n_flock, fd, exclusive_now());
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_BlockingIOError) || !e.matches(PyExc_OSError)) throw;
        return false;
    }
}

FileLock::FileLock(py::handle fn, const py::object &target, std::optional<double> wait) {
    while_locked(
        fn,
        [&] {
            for (int attempt = 1; !take(target); ++attempt) {
                if (attempt == kRelocks)
                    raise_os_error(PyExc_BlockingIOError, EAGAIN,
                                   "The data file was replaced by another process (a save) each of the " +
                                       std::to_string(kRelocks) + " times it was locked",
                                   fn);
            }
            return py::none();
        },
        wait);
}

bool FileLock::take(const py::object &target) {
    fd_ = kv::call_method(G_os.get(), n_open, target,
                          kv::get_attr(G_os.get(), n_O_RDWR) | kv::get_attr(G_os.get(), n_O_CLOEXEC));
    try {
        lock_descriptor(fd_);  // a file system without locks: the check before a save's rename stands alone
        // The lock must be of the file now at the name: a save may have put its copy in the place of
        // the file opened above while this lock waited, and the lock of a file no name leads to
        // keeps nobody out.
        py::object held = os_call(n_fstat, fd_), at = os_call(n_stat, target);
        if (!kv::eq(kv::get_attr(held, n_st_nlink), py::int_(0)) &&
            kv::eq(kv::get_attr(held, n_st_ino), kv::get_attr(at, n_st_ino)) &&
            kv::eq(kv::get_attr(held, n_st_dev), kv::get_attr(at, n_st_dev)))
            return true;
    } catch (...) {
        release();
        throw;
    }
    release();
    return false;
}

void FileLock::release() noexcept {
    if (!fd_) return;
    try {
        os_call(n_close, fd_);
    } catch (...) {
    }
    fd_ = py::object();
}

namespace {

py::object give_back_room(kv::Args &a) {
    py::handle fn = a[0];
    py::object wait = kv::borrow(a[1]);
    if (!is_path(fn) || !kv::truth(kv::call_method(kv::get_attr(G_os.get(), n_path), n_exists, fn))) return py::none();
    py::object target = os_call(n_fsdecode, kv::call_method(kv::get_attr(G_os.get(), n_path), n_realpath, fn));
    std::optional<double> w;
    if (!wait.is_none()) w = py::cast<double>(wait);
    // Locked against writers, so that nothing written meanwhile is cut off.
    FileLock lock(fn, target, w);
    if (kv::truth(kv::call_method(stat_module.get(), n_S_ISREG, kv::get_attr(os_call(n_fstat, lock.fd()), n_st_mode))))
        cut_at_end(py::cast<int>(lock.fd()));
    lock.release();
    return py::none();
}

}  // namespace

void def_give_back_room(py::module_ &m) {
    kv::def(m, "give_back_room", {P("fn"), P("wait").def(py::none()).kwonly()}, give_back_room,
            "Give back the disk space that the writes of a run set aside past the end of the data file fn and did "
            "not use (the run controller calls it once it has written the file for the last time). A file another "
            "process holds is waited for up to wait seconds (None: LOCK_WAIT). A missing file is left alone.");
}

}  // namespace h5_store
