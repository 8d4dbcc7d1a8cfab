// Filling a log group: the sweep values (VOLS) and the chunked, growing channel datasets (DATA).
#include "h5_store.hpp"

namespace h5_store {

namespace {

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
    py::object old = ds[py::tuple()];
    py::object fresh = group.attr("create_dataset")(py::none(), py::arg("shape") = ds.attr("shape"),
                                                    py::arg("dtype") = dt, py::arg("chunks") = ds.attr("chunks"),
                                                    py::arg("maxshape") = ds.attr("maxshape"));
    if (py::len(old) > 0) fresh[py::ellipsis()] = old.attr("astype")(dt);
    group.attr("__delitem__")(name);
    group[name] = fresh;
    return group[name];
}

// Appends one channel's block to its dataset in the DATA group `dg`.
void append_block(const py::object &np, const py::object &fn, const py::object &dg, const py::object &name,
                  const py::object &block) {
    py::object arr = np.attr("asarray")(block);
    py::tuple shape = arr.attr("shape");
    if (py::len(shape) < 1) refuse(py::str(MSG_NO_AXIS).format(fn, name, shape));
    py::object k = shape[0];
    py::tuple per = tail(shape);

    py::object ds = dg.attr("get")(name);
    py::object val;
    if (ds.is_none()) {
        py::object dt = np.attr("dtype")(mattr("decide_type")(block));
        dt = lossless_type(dt, arr.attr("dtype"));
        val = as_type(arr, dt);  // a block that cannot be converted creates nothing
        ds = dg.attr("create_dataset")(name, py::arg("shape") = py::make_tuple(0) + per,
                                       py::arg("chunks") = py::make_tuple(k) + per,
                                       py::arg("maxshape") = py::make_tuple(py::none()) + per, py::arg("dtype") = dt);
    }
    py::tuple dshape = ds.attr("shape");
    if (py::len(shape) != py::len(dshape)) refuse(py::str(MSG_AXES).format(fn, name, shape, dshape));
    py::tuple dper = tail(dshape);
    if (!per.equal(dper)) refuse(py::str(MSG_SUB_SHAPE).format(fn, name, per, dper));

    Py_ssize_t n = py::cast<Py_ssize_t>(dshape[0]), kk = py::cast<Py_ssize_t>(k);
    // An empty block adds no rows; its element type (float64 for an empty list) says nothing about
    // values, so it must not widen the dataset either.
    if (kk == 0) return;
    if (!val) {
        py::object dt = ds.attr("dtype");
        py::object wide = lossless_type(dt, arr.attr("dtype"));
        val = as_type(arr, wide);  // converted before the dataset changes
        if (!wide.equal(dt)) ds = rewrite_wider(dg, name, ds, wide);
    }
    ds.attr("resize")(py::make_tuple(n + kk) + per);
    ds[py::slice(n, n + kk, 1)] = val;
}

}  // namespace

void def_vol_write(py::module_ &m) {
    kv::def(m, "vol_write",
            {P("fn").typed(kv::t_str()), P("vols").typed(kv::t_dict()), P("log_key").typed(kv::t_str())},
            [](kv::Args &a) -> py::object {
                py::object np = mattr("np");
                OpenFile f(a[0], "a");
                py::object vg = member_or_group(member_or_group(f.file(), a[2]), mattr("NAME_OF_VOLS"));
                for (py::handle item : py::list(a[1].attr("items")())) {
                    py::object k = item[py::int_(0)];
                    // The values and their type are settled before an earlier dataset of the vol goes.
                    py::object d = mattr("cm").attr("get_iter")(item[py::int_(1)]);
                    py::object dt = np.attr("dtype")(mattr("decide_type")(d));
                    try {
                        dt = lossless_type(dt, np.attr("asarray")(d).attr("dtype"));
                    } catch (py::error_already_set &) {
                        // Values numpy cannot take as one array: h5py reports them when it stores them.
                    }
                    if (vg.contains(k)) vg.attr("__delitem__")(k);
                    vg.attr("create_dataset")(k, py::make_tuple(py::len(d)), py::arg("data") = d,
                                              py::arg("dtype") = dt);
                }
                f.close();
                return py::none();
            },
            "Store the values of every vol of vols in the VOLS group of log log_key of the file fn.");
}

void def_data_write(py::module_ &m) {
    kv::def(m, "data_write",
            {P("fn").typed(kv::t_str()), P("chunked_data"), P("chunked_names").typed(kv::t_list()),
             P("log_key").typed(kv::t_str())},
            [](kv::Args &a) -> py::object {
                py::object np = mattr("np");
                OpenFile f(a[0], "a");
                py::object dg = member_or_group(member_or_group(f.file(), a[3]), mattr("DATA_MATRIX_NAME"));
                py::list names = py::reinterpret_borrow<py::list>(a[2]);
                size_t count = py::len(names);
                for (size_t i = 0; i < count; ++i) {
                    py::object name = names[i];
                    append_block(np, a[0], dg, name, a[1][py::int_(i)]);
                }
                f.close();
                return py::none();
            },
            "Append one block of points per channel to the channel datasets of log log_key of the file fn.");
}

}  // namespace h5_store
