/*
 * Carries out import steps for module bodies and contains exceptions thrown by wrapped callbacks.
 * A caught exception becomes the pending Python error, which is then printed and cleared.
 * import_reloaded finds its reloader through m.cm, so import_common has to run first.
 */
#include "support/module_tools.hpp"

#include "support/errors.hpp"
#include "support/slot_guard.hpp"

namespace kv {

void star_import(py::module_ &into, py::handle source) {
    py::dict ns = source.attr("__dict__");
    if (py::hasattr(source, "__all__")) {
        // Names listed here are copied even when they start with "_"; one the source lacks raises
        // AttributeError.
        for (py::handle name : source.attr("__all__")) into.attr(name) = source.attr(name);
        return;
    }
    for (auto item : ns) {
        std::string name = message_text(item.first);
        if (!name.empty() && name[0] == '_') continue;
        into.attr(item.first) = item.second;
    }
}

namespace detail {

void print_pending_error() noexcept {
    // Takes ownership and clears the error indicator, so the import below starts with no error
    // pending.
    PyObject *exc = PyErr_GetRaisedException();
    try {
        py::module_::import("traceback").attr("print_exception")(py::handle(exc));
    } catch (py::error_already_set &e) {
        PyErr_Clear();
    } catch (...) {
    }
    Py_XDECREF(exc);
}

py::object SlotCall::operator()(Args &a) const {
    try {
        return impl(a);
    } catch (...) {
        print_current_exception();
        return py::none();
    }
}

}  // namespace detail

void print_current_exception() {
    set_python_error_from_current();
    detail::print_pending_error();
}

Impl slot(Impl impl) { return detail::SlotCall{std::move(impl)}; }

py::module_ import_common(py::module_ &m) {
    py::module_ cm = py::module_::import("kelvra.Utils.common");
    m.attr("cm") = cm;
    cm.attr("rl")(cm);
    return cm;
}

py::module_ import_reloaded(py::module_ &m, const char *as_name, const char *name) {
    py::module_ mod = py::module_::import(name);
    m.attr(as_name) = mod;
    m.attr("cm").attr("rl")(mod);
    return mod;
}

void use_spawn_start_method(py::handle mp) {
    try {
        mp.attr("set_start_method")("spawn");
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit are outside the Exception family, so they still
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace kv
