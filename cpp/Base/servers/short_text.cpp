// Short texts of requests, keys, values and errors for the console and for ERROR replies.
//
// A request may be anything the loader accepts; its repr may be huge (a list holding the same long
// text many times is small on the wire and enormous in print) or may fail.  These texts are cut
// after TEXT_LIMIT characters and say how long the whole text was.  Builtin containers are walked
// here, each one measured once however often it is referenced, so that neither the time nor the
// memory spent grows beyond the request itself; anything else is printed by its own repr.
#include "servers.hpp"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace servers {
namespace {

constexpr Py_ssize_t TEXT_LIMIT = 200;

bool is_walked(PyObject *o) {
    return PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o) || PyAnySet_CheckExact(o);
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
        return py::str("{}... ({} characters in all)").attr("format")(cut, total);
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
        py::object r = py::reinterpret_steal<py::object>(PyObject_Repr(o));
        if (!r) throw py::error_already_set();
        Py_ssize_t len = PyUnicode_GET_LENGTH(r.ptr());
        if (len > 64) leaf_lengths_[o] = len;
        if (emitting()) {
            if (len > TEXT_LIMIT + 1) {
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

py::str cut(const py::str &s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (n <= TEXT_LIMIT) return s;
    py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(s.ptr(), 0, TEXT_LIMIT));
    if (!head) throw py::error_already_set();
    return py::str("{}... ({} characters in all)").attr("format")(head, n);
}

// The object's type name for a text that could not be made.
py::str unprintable(py::handle obj) {
    return py::str("<unprintable {} object>").attr("format")(Py_TYPE(obj.ptr())->tp_name);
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
        py::str s = py::reinterpret_steal<py::str>(PyObject_Str(obj.ptr()));
        if (!s) throw py::error_already_set();
        return cut(s);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return unprintable(obj);
    }
}

}  // namespace servers
