// Filling a log group: the sweep values (VOLS) and the chunked, growing channel datasets (DATA).
#include "h5_store.hpp"

#include <map>
#include <vector>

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

// One channel's block, checked and converted before the file changes.
struct Block {
    py::object name;
    py::object val;     // the block in the element type it is stored in
    py::tuple per;      // its per-point shape
    py::object dtype;   // the element type its dataset has once the block is in
    Py_ssize_t rows;    // its number of points
    bool create;        // no dataset yet: one is created, with storage chunks of `rows` points
};

// What a channel's dataset is before a block is appended to it: its shape and element type as the
// file holds them, or as the blocks planned before in the same call leave them.
struct Planned {
    py::tuple shape;
    py::object dtype;
};

// Checks and converts one channel's block against its dataset in the DATA group `dg` (or against
// the state `planned` left by an earlier block of the same name), and records the state it leaves.
Block plan_block(py::handle np, const py::object &fn, const py::object &dg, const py::object &name,
                 const py::object &block, std::map<std::string, Planned> &planned) {
    py::object arr = kv::call_method(np, n_asarray, block);
    py::tuple shape = kv::get_attr(arr, n_shape);
    if (py::len(shape) < 1) refuse(kv::format(MSG_NO_AXIS, fn, name, shape));
    Block b{name, py::object(), tail(shape), py::object(), py::cast<Py_ssize_t>(shape[0]), false};

    std::string key = kv::message_text(py::repr(name));
    auto known = planned.find(key);
    Planned before;
    if (known != planned.end()) {
        before = known->second;
    } else {
        py::object ds = kv::call_method(dg, n_get, name);
        if (ds.is_none()) {
            py::object dt = kv::call_method(np, n_dtype, G_decide_type.call(decide_type, block));
            b.dtype = lossless_type(dt, kv::get_attr(arr, n_dtype));
            b.val = as_type(arr, b.dtype);
            b.create = true;
            planned[key] = Planned{kv::add(py::make_tuple(b.rows), b.per), b.dtype};
            return b;
        }
        before = Planned{kv::get_attr(ds, n_shape), kv::get_attr(ds, n_dtype)};
    }
    if (py::len(shape) != py::len(before.shape)) refuse(kv::format(MSG_AXES, fn, name, shape, before.shape));
    py::tuple dper = tail(before.shape);
    if (!b.per.equal(dper)) refuse(kv::format(MSG_SUB_SHAPE, fn, name, b.per, dper));
    // An empty block adds no rows; its element type (float64 for an empty list) says nothing about
    // values, so it must not widen the dataset either.
    if (b.rows == 0) {
        b.dtype = before.dtype;
        return b;
    }
    b.dtype = lossless_type(before.dtype, kv::get_attr(arr, n_dtype));
    b.val = as_type(arr, b.dtype);
    Py_ssize_t n = py::cast<Py_ssize_t>(before.shape[0]);
    planned[key] = Planned{kv::add(py::make_tuple(n + b.rows), b.per), b.dtype};
    return b;
}

// What a chunk changed in the file, undone in reverse order when a later step fails, so that the
// file is left as it was before the chunk.
class Undo {
  public:
    void created_group(py::object parent, py::object name) { steps_.push_back({GROUP, parent, name, {}, 0}); }
    void created(py::object dg, py::object name) { steps_.push_back({DATASET, dg, name, {}, 0}); }
    void widened(py::object dg, py::object name, py::object old_dtype) {
        steps_.push_back({WIDENED, dg, name, old_dtype, 0});
    }
    void resized(py::object dg, py::object name, Py_ssize_t old_rows) {
        steps_.push_back({RESIZED, dg, name, {}, old_rows});
    }
    // Undoes every step; a step that cannot be undone is passed over (the failure being handled is
    // the one to report).
    void run() noexcept {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            try {
                switch (it->kind) {
                case GROUP:
                case DATASET:
                    kv::del_item(it->parent, it->name);
                    break;
                case WIDENED: {
                    py::object ds = kv::get_item(it->parent, it->name);
                    rewrite_wider(it->parent, it->name, ds, it->value);  // the old values fit the old type
                    break;
                }
                case RESIZED: {
                    py::object ds = kv::get_item(it->parent, it->name);
                    py::tuple shape = kv::get_attr(ds, n_shape);
                    kv::call_method(ds, n_resize, kv::add(py::make_tuple(it->rows), tail(shape)));
                    break;
                }
                }
            } catch (...) {
            }
        }
    }

  private:
    enum Kind { GROUP, DATASET, WIDENED, RESIZED };
    struct Step {
        Kind kind;
        py::object parent, name, value;
        Py_ssize_t rows;
    };
    std::vector<Step> steps_;
};

