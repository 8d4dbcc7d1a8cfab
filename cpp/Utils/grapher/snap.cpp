// SNAP: the data of one display mode. Channel names, a history of `depth` layers (layer 0 the
// newest; a layer holds one entry per channel: a list that grows by a value per point, or the
// array of one trace), the display settings of every pair shown, and the current pair.
#include "grapher.hpp"

namespace grapher {

namespace {

// Keeps the channel data of one mode and turns it into plottable x and y arrays. New data enters
// layer 0 through `up`, which extends it, or `ut`, which first calls `roll` to push the older
// layers back. getData reads a layer: it finds the current pair's channels by name, then applies
// the form and angle from that pair's record in `xyfm`. Names must be set with setCN before data
// arrives, and update_curr must settle the pair before getData gives anything but empty lists.
// Methods call each other through the Python object, so overrides take effect.
kv::Name n_depth("depth"), n_D("D"), n_lCN("lCN"), n_xyfm("xyfm");
kv::Name n_initD("initD"), n_roll("roll"), n_tplt("tplt"), n_check("check"), n_getf("getf"), n_didx("didx"),
    n_copy("copy");
kv::Name n_abs("abs"), n_angle("angle"), n_real("real"), n_imag("imag"), n_exp("exp"), n_array("array"),
    n_append("append"), n_ndarray("ndarray");

// np.<name>, numpy as the module binds it now.
py::object np_fn(kv::Name &name) { return kv::get_attr(G_np.get(), name); }

// Accepts integers and objects with `__index__`; a float raises TypeError and a number too large
// for Py_ssize_t raises OverflowError. Since -1 is also a valid result, the pending error decides
// whether it means failure.
Py_ssize_t as_count(py::handle n) {
    Py_ssize_t v = PyNumber_AsSsize_t(kv::steal(PyNumber_Index(n.ptr())).ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// A new list of `n` new empty lists (none for a negative count, as range gives).
py::list empty_layer(Py_ssize_t n) {
    // Each channel needs a list of its own, because `up` appends in place: one shared list would
    // collect the values of all channels.
    py::list layer;
    for (Py_ssize_t i = 0; i < n; ++i) kv::append(layer, py::list());
    return layer;
}

py::object pair(py::handle a, py::handle b) { return py::make_tuple(a, b); }

// `x == None`, taken as an `if` takes it.
bool equals_none(py::handle x) { return kv::compare_truth(x, Py_None, Py_EQ); }

// Measured against the channel names, so a point or trace set must carry exactly one entry per
// name in CN.
void assert_same_length(py::handle values, py::handle self) {
    KV_ASSERT_NOMSG(kv::length(values) == kv::length(kv::get_attr(self, n_CN)));
}

// Stores `w` under `key` in the current pair's record (made from the template when missing).
py::object set_record(py::handle self, const char *key, py::handle w) {
    // `check` guarantees that the record exists before it is looked up. The record is changed in
    // place, so the other three settings of the pair stay.
    kv::call_method(self, n_check);
    py::object rec = kv::get_item(kv::get_attr(self, n_xyfm), kv::get_attr(self, n_curr_xy));
    kv::set_item(rec, kv::text(key), w);
    return py::none();
}

// ---------------------------------------------------------------- the forms (class table `forms`)

py::object form_mag(kv::Args &a) { return kv::call(np_fn(n_abs), a[0]); }
// Gives radians, from -pi to pi. Like the other forms except `rot`, it takes the angle argument
// and ignores it.
py::object form_phase(kv::Args &a) { return kv::call(np_fn(n_angle), a[0]); }
py::object form_real(kv::Args &a) { return kv::call(np_fn(n_real), a[0]); }
py::object form_imag(kv::Args &a) { return kv::call(np_fn(n_imag), a[0]); }
// Each value turned by `ang` in the complex plane, then its real part.
py::object form_rot(kv::Args &a) {
    // Computes real(exp(j * ang) * w), with ang in radians. For w = 1j and ang = pi/2 the factor
    // is j, the product j * j = -1, and the result is -1; with ang = 0 the form equals `real`.
    py::object j = kv::steal(PyComplex_FromDoubles(0.0, 1.0));
    py::object turn = kv::call(np_fn(n_exp), kv::steal(PyNumber_Multiply(j.ptr(), a[1].ptr())));
    // A channel may still be a plain list; as an array it is multiplied value by value.
    py::object w = kv::call(np_fn(n_array), a[0]);
    return kv::call(np_fn(n_real), kv::steal(PyNumber_Multiply(turn.ptr(), w.ptr())));
}

// One entry of `forms`: a function of a channel's values and an angle.
py::object form(py::module_ &m, kv::Impl impl) {
    // All forms share the signature (w, ang), so getData can call whichever one a record names in
    // the same way.
    kv::FunctionSpec spec{"<lambda>", "SNAP.<lambda>", "", {P("w"), P("ang")}, py::object()};
    return kv::make_function(m, std::move(spec), std::move(impl));
}

// ---------------------------------------------------------------- methods

py::object init(kv::Args &a) {
    py::handle self = a[0];
    // Has to cover the layers that the window draws, 0 to 6.
    kv::set_attr(self, n_depth, py::int_(7));
    kv::set_attr(self, n_D, py::list());
    kv::set_attr(self, n_CN, py::list());
    // depth and lCN must be set before `clear` below, since initD reads both. With lCN = 0 the
    // first history is seven layers without channels.
    kv::set_attr(self, n_lCN, py::int_(0));
    kv::set_attr(self, n_xyfm, py::dict());
    // (None, None) means that no pair is chosen yet; getData then returns empty lists.
    kv::set_attr(self, n_curr_xy, pair(Py_None, Py_None));
    kv::call_method(self, n_clear);
    return py::none();
}

py::object clear(kv::Args &a) {
    kv::call_method(a[0], n_initD);
    return py::none();
}

py::object setCN(kv::Args &a) {
    py::handle self = a[0];
    // A list comparison, so the same names in another order count as a change. That is needed
    // because layers are indexed by position.
    if (kv::compare_truth(kv::get_attr(self, n_CN), a[1], Py_NE)) {
        // The copy keeps CN independent of the caller's list: a later change there would otherwise
        // alter the names without restarting the history.
        kv::set_attr(self, n_CN, kv::call_method(a[1], n_copy));
        kv::set_attr(self, n_lCN, py::int_(kv::length(kv::get_attr(self, n_CN))));
        // lCN must already hold the new count here. The current pair is left alone, so update_curr
        // has to run before the next getData in case one of its names is gone.
        kv::call_method(self, n_initD);
    }
    return py::none();
}

// Builds a complete new list and then replaces D: depth 7 and lCN 4 give seven lists of four empty
// lists each.
py::object initD(kv::Args &a) {
    py::handle self = a[0];
    Py_ssize_t depth = as_count(kv::get_attr(self, n_depth));
    Py_ssize_t n = as_count(kv::get_attr(self, n_lCN));
    py::list D;
    for (Py_ssize_t i = 0; i < depth; ++i) kv::append(D, empty_layer(n));
    kv::set_attr(self, n_D, D);
    return py::none();
}

py::object up(kv::Args &a) {
    py::handle self = a[0], point = a[1];
    // Checked before the first append, so a point of the wrong length leaves the layer as it was.
    assert_same_length(point, self);
    py::object layer = kv::get_item(kv::get_attr(self, n_D), py::int_(0));
    py::object ndarray = np_fn(n_ndarray);
    Py_ssize_t n = kv::length(layer);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ idx(i);
        py::object entry = kv::get_item(layer, idx);
        // The exact type decides: a list grows in place, an array takes the branch below, and an
        // entry of another type is left unchanged.
        if (PyList_CheckExact(entry.ptr())) {
            kv::check(PyList_Append(entry.ptr(), kv::get_item(point, idx).ptr()));
        } else if (reinterpret_cast<PyObject *>(Py_TYPE(entry.ptr())) == ndarray.ptr()) {
            // np.append returns a new array instead of growing the old one, so the result has to
            // be stored back in the layer. Each such point copies the whole channel.
            kv::set_item(layer, idx, kv::call(np_fn(n_append), entry, kv::get_item(point, idx)));
        }
    }
    return py::none();
}

py::object ut(kv::Args &a) {
    py::handle self = a[0], traces = a[1];
    assert_same_length(traces, self);
    // Comes after the length check, so a rejected set does not shift the history, and before D is
    // read, because `roll` puts a new list in its place.
    kv::call_method(self, n_roll);
    py::object layer = kv::get_item(kv::get_attr(self, n_D), py::int_(0));
    py::object array = np_fn(n_array);
    Py_ssize_t n = kv::length(layer);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ idx(i);
        // np.array copies by default, so the layer does not share memory with the caller's traces.
        kv::set_item(layer, idx, kv::call(array, kv::get_item(traces, idx)));
    }
    return py::none();
}

py::object roll(kv::Args &a) {
    py::handle self = a[0];
    py::list front;
    kv::append(front, empty_layer(kv::length(kv::get_attr(self, n_CN))));
    // The slice [0, -1) drops the last layer: of layers 0 to 6 it keeps 0 to 5, which become 1 to
    // 6 behind the new front, so the depth stays 7. The layers themselves move without being
    // copied.
    py::object older = kv::steal(PySequence_GetSlice(kv::get_attr(self, n_D).ptr(), 0, -1));
    kv::set_attr(self, n_D, kv::add(front, older));
    return py::none();
}

// Returns a new dict on each call, so that pairs never share a record. The two form names must be
// keys of the `forms` table.
py::object tplt(kv::Args &) {
    py::dict rec;
    rec["fx"] = "real";
    rec["fy"] = "mag";
    rec["rx"] = 0;
    rec["ry"] = 0;
    return rec;
}

py::object check(kv::Args &a) {
    py::handle self = a[0];
    // The key is the ordered pair (x name, y name), so swapping the axes leads to a separate
    // record with its own forms and angles.
    py::object xyfm = kv::get_attr(self, n_xyfm), key = kv::get_attr(self, n_curr_xy);
    if (kv::contains(xyfm, key)) return py::int_(1);
    kv::set_item(xyfm, key, kv::call_method(self, n_tplt));
    return py::int_(0);
}

// For setfx and setfy, w must be a key of `forms`; it is stored unchecked and first looked up in
// getData or fidxs. The angles go to the forms as they are, hence in radians.
py::object setfx(kv::Args &a) { return set_record(a[0], "fx", a[1]); }
py::object setfy(kv::Args &a) { return set_record(a[0], "fy", a[1]); }
py::object setrx(kv::Args &a) { return set_record(a[0], "rx", a[1]); }
py::object setry(kv::Args &a) { return set_record(a[0], "ry", a[1]); }

py::object getf(kv::Args &a) {
    kv::call_method(a[0], n_check);
    return kv::get_item(kv::get_attr(a[0], n_xyfm), kv::get_attr(a[0], n_curr_xy));
}

// Translates form names to their positions in the table: a new pair has "real" and "mag", which
// gives (2, 0, 0, 0). Through getf, the call creates the record if the pair has none.
py::object fidxs(kv::Args &a) {
    py::object f = kv::call_method(a[0], n_getf);
    py::object names = kv::as_list(kv::get_attr(G_SNAP.get(), n_forms));
    py::object fx = kv::call_method(names, n_index, kv::get_item(f, kv::text("fx")));
    py::object fy = kv::call_method(names, n_index, kv::get_item(f, kv::text("fy")));
    return py::make_tuple(fx, fy, kv::get_item(f, kv::text("rx")), kv::get_item(f, kv::text("ry")));
}

// list.index raises ValueError for an unknown name and gives the first position when a name occurs
// twice.
py::object didx(kv::Args &a) { return kv::call_method(kv::get_attr(a[0], n_CN), n_index, a[1]); }

py::object getData(kv::Args &a) {
    py::handle self = a[0];
    auto [xn, yn] = kv::unpack2(kv::get_attr(self, n_curr_xy));
    // Returns before getf, so an incomplete pair does not get a settings record.
    if (equals_none(xn) || equals_none(yn)) return py::make_tuple(py::list(), py::list());
    py::object f = kv::call_method(self, n_getf);
    py::object forms = kv::get_attr(self, n_forms);
    py::object fx = kv::get_item(forms, kv::get_item(f, kv::text("fx")));
    py::object fy = kv::get_item(forms, kv::get_item(f, kv::text("fy")));
    py::object rx = kv::get_item(f, kv::text("rx")), ry = kv::get_item(f, kv::text("ry"));
    py::object layer = kv::get_item(kv::get_attr(self, n_D), a[1]);
    // The angle is passed whatever the form is; `rot` is the one that uses it. A channel without
    // values gives empty data.
    py::object dx = kv::call(fx, kv::get_item(layer, kv::call_method(self, n_didx, xn)), rx);
    py::object dy = kv::call(fy, kv::get_item(layer, kv::call_method(self, n_didx, yn)), ry);
    return py::make_tuple(dx, dy);
}

py::object update_curr(kv::Args &a) {
    py::handle self = a[0];
    py::object xn = a[1], yn = a[2];
    py::object CN = kv::get_attr(self, n_CN);
    auto [px, py_] = kv::unpack2(kv::get_attr(self, n_curr_xy));
    // A None argument means "keep": the previous name stays if CN still has it, otherwise the
    // first name is taken, or None when CN is empty. A name given by the caller is taken as it is,
    // even if CN lacks it.
    if (equals_none(xn)) {
        if (kv::contains(CN, px)) xn = px;
        else if (kv::length(CN) > 0) xn = kv::get_item(CN, py::int_(0));
        else xn = py::none();
    }
    if (equals_none(yn)) {
        // The index is min(1, n - 1): three names give 1, the second name, while a single name
        // gives 0, so that x and y show the same channel.
        if (kv::contains(CN, py_)) yn = py_;
        else if (Py_ssize_t n = kv::length(CN); n > 0) yn = kv::get_item(CN, py::int_(std::min<Py_ssize_t>(1, n - 1)));
        else yn = py::none();
    }
    kv::set_attr(self, n_curr_xy, pair(xn, yn));
    // Tested first because `index` raises on a missing name. With CN = ["a", "b", "c"], no earlier
    // pair and no arguments, the pair becomes ("a", "b") and the result (0, 1).
    py::object xi = kv::contains(CN, xn) ? kv::call_method(CN, n_index, xn) : py::none();
    py::object yi = kv::contains(CN, yn) ? kv::call_method(CN, n_index, yn) : py::none();
    return py::make_tuple(xi, yi);
}

}  // namespace

void def_snap(py::module_ &m) {
    // The insertion order counts: it fixes the order of the form boxes and the positions from
    // fidxs, with mag 0, phase 1, real 2, imag 3 and rot 4.
    py::dict forms;
    forms["mag"] = form(m, form_mag);
    forms["phase"] = form(m, form_phase);
    forms["real"] = form(m, form_real);
    forms["imag"] = form(m, form_imag);
    forms["rot"] = form(m, form_rot);
    py::dict ns;
    ns["forms"] = forms;
    // A list made once, here; a form added to `forms` later does not appear in it, whereas fidxs
    // lists the table anew on each call.
    ns["forms_keys"] = kv::as_list(forms);
    py::object cls = kv::make_class(m, "SNAP", py::tuple(), ns);

    kv::method(cls, "__init__", {P("self")}, init);
    kv::method(cls, "clear", {P("self")}, clear,
               "Empty the history: depth layers of empty channel lists; names and pair settings stay.");
    kv::method(cls, "setCN", {P("self"), P("lst_")}, setCN,
               "Take new channel names (a copy of lst_); the history restarts only when they differ.");
    kv::method(cls, "initD", {P("self")}, initD, "A new history of depth layers, each of lCN empty channel lists.");
    kv::method(cls, "up", {P("self"), P("P")}, up, "Append one point, one value per channel, to the newest layer.");
    kv::method(cls, "ut", {P("self"), P("T")}, ut, "Push one trace set, one array per channel, as the new newest layer.");
    kv::method(cls, "roll", {P("self")}, roll, "Start a new, empty newest layer; the oldest layer is dropped.");
    kv::method(cls, "tplt", {P("self")}, tplt, "The settings record of a new pair.");
    kv::method(cls, "check", {P("self")}, check,
               "1 when the current pair has a settings record; else make one from the template and 0.");
    kv::method(cls, "setfx", {P("self"), P("w")}, setfx);
    kv::method(cls, "setfy", {P("self"), P("w")}, setfy);
    kv::method(cls, "setrx", {P("self"), P("w")}, setrx);
    kv::method(cls, "setry", {P("self"), P("w")}, setry);
    kv::method(cls, "getf", {P("self")}, getf, "The current pair's settings record itself.");
    kv::method(cls, "fidxs", {P("self")}, fidxs,
               "(x form position, y form position, x angle, y angle) of the current pair.");
    kv::method(cls, "didx", {P("self"), P("name")}, didx, "The position of channel `name` in CN.");
    kv::method(cls, "getData", {P("self"), P("i")}, getData,
               "The x and y data of layer i for the current pair, each through its form.");
    kv::method(cls, "update_curr", {P("self"), P("xn").def(py::none()), P("yn").def(py::none())}, update_curr,
               "Settle the current pair: names missing from CN fall back to the first (x) and second (y)\n"
               "name; returns the positions of the pair's names in CN, None for a name not there.");
}

}  // namespace grapher
