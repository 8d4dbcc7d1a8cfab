// Registration of the ordering functions in the module body's order, and the module namespace
// through which they reach one another.
#include "ordering.hpp"

namespace run_core {
namespace ordering {

namespace {
PyObject *g_namespace = nullptr;  // the module's __dict__, kept for the life of the process
}

void bind_module(py::module_ &m) {
    if (g_namespace) return;
    g_namespace = Py_NewRef(PyModule_GetDict(m.ptr()));
}

py::object global(Name &name) {
    PyObject *v = g_namespace ? PyDict_GetItemWithError(g_namespace, name.ptr()) : nullptr;
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace ordering

void def_ordering(py::module_ &m) {
    ordering::bind_module(m);
    ordering::def_node_tree(m);   // IEV, isiev, toiev
    ordering::def_ref_graph(m);   // is_outer_ref_list .. load_ref_liev
    ordering::def_topo_order(m);  // topo_KAHN_dict_iev, topo_KAHN_list_iev, topo_KAHN
    ordering::def_vol_hoist(m);   // clear_vol_dict .. locate_cab
}

}  // namespace run_core
