/*
 * Implements a Python callable type that wraps a C++ Impl and a parameter table and behaves much
 * like a Python function: it binds as a method and has writable __defaults__, __name__ and the
 * like. make_function checks the table, moves the defaults into Python objects and keeps the rest
 * in a Signature; def and method also store the result on a module or class. On a call,
 * func_vectorcall has parse fill one Args slot per parameter, runs the Impl, and adds a traceback
 * entry if it fails. Defaults are read at each call, so changing them affects the next one.
 */
#include "support/function.hpp"

#include "support/errors.hpp"
#include "support/shared_runtime.hpp"
#include "support/slot_guard.hpp"
#include "support/traceback_entry.hpp"

#include <structmember.h>

#include <memory>
#include <utility>

namespace kv {
namespace {

// The parameter table with its positions worked out once, in make_function. For (a, b=1, *args, c,
// **kw), n_pos is 2, var_pos is 2, c sits at index 3 and var_kw is 4. The same indexes address the
// Args slots.
struct Signature {
    std::vector<P> params;
    Py_ssize_t n_pos = 0;        // leading Positional parameters
    Py_ssize_t var_pos = -1;     // index of *args, or -1
    Py_ssize_t var_kw = -1;      // index of **kwargs, or -1
    Impl impl;
    bool slot = false;           // an entry that Qt calls: an error is printed, the call returns None
};

// PyObject_GC_New runs no C++ constructor, so the fields are plain pointers that make_function
// sets by hand, and the C++ state sits behind `sig`, which func_dealloc deletes. A new owned field
// needs its place in make_function, func_dealloc and, if it can take part in a cycle,
// func_traverse and func_clear.
struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;      // tuple or NULL
    PyObject *kwdefaults;    // dict or NULL
    PyObject *annotations;   // dict
    PyObject *dict;
    PyObject *weakreflist;
    PyObject *tb_code;       // the code object of the function's traceback entry, made at its first error
    Signature *sig;
};

// Filled by function_type at its first use; read it through that function, as it is null until
// then.
PyTypeObject *func_type = nullptr;

// ---------------------------------------------------------------- argument errors

void raise_count(FuncObject *f, bool exact, Py_ssize_t num_min, Py_ssize_t num_max, Py_ssize_t found) {
    Py_ssize_t expected;
    const char *more_or_less;
    if (found < num_min) {
        expected = num_min;
        more_or_less = "at least";
    } else {
        expected = num_max;
        more_or_less = "at most";
    }
    // With (a, b=1) and three arguments the text is "at most 2 positional arguments (3 given)";
    // with (a, b) and one argument it is "exactly 2 positional arguments (1 given)".
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%U() takes %.8s %zd positional argument%.1s (%zd given)", f->name,
                 more_or_less, expected, expected == 1 ? "" : "s", found);
}

// The match is on the exact type: an instance of a subclass is refused, and so is None for a
// parameter declared as another type. A parameter without a type takes anything.
bool type_ok(const P &p, PyObject *value) {
    if (!p.type || Py_TYPE(value) == reinterpret_cast<PyTypeObject *>(p.type.ptr())) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 p.name.c_str(), reinterpret_cast<PyTypeObject *>(p.type.ptr())->tp_name, Py_TYPE(value)->tp_name);
    return false;
}

