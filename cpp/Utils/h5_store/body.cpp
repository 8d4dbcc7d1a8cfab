// Module body: imports and constants, and the file access every function shares: no function opens
// anything but a regular file.
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_File{"File"}, n_close{"close"}, n_create_group{"create_group"}, n_stat{"stat"}, n_lstat{"lstat"},
    n_st_mode{"st_mode"}, n_S_ISREG{"S_ISREG"}, n_S_ISLNK{"S_ISLNK"}, n_S_ISDIR{"S_ISDIR"}, n_S_ISFIFO{"S_ISFIFO"},
    n_S_ISCHR{"S_ISCHR"}, n_S_ISBLK{"S_ISBLK"}, n_S_ISSOCK{"S_ISSOCK"};
kv::Imported stat_module{"stat"};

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

// What `fn` is when it is there but no regular file ("a named pipe", "a symbolic link to a
// directory", ...); empty otherwise.
std::string not_regular(py::handle fn) {
    py::object mode = mode_of(fn, n_stat);
    if (!mode || mode_is(n_S_ISREG, mode)) return "";
    std::string kind = mode_is(n_S_ISDIR, mode)    ? "a directory"
                       : mode_is(n_S_ISFIFO, mode) ? "a named pipe"
                       : mode_is(n_S_ISCHR, mode)  ? "a character device"
                       : mode_is(n_S_ISBLK, mode)  ? "a block device"
                       : mode_is(n_S_ISSOCK, mode) ? "a socket"
                                                   : "a special file";
    py::object own = mode_of(fn, n_lstat);
    if (own && mode_is(n_S_ISLNK, own)) return "a symbolic link to " + kind;
    return kind;
}

// h5py's File(fn, mode), after the check that fn is no special file.
py::object open_regular(py::handle fn, const char *mode) {
    std::string kind = not_regular(fn);
    if (!kind.empty())
        kv::raise(PyExc_OSError, quoted(fn) + " is " + kind + ", not a regular file; it is not opened");
    return kv::call_method(G_h5py.get(), n_File, fn, kv::text(mode));
}

}  // namespace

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
}

OpenFile::OpenFile(py::handle fn, const char *mode) : f_(open_regular(fn, mode)) {}

OpenFile::~OpenFile() {
    if (!f_) return;
    try {
        kv::call_method(f_, n_close);
    } catch (...) {
        // The call is already failing with its own error; that error is the one to report.
    }
}

void OpenFile::close() {
    py::object f = std::move(f_);
    f_ = py::object();
    kv::call_method(f, n_close);
}

py::object member_or_group(const py::object &parent, const py::object &name) {
    if (kv::contains(parent, name)) return kv::get_item(parent, name);
    return kv::call_method(parent, n_create_group, name);
}

}  // namespace h5_store