py::object child_group(const py::object &parent, const py::object &name, Undo &undo) {
    bool had = kv::contains(parent, name);
    py::object group = member_or_group(parent, name);
    if (!had) undo.created_group(parent, name);
    return group;
}

// Appends a checked block to its dataset in `dg`.
void append_block(const py::object &dg, const Block &b, Undo &undo) {
    py::object ds = kv::call_method(dg, n_get, b.name);
    if (ds.is_none()) {
        ds = kv::get_attr(dg, n_create_dataset)(b.name, py::arg("shape") = kv::add(py::make_tuple(0), b.per),
                                                py::arg("chunks") = kv::add(py::make_tuple(b.rows), b.per),
                                                py::arg("maxshape") = kv::add(py::make_tuple(py::none()), b.per),
                                                py::arg("dtype") = b.dtype);
        undo.created(dg, b.name);
    }
    if (b.rows == 0) return;
    py::object dt = kv::get_attr(ds, n_dtype);
    if (!b.dtype.equal(dt)) {
        ds = rewrite_wider(dg, b.name, ds, b.dtype);
        undo.widened(dg, b.name, dt);
    }
    Py_ssize_t n = py::cast<Py_ssize_t>(kv::get_attr(ds, n_shape)[py::int_(0)]);
    kv::call_method(ds, n_resize, kv::add(py::make_tuple(n + b.rows), b.per));
    undo.resized(dg, b.name, n);
    kv::set_item(ds, py::slice(n, n + b.rows, 1), b.val);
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

// A chunk is written all or nothing: every block is checked and converted before the file changes,
// and a failure while writing undoes what the chunk had changed.
py::object data_write(kv::Args &a) {
    py::handle np = G_np.get();
    OpenFile f(a[0], "a");
    py::object fn = kv::borrow(a[0]), log_key = kv::borrow(a[3]), data_name = G_DATA_MATRIX_NAME.value();
    py::list names = py::reinterpret_borrow<py::list>(a[2]);
    // The channels' datasets as the file holds them (none when the log or its DATA group is missing).
    py::object known = py::dict();
    if (kv::contains(f.file(), log_key)) {
        py::object lg = kv::get_item(f.file(), log_key);
        if (kv::contains(lg, data_name)) known = kv::get_item(lg, data_name);
    }
    std::vector<Block> blocks;
    std::map<std::string, Planned> planned;
    size_t count = py::len(names);
    for (size_t i = 0; i < count; ++i) {
        py::object name = names[i];
        py::object block = kv::get_item(a[1], py::int_(i));
        blocks.push_back(plan_block(np, fn, known, name, block, planned));
    }
    Undo undo;
    try {
        py::object dg = child_group(child_group(f.file(), log_key, undo), data_name, undo);
        for (const Block &b : blocks) append_block(dg, b, undo);
    } catch (...) {
        undo.run();
        throw;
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
            data_write,
            "Append one block of points per channel to the channel datasets of log log_key of the file fn, every "
            "block or none: a failure leaves the file as it was before the call.");
}

}  // namespace h5_store
