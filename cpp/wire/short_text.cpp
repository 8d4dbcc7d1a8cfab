// Short texts of values (short_text.hpp says what they are and what they cost).
#include "wire/short_text.hpp"

#include "support/kv.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wire {
namespace {

kv::Name n_ndarray("ndarray"), n_generic("generic"), n_dtype("dtype"), n_size("size"), n_hasobject("hasobject"),
    n_itemsize("itemsize"), n_shape("shape"), n_args("args"), n_repr("__repr__"), n_module("__module__"),
    n_qualname("__qualname__"), n_op("op"), n_d("d"), n_e("e"), n_flag("flag"), n_v("v");

// numpy prints an array of more elements than this (its print threshold) in a summary, which for
// many dimensions is still large; such arrays are described instead, as are arrays and scalars of
// larger items.
constexpr Py_ssize_t ARRAY_ELEMENTS = 1000;
constexpr Py_ssize_t ITEM_BYTES = 64;
// A text or bytes whose repr is longer than this keeps its length once measured (as does a numpy
// array), so that one referenced many times is measured once.
constexpr Py_ssize_t KEPT_LENGTH = 64;

// The request and reply classes of kelvra.Utils.common and the attributes their repr prints:
// common writes each as "OP(%r, %r)" % (self.op, self.d) and so on.
struct RequestClass {
    const char *name;
    kv::Name *fields[2];
    int count;
};
RequestClass request_classes[] = {
    {"OP", {&n_op, &n_d}, 2}, {"ERROR", {&n_e, nullptr}, 1}, {"SEL_ACT", {&n_flag, &n_v}, 2}, {"MSET", {&n_v, nullptr}, 1}};

// The quote the interpreter's repr of a text or bytes with these quotes uses.
char repr_quote(Py_ssize_t single, Py_ssize_t dbl) { return single && !dbl ? '"' : '\''; }

// The length of repr(s), as the interpreter makes it, and its quote.
Py_ssize_t str_repr_length(PyObject *s, char &quote) {
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s), size = 2, single = 0, dbl = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\'') ++single, ++size;
        else if (c == '"') ++dbl, ++size;
        else if (c == '\\' || c == '\t' || c == '\n' || c == '\r') size += 2;
        else if (c < ' ' || c == 0x7f) size += 4;
        else if (c < 0x7f || Py_UNICODE_ISPRINTABLE(c)) size += 1;
        else if (c < 0x100) size += 4;
        else if (c < 0x10000) size += 6;
        else size += 10;
    }
    quote = repr_quote(single, dbl);
    if (quote == '\'') size += single;
    return size;
}

// The same for the bytes of bytes (b'...') or of a bytearray (bytearray(b'...')), whose repr
// escapes every ' whichever quote it uses.
Py_ssize_t bytes_repr_length(const char *p, Py_ssize_t n, bool bytearray, char &quote) {
    Py_ssize_t size = bytearray ? 14 : 3, single = 0, dbl = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\'') ++single, ++size;
        else if (c == '"') ++dbl, ++size;
        else if (c == '\\' || c == '\t' || c == '\n' || c == '\r') size += 2;
        else if (c < ' ' || c >= 0x7f) size += 4;
        else size += 1;
    }
    quote = repr_quote(single, dbl);
    if (quote == '\'' || bytearray) size += single;
    return size;
}

// The first `count` characters of the repr of a long str, bytes or bytearray whose repr uses
// `quote`, and a little more: the repr of its first `count` items, with a quote character added
// where that head alone would be quoted otherwise.
py::object repr_head(PyObject *o, Py_ssize_t count, char quote, bool text) {
    py::object head = kv::steal(PySequence_GetSlice(o, 0, count));
    auto has = [&](const char *c) {
        py::object needle = text ? py::object(py::str(c)) : py::object(py::bytes(c));
        int r = PySequence_Contains(head.ptr(), needle.ptr());
        kv::check(r);
        return r == 1;
    };
    const char *extra = nullptr;
    if (quote == '"') extra = "'";                         // the whole holds ' and no "
    else if (has("'") && !has("\"")) extra = "\"";      // the whole holds both
    if (extra) {
        py::object more = text ? py::object(py::str(extra)) : py::object(py::bytes(extra));
        head = kv::steal(PyNumber_Add(head.ptr(), more.ptr()));
    }
    return kv::steal(PyObject_Repr(head.ptr()));
}

