// Short texts of requests, keys, values and errors for the console and for ERROR replies.
//
// A request may be anything the loader accepts; its repr may be huge (a list holding the same long
// text many times is small on the wire and enormous in print) or may fail.  These texts are cut
// after TEXT_LIMIT characters and say how long the whole text was.  Builtin containers are walked
// here, each one measured once however often it is referenced, so that neither the time nor the
// memory spent grows beyond the request itself.  A long text, bytes or bytearray is measured without
// making its repr, and only its head is made; a numpy array that numpy would not print short, and any
// other text or bytes type, is described by its type and size.  Anything else is printed by its own
// repr.
#include "servers.hpp"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace servers {
namespace {

constexpr Py_ssize_t TEXT_LIMIT = 200;

kv::Name n_ndarray("ndarray"), n_dtype("dtype"), n_size("size"), n_hasobject("hasobject"), n_itemsize("itemsize"),
    n_shape("shape");

bool is_walked(PyObject *o) {
    return PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o) || PyAnySet_CheckExact(o);
}

// Texts and bytes longer than this are measured rather than printed.
constexpr Py_ssize_t LONG_LEAF = 4 * TEXT_LIMIT;
// numpy prints an array of more elements than this (its print threshold) in a summary, which for
// many dimensions is still large; such arrays are described instead.
constexpr Py_ssize_t ARRAY_ELEMENTS = 1000;
constexpr Py_ssize_t ARRAY_ITEMSIZE = 64;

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

// The same for the bytes of bytes or bytearray (b'...').
Py_ssize_t bytes_repr_length(const char *p, Py_ssize_t n, char &quote) {
    Py_ssize_t size = 3, single = 0, dbl = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\'') ++single, ++size;
        else if (c == '"') ++dbl, ++size;
        else if (c == '\\' || c == '\t' || c == '\n' || c == '\r') size += 2;
        else if (c < ' ' || c >= 0x7f) size += 4;
        else size += 1;
    }
    quote = repr_quote(single, dbl);
    if (quote == '\'') size += single;
    return size;
}

