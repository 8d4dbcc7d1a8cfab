// Loading a run data file back: name lists, log keys, sweep values, channel data, and each channel
// placed on the sweep grid of its log. The functions reach one another through the module's names:
// while those hold the module's own functions, a load opens the file once, whatever the number of
// logs, and every step reads from that open file; a replaced step is called as it is (it opens the
// file itself). Only what is inside the file is read (inside_file.cpp).
#include "h5_store.hpp"

namespace h5_store {

namespace {

kv::Name n_name{"name"}, n_tolist{"tolist"}, n_decode{"decode"}, n_keys{"keys"}, n_startswith{"startswith"},
    n_shape{"shape"}, n_dtype{"dtype"}, n_kind{"kind"}, n_nan{"nan"}, n_zeros{"zeros"}, n_full{"full"},
    n_asarray{"asarray"}, n_reshape{"reshape"};
Global G_load_basic{"load_basic"}, G_load_vol{"load_vol"}, G_load_data{"load_data"}, G_ser_to_shape{"ser_to_shape"},
    G_load_log{"load_log"};

// ---------------------------------------------------------------- reading from an open file

// The entries of a stored name list as texts.
py::list decoded_names(const py::object &f, const py::object &fn, Global &constant) {
    py::list out;
    py::object ds = required_member(f, constant.value(), fn);
    std::string how = leads_out(ds);
    if (!how.empty()) refuse_outside(fn, kv::get_attr(ds, n_name), how);
    py::object utf8 = kv::text("utf-8");
    for (py::handle b : kv::call_method(read_whole(ds, fn), n_tolist)) out.append(kv::call_method(b, n_decode, utf8));
    return out;
}

// The log group `log_key` of the open file f (a member name or a path of names).
py::object log_group(const py::object &f, const py::object &fn, py::handle log_key) {
    Reached m = path_inside(f, log_key);
    if (m.obj) return m.obj;
    if (!m.out.empty()) refuse_outside(fn, kv::borrow(log_key), m.out);
    KV_ASSERT(false, kv::format(" in file \"{}\" has no log \"{}\"", fn, log_key));
    return kv::get_item(f, log_key);  // assertions off: the library's own key error
}

// Every dataset of `group` inside the file, in member order, read whole. A member that leads out
// of the file is skipped with a printed warning.
py::dict read_members(const py::object &group, const py::object &fn) {
    py::dict out;
    for (py::handle name : kv::call_method(group, n_keys)) {
        Reached m = member_inside(group, name);
        std::string how = m.obj ? leads_out(m.obj) : m.out;
        if (!m.obj || !how.empty()) {
            warn_skipped(fn, member_path(group, name), how.empty() ? "it vanished while listed" : how);
            continue;
        }
        kv::set_item(out, name, read_whole(m.obj, fn));
    }
    return out;
}

// What load_basic gives: (channel names, vol names, log keys).
struct Basic {
    py::object cn, vn, logs;
    py::object tuple() const { return py::make_tuple(cn, vn, logs); }
};

Basic basic_in(const py::object &f, const py::object &fn) {
    Basic b{decoded_names(f, fn, G_NAME_OF_CN), decoded_names(f, fn, G_NAME_OF_VOL_NAMES), py::list()};
    py::object log_name = G_LOG_NAME.value();
    for (py::handle k : kv::call_method(f, n_keys)) {
        if (!kv::truth(kv::call_method(k, n_startswith, log_name))) continue;
        Reached m = member_inside(f, k);
        if (!m.obj && !m.out.empty()) {
            warn_skipped(fn, member_path(f, k), m.out);
            continue;
        }
        kv::append(b.logs, k);
    }
    return b;
}

// The result of load_basic (the module's own or a replacement) taken apart.
Basic basic_of(py::handle result) {
    return {kv::get_item(result, py::int_(0)), kv::get_item(result, py::int_(1)), kv::get_item(result, py::int_(2))};
}

py::dict vols_in(const py::object &f, const py::object &fn, py::handle log_key) {
    return read_members(required_member(log_group(f, fn, log_key), G_NAME_OF_VOLS.value(), fn), fn);
}

// {} when the log has no DATA group, or when its DATA member leads out of the file (skipped with a
// printed warning).
py::dict data_in(const py::object &f, const py::object &fn, py::handle log_key) {
    py::object log = log_group(f, fn, log_key);
    py::object data_name = G_DATA_MATRIX_NAME.value();
    Reached m = member_inside(log, data_name);
    if (!m.obj) {
        if (!m.out.empty()) warn_skipped(fn, member_path(log, data_name), m.out);
        return py::dict();
    }
    return read_members(m.obj, fn);
}

// ---------------------------------------------------------------- the steps, through the module's names

// load_basic(fn): read from the open file f while the name holds the module's own function.
Basic step_basic(const py::object &f, const py::object &fn) {
    return basic_of(G_load_basic.call([&](const py::object &) { return basic_in(f, fn).tuple(); }, fn));
}
// load_vol(fn, log_key) and load_data(fn, log_key), the same way.
py::object step_vol(const py::object &f, const py::object &fn, py::handle log_key) {
    return G_load_vol.call([&](const py::object &, py::handle) -> py::object { return vols_in(f, fn, log_key); }, fn,
                           log_key);
}
py::object step_data(const py::object &f, const py::object &fn, py::handle log_key) {
    return G_load_data.call([&](const py::object &, py::handle) -> py::object { return data_in(f, fn, log_key); }, fn,
                            log_key);
}

py::object ser_to_shape(py::handle D, py::handle shape_);

// load_log(fn, lk) reading from the open file f. `listed`, when given, is the file's own
// load_basic result that lk was taken from: while load_basic is the module's own function it stands
// for a second reading of the same open file.
py::object log_in(const py::object &f, const py::object &fn, py::handle lk, const Basic *listed) {
    py::dict W;
    Basic b;
    if (listed && G_load_basic.holds_made()) {
        b = *listed;  // lk is one of its log keys
        b.vn = kv::as_list(listed->vn);  // a list of this call's own, as a second reading would give
    } else {
        b = step_basic(f, fn);
        KV_ASSERT(kv::contains(b.logs, lk), kv::format("-load_log- the log \"{}\" is not found in file \"{}\"", lk, fn));
    }
    kv::set_item(W, G_NAME_OF_VOLS.value(), step_vol(f, fn, lk));
    kv::set_item(W, G_DATA_MATRIX_NAME.value(), step_data(f, fn, lk));
    py::dict dim;
    kv::set_item(W, G_DATA_MATRIX_DIM_NAME.value(), dim);
    py::object data = kv::get_item(W, G_DATA_MATRIX_NAME.value());
    for (py::handle k : data) {
        // The grid is taken anew for every channel, from the stored vols in the order of the vol names.
        py::object grid = G_vols_len.call(vols_len, kv::get_item(W, G_NAME_OF_VOLS.value()), b.vn);
        kv::set_item(dim, k, G_ser_to_shape.call(ser_to_shape, kv::get_item(data, k), grid));
    }
    return W;
}

// ---------------------------------------------------------------- module functions

py::object ser_to_shape(py::handle D, py::handle shape_) {
    py::handle np = G_np.get();
    py::object shape = PyTuple_Check(shape_.ptr()) ? kv::borrow(shape_) : py::object(py::tuple(kv::borrow(shape_)));
    py::tuple dshape = kv::call_method(np, n_shape, D);
    Py_ssize_t dl = py::cast<Py_ssize_t>(dshape[0]);
    py::object per = dshape[py::slice(1, static_cast<Py_ssize_t>(py::len(dshape)), 1)];
    py::object target = kv::add(shape, per);
    py::object tot = G_dim_size.call(dim_size, shape);
    py::object dt = kv::call_method(np, n_dtype, G_decide_type.call(decide_type, D));
    py::object full = kv::add(py::make_tuple(tot), per);
    py::object E;
    char kind = py::cast<std::string>(kv::get_attr(dt, n_kind))[0];
    if (std::string("biufc").find(kind) != std::string::npos) {
        // Numbers: missing grid positions hold NaN times a zero of the channel's type (NaN, in both
        // parts for complex values, in the type numpy gives that product). Every element of that
        // product is the same, so one is computed and the grid filled with it.
        py::object nan_zero = kv::get_attr(np, n_nan) * kv::get_attr(np, n_zeros)(1, py::arg("dtype") = dt);
        E = kv::get_attr(np, n_full)(full, kv::get_item(nan_zero, py::int_(0)), py::arg("dtype") = kv::get_attr(nan_zero, n_dtype));
    } else {
        // Texts cannot hold NaN: missing grid positions are empty texts of the stored width.
        E = kv::get_attr(np, n_zeros)(full, py::arg("dtype") = kv::get_attr(kv::call_method(np, n_asarray, D), n_dtype));
    }
    Py_ssize_t t = py::cast<Py_ssize_t>(tot);
    Py_ssize_t lim = dl < t ? dl : t;
    py::slice rows(0, lim, 1);
    kv::set_item(E, rows, kv::get_item(D, rows));
    return kv::call_method(E, n_reshape, target);
}

py::object load_basic(kv::Args &a) {
    OpenFile f(a[0], "r");
    py::object out = basic_in(f.file(), a[0]).tuple();
    f.close();
    return out;
}

py::object load_vol(kv::Args &a) {
    OpenFile f(a[0], "r");
    py::dict out = vols_in(f.file(), a[0], a[1]);
    f.close();
    return out;
}

py::object load_data(kv::Args &a) {
    OpenFile f(a[0], "r");
    py::dict out = data_in(f.file(), a[0], a[1]);
    f.close();
    return out;
}

py::object load_log(kv::Args &a) {
    OpenFile f(a[0], "r");
    py::object W = log_in(f.file(), a[0], a[1], nullptr);
    f.close();
    return W;
}

py::object load(kv::Args &a) {
    const py::object &fn = a[0];
    py::dict W;
    OpenFile f(fn, "r");
    bool own_basic = G_load_basic.holds_made();
    Basic b = step_basic(f.file(), fn);
    const Basic *listed = own_basic ? &b : nullptr;
    kv::set_item(W, G_NAME_OF_CN.value(), b.cn);
    kv::set_item(W, G_NAME_OF_VOL_NAMES.value(), b.vn);
    // Each log's own look-up of the names lists the file again; the lists just read by the module's
    // own load_basic stand for that.
    for (py::handle k : b.logs)
        kv::set_item(W, k, G_load_log.call([&](const py::object &, py::handle lk) { return log_in(f.file(), fn, lk, listed); },
                                           fn, k));
    f.close();
    py::list WK = kv::as_list(W);
    py::list logs;
    kv::set_item(W, G_LOGS_NAME.value(), logs);
    py::object log_name = G_LOG_NAME.value();
    py::slice head(0, 3, 1);
    for (py::handle k : WK)
        if (kv::length(k) > 3 && kv::eq(kv::get_item(k, head), log_name)) logs.append(k);
    return W;
}

}  // namespace

void def_load_basic(py::module_ &m) {
    kv::def_global(m, G_load_basic, {P("fn").typed(kv::t_str())}, load_basic,
                   "(channel names, vol names, log keys) of the file fn.");
}

void def_load_vol(py::module_ &m) {
    kv::def_global(m, G_load_vol, {P("fn"), P("log_key")}, load_vol,
                   "The stored values of every vol of log log_key of the file fn.");
}

void def_load_data(py::module_ &m) {
    kv::def_global(m, G_load_data, {P("fn").typed(kv::t_str()), P("log_key").typed(kv::t_str())}, load_data,
                   "Every stored point of every channel of log log_key of the file fn ({} before the first write).");
}

void def_ser_to_shape(py::module_ &m) {
    kv::def_global(m, G_ser_to_shape, {P("D"), P("shape_")}, [](kv::Args &a) { return ser_to_shape(a[0], a[1]); },
                   "The stored points D placed on the sweep grid shape_ (row-major, NaN where no point was stored).");
}

void def_load_log(py::module_ &m) {
    kv::def_global(m, G_load_log, {P("fn").typed(kv::t_str()), P("lk").typed(kv::t_str())}, load_log,
                   "One log of the file fn: its vols, its channel data, and the data on the sweep grid.");
}

void def_load(py::module_ &m) {
    kv::def(m, "load", {P("fn").typed(kv::t_str())}, load,
            "The whole run data file fn: name lists, every log, and the list of log keys.");
}

}  // namespace h5_store