// Skips the *args and **kwargs entries, so a keyword that happens to bear one of their names
// counts as unknown: it goes into **kwargs if there is one and is an error otherwise.
Py_ssize_t find_keyword(const Signature &s, PyObject *key) {
    for (size_t i = 0; i < s.params.size(); ++i) {
        const P &p = s.params[i];
        if (p.kind != ParamKind::Positional && p.kind != ParamKind::KeywordOnly) continue;
        if (PyUnicode_CompareWithASCIIString(key, p.name.c_str()) == 0) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// Fills `a` from a vectorcall; returns false with a Python error set.
bool parse(FuncObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Args &a) {
    const Signature &s = *f->sig;
    Py_ssize_t n_def = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // __defaults__ can be set from Python to a tuple longer than the positional parameters; the
    // clamp keeps num_min from going negative, and the surplus entries at the end are ignored.
    if (n_def > s.n_pos) n_def = s.n_pos;
    Py_ssize_t num_min = s.n_pos - n_def;
    bool exact = (num_min == s.n_pos) && s.var_pos < 0;

    if (nargs > s.n_pos && s.var_pos < 0) {
        raise_count(f, num_min == s.n_pos, num_min, s.n_pos, nargs);
        return false;
    }
    Py_ssize_t take = nargs < s.n_pos ? nargs : s.n_pos;
    // The caller only lends its arguments; each slot takes its own reference, so they outlive
    // whatever the Impl does.
    for (Py_ssize_t i = 0; i < take; ++i) a[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (s.var_pos >= 0) {
        // The *args slot is filled even when nothing is left over, so the Impl finds an empty
        // tuple there and not a null object.
        py::tuple rest(nargs > s.n_pos ? nargs - s.n_pos : 0);
        for (Py_ssize_t i = s.n_pos; i < nargs; ++i) rest[i - s.n_pos] = py::reinterpret_borrow<py::object>(args[i]);
        a[s.var_pos] = std::move(rest);
    }
    py::dict extra;
    // The slot and `extra` share one dict, so unknown keywords added below show up in the slot.
    if (s.var_kw >= 0) a[s.var_kw] = extra;

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, j);
        // In the vectorcall layout keyword values follow the positional ones, in the order of
        // kwnames: for f(1, b=2), args holds 1 and 2, nargs is 1, and b's value is args[1].
        PyObject *value = args[nargs + j];
        Py_ssize_t idx = find_keyword(s, key);
        if (idx < 0) {
            if (s.var_kw < 0) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->name, key);
                return false;
            }
            if (PyDict_SetItem(extra.ptr(), key, value) < 0) return false;
            continue;
        }
        // A filled slot means the parameter was already given, as in f(1, a=2) when `a` is the
        // first parameter.
        if (a[idx]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'", f->name, key);
            return false;
        }
        a[idx] = py::reinterpret_borrow<py::object>(value);
    }

    for (Py_ssize_t i = 0; i < s.n_pos; ++i) {
        if (a[i]) continue;
        // Defaults belong to the last positional parameters: with n_pos 3 and two defaults,
        // num_min is 1, so parameter 1 takes entry 0 and parameter 2 takes entry 1.
        if (i >= num_min) {
            a[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->defaults, i - num_min));
            continue;
        }
        // Reports how many leading parameters were filled: f(1, c=3) on (a, b, c) stops at b with
        // i = 1 and says "exactly 3 positional arguments (1 given)".
        raise_count(f, exact, num_min, s.n_pos, i < nargs ? nargs : i);
        return false;
    }
    for (size_t i = 0; i < s.params.size(); ++i) {
        const P &p = s.params[i];
        if (p.kind != ParamKind::KeywordOnly || a[i]) continue;
        PyObject *d = f->kwdefaults ? PyDict_GetItemString(f->kwdefaults, p.name.c_str()) : nullptr;
        // Only an absent entry is an error; a default of None is found like any other value.
        if (!d) {
            PyErr_Format(PyExc_TypeError, "%U() needs keyword-only argument %s", f->name, p.name.c_str());
            return false;
        }
        a[i] = py::reinterpret_borrow<py::object>(d);
    }
    // Runs last, when every named parameter has a value, so a[i] is not null here. Defaults are
    // checked too: one that is not of the declared type fails each call that falls back on it.
    for (size_t i = 0; i < s.params.size(); ++i) {
        const P &p = s.params[i];
        if ((p.kind == ParamKind::Positional || p.kind == ParamKind::KeywordOnly) && !type_ok(p, a[i].ptr()))
            return false;
    }
    return true;
}

