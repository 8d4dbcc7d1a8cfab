// Root: construction, server link, settings access and expression evaluation, then the finaliser.
#include "root_internal.hpp"

namespace run_core {

void def_root_core(py::handle cls) {
    root::def_root_link(cls);
    root::def_root_access(cls);
    root::def_root_eval(cls);
}

void def_root_del(py::handle cls) {
    // Runs when cycle collection or interpreter shutdown destroys the controller (its namespace
    // holds the controller itself): a running worker is stopped first, then the socket is closed.
    // The context is left to the messaging library, which terminates it when it is collected; that
    // waits for every socket of the context to be closed, so the socket is closed also when `stop`
    // fails (whose error is then reported as for any failing finaliser).
    kv::method(cls, "__del__", {kv::P("self")}, [](kv::Args &a) {
        py::handle self = a[0];
        try {
            self.attr("stop")();
        } catch (...) {
            try {
                self.attr("__socket__").attr("close")();
            } catch (py::error_already_set &) {
            }
            throw;
        }
        self.attr("__socket__").attr("close")();
        return py::none();
    });
}

}  // namespace run_core
