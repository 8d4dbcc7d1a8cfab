#include "wire/pickle_write.hpp"

#include "support/errors.hpp"
#include "support/module_scope.hpp"
#include "support/py_ops.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace wire {
using namespace ::kv;

namespace {

constexpr size_t kMaxPayload = 60000;  // of a request: below pickle's frame size, larger ones are framed by pickle.dumps
constexpr int kMaxDepth = 64;
constexpr size_t kMaxContainers = 256;
constexpr size_t kMaxTypes = 256;         // remembered types; the table starts anew beyond

// The opcodes of the default protocol that the writer uses.
constexpr char PROTO = '\x80', FRAME = '\x95', STOP = '.', NONE = 'N', NEWTRUE = '\x88', NEWFALSE = '\x89',
               BININT1 = 'K', BININT2 = 'M', BININT = 'J', LONG1 = '\x8a', LONG4 = '\x8b', BINFLOAT = 'G',
               SHORT_BINUNICODE = '\x8c', MEMOIZE = '\x94', BINGET = 'h', LONG_BINGET = 'j',
               BINUNICODE = 'X', SHORT_BINBYTES = 'C', BINBYTES = 'B', EMPTY_TUPLE = ')', TUPLE1 = '\x85',
               MARK = '(', TUPLE = 't', EMPTY_LIST = ']', APPEND = 'a', APPENDS = 'e', EMPTY_DICT = '}',
               SETITEM = 's', SETITEMS = 'u', NEWOBJ = '\x81', BUILD = 'b', REDUCE = 'R';
constexpr Py_ssize_t kBatch = 1000;  // pickle's batch of list items and dict entries

// A text, bytes or int whose data takes at least this many bytes is written once and named again
// from the memo, wherever else the value refers to that very object.
constexpr size_t kShared = 64;
// Bytes around a message's opcodes: PROTO, FRAME and STOP.
constexpr size_t kAround = 12;

Imported pickle_module{"pickle"}, io_module{"io"}, copyreg_module{"copyreg"}, types_module{"types"};
Name n_SimpleNamespace{"SimpleNamespace"}, n_write{"write"}, n_join{"join"}, n_dumps{"dumps"}, n_Pickler{"Pickler"}, n_dispatch_table{"dispatch_table"}, n_BytesIO{"BytesIO"}, n_fast{"fast"},
    n_dump{"dump"}, n_getvalue{"getvalue"}, n_generic{"generic"}, n_dtype{"dtype"}, n_kind{"kind"},
    n_reduce{"__reduce__"}, n_hasobject{"hasobject"}, n_nbytes{"nbytes"};

py::handle pickle_dumps() {
    static PyObject *dumps = get_attr(pickle_module.get(), n_dumps).release().ptr();
    return dumps;
}
// copyreg's table of reduction functions, which pickle consults for every object (taken once, as pickle does)
PyObject *dispatch_table() {
    static PyObject *table = get_attr(copyreg_module.get(), n_dispatch_table).release().ptr();
    return table;
}

// What pickle writes for `obj` alone in fast mode (no memo), without the protocol, frame and stop
// opcodes around it.
std::string fragment_of(py::handle obj) {
    static PyObject *pickler_class = get_attr(pickle_module.get(), n_Pickler).release().ptr();
    py::object buffer = call_method(io_module.get(), n_BytesIO);
    py::object pickler = call(pickler_class, buffer, py::int_(4));
    set_attr(pickler, n_fast, py::int_(1));
    call_method(pickler, n_dump, obj);
    std::string data = call_method(buffer, n_getvalue).cast<std::string>();
    size_t begin = 2;
    if (data.size() > 2 && data[2] == FRAME) begin += 9;
    return data.substr(begin, data.size() - begin - 1);
}

bool type_has(PyTypeObject *type, const char *name) {
    int found = PyObject_HasAttrString(reinterpret_cast<PyObject *>(type), name);
    return found == 1;
}
// The type's attribute `name` is object's own.
bool inherits_from_object(PyTypeObject *type, const char *name) {
    static PyObject *object_attrs = PyDict_New();
    PyObject *own = PyDict_GetItemString(object_attrs, name);
    if (!own) {
        py::object made = steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), name));
        check(PyDict_SetItemString(object_attrs, name, made.ptr()));
        own = made.ptr();
    }
    PyObject *found = PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), name);
    if (!found) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(found);
    return found == own;
}

