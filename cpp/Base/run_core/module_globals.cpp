#include "module_globals.hpp"

namespace run_core {
namespace {

PyObject *g_module = nullptr;  // kept for the life of the process
PyObject *g_dict = nullptr;    // its namespace

}  // namespace

void set_module(py::module_ &m) {
    g_module = Py_NewRef(m.ptr());
    g_dict = Py_NewRef(PyModule_GetDict(m.ptr()));
}

py::handle module() { return g_module; }

PyObject *global_ptr(Name &name) {
    PyObject *v = PyDict_GetItemWithError(g_dict, name.ptr());
    if (v) return v;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
    throw py::error_already_set();
}

py::object def_global(py::module_ &m, Global &g, std::vector<kv::P> params, kv::Impl impl, const char *doc) {
    py::object f = kv::def(m, g.name(), std::move(params), std::move(impl), doc);
    g.bind(f);
    return f;
}

}  // namespace run_core
