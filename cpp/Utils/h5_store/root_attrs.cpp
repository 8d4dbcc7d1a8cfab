// Root attributes of a run data file: the run browser's marks and scripts.
#include "h5_store.hpp"

#include "support/files.hpp"

namespace h5_store {

namespace {

kv::Name n_attrs{"attrs"}, n_File{"File"}, n_BytesIO{"BytesIO"}, n_close{"close"}, n_path{"path"},
    n_exists{"exists"};
kv::Imported io_module{"io"};

void store(const py::object &file, py::handle w, py::handle attr) { kv::set_item(kv::get_attr(file, n_attrs), w, attr); }

// Stores the value in a scratch file in memory, as it would be stored in the data file: a value
// h5py cannot store (a type it has no storage for, a text UTF-8 cannot carry) fails here, before
// the data file is touched.
void try_storing(py::handle w, py::handle attr) {
    py::object scratch =
        kv::call_method(G_h5py.get(), n_File, kv::call_method(io_module.get(), n_BytesIO), kv::text("w"));
    kv::with_closing(scratch, [&](py::object &f) { store(f, w, attr); });
}

py::object set_attr(kv::Args &a) {
    py::handle fn = a[0], w = a[1], attr = a[2];
    try_storing(w, attr);
    if (!is_path(fn)) {  // an open file object h5py writes through: changed in place
        OpenFile f(fn, "r+");
        store(f.file(), w, attr);
        f.close();
        return py::none();
    }
    if (!kv::truth(kv::call_method(kv::get_attr(G_os.get(), n_path), n_exists, fn))) {
        PyErr_SetObject(PyExc_FileNotFoundError,
                        py::make_tuple(2, kv::text("No such data file; set_attr creates none"), fn).ptr());
        throw py::error_already_set();
    }
    change_whole(fn, [&](const py::object &file) { store(file, w, attr); });
    return py::none();
}

py::object get_attr(kv::Args &a) {
    OpenFile f(a[0], "r");
    py::object attrs = kv::get_attr(f.file(), n_attrs);
    py::object result = kv::contains(attrs, a[1]) ? kv::get_item(attrs, a[1]) : a[2];
    f.close();
    return result;
}

}  // namespace

void def_set_attr(py::module_ &m) {
    kv::def(m, "set_attr", {P("fn"), P("w").typed(kv::t_str()), P("attr")}, set_attr,
            "Set the root attribute w of the existing file fn to attr. The file is changed whole: a failure or a "
            "killed process leaves it as it was.");
}

void def_get_attr(py::module_ &m) {
    kv::def(m, "get_attr", {P("fn"), P("w").typed(kv::t_str()), P("default")}, get_attr,
            "The root attribute w of the file fn, or default when the file has none of that name.");
}

}  // namespace h5_store