// How values of one type are written.
struct TypeEntry {
    enum Kind { kOther, kPlainClass, kNumpyScalar } kind = kOther;
    py::object type;          // held, so the key cannot be reused by another type
    std::string ops;          // the class's name parts; a numpy scalar's callable and dtype
    unsigned int version = 0;  // the plain class's version tag when it was examined
    py::object module_name, name;
    Py_ssize_t itemsize = 0;
};

// A class whose instances pickle writes as: the class, an empty argument tuple, NEWOBJ, and the
// instance dict (when not empty) with BUILD: its own metaclass is `type`, its only base is object,
// it has no slots, and it changes none of pickle's hooks (nor what __class__ says).
bool is_plain_class(PyTypeObject *type) {
    if (Py_TYPE(type) != &PyType_Type || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    if (type->tp_base != &PyBaseObject_Type || type->tp_itemsize != 0) return false;
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset <= 0) return false;
    if (PyDict_GetItemString(type->tp_dict, "__slots__") || PyDict_GetItemString(type->tp_dict, "__class__"))
        return false;
    // pickle notes a class's slot names in the class the first time (none for a class without slots)
    PyObject *slot_names = PyDict_GetItemString(type->tp_dict, "__slotnames__");
    if (slot_names && !(PyList_CheckExact(slot_names) && PyList_GET_SIZE(slot_names) == 0)) return false;
    for (const char *hook : {"__reduce_ex__", "__reduce__", "__getstate__"})
        if (!inherits_from_object(type, hook)) return false;
    for (const char *hook : {"__getnewargs_ex__", "__getnewargs__"})
        if (type_has(type, hook)) return false;
    return true;
}

TypeEntry examine_plain_class(PyTypeObject *type) {
    TypeEntry e;
    e.type = borrow(reinterpret_cast<PyObject *>(type));
    if (!is_plain_class(type)) return e;
    if (!PyUnstable_Type_AssignVersionTag(type)) return e;
    py::object module_name = steal(PyObject_GetAttrString(e.type.ptr(), "__module__"));
    py::object name = steal(PyObject_GetAttrString(e.type.ptr(), "__qualname__"));
    if (!PyUnicode_CheckExact(module_name.ptr()) || !PyUnicode_CheckExact(name.ptr()) ||
        PyUnicode_FindChar(name.ptr(), '.', 0, PyUnicode_GET_LENGTH(name.ptr()), 1) != -1)
        return e;
    e.ops = fragment_of(e.type);  // raises as pickle does when the class cannot be found by its name
    e.module_name = module_name;
    e.name = name;
    e.version = type->tp_version_tag;
    e.kind = TypeEntry::kPlainClass;
    return e;
}

// A numpy scalar of a numeric dtype, whose reduction is (callable, (dtype, its bytes)).
TypeEntry examine_numpy_scalar(py::handle value) {
    TypeEntry e;
    e.type = borrow(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
    PyObject *numpy = PyImport_GetModule(py::str("numpy").ptr());  // no numpy loaded, no numpy scalar
    if (!numpy) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return e;
    }
    py::object np = steal(numpy);
    int is_scalar = PyObject_IsInstance(value.ptr(), get_attr(np, n_generic).ptr());
    check(is_scalar);
    if (!is_scalar) return e;
    py::object kind = get_attr(get_attr(value, n_dtype), n_kind);
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1 ||
        !std::strchr("biufc", static_cast<int>(PyUnicode_READ_CHAR(kind.ptr(), 0))))
        return e;
    py::object reduced = call_method(value, n_reduce);
    if (!PyTuple_CheckExact(reduced.ptr()) || PyTuple_GET_SIZE(reduced.ptr()) != 2) return e;
    py::handle args = PyTuple_GET_ITEM(reduced.ptr(), 1);
    if (!PyTuple_CheckExact(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 2) return e;
    py::handle data = PyTuple_GET_ITEM(args.ptr(), 1);
    Py_buffer view;
    if (!PyBytes_CheckExact(data.ptr()) || PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return e;
    }
    bool same = view.len == PyBytes_GET_SIZE(data.ptr()) &&
                std::memcmp(view.buf, PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(view.len)) == 0;
    e.itemsize = view.len;
    PyBuffer_Release(&view);
    if (!same) return e;
    e.ops = fragment_of(PyTuple_GET_ITEM(reduced.ptr(), 0)) + fragment_of(PyTuple_GET_ITEM(args.ptr(), 0));
    e.kind = TypeEntry::kNumpyScalar;
    return e;
}

