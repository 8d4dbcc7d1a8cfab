// Root attributes of a run data file: the run browser's marks and scripts.
#include "h5_store.hpp"

#include "support/files.hpp"

namespace h5_store {

namespace {

kv::Name n_attrs{"attrs"}, n_File{"File"}, n_BytesIO{"BytesIO"}, n_close{"close"}, n_path{"path"},
    n_exists{"exists"}, n_get_id{"get_id"}, n_dtype{"dtype"}, n_hasobject{"hasobject"}, n_shape{"shape"};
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

// The attribute w of `attrs` of the file fn. An attribute of more than one variable-length element
// (texts as h5py stores them) is refused before it is read: the elements may all name one large
// stored object, which reading would copy once for each of them. What kelvra stores is one value.
py::object bounded_attr(const py::object &attrs, py::handle w, const py::object &fn) {
    py::object aid = kv::call_method(attrs, n_get_id, w);
    py::object dtype;
    try {
        dtype = kv::get_attr(aid, n_dtype);
    } catch (py::error_already_set &e) {
        // h5py has no array type for it (a 128-bit float, the time type).
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        kv::raise_from("the root attribute " + quoted(w) + " of file " + quoted(fn) + " could not be read: ",
                       PyExc_ValueError);
    }
    if (kv::truth(kv::get_attr(dtype, n_hasobject))) {
        py::object count = dim_size(kv::get_attr(aid, n_shape));
        if (kv::compare(count, py::int_(1), Py_GT))
            kv::raise(PyExc_ValueError, "the root attribute " + quoted(w) + " of file " + quoted(fn) + " is not read: it holds " +
                                            kv::message_text(count) +
                                            " variable-length elements, which may each name one large stored object; "
                                            "a single one is read");
    }
    return kv::get_item(attrs, w);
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
    py::object result = kv::contains(attrs, a[1]) ? bounded_attr(attrs, a[1], a[0]) : a[2];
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
