// Filling a log group: the sweep values (VOLS) and the chunked, growing channel datasets (DATA).
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_create_dataset{"create_dataset"}, n_shape{"shape"}, n_dtype{"dtype"}, n_chunks{"chunks"},
    n_maxshape{"maxshape"}, n_astype{"astype"}, n_asarray{"asarray"}, n_get{"get"}, n_resize{"resize"},
    n_items{"items"}, n_get_iter{"get_iter"};

const char *MSG_NO_AXIS =
    "-chunk_write-, writing file \"{}\", the channel name \"{}\", shape not storable as {}\n";
const char *MSG_AXES =
    "-chunk_write-, writing file \"{}\", the channel name \"{}\"\n chunk dimention changed , input is <{}> , "
    "dataset is <{}> \n";
const char *MSG_SUB_SHAPE =
    "-chunk_write-, writing file \"{}\", the channel name \"{}\"\n chunk sub dimention must be same , input is "
    "<{}> , dataset is <{}> \n";

// Refuses a block that does not fit its dataset. With assertions on this is the AssertionError the
// caller expects; with them off the block is still refused (as a ValueError with the same message),
// because writing it would grow the dataset by rows that are never filled.
[[noreturn]] void refuse(const py::object &message) {
    if (kv::asserts_on()) kv::raise_assertion(message);
    kv::raise(PyExc_ValueError, message);
}

py::tuple tail(const py::tuple &shape) { return shape[py::slice(1, static_cast<Py_ssize_t>(py::len(shape)), 1)]; }

// Rewrites dataset `name` of `group` with the wider element type `dt`, rows, chunk shape and maximum
// shape kept. The new dataset is complete before the old one is unlinked.
py::object rewrite_wider(const py::object &group, const py::object &name, const py::object &ds, const py::object &dt) {
    py::object old = kv::get_item(ds, py::tuple());
    py::object fresh = kv::get_attr(group, n_create_dataset)(
        py::none(), py::arg("shape") = kv::get_attr(ds, n_shape), py::arg("dtype") = dt,
        py::arg("chunks") = kv::get_attr(ds, n_chunks), py::arg("maxshape") = kv::get_attr(ds, n_maxshape));
    if (py::len(old) > 0) kv::set_item(fresh, py::ellipsis(), kv::call_method(old, n_astype, dt));
    kv::del_item(group, name);
    kv::set_item(group, name, fresh);
    return kv::get_item(group, name);
}

// Appends one channel's block to its dataset in the DATA group `dg`.
void append_block(py::handle np, const py::object &fn, const py::object &dg, const py::object &name,
                  const py::object &block) {
    py::object arr = kv::call_method(np, n_asarray, block);
    py::tuple shape = kv::get_attr(arr, n_shape);
    if (py::len(shape) < 1) refuse(kv::format(MSG_NO_AXIS, fn, name, shape));
    py::object k = shape[0];
    py::tuple per = tail(shape);

    py::object ds = kv::call_method(dg, n_get, name);
    py::object val;
    if (ds.is_none()) {
        py::object dt = kv::call_method(np, n_dtype, G_decide_type.call(decide_type, block));
        dt = lossless_type(dt, kv::get_attr(arr, n_dtype));
        val = as_type(arr, dt);  // a block that cannot be converted creates nothing
        ds = kv::get_attr(dg, n_create_dataset)(name, py::arg("shape") = kv::add(py::make_tuple(0), per),
                                                py::arg("chunks") = kv::add(py::make_tuple(k), per),
                                                py::arg("maxshape") = kv::add(py::make_tuple(py::none()), per),
                                                py::arg("dtype") = dt);
    }
    py::tuple dshape = kv::get_attr(ds, n_shape);
    if (py::len(shape) != py::len(dshape)) refuse(kv::format(MSG_AXES, fn, name, shape, dshape));
    py::tuple dper = tail(dshape);
    if (!per.equal(dper)) refuse(kv::format(MSG_SUB_SHAPE, fn, name, per, dper));

    Py_ssize_t n = py::cast<Py_ssize_t>(dshape[0]), kk = py::cast<Py_ssize_t>(k);
    // An empty block adds no rows; its element type (float64 for an empty list) says nothing about
    // values, so it must not widen the dataset either.
    if (kk == 0) return;
    if (!val) {
        py::object dt = kv::get_attr(ds, n_dtype);
        py::object wide = lossless_type(dt, kv::get_attr(arr, n_dtype));
        val = as_type(arr, wide);  // converted before the dataset changes
        if (!wide.equal(dt)) ds = rewrite_wider(dg, name, ds, wide);
    }
    kv::call_method(ds, n_resize, kv::add(py::make_tuple(n + kk), per));
    kv::set_item(ds, py::slice(n, n + kk, 1), val);
}

py::object vol_write(kv::Args &a) {
    py::handle np = G_np.get();
    OpenFile f(a[0], "a");
    py::object vg = member_or_group(member_or_group(f.file(), a[2]), G_NAME_OF_VOLS.value());
    for (py::handle item : kv::as_list(kv::call_method(a[1], n_items))) {
        py::object k = kv::get_item(item, py::int_(0));
        // The values and their type are settled before an earlier dataset of the vol goes.
        py::object d = kv::call_method(G_cm.get(), n_get_iter, kv::get_item(item, py::int_(1)));
        py::object dt = kv::call_method(np, n_dtype, G_decide_type.call(decide_type, d));
        try {
            dt = lossless_type(dt, kv::get_attr(kv::call_method(np, n_asarray, d), n_dtype));
        } catch (py::error_already_set &) {
            // Values numpy cannot take as one array: h5py reports them when it stores them.
        }
        if (kv::contains(vg, k)) kv::del_item(vg, k);
        kv::get_attr(vg, n_create_dataset)(k, py::make_tuple(py::len(d)), py::arg("data") = d, py::arg("dtype") = dt);
    }
    f.close();
    return py::none();
}

py::object data_write(kv::Args &a) {
    py::handle np = G_np.get();
    OpenFile f(a[0], "a");
    py::object dg = member_or_group(member_or_group(f.file(), a[3]), G_DATA_MATRIX_NAME.value());
    py::list names = py::reinterpret_borrow<py::list>(a[2]);
    size_t count = py::len(names);
    for (size_t i = 0; i < count; ++i) {
        py::object name = names[i];
        append_block(np, a[0], dg, name, kv::get_item(a[1], py::int_(i)));
    }
    f.close();
    return py::none();
}

}  // namespace

void def_vol_write(py::module_ &m) {
    kv::def(m, "vol_write", {P("fn").typed(kv::t_str()), P("vols").typed(kv::t_dict()), P("log_key").typed(kv::t_str())},
            vol_write, "Store the values of every vol of vols in the VOLS group of log log_key of the file fn.");
}

void def_data_write(py::module_ &m) {
    kv::def(m, "data_write",
            {P("fn").typed(kv::t_str()), P("chunked_data"), P("chunked_names").typed(kv::t_list()),
             P("log_key").typed(kv::t_str())},
            data_write, "Append one block of points per channel to the channel datasets of log log_key of the file fn.");
}

}  // namespace h5_store
