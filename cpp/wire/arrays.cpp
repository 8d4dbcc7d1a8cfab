// The array rules: numpy dtypes, scalars and arrays, made only through numpy calls whose arguments
// were checked first.
//
// - A dtype is one of a fixed list of plain kinds: bool, signed and unsigned ints, floats, complex,
//   datetime and timedelta (with their unit), fixed-width bytes, text and raw bytes of at least one
//   byte an item (bytes and text of none only for the empty scalar of an empty text; no array has
//   items of no size).  Object, structured and sub-array dtypes are refused.  The reader makes the dtype
//   from its type text, byte order and unit, and accepts the message's state for it only when it is
//   exactly the state numpy writes for that dtype.
// - An array's data are carried by the message: the shape's number of items times the item size
//   equals the bytes the message holds for it.  The data are copied once into the array, laid out as
//   the message says (C or Fortran order) and in the machine's byte order; the protocol 5 form keeps
//   its buffer, as numpy does.  Every array is made with its final shape (and strides, for numpy's
//   order "K") in one call; the older form's data are seen through one such array and copied, and
//   both are counted.
// - A scalar is made from its dtype and exactly one item's bytes.
#include "wire/reader.hpp"

#include "support/module_scope.hpp"
#include "support/py_ops.hpp"
#include "wire/sizes.hpp"

#include <cstring>
#include <vector>