std::unordered_map<PyTypeObject *, TypeEntry> &types() {
    static auto *table = new std::unordered_map<PyTypeObject *, TypeEntry>();
    return *table;
}

const TypeEntry &entry_for(py::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    auto &table = types();
    auto found = table.find(type);
    if (found != table.end()) {
        TypeEntry &e = found->second;
        // a class changed since it was examined is examined again
        if (e.kind != TypeEntry::kPlainClass || (type->tp_version_tag == e.version && e.version != 0)) return e;
    }
    TypeEntry e;
    try {
        e = examine_plain_class(type);
        if (e.kind == TypeEntry::kOther) e = examine_numpy_scalar(value);
    } catch (py::error_already_set &) {
        // pickle.dumps meets the same object and reports what is wrong with it
        e = TypeEntry();
        e.type = borrow(reinterpret_cast<PyObject *>(type));
    }
    if (table.size() >= kMaxTypes) table.clear();
    return table[type] = std::move(e);
}

// The class is still what its module holds under its name (pickle refuses it otherwise).
bool reachable(const TypeEntry &e) {
    PyObject *module = PyImport_GetModule(e.module_name.ptr());
    if (!module) {
        PyErr_Clear();
        return false;
    }
    bool same = false;
    if (PyModule_CheckExact(module)) same = PyDict_GetItemWithError(PyModule_GetDict(module), e.name.ptr()) == e.type.ptr();
    Py_DECREF(module);
    PyErr_Clear();
    return same;
}