// The number of characters of the decimal text of v.
Py_ssize_t decimal_length(long long v) {
    unsigned long long m = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    Py_ssize_t n = v < 0 ? 2 : 1;
    while (m >= 10) m /= 10, ++n;
    return n;
}

// `s` (of `n` characters in all), cut after `limit` characters.
py::str cut(const py::object &s, Py_ssize_t n, Py_ssize_t limit) {
    if (n <= limit) return py::reinterpret_borrow<py::str>(s);
    py::object head = kv::steal(PyUnicode_Substring(s.ptr(), 0, limit));
    return kv::format("{}... ({} characters in all)", head, n);
}
py::str cut(const py::object &s, Py_ssize_t limit) { return cut(s, PyUnicode_GET_LENGTH(s.ptr()), limit); }

// The numpy and common types a text meets, found when first needed (neither module is imported
// here: their objects can only exist once it is).
class KnownTypes {
  public:
    bool is_array(PyObject *o) { return numpy() && PyObject_TypeCheck(o, ndarray_); }
    bool is_numpy_scalar(PyObject *o) { return numpy() && PyObject_TypeCheck(o, generic_); }
    // The entry of request_classes for an object of one of common's classes that prints by
    // common's own repr, or null.
    const RequestClass *request_class(PyObject *o) {
        if (!common_looked_up_) look_up_common();
        for (int i = 0; i < 4; ++i)
            if (common_[i] && Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(common_[i].ptr())) return &request_classes[i];
        return nullptr;
    }

  private:
    bool numpy() {
        if (!numpy_looked_up_) {
            numpy_looked_up_ = true;
            py::object np = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
            if (!np) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            ndarray_ = reinterpret_cast<PyTypeObject *>(kv::get_attr(np, n_ndarray).ptr());
            generic_ = reinterpret_cast<PyTypeObject *>(kv::get_attr(np, n_generic).ptr());
        }
        return ndarray_ != nullptr;
    }

    // A class counts when its __repr__ is the function common.py defines for it; a class whose
    // repr was replaced is printed by that repr, as any other object.
    void look_up_common() {
        common_looked_up_ = true;
        py::object cm = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("kelvra.Utils.common").ptr()));
        if (!cm) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        for (int i = 0; i < 4; ++i) {
            py::object cls = kv::attr_opt(cm, py::str(request_classes[i].name));
            if (!cls || !PyType_Check(cls.ptr())) continue;
            PyObject *repr = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), n_repr.ptr());
            if (!repr || !PyFunction_Check(repr)) continue;
            py::object module = kv::attr_opt(repr, n_module), qualname = kv::attr_opt(repr, n_qualname);
            if (module && qualname && kv::eq(module, py::str("kelvra.Utils.common")) &&
                kv::eq(qualname, py::str(request_classes[i].name) + py::str(".__repr__")))
                common_[i] = cls;
        }
    }

    bool numpy_looked_up_ = false, common_looked_up_ = false;
    // Borrowed: numpy's classes are static types of its extension module.
    PyTypeObject *ndarray_ = nullptr, *generic_ = nullptr;
    py::object common_[4];
};

// A length summed from parts.  Parts shared many times over can add up past what a Py_ssize_t
// holds (a value of 100 levels, each holding the next one twice); the sum then stays at the largest
// value, as a lower bound.
class Length {
  public:
    explicit Length(bool &exact) : exact_(exact) {}
    Length &operator+=(Py_ssize_t part) {
        if (n_ > PY_SSIZE_T_MAX - part) {
            n_ = PY_SSIZE_T_MAX;
            exact_ = false;
        } else {
            n_ += part;
        }
        return *this;
    }
    Py_ssize_t operator+(Py_ssize_t part) { return (*this += part).n_; }
    operator Py_ssize_t() const { return n_; }