PyObject *func_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    Args a(f->sig->params.size());
    // An argument error returns before the slot branch below, so it reaches the caller even from a
    // slot function.
    if (!parse(f, args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    // Each call uses the C stack, so deep recursion through these functions ends in RecursionError
    // like any other native call, instead of overflowing the stack.
    if (Py_EnterRecursiveCall(" while calling a kelvra function")) return nullptr;
    // call_guarded turns any C++ exception into a Python error, so none crosses into the
    // interpreter's C code and the recursion count is always given back on the next line.
    PyObject *result = call_guarded([&] { return f->sig->impl(a); });
    Py_LeaveRecursiveCall();
    if (!result) {
        // The error leaves the function: it gets the function's entry, as a Python function's frame
        // adds its own (an argument error above is raised before the function runs, and has none).
        add_traceback_entry(f->module, f->qualname, &f->tb_code);
        // Comes after the entry is added, so that the printed traceback includes this function.
        // Printing consumes the error, which is what allows a non-null result to be returned.
        if (f->sig->slot) {
            detail::print_pending_error();
            return Py_NewRef(Py_None);
        }
    }
    return result;
}

// ---------------------------------------------------------------- type slots

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Looked up on a class, the function comes back as it is; looked up on an instance, it is
    // bound so that the instance becomes the first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *func_repr(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Reports the references that can be part of a cycle, including the type itself, since an instance
// of a heap type owns a reference to it. The name and qualified name are strings and cannot form
// cycles, so they are left out.
int func_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    if (f->sig)
        for (const P &p : f->sig->params)
            if (p.type) Py_VISIT(p.type.ptr());
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    return 0;
}

// Breaks cycles but keeps name, qualname and sig, so the function can still be printed or called
// if something reaches it before it is freed. `sig` is null when make_function failed early, hence
// the test.
int func_clear(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    if (f->sig)
        for (P &p : f->sig->params) p.type = py::object();  // a cleared declared type tests nothing
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    return 0;
}

void func_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking comes first, so the collector cannot walk a half-destroyed object; weak
    // references are cleared next, while the fields are still whole, because their callbacks can
    // run Python code.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    func_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->tb_code);
    delete f->sig;
    f->sig = nullptr;
    tp->tp_free(self);
    // The instance's reference to its type goes last, since the type's tp_free was needed just
    // before.
    Py_DECREF(tp);
}

// For pickle and copy, a string result means "a global of this name": the function is pickled by
// reference and looked up again by its qualified name, and copying gives the same object.
PyObject *func_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->qualname);
}

PyObject *get_field(PyObject *value) { return Py_NewRef(value ? value : Py_None); }

