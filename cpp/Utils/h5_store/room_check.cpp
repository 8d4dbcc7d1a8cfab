// Whether a write or a save can complete before it starts: the free space of the file system that holds the
// file and the process's limit on the size of a file it writes. The HDF5 library does not survive
// a write that fails half way (closing the file afterwards crashes the process or leaves a file that
// no longer opens), so a write that would not fit is refused before the file is touched, and the
// room it needs is then set aside on the disk, so that another program that fills the disk between
// the check and the write cannot take it.
#include "h5_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace h5_store {

namespace {

kv::Name n_statvfs{"statvfs"}, n_f_bavail{"f_bavail"}, n_f_frsize{"f_frsize"}, n_getrlimit{"getrlimit"},
    n_RLIMIT_FSIZE{"RLIMIT_FSIZE"}, n_RLIM_INFINITY{"RLIM_INFINITY"}, n_stat{"stat"}, n_fstat{"fstat"},
    n_st_size{"st_size"}, n_id{"id"}, n_get_vfd_handle{"get_vfd_handle"}, n_path{"path"}, n_dirname{"dirname"},
    n_flush{"flush"};
kv::Imported resource{"resource"};

long long as_ll(const py::object &n) { return py::cast<long long>(n); }

[[noreturn]] void refuse(int code, const std::string &text) {
    PyErr_SetObject(PyExc_OSError, py::make_tuple(code, py::str(text)).ptr());
    throw py::error_already_set();
}

}  // namespace

Shortfall room_shortfall(py::handle where, long long size, long long adding) {
    // the process's file size limit (a write past it fails, or kills the process)
    py::handle res = resource.get();
    py::tuple limits = kv::call_method(res, n_getrlimit, kv::get_attr(res, n_RLIMIT_FSIZE));
    py::object soft = limits[0];
    if (!soft.equal(kv::get_attr(res, n_RLIM_INFINITY)) && size + adding > as_ll(soft)) return {EFBIG, as_ll(soft)};
    // the free space, as an ordinary user may use it (a file system that does not tell is written)
    py::object st;
    try {
        st = kv::call_method(G_os.get(), n_statvfs, where);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return {};
    }
    long long free = as_ll(kv::get_attr(st, n_f_bavail)) * as_ll(kv::get_attr(st, n_f_frsize));
    if (adding > free) return {ENOSPC, free};
    return {};
}

void require_room(py::handle fn, py::handle where, long long size, long long adding) {
    long long need = adding + kWriteMargin;
    Shortfall s = room_shortfall(where, size, need);
    if (s.err == EFBIG)
        refuse(EFBIG, "File too large: " + quoted(fn) + " holds " + std::to_string(size) + " bytes and this write needs " +
                          "about " + std::to_string(need) + " more, past the file size limit of this process (" +
                          std::to_string(s.have) + " bytes); the file is left as it was");
    if (s.err == ENOSPC)
        refuse(ENOSPC, "No space left on device: writing to " + quoted(fn) + " needs about " + std::to_string(need) +
                           " bytes and its file system has " + std::to_string(s.have) +
                           " bytes free; the file is left as it was");
}

namespace {

// The descriptor of the open h5py file `f`, or None for a driver that has none.
py::object descriptor(const py::object &f) {
    try {
        return kv::call_method(kv::get_attr(f, n_id), n_get_vfd_handle);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// Sets aside on the disk the `bytes` bytes that follow the first `size` of the file open as `fd`,
// without changing its size: writes into them cannot fail for want of space. False when the file
// system has no room for them; a file system that cannot set bytes aside leaves it to the check.
bool set_aside(int fd, long long size, long long bytes) {
#ifdef __linux__
    int r;
    do {
        r = fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size), static_cast<off_t>(bytes));
    } while (r != 0 && errno == EINTR);
    return r == 0 || (errno != ENOSPC && errno != EDQUOT);
#else
    (void)fd, (void)size, (void)bytes;
    return true;
#endif
}

// set_aside_in for the descriptor `fd` (None: the file cannot be set aside).
void set_aside_fd(py::handle fn, const py::object &fd, long long size, long long bytes) {
    if (fd.is_none() || set_aside(py::cast<int>(fd), size, bytes)) return;
    refuse(ENOSPC, "No space left on device: writing to " + quoted(fn) + " needs about " + std::to_string(bytes) +
                       " bytes, and its file system has no room for them now (it filled since it was looked at); "
                       "the file is left as it was");
}

}  // namespace

void require_room_in(py::handle fn, const py::object &f, long long adding) {
    py::object fd = descriptor(f);  // None: the file by its name
    py::object where = fd.is_none() ? kv::borrow(fn) : fd;
    py::object st = kv::call_method(G_os.get(), fd.is_none() ? n_stat : n_fstat, where);
    long long size = as_ll(kv::get_attr(st, n_st_size));
    require_room(fn, where, size, adding);
    set_aside_fd(fn, fd, size, adding + kWriteMargin);
}

void set_aside_in(py::handle fn, const py::object &f, long long size, long long bytes) {
    set_aside_fd(fn, descriptor(f), size, bytes);
}

void give_back_aside(const py::object &f) {
    py::object fd = descriptor(f);
    if (fd.is_none()) return;
    kv::call_method(f, n_flush);
    cut_at_end(py::cast<int>(fd));
}

void cut_at_end(int fd) {
    // Cut at its own size, a file gives back the disk space past its end; one that cannot be cut
    // keeps it for its next write.
    struct stat st;
    if (::fstat(fd, &st) == 0 && ::ftruncate(fd, st.st_size) != 0) {
    }
}

void require_room_for_new(py::handle fn, long long adding) {
    py::object folder = kv::call_method(kv::get_attr(G_os.get(), n_path), n_dirname, fn);
    require_room(fn, kv::truth(folder) ? folder : kv::text("."), 0, adding);
}

}  // namespace h5_store