namespace wire {

namespace {

kv::Imported numpy_module{"numpy"};
kv::Name n_dtype{"dtype"}, n_ndarray{"ndarray"}, n_copy{"copy"}, n_itemsize{"itemsize"}, n_reduce{"__reduce__"},
    n_scalar{"scalar"}, n_isnative{"isnative"}, n_astype{"astype"}, n_newbyteorder{"newbyteorder"}, n_setstate{"__setstate__"}, n_frombuffer{"_frombuffer"};

// (Not a function-local static initialiser: the import may let another thread in, which would then
// wait on the initialiser's lock while holding the interpreter.)
PyObject *dtype_type() {
    static PyObject *type = nullptr;
    if (!type) type = kv::get_attr(numpy_module.get(), n_dtype).release().ptr();  // kept for the process
    return type;
}

// numpy.ndarray, which makes an array of its final shape over a buffer in one call.
PyObject *ndarray_type() {
    static PyObject *type = nullptr;
    if (!type) type = kv::get_attr(numpy_module.get(), n_ndarray).release().ptr();  // kept for the process
    return type;
}

// The function `name` of numpy's core module `module` (numpy 2 keeps it in numpy._core, numpy 1 in
// numpy.core), looked up once and kept for the process.
PyObject *numpy_core_function(const char *module, kv::Name &name) {
    PyObject *mod = PyImport_ImportModule((std::string("numpy._core.") + module).c_str());
    if (!mod) {
        PyErr_Clear();
        mod = PyImport_ImportModule((std::string("numpy.core.") + module).c_str());
    }
    py::object m = kv::steal(mod);
    return kv::get_attr(m, name).release().ptr();
}

// numpy's own maker of a scalar from its dtype and bytes.
PyObject *numpy_scalar() {
    static PyObject *scalar = numpy_core_function("multiarray", n_scalar);
    return scalar;
}

// numpy's own maker of an array over a buffer, as its protocol 5 pickles name it.
PyObject *numpy_frombuffer() {
    static PyObject *made = numpy_core_function("numeric", n_frombuffer);
    return made;
}

// A dtype's type text as numpy writes it: a kind and the item size in bytes.
bool plain_type_text(const char *p, std::size_t n) {
    if (n == 2 && (p[0] == 'S' || p[0] == 'U') && p[1] == '0') return true;  // an empty text or bytes scalar's
    if (n < 2 || n > 10) return false;
    std::uint64_t size = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9' || (i == 1 && p[i] == '0')) return false;
        size = size * 10 + std::uint64_t(p[i] - '0');
    }
    switch (p[0]) {
    case 'b': return size == 1;
    case 'i': case 'u': return size == 1 || size == 2 || size == 4 || size == 8;
    case 'f': return size == 2 || size == 4 || size == 8 || size == 12 || size == 16;
    case 'c': return size == 8 || size == 16 || size == 24 || size == 32;
    case 'M': case 'm': return size == 8;
    case 'S': case 'V': return size >= 1;
    case 'U': return size >= 1 && size < (std::uint64_t(1) << 29);
    default: return false;
    }
}

// numpy's bound on the number of dimensions.
constexpr Py_ssize_t MAX_DIMS = 64;

constexpr const char *TIME_UNITS[] = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"};

// a == b with the same types throughout (True is not 1 here, nor 3.0 3): a state is accepted only
// as numpy writes it.
bool exactly_equal(PyObject *a, PyObject *b) {
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyTuple_CheckExact(a)) {
        if (PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i)
            if (!exactly_equal(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return false;
        return true;
    }
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// A short text (the caller checked its length) as UTF-8.
std::string text_of(PyObject *s) {
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) throw py::error_already_set();
    return std::string(p, static_cast<std::size_t>(n));
}

// The dtype numpy would load from type text `text` and state `state`, made from its parts; null when
// the state is not exactly numpy's own state of that dtype.
py::object plain_dtype(PyObject *text, PyObject *state) {
    Py_ssize_t n = PyTuple_GET_SIZE(state);
    std::string t = text_of(text);
    bool timed = t[0] == 'M' || t[0] == 'm';
    if (n != (timed ? 9 : 8)) return py::object();
    PyObject *order = PyTuple_GET_ITEM(state, 1);
    if (!PyUnicode_CheckExact(order) || PyUnicode_GET_LENGTH(order) != 1) return py::object();
    std::string descr = text_of(order);
    if (descr != "<" && descr != ">" && descr != "|") return py::object();
    descr += t;
    if (timed) {
        // (None, (unit, count, 1, 1))
        PyObject *meta = PyTuple_GET_ITEM(state, 8);
        if (!PyTuple_CheckExact(meta) || PyTuple_GET_SIZE(meta) != 2) return py::object();
        PyObject *unit = PyTuple_GET_ITEM(meta, 1);
        if (!PyTuple_CheckExact(unit) || PyTuple_GET_SIZE(unit) != 4 || !PyBytes_CheckExact(PyTuple_GET_ITEM(unit, 0)) ||
            !PyLong_CheckExact(PyTuple_GET_ITEM(unit, 1)))
            return py::object();
        std::string u(PyBytes_AS_STRING(PyTuple_GET_ITEM(unit, 0)), static_cast<std::size_t>(PyBytes_GET_SIZE(PyTuple_GET_ITEM(unit, 0))));
        bool known = false;
        for (const char *k : TIME_UNITS) known = known || u == k;
        int overflow = 0;
        long long count = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(unit, 1), &overflow);
        if (!known || overflow || count < 1 || count > 0x7fffffff) return py::object();
        if (u != "generic") descr += "[" + (count > 1 ? std::to_string(count) : std::string()) + u + "]";
    }
    py::object dt = kv::call(dtype_type(), kv::steal(PyUnicode_FromStringAndSize(descr.data(), static_cast<Py_ssize_t>(descr.size()))));
    py::object reduced = kv::call_method(dt, n_reduce);
    if (!PyTuple_CheckExact(reduced.ptr()) || PyTuple_GET_SIZE(reduced.ptr()) != 3) return py::object();
    py::object args = kv::steal(PyTuple_Pack(3, text, Py_False, Py_True));
    if (!exactly_equal(PyTuple_GET_ITEM(reduced.ptr(), 1), args.ptr()) || !exactly_equal(PyTuple_GET_ITEM(reduced.ptr(), 2), state))
        return py::object();
    return dt;
}

// Dtypes made before, by (type text, state), each kept with its key: a sweep's messages name the
// same few.
constexpr Py_ssize_t DTYPES_KEPT = 64;
PyObject *dtypes_made() {
    static PyObject *made = PyDict_New();  // kept for the process
    return made;
}

// `o` is the int `v` (an int of any size compared without error).
bool is_int(PyObject *o, long v) {
    int overflow = 0;
    return PyLong_CheckExact(o) && PyLong_AsLongAndOverflow(o, &overflow) == v && !overflow;
}

bool is_bytes(const Slot &s) { return s.held == Held::Bytes || (s.held == Held::Value && PyBytes_CheckExact(s.ptr())); }

}  // namespace