// Deleting an attribute arrives as a null value and is treated as None. Where None is allowed the
// field becomes NULL, so `del f.__defaults__` removes the defaults; where it is not, the type
// check refuses it, so `del f.__name__` raises TypeError. Without a wanted type, as for
// __module__, None is stored like any value.
int set_field(PyObject **slot, PyObject *value, bool allow_none, PyTypeObject *want, const char *what) {
    if (value == nullptr) value = Py_None;
    if (value == Py_None && allow_none) {
        Py_XSETREF(*slot, nullptr);
        return 0;
    }
    if (want && !PyObject_TypeCheck(value, want)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", what, want->tp_name);
        return -1;
    }
    // Py_XSETREF stores the new value before releasing the old one, whose destruction may run code
    // that reads this field.
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject *get_defaults(PyObject *s, void *) { return get_field(reinterpret_cast<FuncObject *>(s)->defaults); }
int set_defaults(PyObject *s, PyObject *v, void *) {
    return set_field(&reinterpret_cast<FuncObject *>(s)->defaults, v, true, &PyTuple_Type, "__defaults__");
}
PyObject *get_kwdefaults(PyObject *s, void *) { return get_field(reinterpret_cast<FuncObject *>(s)->kwdefaults); }
int set_kwdefaults(PyObject *s, PyObject *v, void *) {
    return set_field(&reinterpret_cast<FuncObject *>(s)->kwdefaults, v, true, &PyDict_Type, "__kwdefaults__");
}
PyObject *get_annotations(PyObject *s, void *) {
    auto *f = reinterpret_cast<FuncObject *>(s);
    // The dict is made at the first read and kept, so that an entry added to the returned dict is
    // still there at the next read.
    if (!f->annotations) f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}
int set_annotations(PyObject *s, PyObject *v, void *) {
    return set_field(&reinterpret_cast<FuncObject *>(s)->annotations, v, true, &PyDict_Type, "__annotations__");
}
PyObject *get_name(PyObject *s, void *) { return get_field(reinterpret_cast<FuncObject *>(s)->name); }
int set_name(PyObject *s, PyObject *v, void *) {
    return set_field(&reinterpret_cast<FuncObject *>(s)->name, v, false, &PyUnicode_Type, "__name__");
}
PyObject *get_qualname(PyObject *s, void *) { return get_field(reinterpret_cast<FuncObject *>(s)->qualname); }
int set_qualname(PyObject *s, PyObject *v, void *) {
    Py_CLEAR(reinterpret_cast<FuncObject *>(s)->tb_code);  // the entry names the new one
    return set_field(&reinterpret_cast<FuncObject *>(s)->qualname, v, false, &PyUnicode_Type, "__qualname__");
}
PyObject *get_doc(PyObject *s, void *) { return get_field(reinterpret_cast<FuncObject *>(s)->doc); }
int set_doc(PyObject *s, PyObject *v, void *) {
    return set_field(&reinterpret_cast<FuncObject *>(s)->doc, v, true, nullptr, "__doc__");
}
PyObject *get_module(PyObject *s, void *) { return get_field(reinterpret_cast<FuncObject *>(s)->module); }
int set_module(PyObject *s, PyObject *v, void *) {
    // The kept code object goes with the old module, as it does with the old name in set_qualname.
    Py_CLEAR(reinterpret_cast<FuncObject *>(s)->tb_code);
    return set_field(&reinterpret_cast<FuncObject *>(s)->module, v, false, nullptr, "__module__");
}

// __signature__: an inspect.Signature made from the parameter table at each request, with the
// current __defaults__/__kwdefaults__ (as inspect reads a Python function's) and, per parameter, its
// __annotations__ entry or else its declared type. One set on the function is kept in its __dict__.
PyObject *get_signature(PyObject *s, void *) {
    return call_guarded([s]() -> py::object {
        auto *f = reinterpret_cast<FuncObject *>(s);
        // The getter on the type takes precedence over the instance's __dict__, so a stored
        // signature has to be looked up by hand.
        if (f->dict)
            if (PyObject *set = PyDict_GetItemString(f->dict, "__signature__")) return py::reinterpret_borrow<py::object>(set);
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter"), empty = Parameter.attr("empty");
        // Indexed below by the integer value of ParamKind, so the order here must follow that
        // enum.
        py::object kinds[] = {Parameter.attr("POSITIONAL_OR_KEYWORD"), Parameter.attr("VAR_POSITIONAL"),
                              Parameter.attr("KEYWORD_ONLY"), Parameter.attr("VAR_KEYWORD")};
        const Signature &sig = *f->sig;
        Py_ssize_t n_def = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        if (n_def > sig.n_pos) n_def = sig.n_pos;
        py::list params;
        for (size_t i = 0; i < sig.params.size(); ++i) {
            const P &p = sig.params[i];
            py::str name(p.name);
            py::object deflt = empty, annotation = empty;
            auto at = static_cast<Py_ssize_t>(i);
            // Same alignment as in parse: with n_pos 3 and two defaults, parameter 0 stays
            // required and parameter 1 shows entry 0.
            if (p.kind == ParamKind::Positional && at >= sig.n_pos - n_def)
                deflt = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->defaults, at - (sig.n_pos - n_def)));
            if (p.kind == ParamKind::KeywordOnly && f->kwdefaults)
                if (PyObject *d = PyDict_GetItemWithError(f->kwdefaults, name.ptr())) deflt = py::reinterpret_borrow<py::object>(d);
            // A null from PyDict_GetItemWithError means either an absent key or a failed lookup;
            // only the pending error tells them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            PyObject *ann = f->annotations ? PyDict_GetItemWithError(f->annotations, name.ptr()) : nullptr;
            if (PyErr_Occurred()) throw py::error_already_set();
            if (ann)
                annotation = py::reinterpret_borrow<py::object>(ann);
            else if (p.type)
                annotation = p.type;
            params.append(Parameter(name, kinds[static_cast<int>(p.kind)], py::arg("default") = deflt,
                                    py::arg("annotation") = annotation));
        }
        PyObject *ret = f->annotations ? PyDict_GetItemString(f->annotations, "return") : nullptr;
        return inspect.attr("Signature")(params, py::arg("return_annotation") = ret ? py::handle(ret) : empty);
    });
}