// numpy's ndarray, once numpy is loaded (null before: no value holds an array then).
PyTypeObject *ndarray_type() {
    static PyObject *type = nullptr;
    if (type) return reinterpret_cast<PyTypeObject *>(type);
    PyObject *numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (!numpy) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    type = PyObject_GetAttrString(numpy, "ndarray");
    Py_DECREF(numpy);
    if (!type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(type);
}

// An array (not a subclass, which may pickle otherwise) whose data pickle writes whole: one of no
// object dtype.
bool is_plain_array(py::handle obj) {
    PyTypeObject *ndarray = ndarray_type();
    if (!ndarray || Py_TYPE(obj.ptr()) != ndarray) return false;
    return !kv::truth(get_attr(get_attr(obj, n_dtype), n_hasobject));
}

// An item of a container takes at least an opcode, a float always its nine bytes (BINFLOAT: no
// writer memoizes floats); anything else may be named again from the memo.
size_t least_item(PyObject *item) { return PyFloat_CheckExact(item) ? 9 : 1; }

class Writer {
  public:
    // A writer of messages of at most `limit` bytes; with `memoize`, large data is written once.
    Writer(size_t limit, bool memoize) : limit_(limit), memoize_(memoize) {}

    // False when `obj` holds something the writer leaves to pickle, or when its message would pass
    // the limit (over() then says so): the writing stops there.
    bool write(PyObject *obj, int depth) {
        if (depth > kMaxDepth || !room(0)) return false;
        PyTypeObject *t = Py_TYPE(obj);
        if (obj == Py_None) return put(NONE);
        if (t == &PyBool_Type) return put(obj == Py_True ? NEWTRUE : NEWFALSE);
        if (t == &PyLong_Type) return write_int(obj);
        if (t == &PyFloat_Type) return write_float(PyFloat_AS_DOUBLE(obj));
        if (t == &PyUnicode_Type) return write_text(obj);
        if (t == &PyBytes_Type) return write_bytes(obj);
        if (t == &PyTuple_Type) return write_tuple(obj, depth);
        if (t == &PyList_Type) return write_list(obj, depth);
        if (t == &PyDict_Type) return write_dict(obj, depth);
        // for every other type pickle asks copyreg's table first
        if (PyDict_GetItemWithError(dispatch_table(), reinterpret_cast<PyObject *>(t))) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
        const TypeEntry &e = entry_for(obj);
        if (e.kind == TypeEntry::kNumpyScalar) return write_numpy_scalar(obj, e);
        if (e.kind == TypeEntry::kPlainClass) return write_instance(obj, e, depth);
        return false;
    }

    bool fits() { return room(0); }
    // The message would have passed the limit.
    bool over() const { return over_; }
    // Bytes written when the writing stopped.
    size_t written() const { return out_.size() + kAround; }

    py::object finish() {
        out_.push_back(STOP);
        std::string head{PROTO, '\x04'};
        if (out_.size() >= 4) {
            head.push_back(FRAME);
            unsigned long long n = out_.size();
            for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        }
        py::object bytes = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head.size() + out_.size())));
        char *p = PyBytes_AS_STRING(bytes.ptr());
        std::memcpy(p, head.data(), head.size());
        std::memcpy(p + head.size(), out_.data(), out_.size());
        return bytes;
    }

  private:
    bool put(char op) {
        out_.push_back(op);
        return true;
    }
    void put_le(unsigned long long v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }

    // True when `n` more bytes keep the message within the limit; else the writing stops, for good:
    // once a part did not fit, nothing after it is written, so no message lacks a part.
    bool room(size_t n) {
        if (!over_ && out_.size() + n + kAround <= limit_) return true;
        over_ = true;
        return false;
    }

    // An object written before is named from the memo (true); else, when `obj` is large enough to
    // be worth it, it is noted and MEMOIZE follows its data (memoize() after writing it).
    bool named_again(PyObject *obj) {
        if (!memoize_) return false;
        auto found = memo_.find(obj);
        if (found == memo_.end()) return false;
        size_t i = found->second;
        if (!room(i <= 0xff ? 2 : 5)) return true;
        if (i <= 0xff) {
            put(BINGET);
            put_le(i, 1);
        } else {
            put(LONG_BINGET);
            put_le(i, 4);
        }
        return true;
    }
    void memoize(PyObject *obj) {
        if (!memoize_ || memo_.size() > 0xffffffffu) return;
        memo_.emplace(obj, memo_.size());
        held_.push_back(borrow(obj));
        put(MEMOIZE);
    }

    bool write_int(PyObject *obj) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow) return write_long(obj);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (v >= 0 && v <= 0xff) {
            put(BININT1);
            put_le(static_cast<unsigned long long>(v), 1);
        } else if (v >= 0 && v <= 0xffff) {
            put(BININT2);
            put_le(static_cast<unsigned long long>(v), 2);
        } else if (v >= -0x80000000LL && v <= 0x7fffffffLL) {
            put(BININT);
            put_le(static_cast<unsigned long long>(v), 4);
        } else {
            // the fewest bytes of two's complement that hold v
            int n = 1;
            while (n < 8 && !(v >= -(1LL << (8 * n - 1)) && v < (1LL << (8 * n - 1)))) ++n;
            put(LONG1);
            put_le(static_cast<unsigned long long>(n), 1);
            put_le(static_cast<unsigned long long>(v), n);
        }
        return true;
    }

    // An int beyond 64 bits, as pickle writes it: its fewest bytes of little-endian two's
    // complement after LONG1 or LONG4 and their count.
    bool write_long(PyObject *obj) {
        if (named_again(obj)) return !over_;
        size_t bits = _PyLong_NumBits(obj);
        if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
        size_t n = (bits >> 3) + 1;
        // room for the fewest bytes it may take (a byte less, counted once written)
        if (!room(n + 1)) return false;
        bool wide = n > 0xff;
        size_t head = out_.size();
        put(wide ? LONG4 : LONG1);
        put_le(n, wide ? 4 : 1);
        size_t at = out_.size();
        out_.resize(at + n);
        auto *p = reinterpret_cast<unsigned char *>(&out_[at]);
        if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(obj), p, n, 1, 1) < 0) throw py::error_already_set();
        // A negative int may need a byte less: when the top byte is only sign bits.
        if (n > 1 && p[n - 1] == 0xff && (p[n - 2] & 0x80)) {
            out_.resize(at + --n);
            if (wide && n <= 0xff) {  // now LONG1 after all
                out_.erase(head, 5);
                out_.insert(head, std::string{LONG1, static_cast<char>(n)});
            } else {
                for (int i = 0; i < (wide ? 4 : 1); ++i) out_[head + 1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
            }
        }
        if (!room(0)) return false;
        if (n >= kShared) memoize(obj);
        return true;
    }

    bool write_float(double v) {
        unsigned char buf[8];
        if (PyFloat_Pack8(v, reinterpret_cast<char *>(buf), 0) < 0) throw py::error_already_set();
        put(BINFLOAT);
        out_.append(reinterpret_cast<const char *>(buf), 8);
        return true;
    }

    bool write_text(PyObject *obj) {
        if (named_again(obj)) return !over_;
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(obj, &n);
        if (!s) {  // lone surrogates: pickle writes those its own way
            PyErr_Clear();
            return false;
        }
        return put_sized(SHORT_BINUNICODE, BINUNICODE, s, n) && shared(obj, n);
    }

    bool write_bytes(PyObject *obj) {
        if (named_again(obj)) return !over_;
        Py_ssize_t n = PyBytes_GET_SIZE(obj);
        return write_bytes(PyBytes_AS_STRING(obj), n) && shared(obj, n);
    }
    bool write_bytes(const char *s, Py_ssize_t n) { return put_sized(SHORT_BINBYTES, BINBYTES, s, n); }

    // Large data is memoized after it is written.
    bool shared(PyObject *obj, Py_ssize_t n) {
        if (static_cast<size_t>(n) >= kShared) memoize(obj);
        return true;
    }

    // The bytes of a text or bytes opcode with its length (one byte when it fits, else four) and `n`
    // bytes of data.
    static size_t sized(Py_ssize_t n) { return static_cast<size_t>(n) + (n <= 0xff ? 2 : 5); }

    // A text or bytes opcode with its length and the data.
    bool put_sized(char short_op, char long_op, const char *s, Py_ssize_t n) {
        if (n > 0xffffffffLL || !room(sized(n))) return false;
        bool fits_byte = n <= 0xff;
        put(fits_byte ? short_op : long_op);
        put_le(static_cast<unsigned long long>(n), fits_byte ? 1 : 4);
        out_.append(s, static_cast<size_t>(n));
        return true;
    }

    // Each container is written once; one reached twice (shared, or holding itself) goes to pickle,
    // which keeps it one object.
    bool enter(PyObject *container) {
        if (seen_.size() >= kMaxContainers) return false;
        for (const py::object &c : seen_)
            if (c.ptr() == container) return false;
        seen_.push_back(borrow(container));
        return true;
    }

    bool write_tuple(PyObject *obj, int depth) {
        Py_ssize_t n = PyTuple_GET_SIZE(obj);
        if (n == 0) return put(EMPTY_TUPLE);
        if (!enter(obj)) return false;
        if (n > 3) put(MARK);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!write(PyTuple_GET_ITEM(obj, i), depth + 1)) return false;
        return put(n > 3 ? TUPLE : static_cast<char>(TUPLE1 + n - 1));
    }

    bool write_list(PyObject *obj, int depth) {
        if (!enter(obj)) return false;
        put(EMPTY_LIST);
        Py_ssize_t n = PyList_GET_SIZE(obj);
        if (n == 1) {
            py::object item = borrow(PyList_GET_ITEM(obj, 0));
            return write(item.ptr(), depth + 1) && put(APPEND);
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj);) {
            put(MARK);
            for (Py_ssize_t b = 0; b < kBatch && i < PyList_GET_SIZE(obj); ++b, ++i) {
                py::object item = borrow(PyList_GET_ITEM(obj, i));
                if (!write(item.ptr(), depth + 1)) return false;
            }
            put(APPENDS);
        }
        return true;
    }

    bool write_dict(PyObject *obj, int depth) {
        if (!enter(obj)) return false;
        put(EMPTY_DICT);
        Py_ssize_t n = PyDict_GET_SIZE(obj);
        if (n == 0) return true;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        if (n == 1) {
            PyDict_Next(obj, &pos, &k, &v);
            py::object key = borrow(k), value = borrow(v);
            return write(key.ptr(), depth + 1) && write(value.ptr(), depth + 1) && put(SETITEM);
        }
        Py_ssize_t in_batch;
        do {  // as pickle does, a size that is a whole number of batches ends with an empty one
            in_batch = 0;
            put(MARK);
            while (PyDict_Next(obj, &pos, &k, &v)) {
                py::object key = borrow(k), value = borrow(v);
                if (!write(key.ptr(), depth + 1) || !write(value.ptr(), depth + 1)) return false;
                if (++in_batch == kBatch) break;
            }
            put(SETITEMS);
            if (PyDict_GET_SIZE(obj) != n) return false;  // changed meanwhile: pickle says so
        } while (in_batch == kBatch);
        return true;
    }

    bool write_numpy_scalar(PyObject *obj, const TypeEntry &e) {
        Py_buffer view;
        if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) {
            PyErr_Clear();
            return false;
        }
        // the callable and dtype, the data, and TUPLE2 REDUCE are written together or not at all
        bool ok = view.len == e.itemsize && room(e.ops.size() + sized(view.len) + 2);
        if (ok) {
            out_ += e.ops;
            write_bytes(static_cast<const char *>(view.buf), view.len);
            out_.push_back(static_cast<char>(TUPLE1 + 1));  // (dtype, bytes)
            out_.push_back(REDUCE);
        }
        PyBuffer_Release(&view);
        return ok;
    }

    bool write_instance(PyObject *obj, const TypeEntry &e, int depth) {
        if (!reachable(e) || !enter(obj)) return false;
        py::object state = steal(PyObject_GenericGetDict(obj, nullptr));
        if (!PyDict_CheckExact(state.ptr())) return false;
        // an instance attribute of the same name would take the place of pickle's hooks
        for (const char *hook : {"__reduce_ex__", "__reduce__", "__getstate__"})
            if (PyDict_GetItemString(state.ptr(), hook)) return false;
        if (!room(e.ops.size() + 2)) return false;
        out_ += e.ops;
        put(EMPTY_TUPLE);
        put(NEWOBJ);
        if (PyDict_GET_SIZE(state.ptr()) == 0) return true;
        return write_dict(state.ptr(), depth + 1) && put(BUILD);
    }

    size_t limit_;
    bool memoize_;
    bool over_ = false;
    std::string out_;
    std::vector<py::object> seen_;
    std::unordered_map<PyObject *, size_t> memo_;  // objects memoized, by identity: their memo index
    std::vector<py::object> held_;                 // ... held while the writer is, so no address is reused
};