// A call of numpy, counted in the work of the message first.
template <class... A> py::object Reader::numpy_call(py::handle fn, const A &...args) {
    budget_.numpy_call();
    return kv::call(fn, args...);
}

// ---------------------------------------------------------------- dtypes

// numpy.dtype(text, False, True), as a dtype reduces itself; its state follows with BUILD.
Slot Reader::call_dtype(const Slot *a, std::size_t n) {
    if (n != 3 || a[0].held != Held::Value || !PyUnicode_CheckExact(a[0].ptr()) ||
        PyUnicode_GET_LENGTH(a[0].ptr()) > 10 || a[1].ptr() != Py_False || a[2].ptr() != Py_True)
        refuse("numpy.dtype is accepted only as a dtype reduces itself: (type text, False, True)");
    std::string t = text_of(a[0].ptr());
    if (!plain_type_text(t.data(), t.size()))
        refuse("a numpy dtype that is not of a plain type (object, structured and sub-array dtypes are not accepted from the network)");
    Slot s;
    s.held = Held::Dtype;
    s.node = new_node(new_extra());
    extras_.back().text = a[0].obj();
    nodes_[s.node].numpy = true;
    return s;
}

void Reader::finish_dtype(Slot &t, const Slot &state) {
    Node &nd = nodes_[t.node];
    if (nd.built) refuse("BUILD applied twice to one object");
    if (state.held != Held::Value || !PyTuple_CheckExact(state.ptr())) refuse("a numpy dtype state that is not a tuple");
    Extra &e = extras_[nd.extra];
    // Hashing the state (for the table of dtypes made before) walks all of it.
    budget_.work(covered(state));
    py::object key = kv::steal(PyTuple_Pack(2, e.text.ptr(), state.ptr()));
    py::object dt;
    if (PyObject_Hash(key.ptr()) == -1) {
        PyErr_Clear();  // (a state numpy never writes: it is refused below)
        key = py::object();
    } else if (PyObject *kept = PyDict_GetItemWithError(dtypes_made(), key.ptr())) {
        // (key, dtype): equal keys may differ in their types (0 and False, 0 and -0.0), which numpy
        // does not accept alike.
        if (exactly_equal(PyTuple_GET_ITEM(kept, 0), key.ptr())) dt = kv::borrow(PyTuple_GET_ITEM(kept, 1));
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (!dt) {
        budget_.numpy_call(NUMPY_CALL_WORK);  // (two calls: the dtype, and its own state to compare)
        dt = plain_dtype(e.text.ptr(), state.ptr());
        if (!dt) refuse("a numpy dtype state that is not the plain state of its type (structured and sub-array dtypes are not accepted from the network)");
        if (key && PyDict_GET_SIZE(dtypes_made()) < DTYPES_KEPT)
            kv::check(PyDict_SetDefault(dtypes_made(), key.ptr(), kv::steal(PyTuple_Pack(2, key.ptr(), dt.ptr())).ptr()) ? 0 : -1);
    }
    extras_[nd.extra].make(std::move(dt), budget_.charge(ARRAY_SIZE));
    nodes_[t.node].built = true;
    nodes_[t.node].covered = ARRAY_SIZE;
}

// A dtype made by the reader (the only way a message makes one), or null.
PyObject *Reader::dtype_of(const Slot &s) {
    if (s.held != Held::Dtype && s.held != Held::Value) return nullptr;
    PyObject *dt = value(s);
    return PyObject_TypeCheck(dt, reinterpret_cast<PyTypeObject *>(dtype_type())) ? dt : nullptr;
}

// ---------------------------------------------------------------- arrays

// The number of bytes of `shape` items of `dtype`; refused unless `shape` is a tuple of sizes and
// the items take room.
std::uint64_t Reader::data_size(const Slot &shape, PyObject *dtype) {
    if (shape.held != Held::Value || !PyTuple_CheckExact(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) > MAX_DIMS)
        refuse("an array shape that is not a tuple of at most " + std::to_string(MAX_DIMS) + " sizes");
    std::uint64_t bytes = py::cast<std::uint64_t>(kv::get_attr(dtype, n_itemsize));
    if (bytes == 0) refuse("an array of items of no size");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
        PyObject *dim = PyTuple_GET_ITEM(shape.ptr(), i);
        int overflow = 0;
        long long k = PyLong_CheckExact(dim) ? PyLong_AsLongLongAndOverflow(dim, &overflow) : -1;
        if (k < 0 || overflow) refuse("an array shape that is not a tuple of sizes");
        if (k != 0 && bytes > (std::uint64_t(1) << 62) / std::uint64_t(k)) refuse("an array larger than its message");
        bytes *= std::uint64_t(k);
    }
    return bytes;
}

