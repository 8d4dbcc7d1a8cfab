/*
 * Runs C++20 coroutine bodies as Python generator objects and registers their type as a
 * collections.abc.Generator. A call to next, send, throw or close leaves a value or an exception
 * in the coroutine's promise and goes through resume(), which runs the body to its next
 * suspension; the awaiters then hand what was left there to the body. When the body ends, its
 * frame and state are dropped and the outcome becomes a Python error or StopIteration. The second
 * half drives a sub-iterator for `yield from`: step() advances it, the body yields value(), and
 * resumed() must store the reply before the next step().
 */
#include "support/generator.hpp"
#include "support/traceback_entry.hpp"

#include "support/errors.hpp"
#include "support/shared_runtime.hpp"

namespace kv {

// Runs inside the body as its co_yield resumes, so an exception left by throw() is raised at that
// very expression and the body can catch it. Both fields are emptied as they are read, so a later
// next() does not see an old value or exception.
py::object Gen::promise_type::Awaiter::await_resume() {
    if (p->thrown) {
        py::object exc = std::move(p->thrown);
        p->thrown = py::object();
        PyErr_SetRaisedException(exc.release().ptr());
        throw py::error_already_set();
    }
    py::object v = std::move(p->sent);
    p->sent = py::object();
    // next() stores nothing in `sent`, so null here means None.
    return v ? v : py::none();
}

// Hands the exception over as data instead of raising it, which lets Delegation forward it to the
// sub-iterator. With an exception present the value is still None, not null.
Resumed Gen::promise_type::RawAwaiter::await_resume() {
    Resumed r{std::move(p->sent), std::move(p->thrown)};
    p->sent = py::object();
    p->thrown = py::object();
    if (!r.value) r.value = py::none();
    return r;
}

namespace {

// The Python object around one coroutine. With `h` set and `started` false the body has not run
// yet; with both set it is suspended or running; a null `h` means finished or closed, for good.
struct GenObject {
    PyObject_HEAD
    Gen::handle_type h;
    GenState *state;  // owned; what the body keeps across suspensions
    PyObject *name;
    PyObject *qualname;
    PyObject *module;  // the module that made it, for the traceback entry of an error leaving the body
    // Set at the first resume and not reset, even once the body has ended.
    bool started;
    // True just while h.resume() is on the stack.
    bool running;
    PyObject *weakreflist;
};

PyTypeObject *gen_type = nullptr;

// Drops the body's frame, then its state (the frame refers to the state).
void finish(GenObject *g) {
    // Each pointer is nulled before what it points to is destroyed: releasing Python objects can
    // run Python code that calls back into this generator, which must then look finished.
    if (g->h) {
        auto h = g->h;
        g->h = nullptr;
        h.destroy();
    }
    if (g->state) {
        GenState *s = g->state;
        g->state = nullptr;
        delete s;
    }
}

// A generator re-entered from its own body (a callback calling send/throw/close) refuses, before
// anything of the call reaches the promise: the body goes on as if the call had not happened.
bool refuse_running(GenObject *g) {
    if (!g->running) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

bool is_instance(PyObject *exc, PyObject *type) { return PyErr_GivenExceptionMatches(exc, type); }

// Adds the body's traceback entry to the pending error: the generator's __qualname__ in the file of
// the module that made it.
void add_body_entry(GenObject *g) {
    if (!g->module) return;
    // The pending error is set aside because the attribute look-up must not run with an error set.
    // Putting it back also replaces an error the look-up may have raised.
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *module_name = PyObject_GetAttrString(g->module, "__name__");
    PyErr_SetRaisedException(exc);
    if (!module_name) return;  // (the look-up's own error was dropped: the body's error stands)
    PyObject *code = nullptr;
    add_traceback_entry(module_name, g->qualname, &code);
    Py_XDECREF(code);
    Py_DECREF(module_name);
}

// Resumes the body; returns the yielded value, or NULL with an error set (StopIteration with the
// return value when the body finished; a bare NULL without error when `quiet` and the result is None).
PyObject *resume(GenObject *g, bool quiet) {
    // A finished generator ends here on each later call without touching the body: StopIteration
    // for send(), a bare NULL for next().
    if (!g->h) {
        if (!quiet) PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    if (refuse_running(g)) return nullptr;
    g->started = true;
    // An exception in the body is caught by the promise's unhandled_exception(), so resume()
    // returns normally and the flag is cleared on that path too.
    g->running = true;
    g->h.resume();
    g->running = false;
    auto &p = g->h.promise();
    // Not done means the body stopped at a co_yield; the reference to the yielded value passes to
    // the caller.
    if (!g->h.done()) return p.yielded.release().ptr();

    // `p` lives in the coroutine frame, so the error and the result are taken out before finish()
    // destroys it.
    std::exception_ptr error = p.error;
    py::object result = std::move(p.result);
    finish(g);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            set_python_error_from_current();
        }
        PyObject *exc = PyErr_GetRaisedException();
        // A StopIteration escaping the body would look to the caller like a normal end, so it is
        // turned into a RuntimeError that keeps the original as cause and context. Both setters
        // steal a reference, hence one new reference and the one already held. If the RuntimeError
        // cannot be made, the error from that attempt stays pending.
        if (is_instance(exc, PyExc_StopIteration)) {
            PyObject *rt = PyObject_CallFunction(PyExc_RuntimeError, "s", "generator raised StopIteration");
            if (rt) {
                PyException_SetCause(rt, Py_NewRef(exc));
                PyException_SetContext(rt, exc);
                PyErr_SetRaisedException(rt);
            } else {
                Py_DECREF(exc);
            }
        } else {
            PyErr_SetRaisedException(exc);
        }
        // Works after finish() because it needs only `module` and `qualname`, which finish()
        // leaves alone.
        add_body_entry(g);
        return nullptr;
    }
    // For tp_iternext a NULL without an error is a valid end of iteration, which saves making an
    // exception when the result is None.
    if (!result || result.is_none()) {
        if (!quiet) PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // The result is passed as the one argument, so a tuple stays whole: a body returning (1, 2)
    // gives a StopIteration whose value is (1, 2).
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result.ptr());
    if (stop) PyErr_SetRaisedException(stop);
    return nullptr;
}

PyObject *gen_iternext(PyObject *self) { return resume(reinterpret_cast<GenObject *>(self), true); }

PyObject *gen_send(PyObject *self, PyObject *value) {
    auto *g = reinterpret_cast<GenObject *>(self);
    // The first resume starts the body at its top, where no co_yield is waiting to read `sent`. A
    // value stored now would come out of a later co_yield instead, so only None is accepted.
    if (g->h && !g->started && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    if (refuse_running(g)) return nullptr;
    if (g->h) g->h.promise().sent = py::reinterpret_borrow<py::object>(value);
    return resume(g, false);
}

// Makes an exception instance from throw()'s (type[, value[, traceback]]) arguments.
PyObject *make_exception(PyObject *typ, PyObject *val, PyObject *tb) {
    // Each successful path gives the caller its own reference, which throw_exc() then consumes.
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // With ValueError as the type: no value gives ValueError(), an instance of ValueError is
        // used as it is, the tuple ("a", 1) is spread into ValueError("a", 1), and another value
        // such as "a" gives ValueError("a").
        if (!val || val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1)
            exc = Py_NewRef(val);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb && tb != Py_None) PyException_SetTraceback(exc, tb);
    return exc;
}

// The reference is consumed on every path: released when refused, given to the error indicator, or
// given to the promise.
PyObject *throw_exc(GenObject *g, PyObject *exc) {  // steals exc
    if (refuse_running(g)) {
        Py_DECREF(exc);
        return nullptr;
    }
    // No co_yield is waiting to raise the exception, so it goes straight to the caller. A
    // generator that had not started is finished by this: its body never runs, and a following
    // next() just ends.
    if (!g->h || !g->started) {
        finish(g);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    g->h.promise().thrown = py::reinterpret_steal<py::object>(exc);
    return resume(g, false);
}

PyObject *gen_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject *exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    return throw_exc(reinterpret_cast<GenObject *>(self), exc);
}

PyObject *gen_close(PyObject *self, PyObject *) {
    auto *g = reinterpret_cast<GenObject *>(self);
    // A body that has not started has no cleanup code of its own to run, so dropping the frame is
    // enough.
    if (!g->h || !g->started) {
        finish(g);
        Py_RETURN_NONE;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject *r = throw_exc(g, exit);
    // A value came back, so the body caught GeneratorExit and yielded again. The value is dropped
    // and the frame destroyed, so the generator is finished even though close() raises.
    if (r) {
        Py_DECREF(r);
        finish(g);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    // StopIteration means the body caught the exit and returned; GeneratorExit means it let it
    // through. Both count as a normal close. A StopIteration raised by the body itself cannot be
    // mistaken for a return, since resume() has made it a RuntimeError.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    if (!PyErr_Occurred()) Py_RETURN_NONE;
    return nullptr;
}

void gen_finalize(PyObject *self) {
    auto *g = reinterpret_cast<GenObject *>(self);
    // Only a started, unfinished body can have handlers to run.
    if (!g->h || !g->started) return;
    // An object can die while another error is on its way up; that error is set aside so close()
    // starts without one, and restored at the end. A failure of close() itself has no caller to
    // reach, so it is reported as unraisable.
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *r = gen_close(self, nullptr);
    if (!r)
        PyErr_WriteUnraisable(self);
    else
        Py_DECREF(r);
    PyErr_SetRaisedException(saved);
}

int gen_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *g = reinterpret_cast<GenObject *>(self);
    // Instances of a heap type own a reference to their type, so the collector must be shown it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    Py_VISIT(g->module);
    // The promise exists only as long as the frame, so its fields are visited only while `h` is
    // set.
    if (g->h) {
        const auto &p = g->h.promise();
        if (int r = visit_object(p.yielded, visit, arg)) return r;
        if (int r = visit_object(p.sent, visit, arg)) return r;
        if (int r = visit_object(p.thrown, visit, arg)) return r;
        if (int r = visit_object(p.result, visit, arg)) return r;
    }
    if (g->state) return g->state->traverse(visit, arg);
    return 0;
}

// The collector breaks a cycle here after the finaliser has closed the generator; a running body
// keeps its frame.
int gen_clear(PyObject *self) {
    auto *g = reinterpret_cast<GenObject *>(self);
    // `name` and `qualname` are kept until deallocation: the getters and repr read them without a
    // null check and can still be called after a clear.
    if (!g->running) {
        finish(g);
        Py_CLEAR(g->module);
    }
    return 0;
}

void gen_dealloc(PyObject *self) {
    auto *g = reinterpret_cast<GenObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (g->weakreflist) PyObject_ClearWeakRefs(self);
    // The finaliser runs Python code and may bring the object back to life, so the object is
    // tracked again for that call; if resurrected, it stays tracked and keeps its fields.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    finish(g);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->module);
    tp->tp_free(self);
    // The type goes last, after its own tp_free has been used; `tp` was saved because `self` is
    // gone by now.
    Py_DECREF(tp);
}

PyObject *gen_iter(PyObject *self) { return Py_NewRef(self); }

PyObject *get_name(PyObject *s, void *) { return Py_NewRef(reinterpret_cast<GenObject *>(s)->name); }
PyObject *get_qualname(PyObject *s, void *) { return Py_NewRef(reinterpret_cast<GenObject *>(s)->qualname); }
PyObject *get_running(PyObject *s, void *) { return PyBool_FromLong(reinterpret_cast<GenObject *>(s)->running); }
// False before the first next(), true while waiting at a co_yield, false inside the body and false
// once finished.
PyObject *get_suspended(PyObject *s, void *) {
    auto *g = reinterpret_cast<GenObject *>(s);
    return PyBool_FromLong(g->h && g->started && !g->running);
}

PyObject *gen_repr(PyObject *self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", reinterpret_cast<GenObject *>(self)->qualname, self);
}

PyGetSetDef gen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_FASTCALL makes the interpreter pass `throw` an argument array and a count, which is why its
// signature differs and needs the cast.
PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(gen_throw)), METH_FASTCALL, nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Tells the type where the weak reference list sits, which makes the objects weakly referenceable;
// gen_dealloc clears that list.
PyMemberDef gen_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(GenObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *make_generator_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(gen_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(gen_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(gen_clear)},
        {Py_tp_finalize, reinterpret_cast<void *>(gen_finalize)},
        {Py_tp_iter, reinterpret_cast<void *>(gen_iter)},
        {Py_tp_iternext, reinterpret_cast<void *>(gen_iternext)},
        {Py_tp_repr, reinterpret_cast<void *>(gen_repr)},
        {Py_tp_getset, gen_getset},
        {Py_tp_methods, gen_methods},
        {Py_tp_members, gen_members},
        {0, nullptr},
    };
    // Python code can neither call the type to make an instance nor change its attributes; objects
    // come from detail::make_generator, which sets each field.
    PyType_Spec spec = {"kelvra.generator", sizeof(GenObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                            Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    py::object type = py::reinterpret_steal<py::object>(t);
    // Registration makes isinstance(g, Generator) true without inheriting. If it throws, `type`
    // still owns the new type and releases it.
    py::module_::import("collections.abc").attr("Generator").attr("register")(type);
    return reinterpret_cast<PyTypeObject *>(type.release().ptr());
}

// The one generator type of the process (see shared_runtime.hpp).
PyTypeObject *generator_type() {
    if (!gen_type) gen_type = detail::shared(&detail::SharedRuntime::generator_type, make_generator_type);
    return gen_type;
}

}  // namespace

namespace detail {

py::object make_generator(Gen &&body, std::unique_ptr<GenState> state, const std::string &name,
                          const std::string &qualname, py::handle module) {
    PyTypeObject *tp = generator_type();
    // The strings are made before the object is allocated, so a failure here leaves no half-built
    // generator, and the body and state still have their owners.
    py::object n = py::str(name), q = py::str(qualname);
    auto *g = PyObject_GC_New(GenObject, tp);
    if (!g) throw py::error_already_set();
    // PyObject_GC_New does not zero these fields, so all of them must be set before tracking lets
    // the collector visit the object. `module` may be null; errors then get no traceback entry for
    // the body.
    g->h = body.release();
    g->state = state.release();
    g->name = n.release().ptr();
    g->qualname = q.release().ptr();
    g->module = Py_XNewRef(module.ptr());
    g->started = false;
    g->running = false;
    g->weakreflist = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(g));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(g));
}

size_t generator_object_size() { return sizeof(GenObject); }

}  // namespace detail

int Frame::traverse(visitproc visit, void *arg) const {
    for (const py::object &o : args)
        if (int r = visit_object(o, visit, arg)) return r;
    return sub ? sub->traverse(visit, arg) : 0;
}

// ---------------------------------------------------------------- yield from

Delegation::Delegation(py::handle iterable) : it_(py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()))) {
    if (!it_) throw py::error_already_set();
    // The first step() thus sends None, which acts as next().
    pending_.value = py::none();
}