int set_signature(PyObject *s, PyObject *v, void *) {
    auto *f = reinterpret_cast<FuncObject *>(s);
    // The instance dict is made only when needed. Setting None stores None, and get_signature then
    // returns it; only deletion brings back the computed signature.
    if (!f->dict && !(f->dict = PyDict_New())) return -1;
    if (v) return PyDict_SetItemString(f->dict, "__signature__", v);
    if (PyDict_DelItemString(f->dict, "__signature__") == 0) return 0;
    // Deleting an attribute that is not there must raise AttributeError, while the dict reports
    // KeyError; other errors pass through.
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AttributeError, "__signature__");
    }
    return -1;
}

PyGetSetDef func_getset[] = {
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec reads these special names to learn where the call pointer, the instance dict and
// the weak reference list lie. The generic __dict__ accessors above and PyVectorcall_Call depend
// on them.
PyMemberDef func_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject *make_function_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(func_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(func_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(func_clear)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(func_descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(func_repr)},
        {Py_tp_getset, func_getset},
        {Py_tp_members, func_members},
        {Py_tp_methods, func_methods},
        {0, nullptr},
    };
    // The method-descriptor flag lets the interpreter skip the bound method and pass the instance
    // as first argument, so func_descr_get must keep meaning just that. Instantiation from Python
    // is barred because only make_function sets `sig`, which calls use unchecked. Without the
    // base-type flag there are no subclasses, so is_function can compare types exactly.
    PyType_Spec spec = {
        "kelvra.function",
        sizeof(FuncObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(t);
}

// The one function type of the process (see shared_runtime.hpp).
PyTypeObject *function_type() {
    if (!func_type) func_type = detail::shared(&detail::SharedRuntime::function_type, make_function_type);
    return func_type;
}

}  // namespace

py::object make_function(py::handle module, FunctionSpec spec, Impl impl) {
    PyTypeObject *tp = function_type();
    auto *f = PyObject_GC_New(FuncObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = func_vectorcall;
    // The allocation leaves these fields uninitialised, and they must be null before `result`
    // takes over: from then on any exception below releases the object through func_dealloc, which
    // skips null fields.
    f->name = f->qualname = f->module = f->doc = f->defaults = f->kwdefaults = f->annotations = f->dict =
        f->weakreflist = f->tb_code = nullptr;
    f->sig = nullptr;
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));

    auto sig = std::make_unique<Signature>();
    py::list defaults;
    py::dict kwdefaults;
    bool seen_default = false;
    // Ensures that the positional parameters fill indexes 0 to n_pos - 1, which lets parse use an
    // argument's position as its slot. For positional a, keyword-only b, positional c, the check
    // at c finds i = 2 but n_pos = 1 and throws.
    for (size_t i = 0; i < spec.params.size(); ++i) {
        P &p = spec.params[i];
        switch (p.kind) {
            case ParamKind::Positional:
                if (sig->var_pos >= 0 || sig->var_kw >= 0 || sig->n_pos != static_cast<Py_ssize_t>(i))
                    throw std::logic_error(spec.name + ": positional parameter after *args or keyword-only");
                if (p.deflt) {
                    defaults.append(p.deflt);
                    seen_default = true;
                } else if (seen_default) {
                    throw std::logic_error(spec.name + ": required parameter after a default");
                }
                ++sig->n_pos;
                break;
            case ParamKind::VarPositional: sig->var_pos = static_cast<Py_ssize_t>(i); break;
            case ParamKind::KeywordOnly:
                if (p.deflt) kwdefaults[py::str(p.name)] = p.deflt;
                break;
            case ParamKind::VarKeyword: sig->var_kw = static_cast<Py_ssize_t>(i); break;
        }
    }
    // The defaults live in __defaults__/__kwdefaults__ only (where the collector sees them).
    for (P &p : spec.params) p.deflt = py::object();
    sig->params = std::move(spec.params);
    // The wrapper is taken off and replaced by the flag, so the error is still pending when
    // func_vectorcall adds its traceback entry.
    if (auto *guarded = impl.target<detail::SlotCall>()) {  // made by kv::slot: the function guards the call
        sig->impl = std::move(guarded->impl);
        sig->slot = true;
    } else {
        sig->impl = std::move(impl);
    }
    f->sig = sig.release();

    f->name = py::str(spec.name).release().ptr();
    f->qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname).release().ptr();
    // Anything that is not a module object is taken as the module's name itself, which is how
    // `method` passes the class's __module__.
    py::object modname = PyModule_Check(module.ptr()) ? module.attr("__name__") : py::reinterpret_borrow<py::object>(module);
    f->module = modname.release().ptr();
    f->doc = spec.doc.empty() ? nullptr : py::str(spec.doc).release().ptr();
    // Empty defaults are stored as NULL, so __defaults__ reads as None, as it does on a Python
    // function without any.
    f->defaults = py::len(defaults) ? py::tuple(defaults).release().ptr() : nullptr;
    f->kwdefaults = py::len(kwdefaults) ? kwdefaults.release().ptr() : nullptr;
    f->annotations = spec.annotations ? spec.annotations.release().ptr() : nullptr;
    // Tracking waits until every field is set, because the collector may traverse a tracked object
    // at any allocation.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return result;
}

// A null `doc` becomes "", which make_function stores as no docstring. An attribute of the same
// name already on the module is replaced.
py::object def(py::module_ &m, const char *name, std::vector<P> params, Impl impl, const char *doc) {
    FunctionSpec spec{name, name, doc ? doc : "", std::move(params), py::object()};
    py::object f = make_function(m, std::move(spec), std::move(impl));
    m.attr(name) = f;
    return f;
}

py::object method(py::handle cls, const char *name, std::vector<P> params, Impl impl, const char *doc) {
    // Built on the class's own qualified name, so a nested class gives "Outer.Inner.run".
    std::string qual = message_text(cls.attr("__qualname__")) + "." + name;
    FunctionSpec spec{name, qual, doc ? doc : "", std::move(params), py::object()};
    py::object f = make_function(cls.attr("__module__"), std::move(spec), std::move(impl));
    cls.attr(name) = f;
    return f;
}

namespace detail {
// Counts the two structures alone, not the memory that their members own elsewhere.
size_t function_object_size() { return sizeof(FuncObject) + sizeof(Signature); }
}  // namespace detail

// True for the function itself, not for a bound method made from it. `obj` must not be null, and
// the first call may create the type.
bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

}  // namespace kv
