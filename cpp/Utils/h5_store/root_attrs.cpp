// Root attributes of a run data file: the run browser's marks and scripts.
#include "h5_store.hpp"

#include "support/files.hpp"
#include "support/run_id.hpp"

namespace h5_store {

namespace {

kv::Name n_attrs{"attrs"}, n_File{"File"}, n_BytesIO{"BytesIO"}, n_close{"close"}, n_path{"path"},
    n_exists{"exists"}, n_get_id{"get_id"}, n_dtype{"dtype"}, n_hasobject{"hasobject"}, n_shape{"shape"},
    n_get_type{"get_type"}, n_modify{"modify"}, n_seek{"seek"}, n_encode{"encode"}, n_token_hex{"token_hex"};
kv::Imported io_module{"io"}, secrets_module{"secrets"};
kv::Name n_run_id{kv::RUN_ID_ATTR};

void store(const py::object &file, py::handle w, py::handle attr) { kv::set_item(kv::get_attr(file, n_attrs), w, attr); }

// How a value is stored as an attribute: its HDF5 type and its shape.
struct Stored {
    py::object type, shape;
};

// The type as the library describes it in full (a text's character set included, which the
// library's own comparison of types passes over), and the shape.
Stored stored_as(const py::object &attrs, py::handle w) {
    py::object aid = kv::call_method(attrs, n_get_id, w);
    return {kv::call_method(kv::call_method(aid, n_get_type), n_encode), kv::get_attr(aid, n_shape)};
}

// Stores the value in a scratch file in memory, as it would be stored in the data file: a value
// h5py cannot store (a type it has no storage for, a text UTF-8 cannot carry) fails here, before
// the data file is touched. Returns how it is stored, and its size with the scratch file's own in
// `bytes`.
Stored try_storing(py::handle w, py::handle attr, py::object &bytes) {
    py::object buffer = kv::call_method(io_module.get(), n_BytesIO);
    py::object scratch = kv::call_method(G_h5py.get(), n_File, buffer, kv::text("w"));
    Stored how = kv::with_closing(scratch, [&](py::object &f) {
        store(f, w, attr);
        return stored_as(kv::get_attr(f, n_attrs), w);
    });
    bytes = kv::call_method(buffer, n_seek, py::int_(0), py::int_(2));
    return how;
}

// Stores the value in the changed copy. An attribute stored with the same type and shape is written
// over in place: the library then frees the space of a text it replaces (for the next text that
// fits, or from the end of the file), where a new attribute would leave it unused in the file for
// good, so that every save made the file grow by the size of its text.
void store_over(const py::object &file, py::handle w, py::handle attr, const Stored &how) {
    py::object attrs = kv::get_attr(file, n_attrs);
    if (kv::contains(attrs, w) && !how.shape.is_none()) {
        Stored was = stored_as(attrs, w);
        if (kv::eq(was.type, how.type) && kv::eq(was.shape, how.shape)) {
            kv::call_method(attrs, n_modify, w, attr);
            return;
        }
    }
    store(file, w, attr);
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

// Carries what a save's check raised out of the save, past the save's own wording of its failures.
struct CheckRaised {};

py::object set_attr(kv::Args &a) {
    py::handle fn = a[0], w = a[1], attr = a[2], check = a[3];
    py::object bytes;
    Stored how = try_storing(w, attr, bytes);
    // The file as it is while no other process may change it, checked before the value goes in.
    // What the check raises reaches the caller as that very object.
    py::object raised;
    auto checked = [&](const py::object &file) {
        if (check.is_none()) return;
        try {
            kv::call(check, file);
        } catch (py::error_already_set &e) {
            raised = kv::borrow(e.value());
            throw CheckRaised{};
        }
    };
    try {
        if (!is_path(fn)) {  // an open file object h5py writes through: changed in place
            OpenFile f(fn, "r+");
            checked(f.file());
            store(f.file(), w, attr);
            f.close();
            return py::none();
        }
        if (!kv::truth(kv::call_method(kv::get_attr(G_os.get(), n_path), n_exists, fn))) {
            PyErr_SetObject(PyExc_FileNotFoundError,
                            py::make_tuple(2, kv::text("No such data file; set_attr creates none"), fn).ptr());
            throw py::error_already_set();
        }
        change_whole(fn, bytes, [&](const py::object &file) {
            checked(file);
            store_over(file, w, attr, how);
        });
    } catch (CheckRaised &) {
        PyErr_SetRaisedException(raised.release().ptr());
        throw py::error_already_set();
    }
    return py::none();
}

py::object get_attr(kv::Args &a) {
    OpenFile f(a[0], "r", attr_lock_wait());
    py::object attrs = kv::get_attr(f.file(), n_attrs);
    py::object result = kv::contains(attrs, a[1]) ? bounded_attr(attrs, a[1], a[0]) : a[2];
    f.close();
    return result;
}

}  // namespace

void stamp_run_id(const py::object &file) {
    store(file, n_run_id.ptr(), kv::call_method(secrets_module.get(), n_token_hex, py::int_(16)));
}

void def_set_attr(py::module_ &m) {
    kv::def(m, "set_attr", {P("fn"), P("w").typed(kv::t_str()), P("attr"), P("check").def(py::none()).kwonly()}, set_attr,
            "Set the root attribute w of the existing file fn to attr. The file is changed whole: a failure or a "
            "killed process leaves it as it was. check, when given, is called with the file (an h5py File) as it "
            "is once no other process can change it, before attr is stored: what it raises leaves the file as it "
            "was and goes on to the caller.");
}

void def_get_attr(py::module_ &m) {
    kv::def(m, "get_attr", {P("fn"), P("w").typed(kv::t_str()), P("default")}, get_attr,
            "The root attribute w of the file fn, or default when the file has none of that name.");
}

}  // namespace h5_store
