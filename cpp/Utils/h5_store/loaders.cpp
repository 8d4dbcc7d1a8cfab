// Loading a run data file back: name lists, log keys, sweep values, channel data, and each channel
// placed on the sweep grid of its log. The functions reach one another through the module's names:
// while those hold the module's own functions, a load opens the file once, whatever the number of
// logs, and every step reads from that open file; a replaced step is called as it is (it opens the
// file itself). Only what is inside the file is read (inside_file.cpp).
//
// A load first finds every dataset its own steps are going to read and checks them together against
// what it may take in memory (load_budget.cpp); only then is anything read. Each channel is then
// placed on its sweep grid when that grid still fits; a grid that does not is left out of DATA_dim
// with a printed warning, the channel's recorded points staying in DATA.
#include "h5_store.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace h5_store {

namespace {

kv::Name n__core{"_core"}, n_multiarray{"multiarray"}, n_MAXDIMS{"MAXDIMS"}, n_tolist{"tolist"},
    n_startswith{"startswith"}, n_shape{"shape"}, n_dtype{"dtype"},
    n_kind{"kind"}, n_nan{"nan"}, n_zeros{"zeros"}, n_full{"full"}, n_asarray{"asarray"}, n_reshape{"reshape"},
    n_size{"size"}, n_itemsize{"itemsize"}, n_ref{"ref"};
Global G_load_basic{"load_basic"}, G_load_vol{"load_vol"}, G_load_data{"load_data"}, G_ser_to_shape{"ser_to_shape"},
    G_load_log{"load_log"};

// ---------------------------------------------------------------- finding what a load reads

// The datasets of one group that a load reads: (member name, reference to the dataset), in member
// order. A dataset is opened again by its reference when it is read, so that a load through
// thousands of logs keeps no more than one dataset open at a time (the library keeps some 20 KB
// for each open object).
using Members = std::vector<std::pair<py::object, py::object>>;

// A group of more members than this has its links kept in the metadata cache while it is listed.
constexpr size_t MANY_LINKS = 1000;

// The datasets of `group` inside the file, counted in `budget`. A member that leads out of the file,
// is no dataset or is a dataset the load does not read (not_read) is skipped with a printed warning.
Members members_of(const py::object &group, const py::object &fn, LoadBudget &budget) {
    Members out;
    py::list names = member_names(group);
    if (py::len(names) > MANY_LINKS) keep_links_cached(group);
    for (py::handle name : names) {
        Link link = link_of(group, name);
        if (std::string no = budget.not_opened(group, link); !no.empty()) {
            warn_skipped(fn, member_path(group, name), no);
            continue;
        }
        Reached m = member_inside(group, link);
        std::string why;
        if (!m.obj)
            why = m.out.empty() ? "it vanished while listed" : unreached(m);
        else if (!is_dataset(m.obj))
            why = "it is " + kind_text(m.obj) + ", not a dataset";
        else if (std::string how = leads_out(m.obj); !how.empty())
            why = out_of_file(how);
        else
            why = not_read(m.obj);
        if (!why.empty()) {
            warn_skipped(fn, member_path(group, name), why);
            continue;
        }
        budget.add(m.obj);
        out.emplace_back(kv::borrow(name), kv::get_attr(m.obj, n_ref));
    }
    return out;
}

// The datasets `members` of the open file f, read one at a time.
py::dict read_members(const py::object &f, const Members &members, const py::object &fn) {
    py::dict out;
    for (const auto &[name, ref] : members) kv::set_item(out, name, read_dataset(kv::get_item(f, ref), fn));
    return out;
}

// The name list `constant` (CHANNEL_NAMES or VOL_NAMES) of the open file f, counted in `budget`.
py::object names_dataset(const py::object &f, const py::object &fn, Global &constant, LoadBudget &budget) {
    if (std::string no = budget.not_opened(f, link_of(f, constant.value())); !no.empty())
        kv::raise(PyExc_ValueError, quoted(member_path(f, constant.value())) + " in file " + quoted(fn) +
                                        " is not a list of names: " + no);
    py::object ds = required_member(f, constant.value(), fn);
    if (!is_dataset(ds)) refuse_kind(fn, ds, "a list of names");
    std::string how = leads_out(ds);
    if (!how.empty()) refuse_outside(fn, object_path(ds), how);
    if (std::string no = not_read(ds); !no.empty())
        kv::raise(PyExc_ValueError, quoted(object_path(ds)) + " in file " + quoted(fn) + " is not a list of names: " + no);
    budget.add(ds);
    return ds;
}

// The entries of the name list `ds` as texts (bytes that are not UTF-8 as lone surrogates).
py::list names_of(const py::object &ds, const py::object &fn) {
    py::object arr = read_dataset(ds, fn);
    auto refuse = [&](const std::string &why) {
        kv::raise(PyExc_ValueError,
                  quoted(object_path(ds)) + " in file " + quoted(fn) + " is not a list of names: " + why);
    };
    py::object shape = kv::call_method(G_np.get(), n_shape, arr);
    if (kv::length(shape) != 1) refuse("it has shape " + kv::message_text(shape) + ", not one axis");
    py::list out;
    for (py::handle b : kv::call_method(arr, n_tolist)) {
        if (!PyBytes_Check(b.ptr())) refuse("its entries are " + kv::message_text(kv::get_attr(arr, n_dtype)) + ", not texts");
        out.append(decoded(b));
    }
    return out;
}

}  // namespace

