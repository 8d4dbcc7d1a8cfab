// What every part of run_core shares: the runtime's Python operations (support/py_ops.hpp) under
// their plain names, the module object, and its globals as the module's own code reaches them: by
// name, at call time, in the module's namespace, so that a rebinding (a test's monkeypatch, a user's
// replacement) is honoured.
#pragma once

#include "run_core.hpp"

#include <utility>
#include <vector>

namespace run_core {
namespace py = pybind11;

using kv::add;
using kv::append;
using kv::as_list;
using kv::attr_opt;
using kv::borrow;
using kv::call;
using kv::call_method;
using kv::check;
using kv::compare;
using kv::compare_truth;
using kv::contains;
using kv::del_item;
using kv::empty_in_place;
using kv::eq;
using kv::format;
using kv::get_attr;
using kv::get_item;
using kv::has_attr;
using kv::iterate;
using kv::length;
using kv::Name;
using kv::next_item;
using kv::set_attr;
using kv::set_item;
using kv::steal;
using kv::text;
using kv::truth;
using kv::unpack2;

// ---------------------------------------------------------------- the module

// Remembers the module object; called first by the module body.
void set_module(py::module_ &m);
// The module kelvra.Base.run_core (borrowed; it lives for the process).
py::handle module();

// ---------------------------------------------------------------- module globals

// run_core.<name>: the module's attribute, looked up now (AttributeError when unbound), as Root's
// methods reach module-level names.
inline py::object rc(const char *name) { return module().attr(name); }

// The object bound to module-level `name` now (borrowed); NameError when the name is unbound.
PyObject *global_ptr(Name &name);
// The same as a new reference.
inline py::object global(Name &name) { return borrow(global_ptr(name)); }
// <module-level name>(args...)
template <class... A> py::object call_global(Name &name, const A &...args) { return call(global(name), args...); }

// A module-level name whose function this module makes (def_global).  While the name is still bound
// to that function, call_global calls the C++ implementation directly, which keeps the per-point
// paths free of argument parsing.
class Global {
  public:
    constexpr explicit Global(const char *name) : name_(name) {}
    // The object bound to the name now (borrowed); NameError when the name is unbound.
    PyObject *get() { return global_ptr(name_); }
    // The object bound now, as a new reference.
    py::object value() { return borrow(get()); }
    // Records the function this module made for the name.
    void bind(py::handle made) { made_ = made.ptr(); }
    bool is_made(PyObject *cur) const { return cur == made_; }
    const char *name() const { return name_.c_str(); }

  private:
    Name name_;
    PyObject *made_ = nullptr;  // the module's own function (kept alive by the module)
};

// Calls the object bound to `g` with `args`; while that is this module's own function, `direct`
// (the same implementation) is called instead.
template <class Direct, class... A> py::object call_global(Global &g, Direct &&direct, A &&...args) {
    PyObject *cur = g.get();
    if (g.is_made(cur)) return direct(std::forward<A>(args)...);
    return py::handle(cur)(std::forward<A>(args)...);
}

// Defines module function `name` and records it in `g`.
py::object def_global(py::module_ &m, Global &g, std::vector<kv::P> params, kv::Impl impl, const char *doc = nullptr);

}  // namespace run_core
