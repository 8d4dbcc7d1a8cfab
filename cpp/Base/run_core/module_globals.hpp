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

// The module's namespace, set before the module body runs.
inline kv::ModuleScope module_scope;
// The module kelvra.Base.run_core (borrowed; it lives for the process).
inline py::handle module() { return module_scope.module(); }

// ---------------------------------------------------------------- module globals

// run_core.<name>: the module's attribute, looked up now (AttributeError when unbound), as Root's
// methods reach module-level names.
inline py::object rc(const char *name) { return module().attr(name); }

// The object bound to module-level `name` now (borrowed); NameError when the name is unbound.
inline PyObject *global_ptr(Name &name) { return module_scope.lookup(name); }
// The same as a new reference.
inline py::object global(Name &name) { return borrow(global_ptr(name)); }
// <module-level name>(args...)
template <class... A> py::object call_global(Name &name, const A &...args) { return call(global(name), args...); }

// A module-level name of run_core (the runtime's late-binding fast path).
using Global = kv::ModuleGlobal<module_scope>;

// Calls the object bound to `g` with `args`; while that is this module's own function, `direct`
// (the same implementation) is called instead.
template <class Direct, class... A> py::object call_global(Global &g, Direct &&direct, A &&...args) {
    return g.call(std::forward<Direct>(direct), std::forward<A>(args)...);
}

// Defines module function `name` and records it in `g`.
using kv::def_global;

}  // namespace run_core