py::list read_name_list(const py::object &f, const py::object &fn, Global &constant) {
    LoadBudget budget(f, fn);
    py::object ds = names_dataset(f, fn, constant, budget);
    budget.check();
    return names_of(ds, fn);
}

namespace {

// What load_basic gives: (channel names, vol names, log keys).
struct Basic {
    py::object cn, vn, logs;
    py::object tuple() const { return py::make_tuple(cn, vn, logs); }
};

// What the module's own load_basic reads, found and counted but not read yet: the two name lists,
// and the log keys (the top-level groups whose names begin with LOG_NAME).
struct BasicPlan {
    py::object cn, vn;
    py::list logs;
    Basic read(const py::object &fn) const { return {names_of(cn, fn), names_of(vn, fn), logs}; }
};

BasicPlan basic_plan(const py::object &f, const py::object &fn, LoadBudget &budget) {
    BasicPlan p{names_dataset(f, fn, G_NAME_OF_CN, budget), names_dataset(f, fn, G_NAME_OF_VOL_NAMES, budget), py::list()};
    py::object log_name = G_LOG_NAME.value();
    for (py::handle k : member_names(f)) {
        if (!kv::truth(kv::call_method(k, n_startswith, log_name))) continue;
        Reached m = member_inside(f, k);
        if (!m.obj && !m.out.empty()) {
            warn_skipped(fn, member_path(f, k), unreached(m));
            continue;
        }
        if (m.obj && !is_group(m.obj)) {
            warn_skipped(fn, member_path(f, k), "it is " + kind_text(m.obj) + ", not a log group");
            continue;
        }
        kv::append(p.logs, k);
    }
    return p;
}

// The result of load_basic (the module's own or a replacement) taken apart.
Basic basic_of(py::handle result) {
    return {kv::get_item(result, py::int_(0)), kv::get_item(result, py::int_(1)), kv::get_item(result, py::int_(2))};
}

// The log group `log_key` of the open file f (a member name or a path of names).
py::object log_group(const py::object &f, const py::object &fn, py::handle log_key) {
    Reached m = path_inside(f, log_key);
    if (m.obj) {
        if (!is_group(m.obj)) refuse_kind(fn, m.obj, "a log group");
        return m.obj;
    }
    if (!m.out.empty()) refuse_unreached(fn, kv::borrow(log_key), m);
    KV_ASSERT(false, kv::format(" in file \"{}\" has no log \"{}\"", fn, log_key));
    refuse_missing(fn, kv::borrow(log_key));  // assertions off
}

Members vols_members(const py::object &f, const py::object &fn, py::handle log_key, LoadBudget &budget) {
    py::object vols = required_member(log_group(f, fn, log_key), G_NAME_OF_VOLS.value(), fn);
    if (!is_group(vols)) refuse_kind(fn, vols, "a group of sweep values");
    return members_of(vols, fn, budget);
}

// Nothing when the log has no DATA group, or when its DATA member leads out of the file or is no
// group (skipped with a printed warning).
Members data_members(const py::object &f, const py::object &fn, py::handle log_key, LoadBudget &budget) {
    py::object log = log_group(f, fn, log_key);
    py::object data_name = G_DATA_MATRIX_NAME.value();
    Reached m = member_inside(log, data_name);
    if (m.obj && !is_group(m.obj)) {
        warn_skipped(fn, member_path(log, data_name), "it is " + kind_text(m.obj) + ", not a group of channels");
        return {};
    }
    if (!m.obj) {
        if (!m.out.empty()) warn_skipped(fn, member_path(log, data_name), unreached(m));
        return {};
    }
    return members_of(m.obj, fn, budget);
}

// One step on its own (load_vol, load_data): its datasets found, checked against a budget of their
// own, and read.
template <class Find> py::dict read_alone(const py::object &f, const py::object &fn, Find find) {
    LoadBudget budget(f, fn);
    Members members = find(budget);
    budget.check();
    return read_members(f, members, fn);
}
py::dict vols_alone(const py::object &f, const py::object &fn, py::handle log_key) {
    return read_alone(f, fn, [&](LoadBudget &b) { return vols_members(f, fn, log_key, b); });
}
py::dict data_alone(const py::object &f, const py::object &fn, py::handle log_key) {
    return read_alone(f, fn, [&](LoadBudget &b) { return data_members(f, fn, log_key, b); });
}

// What the module's own load_log reads of one log, found and counted but not read yet: the members
// of VOLS and of DATA, each while its step (load_vol, load_data) is the module's own.
struct LogPlan {
    std::optional<Members> vols, data;
};

LogPlan log_plan(const py::object &f, const py::object &fn, py::handle log_key, LoadBudget &budget) {
    LogPlan p;
    if (G_load_vol.holds_made()) p.vols = vols_members(f, fn, log_key, budget);
    if (G_load_data.holds_made()) p.data = data_members(f, fn, log_key, budget);
    return p;
}

// ---------------------------------------------------------------- the steps, through the module's names

// load_basic(fn): read from the open file f while the name holds the module's own function.
Basic step_basic(const py::object &f, const py::object &fn) {
    return basic_of(G_load_basic.call(
        [&](const py::object &) {
            LoadBudget budget(f, fn);
            BasicPlan p = basic_plan(f, fn, budget);
            budget.check();
            return p.read(fn).tuple();
        },
        fn));
}

// The names and log keys a load starts from. With the module's own load_basic the name lists are
// found and counted in the load's budget and read by read_names once the budget is checked; a
// replaced load_basic is called at once.
struct Start {
    Basic b;
    std::optional<BasicPlan> plan;
    void read_names(const py::object &fn) {
        if (plan) b = plan->read(fn);
    }
};

Start start(const py::object &f, const py::object &fn, LoadBudget &budget) {
    Start s;
    if (G_load_basic.holds_made()) {
        s.plan = basic_plan(f, fn, budget);
        s.b.logs = s.plan->logs;
    } else {
        s.b = step_basic(f, fn);
    }
    return s;
}

// load_vol(fn, log_key) and load_data(fn, log_key), the same way; `plan` holds what was found for
// them, if anything.
py::object step_vol(const py::object &f, const py::object &fn, py::handle log_key, const LogPlan *plan) {
    return G_load_vol.call(
        [&](const py::object &, py::handle) -> py::object {
            return plan && plan->vols ? read_members(f, *plan->vols, fn) : vols_alone(f, fn, log_key);
        },
        fn, log_key);
}
py::object step_data(const py::object &f, const py::object &fn, py::handle log_key, const LogPlan *plan) {
    return G_load_data.call(
        [&](const py::object &, py::handle) -> py::object {
            return plan && plan->data ? read_members(f, *plan->data, fn) : data_alone(f, fn, log_key);
        },
        fn, log_key);
}

// ---------------------------------------------------------------- the sweep grid

// The element type and the fill value of the sweep grid of the stored points D: NaN times a zero of
// the channel's type (NaN, in both parts for complex values, in the type numpy gives that product)
// for numbers; a null fill (empty texts of the stored width) for texts, which cannot hold NaN.
struct GridFill {
    py::object dtype, fill;
};

GridFill grid_fill(py::handle D) {
    py::handle np = G_np.get();
    // The first stored element decides the type; with none stored, the stored type does.
    bool empty = kv::eq(kv::call_method(np, n_size, D), py::int_(0));
    py::object dt = empty ? kv::get_attr(kv::call_method(np, n_asarray, D), n_dtype)
                          : kv::call_method(np, n_dtype, G_decide_type.call(decide_type, D));
    char kind = py::cast<std::string>(kv::get_attr(dt, n_kind))[0];
    if (std::string("biufc").find(kind) != std::string::npos) {
        py::object nan_zero = kv::get_attr(np, n_nan) * kv::get_attr(np, n_zeros)(1, py::arg("dtype") = dt);
        return {kv::get_attr(nan_zero, n_dtype), kv::get_item(nan_zero, py::int_(0))};
    }
    return {kv::get_attr(kv::call_method(np, n_asarray, D), n_dtype), py::object()};
}

py::tuple tail(const py::tuple &shape) { return shape[py::slice(1, static_cast<Py_ssize_t>(py::len(shape)), 1)]; }

// The stored points D placed on the grid shape_, missing positions holding fill.
py::object place(py::handle D, py::handle shape_, const GridFill &fill) {
    py::handle np = G_np.get();
    py::object shape = PyTuple_Check(shape_.ptr()) ? kv::borrow(shape_) : py::object(py::tuple(kv::borrow(shape_)));
    py::tuple dshape = kv::call_method(np, n_shape, D);
    Py_ssize_t dl = py::cast<Py_ssize_t>(dshape[0]);
    py::tuple per = tail(dshape);
    py::object target = kv::add(shape, per);
    py::object tot = G_dim_size.call(dim_size, shape);
    py::object full = kv::add(py::make_tuple(tot), per);
    // Every missing element is the same, so the grid is filled with one value.
    py::object E = fill.fill ? kv::get_attr(np, n_full)(full, fill.fill, py::arg("dtype") = fill.dtype)
                             : kv::get_attr(np, n_zeros)(full, py::arg("dtype") = fill.dtype);
    Py_ssize_t t = py::cast<Py_ssize_t>(tot);
    py::slice rows(0, dl < t ? dl : t, 1);
    kv::set_item(E, rows, kv::get_item(D, rows));
    return kv::call_method(E, n_reshape, target);
}

py::object ser_to_shape(py::handle D, py::handle shape_) { return place(D, shape_, grid_fill(D)); }

// Prints that channel k of log lk is not placed on its sweep grid, and why.
void warn_left_out(const py::object &fn, py::handle lk, py::handle k, const std::string &why) {
    py::print(py::str("the channel " + quoted(k) + " of log " + quoted(lk) + " in file " + quoted(fn) +
                      " is left out of DATA_dim: " + why));
}

// Why the sweep grid of a log cannot be made from its stored sweep values `vols` in the order of the
// vol names `vn` (a vol missing, or a single value with no axis); empty when it can.
std::string grid_problem(const py::dict &vols, py::handle vn) {
    py::handle np = G_np.get();
    for (py::handle k : vn) {
        if (!kv::contains(vols, k)) return "the sweep values " + quoted(k) + " are missing from VOLS";
        if (py::len(kv::call_method(np, n_shape, kv::get_item(vols, k))) == 0)
            return "the sweep values " + quoted(k) + " are a single value, with no axis";
    }
    return "";
}

// The most axes a numpy array may have.
long max_axes() {
    static long most = [] {
        py::object core = kv::get_attr(G_np.get(), n__core);
        py::object multiarray = kv::has_attr(core, n_multiarray) ? kv::get_attr(core, n_multiarray) : py::object();
        return multiarray && kv::has_attr(multiarray, n_MAXDIMS) ? py::cast<long>(kv::get_attr(multiarray, n_MAXDIMS)) : 64L;
    }();
    return most;
}

// Why a channel whose stored points have the shape `dshape` is not placed on the sweep grid `grid`:
// the element type of points of more than three axes is not decided (decide_type), and an array
// takes only so many axes. Empty when it is placed.
std::string shape_problem(py::handle grid, const py::tuple &dshape) {
    size_t axes = py::len(dshape);
    if (axes >= 5 && G_decide_type.holds_made())
        return "it has " + std::to_string(axes) + " axes, and a channel placed on its sweep grid has at most 4 (a point of at "
               "most 3)";
    size_t placed = kv::length(grid) + axes - 1;
    if (static_cast<long>(placed) > max_axes())
        return "its sweep grid " + kv::message_text(py::tuple(kv::borrow(grid))) + " and its points would make an array of " +
               std::to_string(placed) + " axes, and numpy takes at most " + std::to_string(max_axes());
    return "";
}

// ---------------------------------------------------------------- a whole log

// The log lk of the open file f, loaded with the names and log keys b. `plan`, when given, holds what
// was found for its steps; the grids are counted in `budget`.
py::object log_in(const py::object &f, const py::object &fn, py::handle lk, const Basic &b, const LogPlan *plan,
                  LoadBudget &budget) {
    py::handle np = G_np.get();
    py::dict W;
    kv::set_item(W, G_NAME_OF_VOLS.value(), step_vol(f, fn, lk, plan));
    kv::set_item(W, G_DATA_MATRIX_NAME.value(), step_data(f, fn, lk, plan));
    py::dict dim;
    kv::set_item(W, G_DATA_MATRIX_DIM_NAME.value(), dim);
    py::object data = kv::get_item(W, G_DATA_MATRIX_NAME.value());
    py::object vols = kv::get_item(W, G_NAME_OF_VOLS.value());
    std::string no_grid = PyDict_CheckExact(vols.ptr()) ? grid_problem(vols, b.vn) : "";
    for (py::handle k : data) {
        if (!no_grid.empty()) {
            warn_left_out(fn, lk, k, no_grid + "; its recorded points are in DATA");
            continue;
        }
        // The grid is taken anew for every channel, from the stored vols in the order of the vol names.
        py::object grid = G_vols_len.call(vols_len, vols, b.vn);
        py::object D = kv::get_item(data, k);
        py::tuple dshape = kv::call_method(np, n_shape, D);
        if (py::len(dshape) == 0) {
            warn_left_out(fn, lk, k, "it holds a single value, with no axis of points; the value is in DATA");
            continue;
        }
        if (std::string why = shape_problem(grid, dshape); !why.empty()) {
            warn_left_out(fn, lk, k, why + "; its " + kv::message_text(dshape[0]) + " recorded points are in DATA");
            continue;
        }
        GridFill fill = grid_fill(D);
        py::object bytes = dim_size(grid) * dim_size(tail(dshape)) * kv::get_attr(fill.dtype, n_itemsize);
        std::string over = budget.admit(bytes);
        if (!over.empty()) {
            warn_left_out(fn, lk, k,
                          "its sweep grid " + kv::message_text(py::tuple(grid)) + " would take " + kv::message_text(bytes) +
                              " bytes in memory, " + over + "; its " + kv::message_text(dshape[0]) +
                              " recorded points are in DATA");
            continue;
        }
        kv::set_item(dim, k, G_ser_to_shape.call([&](py::handle, py::handle) { return place(D, grid, fill); }, D, grid));
    }
    return W;
}

// The names and log keys log lk is loaded with: `listed`, the load_basic result of the load that took
// lk from it, while load_basic is the module's own (it stands for a second reading of the same open
// file); else load_basic's, with lk checked among its log keys.
Basic basic_for(const py::object &f, const py::object &fn, py::handle lk, const Basic *listed) {
    if (listed && G_load_basic.holds_made()) {
        Basic b = *listed;
        b.vn = kv::as_list(listed->vn);  // a list of this call's own, as a second reading would give
        return b;
    }
    Basic b = step_basic(f, fn);
    KV_ASSERT(kv::contains(b.logs, lk), kv::format("-load_log- the log \"{}\" is not found in file \"{}\"", lk, fn));
    return b;
}

// ---------------------------------------------------------------- module functions

py::object load_basic(kv::Args &a) {
    OpenFile f(a[0], "r");
    bound_metadata_cache(f.file());
    LoadBudget budget(f.file(), a[0]);
    BasicPlan p = basic_plan(f.file(), a[0], budget);
    budget.check();
    py::object out = p.read(a[0]).tuple();
    f.close();
    return out;
}

py::object load_vol(kv::Args &a) {
    OpenFile f(a[0], "r");
    bound_metadata_cache(f.file());
    py::dict out = vols_alone(f.file(), a[0], a[1]);
    f.close();
    return out;
}

py::object load_data(kv::Args &a) {
    OpenFile f(a[0], "r");
    bound_metadata_cache(f.file());
    py::dict out = data_alone(f.file(), a[0], a[1]);
    f.close();
    return out;
}

py::object load_log(kv::Args &a) {
    const py::object &fn = a[0];
    py::handle lk = a[1];
    OpenFile f(fn, "r");
    bound_metadata_cache(f.file());
    LoadBudget budget(f.file(), fn);
    Start s = start(f.file(), fn, budget);
    KV_ASSERT(kv::contains(s.b.logs, lk), kv::format("-load_log- the log \"{}\" is not found in file \"{}\"", lk, fn));
    LogPlan plan = log_plan(f.file(), fn, lk, budget);
    budget.check();
    s.read_names(fn);
    py::object W = log_in(f.file(), fn, lk, s.b, &plan, budget);
    f.close();
    return W;
}

// The log keys whose logs `load` puts in its result: every one but a log whose key is the key of
// another entry of the result (a group named LOGS, where the list of log keys goes), which is
// skipped with a printed line.
py::list result_logs(const py::object &f, const py::object &fn, py::handle logs) {
    py::list out;
    for (py::handle k : logs) {
        const char *taken = kv::eq(k, G_LOGS_NAME.value())                                            ? "the list of log keys"
                            : kv::eq(k, G_NAME_OF_CN.value()) || kv::eq(k, G_NAME_OF_VOL_NAMES.value()) ? "a list of names"
                                                                                                     : nullptr;
        if (taken)
            warn_skipped(fn, member_path(f, k),
                         std::string("its name is the key of ") + taken + " in the loaded run (load_log loads it)");
        else
            out.append(k);
    }
    return out;
}

py::object load(kv::Args &a) {
    const py::object &fn = a[0];
    py::dict W;
    OpenFile f(fn, "r");
    bound_metadata_cache(f.file());
    LoadBudget budget(f.file(), fn);
    Start s = start(f.file(), fn, budget);
    py::list logs = result_logs(f.file(), fn, s.b.logs);
    std::vector<LogPlan> plans;
    bool own_log = G_load_log.holds_made();
    if (own_log)
        for (py::handle k : logs) plans.push_back(log_plan(f.file(), fn, k, budget));
    budget.check();
    s.read_names(fn);
    // Each log's own look-up of the names lists the file again; the lists just read by the module's
    // own load_basic stand for that.
    const Basic *listed = s.plan ? &s.b : nullptr;
    kv::set_item(W, G_NAME_OF_CN.value(), s.b.cn);
    kv::set_item(W, G_NAME_OF_VOL_NAMES.value(), s.b.vn);
    for (size_t i = 0; i < py::len(logs); ++i) {
        const LogPlan *plan = own_log ? &plans[i] : nullptr;
        kv::set_item(W, logs[i], G_load_log.call([&](const py::object &, py::handle lk) {
            return log_in(f.file(), fn, lk, basic_for(f.file(), fn, lk, listed), plan, budget);
        }, fn, logs[i]));
        if (own_log) plans[i] = LogPlan();  // its datasets are read: they close now, not all with the file
    }
    f.close();
    py::list WK = kv::as_list(W);
    py::list names;
    kv::set_item(W, G_LOGS_NAME.value(), names);
    py::object log_name = G_LOG_NAME.value();
    py::slice head(0, 3, 1);
    for (py::handle k : WK)
        if (kv::length(k) > 3 && kv::eq(kv::get_item(k, head), log_name)) names.append(k);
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