// What pickle's Pickler writes to, up to a limit: the parts it hands over are kept (not copied)
// until the message is whole.  A part that would take the message past the limit is refused, which
// stops the Pickler there.  So is an array whose data alone would: numpy copies an array's data
// whole before the Pickler writes any of it (a broadcast array or untouched zeros may take much
// less memory than their data), so its size is checked first.
struct BoundedSink {
    size_t limit = 0, size = 0;
    bool over = false, busy = false;
    py::list parts;
    py::object file;  // what the Pickler writes to: an object whose `write` is this sink's
    py::object pickler_class;  // pickle's Pickler, with the array check above as its reducer_override

    BoundedSink() {
        py::cpp_function write([this](py::handle part) {
            Py_ssize_t n = PyObject_Length(part.ptr());
            if (n < 0) throw py::error_already_set();
            refuse_past(static_cast<size_t>(n));
            size += static_cast<size_t>(n);
            // a part that is not bytes may be a view of a buffer the Pickler reuses: kept as a copy
            if (PyBytes_CheckExact(part.ptr())) parts.append(part);
            else parts.append(steal(PyBytes_FromObject(part.ptr())));
            return py::int_(n);
        });
        file = call(get_attr(types_module.get(), n_SimpleNamespace));
        set_attr(file, n_write, write);
        // pickle calls it for every object it has no opcode of its own for, arrays among them (a
        // plain C function: it is called that often)
        static PyMethodDef check_array_def{"reducer_override", check_array, METH_O, nullptr};
        py::object self = steal(PyCapsule_New(this, nullptr, nullptr));
        py::object check = steal(PyCFunction_New(&check_array_def, self.ptr()));
        py::dict methods;
        methods["reducer_override"] = steal(PyStaticMethod_New(check.ptr()));
        static PyObject *pickler = get_attr(pickle_module.get(), n_Pickler).release().ptr();
        pickler_class = call(reinterpret_cast<PyObject *>(&PyType_Type), py::str("BoundedPickler"),
                             py::make_tuple(borrow(pickler)), methods);
    }

