// Small operations on Python objects for C++ code that calls into the interpreter: each keeps the
// interpreter's own semantics and errors (a failing call throws py::error_already_set with the
// Python error set), without the overhead of pybind11's generic accessors on hot paths.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace kv {
namespace py = pybind11;

// ---------------------------------------------------------------- references

// The new reference a C API call returned; its Python error thrown when it returned null.
inline py::object steal(PyObject *p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
// A borrowed reference, held as an object.
inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
// The result of a C API call that returns -1 on failure; its Python error thrown then.
inline void check(int rc) {
    if (rc < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------- names, attributes and calls

// An attribute or module-level name, interned at its first use and kept for the life of the
// process.  Meant for objects of static storage: `inline kv::Name n_items("items");`.
class Name {
  public:
    constexpr explicit Name(const char *s) : s_(s) {}
    PyObject *ptr() {
        if (!o_) {
            o_ = PyUnicode_InternFromString(s_);
            if (!o_) throw py::error_already_set();
        }
        return o_;
    }
    const char *c_str() const { return s_; }

  private:
    const char *s_;
    PyObject *o_ = nullptr;
};

// fn(args...), through the vectorcall protocol.
template <class... A> py::object call(py::handle fn, const A &...args) {
    PyObject *argv[sizeof...(A) + 1] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// obj.<name>(args...), looked up on the object now (a subclass's override or an instance attribute
// is honoured); no bound method is made for a plain method.
template <class... A> py::object call_method(py::handle obj, Name &name, const A &...args) {
    PyObject *argv[sizeof...(A) + 1] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.<name>
inline py::object get_attr(py::handle obj, Name &name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }
// obj.<name> = value
inline void set_attr(py::handle obj, Name &name, py::handle value) {
    check(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}
// obj.<name>, or a null object when the attribute is absent (only AttributeError means absent;
// any other error of the look-up is thrown).
inline py::object attr_opt(py::handle obj, Name &name) {
    PyObject *res = nullptr;
    check(_PyObject_LookupAttr(obj.ptr(), name.ptr(), &res));
    return py::reinterpret_steal<py::object>(res);
}
// The same for a name given as a Python text (a key part, say).
inline py::object attr_opt(py::handle obj, py::handle name) {
    PyObject *res = nullptr;
    check(_PyObject_LookupAttr(obj.ptr(), name.ptr(), &res));
    return py::reinterpret_steal<py::object>(res);
}
// hasattr(obj, name), with the same errors as attr_opt.
inline bool has_attr(py::handle obj, Name &name) { return static_cast<bool>(attr_opt(obj, name)); }

// ---------------------------------------------------------------- truth, comparison and size

// bool(obj)
inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    check(r);
    return r != 0;
}
// a <op> b (op: Py_EQ, Py_NE, Py_LT, ...) as `in`, list.index and container equality compare: an
// object equals itself without being asked (PyObject_RichCompareBool).
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    check(r);
    return r != 0;
}
// a == b, as compare() takes it.
inline bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
// bool(a <op> b) as `if a != b:` takes it: the comparison's own result, then its truth value (no
// shortcut for an object compared with itself).
inline bool compare_truth(py::handle a, py::handle b, int op) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}
// len(obj)
inline Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// ---------------------------------------------------------------- texts

// A new str of UTF-8 `s`.
inline py::object text(const char *s) { return steal(PyUnicode_FromString(s)); }
// pattern.format(args...), through the interpreter: numbers, reprs and alignment as Python makes
// them.  The result stays a Python text (it may hold characters that UTF-8 cannot carry).
template <class... A> py::object format(const char *pattern, const A &...args) {
    return py::str(pattern).attr("format")(args...);
}

// ---------------------------------------------------------------- items, containers, iteration

// obj[key]
inline py::object get_item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
// obj[key] = value
inline void set_item(py::handle obj, py::handle key, py::handle value) {
    check(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}
// del obj[key]
inline void del_item(py::handle obj, py::handle key) { check(PyObject_DelItem(obj.ptr(), key.ptr())); }
// key in container
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    check(r);
    return r != 0;
}
// list(obj): also a snapshot to walk while the walk calls back into Python
inline py::list as_list(py::handle obj) { return steal(PySequence_List(obj.ptr())); }
// obj.append(x); an exact list is appended to directly
inline void append(py::handle obj, py::handle x) {
    static Name n_append("append");
    if (PyList_CheckExact(obj.ptr()))
        check(PyList_Append(obj.ptr(), x.ptr()));
    else
        call_method(obj, n_append, x);
}
// del seq[:]  (emptying in place keeps the sequence's identity)
inline void empty_in_place(py::handle seq) { check(PySequence_DelSlice(seq.ptr(), 0, PY_SSIZE_T_MAX)); }
// a + b with the interpreter's rules and errors (two exact texts are concatenated directly)
inline py::object add(py::handle a, py::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return steal(PyUnicode_Concat(a.ptr(), b.ptr()));
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}
// iter(obj)
inline py::object iterate(py::handle obj) { return steal(PyObject_GetIter(obj.ptr())); }
// next(it), or a null object when the iterator is exhausted
inline py::object next_item(py::handle it) {
    PyObject *r = PyIter_Next(it.ptr());
    if (!r && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

namespace detail {
std::pair<py::object, py::object> unpack2_iterated(py::handle obj);
}
// `a, b = obj`, with the interpreter's unpacking errors ("cannot unpack non-iterable int object",
// "not enough values to unpack (expected 2, got 1)", "too many values to unpack (expected 2)"); an
// exact 2-tuple is taken apart directly.
inline std::pair<py::object, py::object> unpack2(py::handle obj) {
    if (PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 2)
        return {borrow(PyTuple_GET_ITEM(obj.ptr(), 0)), borrow(PyTuple_GET_ITEM(obj.ptr(), 1))};
    return detail::unpack2_iterated(obj);
}

// ---------------------------------------------------------------- recursion depth

// Holds one level of the interpreter's recursion limit while a walk recurses in C++ (nested
// settings, groups inside groups, nested values being written): a structure nested beyond the
// limit, or one that contains itself, raises RecursionError instead of exhausting the C stack.
// `where` ends the error's message (" while writing settings text", " in topo_KAHN").
struct RecursionGuard {
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace kv