  private:
    Py_ssize_t n_ = 0;
    bool &exact_;
};

// The ways the walk writes an object made of others.
enum class Composite { none, list, tuple, dict, set, frozenset, slice, request, exception };

// The repr of one object: its first `limit` characters (and a little more) made, its whole length
// counted.
class Repr {
  public:
    explicit Repr(Py_ssize_t limit) : limit_(limit) {}

    py::str text(py::handle obj) {
        Py_ssize_t total = walk(obj.ptr());
        py::object head = kv::steal(PyUnicode_Join(py::str("").ptr(), pieces_.ptr()));
        // Only a part past the first `limit` characters goes unmeasured, so the text is cut then.
        if (total <= limit_) return py::reinterpret_borrow<py::str>(head);
        py::object kept = kv::steal(PyUnicode_Substring(head.ptr(), 0, limit_));
        return kv::format("{}... ({}{} characters in all)", kept, py::str(measured_all_ ? "" : "at least "), total);
    }

    // A description of `o` when it is one of the leaves written by type and size (a long text of
    // another type, a large numpy array or scalar): true with `text` set.
    bool described(PyObject *o, py::object &text) {
        if ((PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) && !PyUnicode_CheckExact(o) &&
            !PyBytes_CheckExact(o) && !PyByteArray_CheckExact(o)) {
            Py_ssize_t n = PyObject_Length(o);
            if (n < 0) throw py::error_already_set();
            if (n <= long_leaf()) return false;
            text = kv::format("<{} of length {}>", Py_TYPE(o)->tp_name, n);
            return true;
        }
        if (types_.is_array(o)) {
            py::handle a(o);
            py::object dtype = kv::get_attr(a, n_dtype);
            if (kv::get_attr(a, n_size).cast<Py_ssize_t>() <= ARRAY_ELEMENTS && !kv::truth(kv::get_attr(dtype, n_hasobject)) &&
                kv::get_attr(dtype, n_itemsize).cast<Py_ssize_t>() <= ITEM_BYTES)
                return false;
            text = kv::format("<{} of shape {} and dtype {}>", Py_TYPE(o)->tp_name, kv::get_attr(a, n_shape), py::str(dtype));
            return true;
        }
        if (types_.is_numpy_scalar(o)) {
            Py_ssize_t size = kv::get_attr(o, n_itemsize).cast<Py_ssize_t>();
            if (size <= ITEM_BYTES) return false;
            text = kv::format("<{} of {} bytes>", Py_TYPE(o)->tp_name, size);
            return true;
        }
        return false;
    }

  private:
    // Texts and bytes longer than this are measured rather than printed.
    Py_ssize_t long_leaf() const { return 4 * limit_; }
    bool emitting() const { return kept_ <= limit_; }

