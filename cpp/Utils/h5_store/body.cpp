// Module body: imports and constants, and the file access every function shares.
#include "h5_store.hpp"

namespace h5_store {

namespace {
kv::Name n_File{"File"}, n_close{"close"}, n_create_group{"create_group"};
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
}

OpenFile::OpenFile(py::handle fn, const char *mode) : f_(kv::call_method(G_h5py.get(), n_File, fn, kv::text(mode))) {}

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
