// Module body: chart_style's names and the common module; the guarded callables that signals reach.
#include "tuner.hpp"

namespace tuner {

namespace {
kv::Imported types{"types"}, weakref{"weakref"};
kv::Name n_MethodType("MethodType"), n_WeakMethod("WeakMethod"), n_name("__name__");
}  // namespace

void body_imports(py::module_ &m) {
    kv::star_import(m, py::module_::import("kelvra.Utils.multicharter.chart_style"));
    kv::import_common(m);
}

py::object qt_slot(py::handle target) {
    // A bound method is held weakly (its object may go away while the sender lives on); any
    // other callable is held as it is.
    int is_method = PyObject_IsInstance(target.ptr(), kv::get_attr(types.get(), n_MethodType).ptr());
    kv::check(is_method);
    bool weak = is_method == 1;
    py::object held = weak ? kv::call(kv::get_attr(weakref.get(), n_WeakMethod), target) : kv::borrow(target);
    kv::FunctionSpec spec;
    spec.name = "on_signal";
    spec.params = {kv::P::star("args")};
    return kv::make_function(module_scope.module(), std::move(spec), kv::slot([held, weak](kv::Args &) -> py::object {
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
                                              kv::get_attr(py::type::handle_of(target), n_name)));
    kv::call_method(signal, n_connect, qt_slot(target));
}

}  // namespace tuner
