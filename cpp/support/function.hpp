// Python-visible functions and methods implemented in C++.
//
// A `kv::Function` behaves like a function defined by a `def` statement: it carries __name__,
// __qualname__, __module__, __doc__, __defaults__ (the very default objects, made once),
// __kwdefaults__, __annotations__ and a __dict__, binds as a method through __get__, pickles by
// reference, and parses its own arguments.  Declared types are tested exactly (no subclass, no None).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace kv {
namespace py = pybind11;

enum class ParamKind { Positional, VarPositional, KeywordOnly, VarKeyword };

// One parameter of a function's signature.
struct P {
    std::string name;
    ParamKind kind = ParamKind::Positional;
    py::object deflt;      // null: required
    py::object type;       // null: any type; else the exact type the argument must have

    P(const char *n) : name(n) {}
    // A default value, made once when the function is made (shared by every call that omits it).
    P &&def(py::object d) && { deflt = std::move(d); return std::move(*this); }
    // The exact type the argument must have (e.g. &PyDict_Type).
    P &&typed(py::handle t) && { type = py::reinterpret_borrow<py::object>(t); return std::move(*this); }
    P &&kwonly() && { kind = ParamKind::KeywordOnly; return std::move(*this); }
    static P star(const char *n) { P p(n); p.kind = ParamKind::VarPositional; return p; }
    static P kwargs(const char *n) { P p(n); p.kind = ParamKind::VarKeyword; return p; }
};

// The parsed arguments of one call, in the order of the signature: *args as a tuple, **kw as a dict.
class Args {
  public:
    explicit Args(size_t n) : v_(n) {}
    const py::object &operator[](size_t i) const { return v_[i]; }
    py::object &operator[](size_t i) { return v_[i]; }
    size_t size() const { return v_.size(); }
    // The tuple of a *args parameter / the dict of a **kwargs parameter.
    py::tuple tuple(size_t i) const { return py::reinterpret_borrow<py::tuple>(v_[i]); }
    py::dict dict(size_t i) const { return py::reinterpret_borrow<py::dict>(v_[i]); }

  private:
    std::vector<py::object> v_;
};

using Impl = std::function<py::object(Args &)>;

struct FunctionSpec {
    std::string name;
    std::string qualname;   // defaults to name
    std::string doc;        // empty: __doc__ is None
    std::vector<P> params;
    py::object annotations; // a dict, or null for an empty one
};

// Makes a function object; `module` supplies __module__ (a module object or its name as str).
py::object make_function(py::handle module, FunctionSpec spec, Impl impl);

// Defines a module-level function `name` on module `m` (and returns it).
py::object def(py::module_ &m, const char *name, std::vector<P> params, Impl impl, const char *doc = nullptr);

// Defines a method `name` on class `cls` (qualname "Class.name"); `self` must be the first parameter.
py::object method(py::handle cls, const char *name, std::vector<P> params, Impl impl, const char *doc = nullptr);

// True when `obj` is a function made by make_function.
bool is_function(py::handle obj);

// Exact declared types, for P::typed.
inline py::handle t_dict() { return reinterpret_cast<PyObject *>(&PyDict_Type); }
inline py::handle t_list() { return reinterpret_cast<PyObject *>(&PyList_Type); }
inline py::handle t_str() { return reinterpret_cast<PyObject *>(&PyUnicode_Type); }
inline py::handle t_int() { return reinterpret_cast<PyObject *>(&PyLong_Type); }
inline py::handle t_tuple() { return reinterpret_cast<PyObject *>(&PyTuple_Type); }
inline py::handle t_float() { return reinterpret_cast<PyObject *>(&PyFloat_Type); }

}  // namespace kv