// Covers a reply not yet forwarded as well as the iterator and its values, since each can be part
// of a cycle.
int Delegation::traverse(visitproc visit, void *arg) const {
    for (const py::object *o : {&it_, &value_, &result_, &pending_.value, &pending_.exc})
        if (int r = visit_object(*o, visit, arg)) return r;
    return 0;
}

// Forwards the last reply to the sub-iterator. True means value() is ready to be yielded; false
// means result() holds the sub-iterator's return value; an error is thrown into the delegating
// body at its `yield from`.
bool Delegation::step() {
    PyObject *r = nullptr;
    if (pending_.exc) {
        py::object exc = std::move(pending_.exc);
        pending_.exc = py::object();
        // GeneratorExit is not forwarded through throw(): the sub-iterator is closed, if it can
        // be, and the exit continues in the delegating body. An error raised by close() takes its
        // place.
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
            if (py::hasattr(it_, "close")) it_.attr("close")();
            PyErr_SetRaisedException(exc.release().ptr());
            throw py::error_already_set();
        }
        // A plain iterator, such as one over a list, has no throw(), so the exception is raised in
        // the delegating body instead.
        if (!py::hasattr(it_, "throw")) {
            PyErr_SetRaisedException(exc.release().ptr());
            throw py::error_already_set();
        }
        r = PyObject_CallMethod(it_.ptr(), "throw", "O", exc.ptr());
    } else {
        PyObject *out = nullptr;
        PySendResult res = PyIter_Send(it_.ptr(), pending_.value.ptr(), &out);
        // PyIter_Send has already turned StopIteration into its value, None for a plain end.
        if (res == PYGEN_RETURN) {
            result_ = py::reinterpret_steal<py::object>(out);
            return false;
        }
        r = res == PYGEN_NEXT ? out : nullptr;
    }
    if (r) {
        value_ = py::reinterpret_steal<py::object>(r);
        return true;
    }
    // Reached when throw() made the sub-iterator finish: the StopIteration's value is the result,
    // just as after a send. Other errors go on to the body.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *stop = PyErr_GetRaisedException();
        PyObject *v = PyObject_GetAttrString(stop, "value");
        Py_DECREF(stop);
        if (!v) throw py::error_already_set();
        result_ = py::reinterpret_steal<py::object>(v);
        return false;
    }
    throw py::error_already_set();
}

}  // namespace kv
