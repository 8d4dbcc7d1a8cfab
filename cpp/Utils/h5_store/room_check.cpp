// Whether a write or a save can complete before it starts: the free space of the file system that holds the
// file and the process's limit on the size of a file it writes. The HDF5 library does not survive
// a write that fails half way (closing the file afterwards crashes the process or leaves a file that
// no longer opens), so a write that would not fit is refused before the file is touched.
#include "h5_store.hpp"

#include <cerrno>

namespace h5_store {

namespace {

kv::Name n_statvfs{"statvfs"}, n_f_bavail{"f_bavail"}, n_f_frsize{"f_frsize"}, n_getrlimit{"getrlimit"},
    n_RLIMIT_FSIZE{"RLIMIT_FSIZE"}, n_RLIM_INFINITY{"RLIM_INFINITY"}, n_stat{"stat"}, n_fstat{"fstat"},
    n_st_size{"st_size"}, n_id{"id"}, n_get_vfd_handle{"get_vfd_handle"}, n_path{"path"}, n_dirname{"dirname"};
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

void require_room_in(py::handle fn, const py::object &f, long long adding) {
    py::object where = kv::borrow(fn);
    bool by_name = true;
    try {
        where = kv::call_method(kv::get_attr(f, n_id), n_get_vfd_handle);
        by_name = false;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;  // a driver without a descriptor: the file by its name
    }
    py::object st = kv::call_method(G_os.get(), by_name ? n_stat : n_fstat, where);
    require_room(fn, where, as_ll(kv::get_attr(st, n_st_size)), adding);
}

void require_room_for_new(py::handle fn, long long adding) {
    py::object folder = kv::call_method(kv::get_attr(G_os.get(), n_path), n_dirname, fn);
    require_room(fn, kv::truth(folder) ? folder : kv::text("."), 0, adding);
}

}  // namespace h5_store