// The first TEXT_LIMIT + 1 characters of the repr of a long text or bytes whose repr uses `quote`:
// the repr of its first TEXT_LIMIT + 1 items, with a quote character added where that head alone
// would be quoted otherwise.
py::object repr_head(PyObject *o, char quote, bool text) {
    py::object head = py::reinterpret_steal<py::object>(PySequence_GetSlice(o, 0, TEXT_LIMIT + 1));
    if (!head) throw py::error_already_set();
    auto has = [&](const char *c) {
        py::object needle = text ? py::object(py::str(c)) : py::object(py::bytes(c));
        int r = PySequence_Contains(head.ptr(), needle.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    const char *extra = nullptr;
    if (quote == '"') extra = "'";                         // the whole holds ' and no "
    else if (has("'") && !has("\"")) extra = "\"";      // the whole holds both
    if (extra) {
        py::object more = text ? py::object(py::str(extra)) : py::object(py::bytes(extra));
        head = py::reinterpret_steal<py::object>(PyNumber_Add(head.ptr(), more.ptr()));
        if (!head) throw py::error_already_set();
    }
    py::object r = py::reinterpret_steal<py::object>(PyObject_Repr(head.ptr()));
    if (!r) throw py::error_already_set();
    return r;
}

bool is_ndarray(PyObject *o) {
    // numpy is not imported here: an array can only exist once it is.
    PyObject *numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (!numpy) {
        PyErr_Clear();
        return false;
    }
    py::object np = py::reinterpret_steal<py::object>(numpy);
    py::object ndarray = kv::get_attr(np, n_ndarray);
    int r = PyObject_IsInstance(o, ndarray.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The repr (or str, `as_str`) of a leaf whose text could be large, without making the whole of it:
// true with `head` its first TEXT_LIMIT + 1 characters (or all of it, when shorter) and `len` its
// whole length; false when `o` is not such a leaf.
bool long_leaf(PyObject *o, bool as_str, py::object &head, Py_ssize_t &len) {
    char quote;
    if (PyUnicode_CheckExact(o)) {
        if (PyUnicode_GET_LENGTH(o) <= LONG_LEAF) return false;
        if (as_str) {
            head = py::reinterpret_steal<py::object>(PyUnicode_Substring(o, 0, TEXT_LIMIT + 1));
            if (!head) throw py::error_already_set();
            len = PyUnicode_GET_LENGTH(o);
            return true;
        }
        len = str_repr_length(o, quote);
        head = repr_head(o, quote, true);
        return true;
    }
    if (PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) {
        bool bytes = PyBytes_CheckExact(o);
        Py_ssize_t n = bytes ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
        if (n <= LONG_LEAF) return false;
        len = bytes_repr_length(bytes ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o), n, quote);
        if (bytes) {
            head = repr_head(o, quote, false);
        } else {
            len += 11;  // bytearray(...)
            py::object part = py::reinterpret_steal<py::object>(PySequence_GetSlice(o, 0, TEXT_LIMIT + 1));
            if (!part) throw py::error_already_set();
            py::object as_bytes = py::reinterpret_steal<py::object>(PyBytes_FromObject(part.ptr()));
            if (!as_bytes) throw py::error_already_set();
            head = py::str("bytearray(") + py::str(repr_head(as_bytes.ptr(), quote, false));
        }
        return true;
    }
    bool described = false;
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
        Py_ssize_t n = PyObject_Length(o);
        if (n < 0) throw py::error_already_set();
        described = n > LONG_LEAF;
    } else if (is_ndarray(o)) {
        py::handle a(o);
        py::object dtype = kv::get_attr(a, n_dtype);
        described = kv::get_attr(a, n_size).cast<Py_ssize_t>() > ARRAY_ELEMENTS ||
                    kv::truth(kv::get_attr(dtype, n_hasobject)) ||
                    kv::get_attr(dtype, n_itemsize).cast<Py_ssize_t>() > ARRAY_ITEMSIZE;
        if (described) {
            head = kv::format("<{} of shape {} and dtype {}>", Py_TYPE(o)->tp_name, kv::get_attr(a, n_shape),
                              py::str(dtype));
            len = PyUnicode_GET_LENGTH(head.ptr());
            return true;
        }
    }
    if (!described) return false;
    head = kv::format("<{} of length {}>", Py_TYPE(o)->tp_name, PyObject_Length(o));
    len = PyUnicode_GET_LENGTH(head.ptr());
    return true;
}

// The repr of one object: its first TEXT_LIMIT (and a little more) characters kept, its whole
// length counted.
class Repr {
  public:
    py::str text(py::handle obj) {
        Py_ssize_t total = walk(obj.ptr());
        py::str head = py::reinterpret_steal<py::str>(PyUnicode_Join(py::str("").ptr(), pieces_.ptr()));
        if (!head) throw py::error_already_set();
        if (total <= TEXT_LIMIT) return head;
        py::object cut = py::reinterpret_steal<py::object>(PyUnicode_Substring(head.ptr(), 0, TEXT_LIMIT));
        if (!cut) throw py::error_already_set();
        return kv::format("{}... ({} characters in all)", cut, total);
    }

  private:
    // Emits `s` while the kept part is still short.
    void emit(py::handle s, Py_ssize_t len) {
        if (kept_ > TEXT_LIMIT) return;
        if (PyList_Append(pieces_.ptr(), s.ptr()) < 0) throw py::error_already_set();
        kept_ += len;
    }
    void emit(const char *s) { emit(py::str(s), static_cast<Py_ssize_t>(std::strlen(s))); }
    bool emitting() const { return kept_ <= TEXT_LIMIT; }

    // Walks `o`, emitting while needed; returns the length of its repr.
    Py_ssize_t walk(PyObject *o) {
        if (!is_walked(o)) return leaf(o);
        auto known = lengths_.find(o);
        if (known != lengths_.end() && !emitting()) return known->second;
        if (open_.count(o)) {
            // A container inside itself prints as the interpreter prints it.
            const char *dots = PyList_CheckExact(o) ? "[...]" : PyTuple_CheckExact(o) ? "(...)" : "{...}";
            emit(dots);
            return 5;
        }
        open_.insert(o);
        Py_ssize_t n = container(o, known != lengths_.end() ? known->second : -1);
        open_.erase(o);
        lengths_[o] = n;
        return n;
    }

    // `known` is the length found at an earlier visit (-1 if none): once nothing more is kept,
    // it is the answer.
    Py_ssize_t container(PyObject *o, Py_ssize_t known) {
        py::handle h(o);
        Py_ssize_t n = 0;
        auto put = [&](const char *s) {
            emit(s);
            n += static_cast<Py_ssize_t>(std::strlen(s));
        };
        if (PyDict_CheckExact(o)) {
            py::dict d = py::reinterpret_borrow<py::dict>(h);
            put("{");
            bool first = true;
            for (auto item : d) {
                if (known >= 0 && !emitting()) return known;
                if (!first) put(", ");
                first = false;
                n += walk(item.first.ptr());
                put(": ");
                n += walk(item.second.ptr());
            }
            put("}");
            return n;
        }
        const char *open = "[", *close = "]";
        bool empty = PyObject_Length(o) == 0;
        if (PyTuple_CheckExact(o)) open = "(", close = PyTuple_GET_SIZE(o) == 1 ? ",)" : ")";
        if (PySet_CheckExact(o)) open = empty ? "set(" : "{", close = empty ? ")" : "}";
        if (PyFrozenSet_CheckExact(o)) open = empty ? "frozenset(" : "frozenset({", close = empty ? ")" : "})";
        put(open);
        bool first = true;
        for (py::handle item : h) {
            if (known >= 0 && !emitting()) return known;
            if (!first) put(", ");
            first = false;
            n += walk(item.ptr());
        }
        put(close);
        return n;
    }

    // A long repr's length is kept, so that a text referenced many times is printed once.
    Py_ssize_t leaf(PyObject *o) {
        auto known = leaf_lengths_.find(o);
        if (known != leaf_lengths_.end() && !emitting()) return known->second;
        py::object r;
        Py_ssize_t len;
        if (!long_leaf(o, false, r, len)) {
            r = py::reinterpret_steal<py::object>(PyObject_Repr(o));
            if (!r) throw py::error_already_set();
            len = PyUnicode_GET_LENGTH(r.ptr());
        }
        if (len > 64) leaf_lengths_[o] = len;
        if (emitting()) {
            if (PyUnicode_GET_LENGTH(r.ptr()) > TEXT_LIMIT + 1) {
                py::object cut = py::reinterpret_steal<py::object>(PyUnicode_Substring(r.ptr(), 0, TEXT_LIMIT + 1));
                if (!cut) throw py::error_already_set();
                emit(cut, TEXT_LIMIT + 1);
            } else {
                emit(r, len);
            }
        }
        return len;
    }

    py::list pieces_;
    Py_ssize_t kept_ = 0;
    std::unordered_map<PyObject *, Py_ssize_t> lengths_;
    std::unordered_map<PyObject *, Py_ssize_t> leaf_lengths_;
    std::unordered_set<PyObject *> open_;
};

// `s` (of `n` characters in all), cut after TEXT_LIMIT characters.
py::str cut(const py::object &s, Py_ssize_t n) {
    if (n <= TEXT_LIMIT) return py::reinterpret_borrow<py::str>(s);
    py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(s.ptr(), 0, TEXT_LIMIT));
    if (!head) throw py::error_already_set();
    return kv::format("{}... ({} characters in all)", head, n);
}
py::str cut(const py::str &s) { return cut(s, PyUnicode_GET_LENGTH(s.ptr())); }

// str(e) of an exception that prints its arguments as BaseException does (KeyError: the repr of
// its one argument), made from the short texts of those arguments.
bool exception_text(py::handle obj, py::str &text) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    if (!PyExceptionInstance_Check(obj.ptr())) return false;
    bool key_error = t->tp_str == reinterpret_cast<PyTypeObject *>(PyExc_KeyError)->tp_str;
    if (!key_error && t->tp_str != reinterpret_cast<PyTypeObject *>(PyExc_BaseException)->tp_str) return false;
    py::object args = py::reinterpret_steal<py::object>(PyObject_GetAttrString(obj.ptr(), "args"));
    if (!args) throw py::error_already_set();
    if (!PyTuple_CheckExact(args.ptr())) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n == 0) text = py::str("");
    else if (n == 1) text = key_error ? short_repr(PyTuple_GET_ITEM(args.ptr(), 0)) : short_str(PyTuple_GET_ITEM(args.ptr(), 0));
    else text = short_repr(args);
    return true;
}

// The object's type name for a text that could not be made.
py::str unprintable(py::handle obj) {
    return kv::format("<unprintable {} object>", Py_TYPE(obj.ptr())->tp_name);
}

}  // namespace

py::str short_repr(py::handle obj) {
    try {
        return Repr().text(obj);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return unprintable(obj);
    }
}

py::str short_str(py::handle obj) {
    try {
        if (PyUnicode_Check(obj.ptr())) {
            py::str s = py::reinterpret_steal<py::str>(PyObject_Str(obj.ptr()));
            if (!s) throw py::error_already_set();
            return cut(s);
        }
        if (is_walked(obj.ptr())) return Repr().text(obj);
        py::object head;
        Py_ssize_t len;
        if (long_leaf(obj.ptr(), true, head, len)) return cut(head, len);
        py::str text;
        if (exception_text(obj, text)) return text;
        py::str s = py::reinterpret_steal<py::str>(PyObject_Str(obj.ptr()));
        if (!s) throw py::error_already_set();
        return cut(s);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return unprintable(obj);
    }
}

}  // namespace servers