// numpy's _reconstruct(ndarray, (0,), b"b"): an empty array, which BUILD fills.
Slot Reader::call_reconstruct(const Slot *a, std::size_t n) {
    bool ok = n == 3 && a[0].held == Held::Global && a[0].global == Global::NdArray && a[1].held == Held::Value &&
              PyTuple_CheckExact(a[1].ptr()) && PyTuple_GET_SIZE(a[1].ptr()) == 1 &&
              is_int(PyTuple_GET_ITEM(a[1].ptr(), 0), 0) &&
              a[2].held == Held::Value && PyBytes_CheckExact(a[2].ptr()) && PyBytes_GET_SIZE(a[2].ptr()) == 1 &&
              PyBytes_AS_STRING(a[2].ptr())[0] == 'b';
    if (!ok) refuse("the array reconstructor is accepted only as numpy calls it: (numpy.ndarray, (0,), b'b')");
    Slot s;
    s.held = Held::Array;
    s.node = new_node(new_extra());
    return s;
}

// An array of its final shape over `buffer`, made in one call, and charged (`data`: the bytes of
// data it owns; an array over a buffer of the message owns none).
Slot Reader::array_over(py::handle buffer, PyObject *dtype, py::handle shape, py::handle strides, const char *order,
                        std::uint64_t data) {
    Py_ssize_t dims = PyTuple_GET_SIZE(shape.ptr());
    budget_.work(NUMPY_ARRAY_WORK + NUMPY_DIM_WORK * static_cast<std::uint64_t>(dims));
    py::object arr = kv::call(ndarray_type(), shape, kv::borrow(dtype), buffer, kv::steal(PyLong_FromLong(0)), strides,
                              kv::text(order));
    return made(std::move(arr), ARRAY_SIZE + ARRAY_DIM * static_cast<std::uint64_t>(dims) + data);
}

