// Module globals of run_core as the module's own functions reach them: by name, at call time, in
// the module's namespace, so that a rebinding (a test's monkeypatch, a user's replacement) is
// honoured.  While a name is still bound to the function that this module made for it, the C++
// implementation is called directly, which keeps the per-point paths free of argument parsing.
#pragma once

#include "module_globals.hpp"

#include <utility>

namespace run_core::tree {
namespace py = pybind11;

// Remembers the module object; called first by the module body.
void set_module(py::module_ &m);
// The module object (borrowed; it lives for the process).
py::handle module();

// One module-level name.
class Global {
  public:
    explicit Global(const char *name) : name_(name) {}
    // The object bound to the name now (borrowed); NameError when the name is unbound.
    PyObject *get();
    // The object bound now, as a new reference.
    py::object value() { return py::reinterpret_borrow<py::object>(get()); }
    // Records the function this module made for the name.
    void bind(py::handle made) { made_ = made.ptr(); }
    bool is_made(PyObject *cur) const { return cur == made_; }
    const char *name() const { return name_; }

  private:
    const char *name_;
    PyObject *key_ = nullptr;   // interned name, kept for the process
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

// ---- identity mappers: the default `m` of the key-path functions

// Makes a new identity mapper (a function of one argument that returns it).
py::object make_identity_mapper(py::module_ &m);
// m(x), skipping the call for this module's identity mappers.
py::object apply_mapper(py::handle m, py::handle x);

// ---- small Python operations that keep the interpreter's own errors

// obj[i]
py::object item_at(py::handle obj, Py_ssize_t i);
// obj[start:] / obj[:stop] / obj[start:stop] (a null bound is left open)
py::object slice_of(py::handle obj, const Py_ssize_t *start, const Py_ssize_t *stop);
// obj == text
bool equals(py::handle obj, const char *text);
// True when obj[0] == ch (obj[-1] when `last`); errors of the indexing pass through.
bool end_char_is(py::handle obj, char ch, bool last);

}  // namespace run_core::tree
