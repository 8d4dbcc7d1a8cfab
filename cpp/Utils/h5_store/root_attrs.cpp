// Root attributes of a run data file: the run browser's marks and scripts.
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_attrs{"attrs"}, n_get_id{"get_id"}, n_dtype{"dtype"}, n_hasobject{"hasobject"}, n_shape{"shape"};

// The attribute w of `attrs` of the file fn. An attribute of more than one variable-length element
// (texts as h5py stores them) is refused before it is read: the elements may all name one large
// stored object, which reading would copy once for each of them. What kelvra stores is one value.
py::object bounded_attr(const py::object &attrs, py::handle w, const py::object &fn) {
    py::object aid = kv::call_method(attrs, n_get_id, w);
    if (kv::truth(kv::get_attr(kv::get_attr(aid, n_dtype), n_hasobject))) {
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
    OpenFile f(a[0], "a");
    kv::set_item(kv::get_attr(f.file(), n_attrs), a[1], a[2]);
    f.close();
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
            "Set the root attribute w of the file fn (created when missing) to attr.");
}

void def_get_attr(py::module_ &m) {
    kv::def(m, "get_attr", {P("fn"), P("w").typed(kv::t_str()), P("default")}, get_attr,
            "The root attribute w of the file fn, or default when the file has none of that name.");
}

}  // namespace h5_store
