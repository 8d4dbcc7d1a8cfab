/*
 * Builds a Python class at run time by calling a metaclass, then binds it to the module.
 */
#include "support/classes.hpp"

namespace kv {

py::object make_class(py::module_ &m, const char *name, py::tuple bases, py::dict ns, const char *doc) {
    // Entries already in ns win over these defaults, which are stored in the caller's own
    // dictionary, not a copy.
    if (doc && !ns.contains("__doc__")) ns["__doc__"] = doc;
    if (!ns.contains("__module__")) ns["__module__"] = m.attr("__name__");
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    py::object meta = py::len(bases) ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(bases[0].ptr())))
                                     : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = meta(name, bases, ns);
    m.attr(name) = cls;
    return cls;
}

}  // namespace kv
