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

Global G_socket{"socket"};
kv::Name n_init("__init__"), n_host("host"), n_port("port"), n_d("d"), n_socket("socket"), n_AF_INET("AF_INET"),
    n_SOCK_STREAM("SOCK_STREAM"), n_settimeout("settimeout"), n_connect("connect"), n_encode("encode"),
    n_sendall("sendall"), n_recv("recv"), n_w("w"), n_close("close");

// The class itself, as the methods' super() finds it (set once when the class is made).
PyObject *sockinstr_class = nullptr;

py::object init(kv::Args &a) {
    py::handle self = a[0];
    kv::call_method(kv::call(reinterpret_cast<PyObject *>(&PySuper_Type), sockinstr_class, self), n_init);
    kv::set_attr(self, n_host, a[1]);
    kv::set_attr(self, n_port, a[2]);
    py::object socket = G_socket.value();
    py::object family = kv::get_attr(socket, n_AF_INET), kind = kv::get_attr(socket, n_SOCK_STREAM);
    kv::set_attr(self, n_d, kv::call_method(socket, n_socket, family, kind));
    // None keeps the socket blocking without a time-out.
    kv::call_method(kv::get_attr(self, n_d), n_settimeout, a[3]);
    return py::none();
}

py::object connect(kv::Args &a) {
    py::handle self = a[0];
    return kv::call_method(kv::get_attr(self, n_d), n_connect,
                           py::make_tuple(kv::get_attr(self, n_host), kv::get_attr(self, n_port)));
}

py::object w(kv::Args &a) {
    // Encoded before anything is sent: a non-ASCII or non-text command sends nothing.
    py::object data = kv::call_method(a[1], n_encode, kv::text("ASCII"));
    py::object d = kv::get_attr(a[0], n_d);
    kv::call_method(d, n_sendall, data);
    return kv::call_method(d, n_recv, py::int_(kRecvSize));
}

// q and qb: one exchange through the instance's w.
py::object exchange(kv::Args &a) { return kv::call_method(a[0], n_w, a[1]); }

py::object del(kv::Args &a) {
    if (PyObject_HasAttr(a[0].ptr(), n_d.ptr())) kv::call_method(kv::get_attr(a[0], n_d), n_close);
    return py::none();
}

}  // namespace

void def_sockinstr(py::module_ &m) {
    py::object SOCKINSTR = kv::make_class(m, "SOCKINSTR", py::make_tuple(m.attr("INSTR")));
    sockinstr_class = py::object(SOCKINSTR).release().ptr();

    kv::method(SOCKINSTR, "__init__",
               {P("self"), P("host_"), P("port_"), P("timeout").kwonly().def(py::float_(kDefaultTimeout))}, init,
               "Make the (unconnected) socket d for host_ and port_; timeout (seconds, None for none)\n"
               "bounds connect and every exchange.");
    py::object connect_ = kv::method(SOCKINSTR, "connect", {P("self")}, connect, "Connect d to (host, port).");
    kv::method(SOCKINSTR, "w", {P("self"), P("w")}, w,
               "Send the command text w as ASCII bytes and return the bytes of one receive.");
    kv::method(SOCKINSTR, "q", {P("self"), P("w")}, exchange, "One exchange with the command text w (the same as w).");
    kv::method(SOCKINSTR, "qb", {P("self"), P("w")}, exchange, "One exchange with the command text w (the same as w).");
    kv::method(SOCKINSTR, "__del__", {P("self")}, del);

    py::dict W;
    W["connect"] = connect_;
    SOCKINSTR.attr("W") = W;
    SOCKINSTR.attr("Q") = py::dict();
}

}  // namespace instrument
