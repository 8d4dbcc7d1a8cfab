// Filling a log group: the sweep values (VOLS) and the chunked, growing channel datasets (DATA).
#include "h5_store.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace h5_store {

namespace {

kv::Name n_create_dataset{"create_dataset"}, n_shape{"shape"}, n_dtype{"dtype"}, n_chunks{"chunks"},
    n_maxshape{"maxshape"}, n_astype{"astype"}, n_asarray{"asarray"}, n_get{"get"}, n_resize{"resize"},
    n_items{"items"}, n_get_iter{"get_iter"}, n_stat{"stat"}, n_itemsize{"itemsize"};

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
    py::object ds;      // its dataset, as looked up when the block was planned (null: look it up again)
    py::object before_dtype;  // the dataset's element type before the block
    Py_ssize_t before_rows;   // the dataset's rows before the block
    long long adds;           // about how many bytes the block adds to the file
};

// What a channel's dataset is before a block is appended to it: its shape, element type and rows per
// storage chunk as the file holds them, or as the blocks planned before in the same call leave them.
struct Planned {
    py::tuple shape;
    py::object dtype;
    Py_ssize_t chunk_rows;
};

// What the file grows by when `chunks` new storage chunks of `chunk_rows` points of `per_point`
// bytes each are added to a dataset of `rank` axes: the chunks are stored whole, and each is indexed
// in a tree whose nodes (of 64 entries) are about half full at worst; a few nodes more for the
// levels above and a split of the root.
long long chunks_bytes(Py_ssize_t chunks, Py_ssize_t chunk_rows, long long per_point, Py_ssize_t rank) {
    if (chunks <= 0) return 0;
    long long node = 24 + 65 * (8 + 8 * (rank + 1)) + 64 * 8;
    return static_cast<long long>(chunks) * chunk_rows * per_point + (chunks / 32 + 3) * node;
}

// Storage chunks needed for `rows` points at `chunk_rows` points each.
Py_ssize_t chunks_for(Py_ssize_t rows, Py_ssize_t chunk_rows) { return (rows + chunk_rows - 1) / chunk_rows; }

// Bytes per point of a block of element type `dt` and per-point shape `per`.
long long point_bytes(const py::object &dt, const py::tuple &per) {
    long long n = py::cast<long long>(kv::get_attr(dt, n_itemsize));
    for (py::handle d : per) n *= py::cast<long long>(d);
    return n;
}

// Checks and converts one channel's block against its dataset in the DATA group `dg` (null when
// the file has none yet), or against the state `planned` left by an earlier block of the same name,
// records the state it leaves, and estimates what it adds to the file.
Block plan_block(py::handle np, const py::object &fn, const py::object &dg, const py::object &name,
                 const py::object &block, std::map<std::string, Planned> &planned) {
    py::object arr = kv::call_method(np, n_asarray, block);
    py::tuple shape = kv::get_attr(arr, n_shape);
    if (py::len(shape) < 1) refuse(kv::format(MSG_NO_AXIS, fn, name, shape));
    Block b{name, py::object(), tail(shape), py::object(), py::cast<Py_ssize_t>(shape[0]), false, py::object(),
            py::object(), 0, 0};
    Py_ssize_t rank = static_cast<Py_ssize_t>(py::len(shape));

    std::string key = kv::message_text(py::repr(name));
    auto known = planned.find(key);
    Planned before;
    if (known != planned.end()) {
        before = known->second;
    } else {
        if (dg) b.ds = kv::call_method(dg, n_get, name);
        if (!b.ds || b.ds.is_none()) {
            b.ds = py::object();
            py::object dt = kv::call_method(np, n_dtype, G_decide_type.call(decide_type, block));
            b.dtype = lossless_type(dt, kv::get_attr(arr, n_dtype));
            b.val = as_type(arr, b.dtype);
            b.create = true;
            b.adds = kObjectBytes + chunks_bytes(1, b.rows, point_bytes(b.dtype, b.per), rank);
            planned[key] = Planned{kv::add(py::make_tuple(b.rows), b.per), b.dtype, std::max<Py_ssize_t>(b.rows, 1)};
            return b;
        }
        py::object chunks = kv::get_attr(b.ds, n_chunks);
        Py_ssize_t chunk_rows = chunks.is_none() ? 1 : py::cast<Py_ssize_t>(kv::get_item(chunks, py::int_(0)));
        before = Planned{kv::get_attr(b.ds, n_shape), kv::get_attr(b.ds, n_dtype), std::max<Py_ssize_t>(chunk_rows, 1)};
    }
    if (py::len(shape) != py::len(before.shape)) refuse(kv::format(MSG_AXES, fn, name, shape, before.shape));
    py::tuple dper = tail(before.shape);
    if (!b.per.equal(dper)) refuse(kv::format(MSG_SUB_SHAPE, fn, name, b.per, dper));
    b.before_dtype = before.dtype;
    b.before_rows = py::cast<Py_ssize_t>(before.shape[0]);
    // An empty block adds no rows; its element type (float64 for an empty list) says nothing about
    // values, so it must not widen the dataset either.
    if (b.rows == 0) {
        b.dtype = before.dtype;
        return b;
    }
    b.dtype = lossless_type(before.dtype, kv::get_attr(arr, n_dtype));
    b.val = as_type(arr, b.dtype);
    Py_ssize_t n = b.before_rows, c = before.chunk_rows;
    long long per_point = point_bytes(b.dtype, b.per);
    if (b.dtype.equal(before.dtype))
        b.adds = chunks_bytes(chunks_for(n + b.rows, c) - chunks_for(n, c), c, per_point, rank);
    else  // the dataset is written anew in the wider type, beside the old one
        b.adds = kObjectBytes + chunks_bytes(chunks_for(n + b.rows, c), c, per_point, rank);
    planned[key] = Planned{kv::add(py::make_tuple(n + b.rows), b.per), b.dtype, c};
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
    py::object ds = b.ds;
    if (b.create) {
        ds = kv::get_attr(dg, n_create_dataset)(b.name, py::arg("shape") = kv::add(py::make_tuple(0), b.per),
                                                py::arg("chunks") = kv::add(py::make_tuple(b.rows), b.per),
                                                py::arg("maxshape") = kv::add(py::make_tuple(py::none()), b.per),
                                                py::arg("dtype") = b.dtype);
        undo.created(dg, b.name);
    } else if (!ds) {
        ds = kv::get_item(dg, b.name);  // a channel named twice in the chunk: as its earlier block left it
    }
    if (b.rows == 0) return;
    if (!b.create && !b.dtype.equal(b.before_dtype)) {
        ds = rewrite_wider(dg, b.name, ds, b.dtype);
        undo.widened(dg, b.name, b.before_dtype);
    }
    Py_ssize_t n = b.create ? 0 : b.before_rows;
    kv::call_method(ds, n_resize, kv::add(py::make_tuple(n + b.rows), b.per));
    undo.resized(dg, b.name, n);
    kv::set_item(ds, py::slice(n, n + b.rows, 1), b.val);
}

