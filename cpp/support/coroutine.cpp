/*
 * Presents a generator that runs a body as a Python coroutine object. make_coroutine fills a
 * CoroObject, and await, send, throw and close reach the body through its gen field, which the
 * garbage collector may empty. The awaited flag, set by both await and send, makes a later await
 * fail. The type itself is built on first use and registered with collections.abc.
 */
#include "support/coroutine.hpp"

#include "support/shared_runtime.hpp"

namespace kv {
namespace {

// The coroutine holds a kv generator that runs the body; awaiting hands out that generator as the
// iterator the interpreter drives.
struct CoroObject {
    PyObject_HEAD
    PyObject *gen;
    PyObject *name;
    PyObject *qualname;
    bool awaited;
    PyObject *weakreflist;
};

PyTypeObject *coro_type = nullptr;

CoroObject *as_coro(PyObject *self) { return reinterpret_cast<CoroObject *>(self); }

// The generator that runs the body; after the collector cleared the coroutine, an error.
PyObject *body_of(PyObject *self) {
    PyObject *gen = as_coro(self)->gen;
    if (!gen) PyErr_SetString(PyExc_RuntimeError, "coroutine was cleared by the garbage collector");
    return gen;
}

PyObject *coro_await(PyObject *self) {
    auto *c = as_coro(self);
    if (c->awaited) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    c->awaited = true;
    // The await slot has to return an iterator, and the generator is one. The caller gets a new
    // reference, or null with the error that body_of has set.
    return Py_XNewRef(body_of(self));
}

PyObject *coro_send(PyObject *self, PyObject *value) {
    // Driving the coroutine by hand counts as awaiting it, so a later await is refused, while send
    // itself can be repeated.
    as_coro(self)->awaited = true;
    PyObject *gen = body_of(self);
    return gen ? PyObject_CallMethod(gen, "send", "O", value) : nullptr;
}

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *gen = body_of(self);
    if (!gen) return nullptr;
    PyObject *meth = PyObject_GetAttrString(gen, "throw");
    if (!meth) return nullptr;
    // The arguments are passed on unchanged, so the generator's throw judges their number and
    // form.
    PyObject *r = PyObject_Vectorcall(meth, args, static_cast<size_t>(nargs), nullptr);
    Py_DECREF(meth);
    return r;
}

PyObject *coro_close(PyObject *self, PyObject *) {
    // Reads gen directly instead of through body_of: with no body left, closing does nothing and
    // is not an error.
    PyObject *gen = as_coro(self)->gen;
    if (!gen) Py_RETURN_NONE;
    return PyObject_CallMethod(gen, "close", nullptr);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, so the type is visited too. The two
    // names are left out, since texts cannot form reference cycles.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_coro(self)->gen);
    return 0;
}

// Leaves name and qualname set, so repr and the getters still work on a cleared coroutine.
int coro_clear(PyObject *self) {
    Py_CLEAR(as_coro(self)->gen);
    return 0;
}

void coro_dealloc(PyObject *self) {
    auto *c = as_coro(self);
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking comes first so that the collector cannot traverse a half-released object. tp was
    // read beforehand because self is already freed when the type reference is dropped.
    PyObject_GC_UnTrack(self);
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(c->gen);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

PyObject *get_name(PyObject *s, void *) { return Py_NewRef(as_coro(s)->name); }
PyObject *get_qualname(PyObject *s, void *) { return Py_NewRef(as_coro(s)->qualname); }

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(coro_throw)), METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter reads this entry to find the weak reference list, which makes instances weakly
// referenceable.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *make_coroutine_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(coro_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(coro_clear)},
        {Py_am_await, reinterpret_cast<void *>(coro_await)},
        {Py_tp_repr, reinterpret_cast<void *>(coro_repr)},
        {Py_tp_getset, coro_getset},
        {Py_tp_methods, coro_methods},
        {Py_tp_members, coro_members},
        {0, nullptr},
    };
    PyType_Spec spec = {"kelvra.coroutine", sizeof(CoroObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                            Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    py::object type = py::reinterpret_steal<py::object>(t);
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(type);
    return reinterpret_cast<PyTypeObject *>(type.release().ptr());
}

// The one coroutine type of the process (see shared_runtime.hpp).
PyTypeObject *coroutine_type() {
    if (!coro_type) coro_type = detail::shared(&detail::SharedRuntime::coroutine_type, make_coroutine_type);
    return coro_type;
}

}  // namespace

namespace detail {

py::object make_coroutine(py::object gen, const std::string &name, const std::string &qualname) {
    PyTypeObject *tp = coroutine_type();
    // The texts are made before the allocation, so a failure here leaves no partly filled object.
    // The fields below must all be set before tracking, because the collector may then read gen.
    py::object n = py::str(name), q = py::str(qualname);
    auto *c = PyObject_GC_New(CoroObject, tp);
    if (!c) throw py::error_already_set();
    c->gen = gen.release().ptr();
    c->name = n.release().ptr();
    c->qualname = q.release().ptr();
    c->awaited = false;
    c->weakreflist = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(c));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(c));
}

size_t coroutine_object_size() { return sizeof(CoroObject); }

}  // namespace detail

}  // namespace kv
