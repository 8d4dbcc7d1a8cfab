// Loading a run data file back: name lists, log keys, sweep values, channel data, and each channel
// placed on the sweep grid of its log.
#include "h5_store.hpp"

namespace h5_store {

namespace {

// The entries of a stored name list as texts.
py::list decoded_names(const py::object &f, const char *constant) {
    py::list out;
    for (py::handle b : f[mattr(constant)][py::tuple()].attr("tolist")()) out.append(b.attr("decode")("utf-8"));
    return out;
}

void check_has_log(const py::object &f, const py::object &fn, const py::object &log_key) {
    KV_ASSERT(f.contains(log_key), py::str(" in file \"{}\" has no log \"{}\"").format(fn, log_key));
}

// Every dataset of `group`, in member order, read whole.
py::dict read_members(const py::object &group) {
    py::dict out;
    for (py::handle item : group.attr("items")()) out[item[py::int_(0)]] = item[py::int_(1)][py::tuple()];
    return out;
}

}  // namespace

void def_load_basic(py::module_ &m) {
    kv::def(m, "load_basic", {P("fn").typed(kv::t_str())}, [](kv::Args &a) -> py::object {
        OpenFile f(a[0], "r");
        py::list cn = decoded_names(f.file(), "NAME_OF_CN");
        py::list vn = decoded_names(f.file(), "NAME_OF_VOL_NAMES");
        py::object log_name = mattr("LOG_NAME");
        py::list logs;
        for (py::handle k : f.file().attr("keys")())
            if (py::cast<bool>(k.attr("startswith")(log_name))) logs.append(k);
        f.close();
        return py::make_tuple(cn, vn, logs);
    }, "(channel names, vol names, log keys) of the file fn.");
}

void def_load_vol(py::module_ &m) {
    kv::def(m, "load_vol", {P("fn"), P("log_key")}, [](kv::Args &a) -> py::object {
        OpenFile f(a[0], "r");
        check_has_log(f.file(), a[0], a[1]);
        py::dict out = read_members(f.file()[a[1]][mattr("NAME_OF_VOLS")]);
        f.close();
        return out;
    }, "The stored values of every vol of log log_key of the file fn.");
}

void def_load_data(py::module_ &m) {
    kv::def(m, "load_data", {P("fn").typed(kv::t_str()), P("log_key").typed(kv::t_str())},
            [](kv::Args &a) -> py::object {
                OpenFile f(a[0], "r");
                check_has_log(f.file(), a[0], a[1]);
                py::object log = f.file()[a[1]];
                py::dict out;
                py::object data_name = mattr("DATA_MATRIX_NAME");
                if (log.contains(data_name)) out = read_members(log[data_name]);
                f.close();
                return out;
            },
            "Every stored point of every channel of log log_key of the file fn ({} before the first write).");
}

void def_ser_to_shape(py::module_ &m) {
    kv::def(m, "ser_to_shape", {P("D"), P("shape_")}, [](kv::Args &a) -> py::object {
        py::object np = mattr("np");
        const py::object &D = a[0];
        py::object shape = py::isinstance<py::tuple>(a[1]) ? a[1] : py::object(py::tuple(a[1]));
        py::tuple dshape = np.attr("shape")(D);
        Py_ssize_t dl = py::cast<Py_ssize_t>(dshape[0]);
        py::object per = dshape[py::slice(1, static_cast<Py_ssize_t>(py::len(dshape)), 1)];
        py::object target = shape + per;
        py::object tot = mattr("dim_size")(shape);
        py::object dt = np.attr("dtype")(mattr("decide_type")(D));
        py::object full = py::make_tuple(tot) + per;
        py::object E;
        char kind = py::cast<std::string>(dt.attr("kind"))[0];
        if (std::string("biufc").find(kind) != std::string::npos) {
            // Numbers: missing grid positions hold NaN times a zero of the channel's type (NaN, in
            // both parts for complex values, in the type numpy gives that product). Every element of
            // that product is the same, so one is computed and the grid filled with it.
            py::object nan_zero = py::object(np.attr("nan")) * np.attr("zeros")(1, py::arg("dtype") = dt);
            E = np.attr("full")(full, nan_zero[py::int_(0)], py::arg("dtype") = nan_zero.attr("dtype"));
        } else {
            // Texts cannot hold NaN: missing grid positions are empty texts of the stored width.
            E = np.attr("zeros")(full, py::arg("dtype") = np.attr("asarray")(D).attr("dtype"));
        }
        Py_ssize_t t = py::cast<Py_ssize_t>(tot);
        Py_ssize_t lim = dl < t ? dl : t;
        E[py::slice(0, lim, 1)] = D[py::slice(0, lim, 1)];
        return E.attr("reshape")(target);
    }, "The stored points D placed on the sweep grid shape_ (row-major, NaN where no point was stored).");
}

void def_load_log(py::module_ &m) {
    kv::def(m, "load_log", {P("fn").typed(kv::t_str()), P("lk").typed(kv::t_str())},
            [](kv::Args &a) -> py::object {
                py::dict W;
                py::tuple basic = mattr("load_basic")(a[0]);
                py::object VK = basic[1], LS = basic[2];
                KV_ASSERT(LS.contains(a[1]),
                          py::str("-load_log- the log \"{}\" is not found in file \"{}\"").format(a[1], a[0]));
                W[mattr("NAME_OF_VOLS")] = mattr("load_vol")(a[0], a[1]);
                W[mattr("DATA_MATRIX_NAME")] = mattr("load_data")(a[0], a[1]);
                py::dict dim;
                W[mattr("DATA_MATRIX_DIM_NAME")] = dim;
                py::object data = W[mattr("DATA_MATRIX_NAME")];
                for (py::handle k : data)
                    dim[k] = mattr("ser_to_shape")(data[k], mattr("vols_len")(W[mattr("NAME_OF_VOLS")], VK));
                return W;
            },
            "One log of the file fn: its vols, its channel data, and the data on the sweep grid.");
}

void def_load(py::module_ &m) {
    kv::def(m, "load", {P("fn").typed(kv::t_str())}, [](kv::Args &a) -> py::object {
        py::dict W;
        py::tuple basic = mattr("load_basic")(a[0]);
        W[mattr("NAME_OF_CN")] = basic[0];
        W[mattr("NAME_OF_VOL_NAMES")] = basic[1];
        for (py::handle k : basic[2]) W[k] = mattr("load_log")(a[0], k);
        py::list WK(W.attr("keys")());
        py::list logs;
        W[mattr("LOGS_NAME")] = logs;
        py::object log_name = mattr("LOG_NAME");
        for (py::handle k : WK)
            if (py::len(k) > 3 && py::object(k[py::slice(0, 3, 1)]).equal(log_name)) logs.append(k);
        return W;
    }, "The whole run data file fn: name lists, every log, and the list of log keys.");
}

}  // namespace h5_store
