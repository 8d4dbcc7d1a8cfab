// Root: construction, server link, settings access and expression evaluation, then the finaliser.
#include "root_internal.hpp"

#include "support/held_contexts.hpp"

namespace run_core {

void def_root_core(py::handle cls) {
    root::def_root_link(cls);
    root::def_root_access(cls);
    root::def_root_eval(cls);
}

void def_root_del(py::handle cls) {
    // Runs when cycle collection or interpreter shutdown destroys the controller (its namespace
    // holds the controller itself): a running worker is stopped first, then the socket is closed,
    // also when `stop` fails (whose error is then reported as for any failing finaliser).  Only then
    // is the context let go: terminating it waits for every socket of it to be closed.  A controller
    // whose construction failed early has no socket, or no context either: what it has is let go.
    kv::method(cls, "__del__", {kv::P("self")}, [](kv::Args &a) {
        py::handle self = a[0];
        auto close_link = [self] {
            static Name n_socket("__socket__"), n_context("__context__"), n_close("close");
            if (py::object sock = attr_opt(self, n_socket)) call_method(sock, n_close);
            if (py::object context = attr_opt(self, n_context)) kv::release_context(context);
        };
        try {
            static Name n_stop("stop");
            call_method(self, n_stop);
        } catch (...) {
            try {
                close_link();
            } catch (py::error_already_set &) {
            }
            throw;
        }
        close_link();
        return py::none();
    });
}

}  // namespace run_core