// Whether `fn` names something (a file this call then opens); a name that cannot be looked at for
// another reason counts as there, and opening it reports why.
bool present(const py::object &fn) {
    try {
        kv::call_method(G_os.get(), n_stat, fn);
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileNotFoundError)) return false;
        return true;
    }
}

py::object vol_write(kv::Args &a) {
    py::handle np = G_np.get();
    py::object fn = kv::borrow(a[0]);
    // A file that is not there yet is made by this call, once its folder is known to have room for it.
    if (!present(fn)) require_room_for_new(fn, 2 * kObjectBytes);
    // Once per run: a file that a save or a reader holds for a moment is waited for, as a reader
    // waits, so that a run does not fail to start for it.
    std::optional<OpenFile> opened;
    while_locked(fn, [&] {
        opened.emplace(fn, "a");
        return py::none();
    });
    OpenFile &f = *opened;
    py::object vg = member_or_group(member_or_group(f.file(), a[2]), G_NAME_OF_VOLS.value());
    long long made = 0;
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
        // The vols stored before in this call are counted by their headers too, which the file
        // receives when it is closed.
        made += kObjectBytes;
        long long item_bytes = 16;
        try {
            item_bytes = std::max(item_bytes, py::cast<long long>(kv::get_attr(kv::call_method(np, n_dtype, dt), n_itemsize)));
        } catch (py::error_already_set &) {
            // A type numpy does not know: h5py refuses it when the dataset is made.
        }
        require_room_in(fn, f.file(), made + static_cast<long long>(py::len(d)) * item_bytes);
        if (kv::contains(vg, k)) kv::del_item(vg, k);
        kv::get_attr(vg, n_create_dataset)(k, py::make_tuple(py::len(d)), py::arg("data") = d, py::arg("dtype") = dt);
    }
    f.close();
    return py::none();
}

// A chunk is written all or nothing: every block is checked and converted, and the room it needs on
// the disk is checked, before the file changes; a failure while writing undoes what the chunk had
// changed.
py::object data_write(kv::Args &a) {
    py::handle np = G_np.get();
    py::object fn = kv::borrow(a[0]), log_key = kv::borrow(a[3]), data_name = G_DATA_MATRIX_NAME.value();
    py::list names = py::reinterpret_borrow<py::list>(a[2]);
    // A file that is not there yet is made by this call, once its folder is known to have room for it.
    std::optional<OpenFile> f;
    if (present(fn)) f.emplace(fn, "a");
    // The log group and its DATA group as the file holds them (null when missing).
    py::object lg, dg;
    if (f) {
        lg = kv::call_method(f->file(), n_get, log_key);
        if (lg.is_none()) lg = py::object();
        if (lg) dg = kv::call_method(lg, n_get, data_name);
        if (dg && dg.is_none()) dg = py::object();
    }
    std::vector<Block> blocks;
    std::map<std::string, Planned> planned;
    size_t count = py::len(names);
    blocks.reserve(count);
    long long adds = (lg ? 0 : kObjectBytes) + (dg ? 0 : kObjectBytes);
    for (size_t i = 0; i < count; ++i) {
        py::object name = names[i];
        py::object block = kv::get_item(a[1], py::int_(i));
        blocks.push_back(plan_block(np, fn, dg, name, block, planned));
        adds += blocks.back().adds;
    }
    if (f) {
        require_room_in(fn, f->file(), adds);
    } else {
        require_room_for_new(fn, adds);
        f.emplace(fn, "a");
    }
    Undo undo;
    try {
        if (!dg) dg = child_group(lg ? lg : child_group(f->file(), log_key, undo), data_name, undo);
        for (const Block &b : blocks) append_block(dg, b, undo);
    } catch (...) {
        undo.run();
        throw;
    }
    f->close();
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