    // Emits `s`, of `len` characters, while the kept part is still short.
    void emit(py::handle s, Py_ssize_t len) {
        if (!emitting()) return;
        kv::check(PyList_Append(pieces_.ptr(), s.ptr()));
        kept_ += len;
    }
    Py_ssize_t emit(const char *s) {
        Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(s));
        if (emitting()) emit(py::str(s), len);
        return len;
    }
    // Emits a text whose whole length is `len`, only as much of it as can still be kept.
    void emit_cut(const py::object &r, Py_ssize_t len) {
        if (len > limit_ + 1) emit(kv::steal(PyUnicode_Substring(r.ptr(), 0, limit_ + 1)), limit_ + 1);
        else emit(r, len);
    }
    // A leaf whose length only formatting would tell: printed while within the first `limit`
    // characters, else not counted.
    Py_ssize_t formatted(PyObject *o) {
        if (!emitting()) {
            measured_all_ = false;
            return 0;
        }
        py::object r = kv::steal(PyObject_Repr(o));
        Py_ssize_t len = PyUnicode_GET_LENGTH(r.ptr());
        emit_cut(r, len);
        return len;
    }

    Composite composite(PyObject *o) {
        if (PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o))
            return Composite::none;
        if (PyList_CheckExact(o)) return Composite::list;
        if (PyTuple_CheckExact(o)) return Composite::tuple;
        if (PyDict_CheckExact(o)) return Composite::dict;
        if (PySet_CheckExact(o)) return Composite::set;
        if (PyFrozenSet_CheckExact(o)) return Composite::frozenset;
        if (PySlice_Check(o)) return Composite::slice;
        if (PyExceptionInstance_Check(o))
            return Py_TYPE(o)->tp_repr == reinterpret_cast<PyTypeObject *>(PyExc_BaseException)->tp_repr ? Composite::exception
                                                                                                        : Composite::none;
        return types_.request_class(o) ? Composite::request : Composite::none;
    }

    // Walks `o`, emitting while needed; returns the length of its text.
    Py_ssize_t walk(PyObject *o) {
        Composite kind = composite(o);
        if (kind == Composite::none) return leaf(o);
        auto known = lengths_.find(o);
        if (known != lengths_.end() && !emitting()) return known->second;
        bool builtin = kind != Composite::slice && kind != Composite::request && kind != Composite::exception;
        if (builtin && open_.count(o)) {
            // A container inside itself prints as the interpreter prints it.  (Request objects and
            // exceptions have no such mark: inside themselves they recurse, as their repr does,
            // until the recursion limit stops them.)
            return emit(kind == Composite::list ? "[...]" : kind == Composite::tuple ? "(...)" : "{...}");
        }
        if (Py_EnterRecursiveCall(" while making a short text")) throw py::error_already_set();
        Py_ssize_t n;
        try {
            if (builtin) open_.insert(o);
            n = parts(o, kind, known != lengths_.end() ? known->second : -1);
            if (builtin) open_.erase(o);
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        lengths_[o] = n;
        return n;
    }

    // The text of an object made of others.  `known` is its length found at an earlier visit (-1
    // if none): once nothing more is kept, it is the answer.
    Py_ssize_t parts(PyObject *o, Composite kind, Py_ssize_t known) {
        Length n(measured_all_);
        bool first = true;
        auto done = [&] { return known >= 0 && !emitting(); };
        auto item = [&](PyObject *x) {
            if (!first) n += emit(", ");
            first = false;
            py::object held = py::reinterpret_borrow<py::object>(x);  // kept alive while it is walked
            n += walk(held.ptr());
        };
        switch (kind) {
        case Composite::dict: {
            n += emit("{");
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &key, &value)) {
                if (done()) return known;
                py::object v = py::reinterpret_borrow<py::object>(value);
                item(key);
                n += emit(": ");
                n += walk(v.ptr());
            }
            return n + emit("}");
        }
        case Composite::list:
            n += emit("[");
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
                if (done()) return known;
                item(PyList_GET_ITEM(o, i));
            }
            return n + emit("]");
        case Composite::tuple:
            n += emit("(");
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
                if (done()) return known;
                item(PyTuple_GET_ITEM(o, i));
            }
            return n + emit(PyTuple_GET_SIZE(o) == 1 ? ",)" : ")");
        case Composite::set:
        case Composite::frozenset: {
            bool empty = PySet_GET_SIZE(o) == 0, frozen = kind == Composite::frozenset;
            n += emit(empty ? (frozen ? "frozenset(" : "set(") : (frozen ? "frozenset({" : "{"));
            py::object it = kv::steal(PyObject_GetIter(o));
            while (PyObject *x = PyIter_Next(it.ptr())) {
                py::object held = py::reinterpret_steal<py::object>(x);
                if (done()) return known;
                item(x);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            return n + emit(empty ? ")" : (frozen ? "})" : "}"));
        }
        case Composite::slice: {
            PySliceObject *s = reinterpret_cast<PySliceObject *>(o);
            n += emit("slice(");
            for (PyObject *x : {s->start, s->stop, s->step}) item(x);
            return n + emit(")");
        }
        case Composite::request: {
            // As common's repr: "OP(" + repr(self.op) + ", " + repr(self.d) + ")".
            const RequestClass *cls = types_.request_class(o);
            n += emit(cls->name);
            n += emit("(");
            for (int i = 0; i < cls->count; ++i) item(kv::get_attr(o, *cls->fields[i]).ptr());
            return n + emit(")");
        }
        case Composite::exception: {
            // As BaseException's repr: its name, then "(" + repr(the one argument) + ")" or the
            // repr of the argument tuple.
            const char *name = _PyType_Name(Py_TYPE(o));
            n += emit(name);
            py::object args = kv::get_attr(o, n_args);
            if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1) {
                n += emit("(");
                item(PyTuple_GET_ITEM(args.ptr(), 0));
                return n + emit(")");
            }
            return n + walk(args.ptr());
        }
        case Composite::none:
            break;
        }
        return n;
    }

    Py_ssize_t leaf(PyObject *o) {
        if (PyLong_CheckExact(o)) return int_leaf(o);
        if (o == Py_None || PyBool_Check(o)) {
            const char *text = o == Py_None ? "None" : o == Py_True ? "True" : "False";
            return emit(text);
        }
        if (PyFloat_CheckExact(o) || PyComplex_CheckExact(o)) return formatted(o);
        auto known = leaf_lengths_.find(o);
        if (known != leaf_lengths_.end() && !emitting()) return known->second;
        Py_ssize_t len = -1;
        bool keep = true;
        py::object text;
        if (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) {
            len = text_leaf(o);
            keep = len > KEPT_LENGTH;
        } else if (described(o, text)) {
            len = PyUnicode_GET_LENGTH(text.ptr());
            emit_cut(text, len);
        } else {
            len = formatted(o);
            keep = types_.is_array(o);  // numpy's repr of a small array is still slow to make
        }
        if (keep) leaf_lengths_[o] = len;
        return len;
    }

    // An int is written in decimal only when it has at most `limit` digits; its number of digits
    // follows from its size and at most one comparison, before any conversion.
    Py_ssize_t int_leaf(PyObject *o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            Py_ssize_t len = decimal_length(v);
            if (emitting()) emit(kv::steal(PyObject_Repr(o)), len);
            return len;
        }
        size_t bits = _PyLong_NumBits(o);
        if (bits == static_cast<size_t>(-1)) throw py::error_already_set();
        auto described = [&] {
            Py_ssize_t len = 13 + decimal_length(static_cast<long long>(bits));  // "<int of N bits>"
            if (emitting()) emit(kv::format("<int of {} bits>", bits), len);
            return len;
        };
        // 2**(bits-1) <= |o| < 2**bits: `fewest` digits, or one more once it reaches 10**fewest.
        constexpr double LOG10_2 = 0.30102999566398119521;
        if (bits > (1u << 20)) return described();
        Py_ssize_t fewest = static_cast<Py_ssize_t>(std::floor((bits - 1) * LOG10_2)) + 1;
        Py_ssize_t most = static_cast<Py_ssize_t>(std::floor(bits * LOG10_2)) + 1;
        if (fewest > limit_) return described();
        Py_ssize_t digits = fewest;
        if (most != fewest) {
            py::object magnitude = kv::steal(PyNumber_Absolute(o));
            int r = PyObject_RichCompareBool(magnitude.ptr(), power_of_ten(fewest), Py_GE);
            kv::check(r);
            if (r) digits = most;
        }
        if (digits > limit_) return described();
        Py_ssize_t len = digits + (overflow < 0 ? 1 : 0);
        if (emitting()) emit_cut(kv::steal(PyObject_Repr(o)), len);
        return len;
    }

    // 10**k, made once in a walk.
    PyObject *power_of_ten(Py_ssize_t k) {
        if (static_cast<Py_ssize_t>(powers_of_ten_.size()) <= k) powers_of_ten_.resize(k + 1);
        py::object &p = powers_of_ten_[k];
        if (!p) p = kv::steal(PyNumber_Power(py::int_(10).ptr(), py::int_(k).ptr(), Py_None));
        return p.ptr();
    }

    // A str, bytes or bytearray: measured without its repr; while within the first `limit`
    // characters, a short one is printed and a long one's head made.
    Py_ssize_t text_leaf(PyObject *o) {
        char quote;
        bool text = PyUnicode_CheckExact(o), bytes = PyBytes_CheckExact(o);
        Py_ssize_t size = text ? PyUnicode_GET_LENGTH(o) : bytes ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
        if (emitting() && size <= long_leaf()) {
            py::object r = kv::steal(PyObject_Repr(o));
            Py_ssize_t len = PyUnicode_GET_LENGTH(r.ptr());
            emit_cut(r, len);
            return len;
        }
        Py_ssize_t len = text ? str_repr_length(o, quote)
                              : bytes_repr_length(bytes ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o), size, !bytes, quote);
        if (emitting()) emit_cut(repr_head(o, limit_ + 1, quote, text), len);
        return len;
    }

    Py_ssize_t limit_;
    KnownTypes types_;
    py::list pieces_;
    Py_ssize_t kept_ = 0;
    bool measured_all_ = true;
    std::unordered_map<PyObject *, Py_ssize_t> lengths_;
    std::unordered_map<PyObject *, Py_ssize_t> leaf_lengths_;
    std::unordered_set<PyObject *> open_;
    std::vector<py::object> powers_of_ten_;
};

