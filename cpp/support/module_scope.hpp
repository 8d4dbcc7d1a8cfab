// A module's namespace as the module's own functions reach it, and the late-binding fast path.
//
// The functions of a module reach its other module-level names when they are called, through the
// module's namespace, so that a rebinding (a test's monkeypatch, a user's replacement) is honoured.
// A name that still holds the very function the module made for it is called straight in C++
// instead, which keeps hot paths free of argument parsing.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "support/function.hpp"
#include "support/py_ops.hpp"

namespace kv {
namespace py = pybind11;

// The namespace of one extension module; each module keeps one for the process, declared in its
// header as `inline kv::ModuleScope module_scope;` and set by KV_MODULE before the module body runs.
class ModuleScope {
  public:
    // Remembers module `m` and its namespace for the life of the process.
    void set(py::module_ &m) {
        module_ = Py_NewRef(m.ptr());
        dict_ = Py_NewRef(PyModule_GetDict(m.ptr()));
    }
    // The module object (borrowed).
    py::handle module() const { return module_; }
    // The object bound to module-level `name` now, as a new reference; NameError when unbound.
    py::object get(Name &name) const { return borrow(lookup(name)); }
    // The object bound to module-level `name` now (borrowed), or null when the name is unbound.
    PyObject *lookup_opt(Name &name) const {
        PyObject *v = PyDict_GetItemWithError(dict_, name.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    // The same, with NameError when the name is unbound (as a Python function's global look-up).
    PyObject *lookup(Name &name) const {
        if (PyObject *v = lookup_opt(name)) return v;
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
        throw py::error_already_set();
    }

  private:
    PyObject *module_ = nullptr;
    PyObject *dict_ = nullptr;
};

// A module-level name of one module.  When the module made the object the name starts with (bind),
// call() runs the C++ implementation directly while the name still holds that very object.
class Global {
  public:
    constexpr Global(ModuleScope &scope, const char *name) : scope_(&scope), name_(name) {}
    // The object bound to the name now (borrowed); NameError when the name is unbound.
    PyObject *get() const { return scope_->lookup(name_); }
    // The same, as a new reference.
    py::object value() const { return borrow(get()); }
    // Records the object the module made for the name (held for the life of the process, so that
    // no later object can take its address).
    void bind(py::handle made) { made_ = Py_NewRef(made.ptr()); }
    // The object the module made for the name (borrowed), or null before bind.
    PyObject *made() const { return made_; }
    // True when `current` is the object the module made for the name.
    bool is_made(PyObject *current) const { return made_ && current == made_; }
    // True while the name still holds the object the module made (false when it is unbound).
    bool holds_made() const { return made_ && scope_->lookup_opt(name_) == made_; }
    const char *name() const { return name_.c_str(); }

    // <name>(args...): `direct(args...)`, the same implementation, while the name holds the
    // module's own function; else whatever the name holds now is called.
    template <class Direct, class... A> py::object call(Direct &&direct, A &&...args) const {
        PyObject *current = get();
        if (is_made(current)) return std::forward<Direct>(direct)(std::forward<A>(args)...);
        return py::handle(current)(std::forward<A>(args)...);
    }

  private:
    ModuleScope *scope_;
    mutable Name name_;
    PyObject *made_ = nullptr;  // a reference that is never dropped
};

// A module-level name of the module whose scope is S, the form each module uses:
//   using Global = kv::ModuleGlobal<module_scope>;   (in the module's header)
//   Global G_decide_type{"decide_type"};            (beside the code that calls it)
template <ModuleScope &S> class ModuleGlobal : public Global {
  public:
    constexpr explicit ModuleGlobal(const char *name) : Global(S, name) {}
};

// Another module or a library, imported at its first use and held for the process: the form for
// imports a module makes once instead of in every call.
//   kv::Imported np{"numpy"};   ...   call_method(np.get(), n_asarray, x)
class Imported {
  public:
    constexpr explicit Imported(const char *name) : name_(name) {}
    // The module (borrowed; it is held for the life of the process).
    py::handle get() {
        if (!module_) module_ = py::module_::import(name_).release().ptr();
        return module_;
    }

  private:
    const char *name_;
    PyObject *module_ = nullptr;
};

// Defines module function `g` on module `m` (kv::def) and records it as the name's own function.
inline py::object def_global(py::module_ &m, Global &g, std::vector<P> params, Impl impl, const char *doc = nullptr) {
    py::object f = def(m, g.name(), std::move(params), std::move(impl), doc);
    g.bind(f);
    return f;
}

}  // namespace kv