    // Raises when `n` more bytes would take the message past the limit.
    void refuse_past(size_t n) {
        if (size + n <= limit) return;
        over = true;
        kv::raise(PyExc_OverflowError, "the message passed its limit");
    }

    // The sink's reducer_override: refuses an array whose data would pass the limit; NotImplemented
    // leaves every object to pickle's usual reduction.
    static PyObject *check_array(PyObject *self, PyObject *obj) {
        auto *sink = static_cast<BoundedSink *>(PyCapsule_GetPointer(self, nullptr));
        try {
            sink->refuse_past(least_written(obj));
        } catch (py::error_already_set &e) {
            e.restore();
            return nullptr;
        }
        Py_RETURN_NOTIMPLEMENTED;
    }

    void start(size_t limit_bytes) {
        limit = limit_bytes;
        size = 0;
        over = false;
    }
};

// pickle.Pickler(file, 4).dump(obj) into `sink`.
void pickle_into(py::handle obj, BoundedSink &sink) {
    call_method(call(sink.pickler_class, sink.file, py::int_(4)), n_dump, obj);
}

}  // namespace

size_t least_written(py::handle value) {
    PyObject *v = value.ptr();
    if (PyBytes_CheckExact(v)) return static_cast<size_t>(PyBytes_GET_SIZE(v));
    if (PyByteArray_CheckExact(v)) return static_cast<size_t>(PyByteArray_GET_SIZE(v));
    if (PyUnicode_CheckExact(v)) return static_cast<size_t>(PyUnicode_GET_LENGTH(v));  // UTF-8 takes no fewer bytes
    size_t least = 0;
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        PyObject **items = PySequence_Fast_ITEMS(v);
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(v); i < n; ++i) least += least_item(items[i]);
        return least;
    }
    if (PyDict_CheckExact(v)) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &item)) least += least_item(key) + least_item(item);
        return least;
    }
    if (is_plain_array(value)) return get_attr(value, n_nbytes).cast<size_t>();
    return 0;
}