// BUILD of an array: (1, shape, dtype, is_fortran, data), the state numpy writes.
void Reader::finish_array(Slot &t, const Slot &state) {
    if (nodes_[t.node].built) refuse("BUILD applied twice to one object");
    std::size_t n;
    const Slot *s = args_of(state, n);
    if (n != 5 || s[0].held != Held::Value || !is_int(s[0].ptr(), 1))
        refuse("an array state that is not (1, shape, dtype, is_fortran, data)");
    PyObject *dtype = dtype_of(s[2]);
    if (!dtype) refuse("an array state whose dtype is not a numpy dtype");
    PyObject *fortran = s[3].ptr();
    if (s[3].held != Held::Value || (fortran != Py_True && fortran != Py_False))
        refuse("an array state whose order is not True or False");
    if (s[4].held == Held::Value && PyList_CheckExact(s[4].ptr()))
        refuse("an array of objects (only arrays of plain dtypes are accepted from the network)");
    if (!is_bytes(s[4])) refuse("an array state whose data are not bytes");
    std::uint64_t bytes = data_size(s[1], dtype);
    py::object data = s[4].held == Held::Bytes ? message_view(s[4]) : s[4].obj();
    if (bytes != static_cast<std::uint64_t>(s[4].held == Held::Bytes ? extras_[nodes_[s[4].node].extra].len
                                                                        : PyBytes_GET_SIZE(data.ptr())))
        refuse("an array whose data bytes differ from its shape times its item size");
    std::uint64_t dims = static_cast<std::uint64_t>(PyTuple_GET_SIZE(s[1].ptr()));
    py::object arr;
    if (bytes == 0) {
        // An empty array has the strides numpy's own state gives it (each axis's step, an axis of
        // no items counted as one), which no array made over a buffer and copied keeps: numpy makes
        // it from a state the reader writes anew (its checked sizes, its dtype, no data).
        py::object shape = kv::steal(PyTuple_New(static_cast<Py_ssize_t>(dims)));
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(dims); ++i)
            PyTuple_SET_ITEM(shape.ptr(), i, PyLong_FromLongLong(PyLong_AsLongLong(PyTuple_GET_ITEM(s[1].ptr(), i))));
        py::object no_data = kv::steal(PyBytes_FromStringAndSize(nullptr, 0));
        py::object empty_state = kv::steal(PyTuple_Pack(5, kv::steal(PyLong_FromLong(1)).ptr(), shape.ptr(), dtype, fortran, no_data.ptr()));
        budget_.work(NUMPY_ARRAY_WORK);
        arr = numpy_call(ndarray_type(), kv::steal(PyTuple_Pack(1, kv::steal(PyLong_FromLong(0)).ptr())), kv::text("b"));
        budget_.numpy_call(NUMPY_DIM_WORK * dims);
        kv::call_method(arr, n_setstate, empty_state);
    } else {
        // The data are seen in the order the state names, then copied once into an array laid out
        // in that order (an axis of one item gets the step numpy's own state gives it).  Data of a
        // byte order other than the machine's become the machine's, as numpy loads them.
        const char *order = fortran == Py_True ? "F" : "C";
        Slot view = array_over(data, dtype, s[1].obj(), py::none(), order, 0);
        budget_.numpy_call(NUMPY_CALL_WORK);  // (the copy, and the dtype's attributes asked for on the way)
        arr = kv::truth(kv::get_attr(dtype, n_isnative))
                  ? kv::call_method(view.obj(), n_copy, kv::text(order))
                  : kv::call_method(view.obj(), n_astype, kv::call_method(dtype, n_newbyteorder, kv::text("=")), kv::text(order));
    }
    std::uint32_t extra = nodes_[t.node].extra;
    extras_[extra].make(std::move(arr), budget_.charge(ARRAY_SIZE + ARRAY_DIM * dims + bytes));
    nodes_[t.node].built = true;
    nodes_[t.node].covered = ARRAY_SIZE + ARRAY_DIM * dims + bytes;
}

