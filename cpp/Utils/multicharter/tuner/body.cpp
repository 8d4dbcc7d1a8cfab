// Module body: chart_style's names and the common module; the guarded callables that signals reach.
#include "tuner.hpp"

namespace tuner {

namespace {
PyObject *the_module = nullptr;
inline kv::Name N_connect("connect");
}

py::handle mod() { return the_module; }

void body_imports(py::module_ &m) {
    Py_XDECREF(the_module);
    the_module = Py_NewRef(m.ptr());
    kv::star_import(m, py::module_::import("kelvra.Utils.multicharter.chart_style"));
    kv::import_common(m);
}

py::object qt_slot(py::handle target) {
    // Kept for the life of the process (never released at exit, after the interpreter is gone).
    static PyObject *method_type = py::object(py::module_::import("types").attr("MethodType")).release().ptr();
    static PyObject *weak_method = py::object(py::module_::import("weakref").attr("WeakMethod")).release().ptr();
    // A bound method is held weakly (its object may go away while the sender lives on); any
    // other callable is held as it is.
    int is_method = PyObject_IsInstance(target.ptr(), method_type);
    kv::check(is_method);
    bool weak = is_method == 1;
    py::object held = weak ? kv::call(weak_method, target) : kv::borrow(target);
    kv::FunctionSpec spec;
    spec.name = "on_signal";
    spec.params = {kv::P::star("args")};
    return kv::make_function(mod(), std::move(spec), kv::slot([held, weak](kv::Args &) -> py::object {
        py::object fn = weak ? kv::call(held) : held;
        if (fn.is_none()) return py::none();
        kv::call(fn);
        return py::none();
    }));
}

void connect_slot(py::handle signal, py::handle target) {
    // The guarded callable would take anything; what cannot be called is refused here, as Qt's own
    // connect refuses it, instead of failing at every emission.
    if (!PyCallable_Check(target.ptr()))
        kv::raise(PyExc_TypeError, kv::format("argument 1 has unexpected type '{}'",
                                              py::type::handle_of(target).attr("__name__")));
    kv::call_method(signal, N_connect, qt_slot(target));
}

}  // namespace tuner