py::object dumps(py::handle obj) {
    Writer w(kMaxPayload, false);
    if (w.write(obj.ptr(), 0) && w.fits()) return w.finish();
    return call(pickle_dumps(), obj);
}

py::object dumps_within(py::handle obj, size_t limit, size_t &written) {
    {
        Writer w(limit, true);
        if (w.write(obj.ptr(), 0) && w.fits()) return w.finish();
        if (w.over()) {
            written = w.written();
            return py::object();
        }
    }
    // One sink serves the process, since a reply is written at a time; a reply written while
    // another is (from a value's own pickling hooks) has a sink of its own.
    static BoundedSink *shared_sink = new BoundedSink();
    std::unique_ptr<BoundedSink> own;
    BoundedSink *sink = shared_sink;
    if (sink->busy) {
        own = std::make_unique<BoundedSink>();
        sink = own.get();
    }
    sink->start(limit);
    sink->busy = true;
    try {
        pickle_into(obj, *sink);
    } catch (py::error_already_set &e) {
        sink->busy = false;
        sink->parts = py::list();  // (what was written is freed at once)
        if (!sink->over) throw;
        written = sink->size;
        return py::object();
    }
    sink->busy = false;
    py::list parts = std::move(sink->parts);
    sink->parts = py::list();
    if (sink->over) {  // (a refusal that something on the way caught: the message lacks a part)
        written = sink->size;
        return py::object();
    }
    if (parts.size() == 1) return parts[0];
    return call_method(py::bytes(), n_join, parts);
}

}  // namespace wire
