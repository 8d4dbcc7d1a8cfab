// SOCKINSTR: an instrument that speaks text commands over a plain TCP connection, one send and
// one receive per exchange.
#include "instrument.hpp"

namespace instrument {
using kv::P;

namespace {
// One receive takes at most this many bytes; a longer answer is taken by the next exchanges.
constexpr int kRecvSize = 16384;
// Default time-out (seconds) of connect and of each exchange, so that a device that never
// answers fails its key instead of holding the server for ever.
constexpr double kDefaultTimeout = 5.0;
}  // namespace

void def_sockinstr(py::module_ &m) {
    py::object INSTR = m.attr("INSTR");
    py::object SOCKINSTR = kv::make_class(m, "SOCKINSTR", py::make_tuple(INSTR));
    py::object mod = m;
    py::object super_ = py::module_::import("builtins").attr("super");

    kv::method(SOCKINSTR, "__init__",
               {P("self"), P("host_"), P("port_"), P("timeout").kwonly().def(py::float_(kDefaultTimeout))},
               [SOCKINSTR, super_, mod](kv::Args &a) -> py::object {
        py::handle self = a[0];
        super_(SOCKINSTR, self).attr("__init__")();
        self.attr("host") = a[1];
        self.attr("port") = a[2];
        py::object socket = mod.attr("socket");
        self.attr("d") = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
        // None keeps the socket blocking without a time-out.
        self.attr("d").attr("settimeout")(a[3]);
        return py::none();
    }, "Make the (unconnected) socket d for host_ and port_; timeout (seconds, None for none)\n"
       "bounds connect and every exchange.");

    py::object connect = kv::method(SOCKINSTR, "connect", {P("self")}, [](kv::Args &a) -> py::object {
        return a[0].attr("d").attr("connect")(py::make_tuple(a[0].attr("host"), a[0].attr("port")));
    }, "Connect d to (host, port).");

    kv::method(SOCKINSTR, "w", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        // Encoded before anything is sent: a non-ASCII or non-text command sends nothing.
        py::object data = a[1].attr("encode")("ASCII");
        py::object d = a[0].attr("d");
        d.attr("sendall")(data);
        return d.attr("recv")(kRecvSize);
    }, "Send the command text w as ASCII bytes and return the bytes of one receive.");
    kv::method(SOCKINSTR, "q", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        return a[0].attr("w")(a[1]);
    }, "One exchange with the command text w (the same as w).");
    kv::method(SOCKINSTR, "qb", {P("self"), P("w")}, [](kv::Args &a) -> py::object {
        return a[0].attr("w")(a[1]);
    }, "One exchange with the command text w (the same as w).");
    kv::method(SOCKINSTR, "__del__", {P("self")}, [](kv::Args &a) -> py::object {
        if (py::hasattr(a[0], "d")) a[0].attr("d").attr("close")();
        return py::none();
    });

    py::dict W;
    W["connect"] = connect;
    SOCKINSTR.attr("W") = W;
    SOCKINSTR.attr("Q") = py::dict();
}

}  // namespace instrument
