// Loading a run data file back: name lists, log keys, sweep values, channel data, and each channel
// placed on the sweep grid of its log. Each function opens the file once, whatever the number of
// logs, and reads only what is inside the file (inside_file.cpp).
#include "h5_store.hpp"

namespace h5_store {

namespace {

// The entries of a stored name list as texts.
py::list decoded_names(const py::object &f, const py::object &fn, const char *constant) {
    py::list out;
    py::object ds = required_member(f, mattr(constant), fn);
    std::string how = leads_out(ds);
    if (!how.empty()) refuse_outside(fn, ds.attr("name"), how);
    for (py::handle b : read_whole(ds, fn).attr("tolist")()) out.append(b.attr("decode")("utf-8"));
    return out;
}

// The log group `log_key` of the open file f (a member name or a path of names).
py::object log_group(const py::object &f, const py::object &fn, const py::object &log_key) {
    Reached m = path_inside(f, log_key);
    if (m.obj) return m.obj;
    if (!m.out.empty()) refuse_outside(fn, log_key, m.out);
    KV_ASSERT(false, py::str(" in file \"{}\" has no log \"{}\"").format(fn, log_key));
    return kv::get_item(f, log_key);  // assertions off: the library's own key error
}

// Every dataset of `group` inside the file, in member order, read whole. A member that leads out
// of the file is skipped with a printed warning.
py::dict read_members(const py::object &group, const py::object &fn) {
    py::dict out;
    for (py::handle name : group.attr("keys")()) {
        Reached m = member_inside(group, name);
        std::string how = m.obj ? leads_out(m.obj) : m.out;
        if (!m.obj || !how.empty()) {
            warn_skipped(fn, member_path(group, name), how.empty() ? "it vanished while listed" : how);
            continue;
        }
        out[name] = read_whole(m.obj, fn);
    }
    return out;
}

struct Basic {
    py::list cn, vn, logs;
};

Basic basic_of(const py::object &f, const py::object &fn) {
    Basic b{decoded_names(f, fn, "NAME_OF_CN"), decoded_names(f, fn, "NAME_OF_VOL_NAMES"), py::list()};
    py::object log_name = mattr("LOG_NAME");
    for (py::handle k : f.attr("keys")()) {
        if (!py::cast<bool>(k.attr("startswith")(log_name))) continue;
        Reached m = member_inside(f, k);
        if (!m.obj && !m.out.empty()) {
            warn_skipped(fn, member_path(f, k), m.out);
            continue;
        }
        b.logs.append(k);
    }
    return b;
}

py::dict vols_of(const py::object &f, const py::object &fn, const py::object &log_key) {
    return read_members(required_member(log_group(f, fn, log_key), mattr("NAME_OF_VOLS"), fn), fn);
}

// {} when the log has no DATA group, or when its DATA member leads out of the file (skipped with a
// printed warning).
py::dict data_of(const py::object &f, const py::object &fn, const py::object &log_key) {
    py::object log = log_group(f, fn, log_key);
    py::object data_name = mattr("DATA_MATRIX_NAME");
    Reached m = member_inside(log, data_name);
    if (!m.obj) {
        if (!m.out.empty()) warn_skipped(fn, member_path(log, data_name), m.out);
        return py::dict();
    }
    return read_members(m.obj, fn);
}

// One loaded log of the open file f; VK are the file's vol names.
py::dict log_of(const py::object &f, const py::object &fn, const py::object &lk, const py::object &VK) {
    py::dict W;
    py::object vols = vols_of(f, fn, lk);
    W[mattr("NAME_OF_VOLS")] = vols;
    py::dict data = data_of(f, fn, lk);
    W[mattr("DATA_MATRIX_NAME")] = data;
    py::dict dim;
    W[mattr("DATA_MATRIX_DIM_NAME")] = dim;
    for (auto item : data) dim[item.first] = mattr("ser_to_shape")(item.second, mattr("vols_len")(vols, VK));
    return W;
}

}  // namespace

void def_load_basic(py::module_ &m) {
    kv::def(m, "load_basic", {P("fn").typed(kv::t_str())}, [](kv::Args &a) -> py::object {
        OpenFile f(a[0], "r");
        Basic b = basic_of(f.file(), a[0]);
        f.close();
        return py::make_tuple(b.cn, b.vn, b.logs);
    }, "(channel names, vol names, log keys) of the file fn.");
}

void def_load_vol(py::module_ &m) {
    kv::def(m, "load_vol", {P("fn"), P("log_key")}, [](kv::Args &a) -> py::object {
        OpenFile f(a[0], "r");
        py::dict out = vols_of(f.file(), a[0], a[1]);
        f.close();
        return out;
    }, "The stored values of every vol of log log_key of the file fn.");
}

void def_load_data(py::module_ &m) {
    kv::def(m, "load_data", {P("fn").typed(kv::t_str()), P("log_key").typed(kv::t_str())},
            [](kv::Args &a) -> py::object {
                OpenFile f(a[0], "r");
                py::dict out = data_of(f.file(), a[0], a[1]);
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
                OpenFile f(a[0], "r");
                Basic b = basic_of(f.file(), a[0]);
                KV_ASSERT(b.logs.contains(a[1]),
                          py::str("-load_log- the log \"{}\" is not found in file \"{}\"").format(a[1], a[0]));
                py::dict W = log_of(f.file(), a[0], a[1], b.vn);
                f.close();
                return W;
            },
            "One log of the file fn: its vols, its channel data, and the data on the sweep grid.");
}

void def_load(py::module_ &m) {
    kv::def(m, "load", {P("fn").typed(kv::t_str())}, [](kv::Args &a) -> py::object {
        py::dict W;
        OpenFile f(a[0], "r");
        Basic b = basic_of(f.file(), a[0]);
        W[mattr("NAME_OF_CN")] = b.cn;
        W[mattr("NAME_OF_VOL_NAMES")] = b.vn;
        for (py::handle k : b.logs) W[k] = log_of(f.file(), a[0], kv::borrow(k), b.vn);
        f.close();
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