// str(e) of an exception that prints its arguments as BaseException does (KeyError: the repr of
// its one argument), made from the short texts of those arguments.
bool exception_text(py::handle obj, Py_ssize_t limit, py::str &text) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    if (!PyExceptionInstance_Check(obj.ptr())) return false;
    bool key_error = t->tp_str == reinterpret_cast<PyTypeObject *>(PyExc_KeyError)->tp_str;
    if (!key_error && t->tp_str != reinterpret_cast<PyTypeObject *>(PyExc_BaseException)->tp_str) return false;
    py::object args = kv::get_attr(obj, n_args);
    if (!PyTuple_CheckExact(args.ptr())) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n == 0) {
        text = py::str("");
        return true;
    }
    // An exception among its own arguments recurses, as str does, until the recursion limit.
    if (Py_EnterRecursiveCall(" while making a short text")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    py::handle first = PyTuple_GET_ITEM(args.ptr(), 0);
    if (n == 1) text = key_error ? short_repr(first, limit) : short_str(first, limit);
    else text = short_repr(args, limit);
    return true;
}

// The object's type name for a text that could not be made.
py::str unprintable(py::handle obj, Py_ssize_t limit) {
    return cut(kv::format("<unprintable {} object>", Py_TYPE(obj.ptr())->tp_name), limit);
}

}  // namespace

py::str short_repr(py::handle obj, Py_ssize_t limit) {
    try {
        return Repr(limit).text(obj);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return unprintable(obj, limit);
    }
}

py::str short_str(py::handle obj, Py_ssize_t limit) {
    try {
        PyObject *o = obj.ptr();
        if (PyUnicode_Check(o)) return cut(kv::steal(PyObject_Str(o)), limit);
        // Whatever str prints as its repr (numbers, containers, request objects, and bytes, which
        // print so unless the interpreter warns of them).
        if (Py_TYPE(o)->tp_str == PyBaseObject_Type.tp_str || PyBytes_CheckExact(o) || PyByteArray_CheckExact(o))
            return Repr(limit).text(obj);
        py::str text;
        if (exception_text(obj, limit, text)) return text;
        py::object description;
        if (Repr(limit).described(o, description)) return cut(description, limit);
        return cut(kv::steal(PyObject_Str(o)), limit);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return unprintable(obj, limit);
    }
}

}  // namespace wire