// numpy's _frombuffer(buffer, dtype, shape, order[, axis_order]), the protocol 5 form: the array
// keeps the buffer.  Order "K" comes with the order of the axes: the buffer holds the array in C
// order of `shape`, and the array is that seen with its axes in `axis_order`.
Slot Reader::call_frombuffer(const Slot *a, std::size_t n) {
    bool buffer = (n == 4 || n == 5) && (is_bytes(a[0]) || (a[0].held == Held::Value && PyByteArray_CheckExact(a[0].ptr())));
    PyObject *dtype = n >= 4 ? dtype_of(a[1]) : nullptr;
    if (!buffer || !dtype || a[3].held != Held::Value || !PyUnicode_CheckExact(a[3].ptr()) ||
        PyUnicode_GET_LENGTH(a[3].ptr()) != 1)
        refuse("an array is built only from a buffer the message carries, a dtype, a shape and an order");
    std::string order = text_of(a[3].ptr());
    bool axes = n == 5 && !(a[4].held == Held::Value && a[4].obj().is_none());
    if (axes ? order != "K" : order != "C" && order != "F")
        refuse("an array order that is neither \"C\" nor \"F\", nor \"K\" with the order of its axes");
    std::uint64_t bytes = data_size(a[2], dtype);
    std::uint64_t held = a[0].held == Held::Bytes ? extras_[nodes_[a[0].node].extra].len
                         : PyBytes_CheckExact(a[0].ptr()) ? static_cast<std::uint64_t>(PyBytes_GET_SIZE(a[0].ptr()))
                                                              : static_cast<std::uint64_t>(PyByteArray_GET_SIZE(a[0].ptr()));
    if (bytes != held) refuse("an array whose data bytes differ from its shape times its item size");
    PyObject *shape = a[2].ptr();
    Py_ssize_t dims = PyTuple_GET_SIZE(shape);
    py::object final_shape = a[2].obj(), strides = py::none();
    if (axes) {
        // A permutation of the axes: the shape and the C-order strides taken in that order (work
        // of its own: two new tuples and their numbers, about half a numpy call).
        PyObject *ax = a[4].ptr();
        if (a[4].held != Held::Value || !PyTuple_CheckExact(ax) || PyTuple_GET_SIZE(ax) != dims)
            refuse("an order of axes that is not a tuple of the array's axes");
        budget_.work(NUMPY_CALL_WORK / 2 + NUMPY_DIM_WORK * static_cast<std::uint64_t>(dims));
        std::vector<std::int64_t> step(static_cast<std::size_t>(dims));
        std::int64_t size = py::cast<std::int64_t>(kv::get_attr(dtype, n_itemsize));
        for (Py_ssize_t i = dims - 1; i >= 0; --i) {
            step[static_cast<std::size_t>(i)] = size;
            size *= PyLong_AsLongLong(PyTuple_GET_ITEM(shape, i));  // (sizes checked above)
        }
        std::vector<bool> seen(static_cast<std::size_t>(dims));
        final_shape = kv::steal(PyTuple_New(dims));
        strides = kv::steal(PyTuple_New(dims));
        for (Py_ssize_t i = 0; i < dims; ++i) {
            PyObject *k = PyTuple_GET_ITEM(ax, i);
            int overflow = 0;
            long long axis = PyLong_CheckExact(k) ? PyLong_AsLongLongAndOverflow(k, &overflow) : -1;
            if (overflow || axis < 0 || axis >= dims || seen[static_cast<std::size_t>(axis)])
                refuse("an order of axes that is not a tuple of the array's axes");
            seen[static_cast<std::size_t>(axis)] = true;
            PyTuple_SET_ITEM(final_shape.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(shape, static_cast<Py_ssize_t>(axis))));
            PyTuple_SET_ITEM(strides.ptr(), i, kv::steal(PyLong_FromLongLong(step[static_cast<std::size_t>(axis)])).release().ptr());
        }
    }
    py::object buf = kv::borrow(value(a[0]));
    Slot s;
    if (bytes == 0) {
        // An empty array has the strides numpy's reshaping gives it, which no array made over a
        // buffer keeps: numpy's own _frombuffer makes it, from the arguments checked above.
        budget_.work(NUMPY_ARRAY_WORK + NUMPY_CALL_WORK + NUMPY_DIM_WORK * static_cast<std::uint64_t>(dims));
        py::object arr = axes ? kv::call(numpy_frombuffer(), buf, kv::borrow(dtype), a[2].obj(), a[3].obj(), a[4].obj())
                              : kv::call(numpy_frombuffer(), buf, kv::borrow(dtype), a[2].obj(), a[3].obj());
        s = made(std::move(arr), ARRAY_SIZE + ARRAY_DIM * static_cast<std::uint64_t>(dims));
    } else {
        s = array_over(buf, dtype, final_shape, strides, axes ? "C" : order.c_str(), 0);
    }
    s.node = new_node();
    nodes_[s.node].covered = ARRAY_SIZE + ARRAY_DIM * static_cast<std::uint64_t>(dims) + bytes;
    nodes_[s.node].height = 0;
    nodes_[s.node].built = true;
    return s;
}

// numpy's scalar(dtype, bytes): one item of a plain dtype.
Slot Reader::call_scalar(const Slot *a, std::size_t n) {
    PyObject *dtype = n == 2 ? dtype_of(a[0]) : nullptr;
    if (!dtype || !is_bytes(a[1])) refuse("a numpy scalar is built only from a dtype and the bytes it carries");
    py::object data = kv::borrow(value(a[1]));
    std::uint64_t itemsize = py::cast<std::uint64_t>(kv::get_attr(dtype, n_itemsize));
    if (static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr())) != itemsize)
        refuse("a numpy scalar whose bytes differ from its item size");
    Slot s = made(numpy_call(numpy_scalar(), kv::borrow(dtype), data), SCALAR_SIZE + 2 * itemsize);
    s.numpy = true;
    return s;
}

}  // namespace wire
