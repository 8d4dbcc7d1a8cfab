// Classes created at import the way a `class` statement creates them: through the metaclass of the
// first base (so PyQt5 and pyqtgraph bases work), with __module__ and __qualname__ set for pickling
// by reference, instances with a __dict__, and methods that are kv::Function objects.
#pragma once

#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// Creates class `name` in module `m` with the given bases (object when empty) and namespace
// entries (class attributes), binds it as m.<name> and returns it.  `doc`, when given, is the
// class's docstring (__doc__, what help() shows first), as a class statement's first string.
py::object make_class(py::module_ &m, const char *name, py::tuple bases = py::tuple(), py::dict ns = py::dict(),
                      const char *doc = nullptr);

// Calls `cls.__init__`/any attribute through the normal look-up: self.attr(name)(args...).
template <class... A> py::object call_method(py::handle self, const char *name, A &&...args) {
    return self.attr(name)(std::forward<A>(args)...);
}

}  // namespace kv
