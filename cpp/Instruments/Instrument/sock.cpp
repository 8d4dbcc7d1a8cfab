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
    n_sendall("sendall"), n_recv("recv"), n_w("w"), n_close("close"), n_errno("errno"), n_strerror("strerror");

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

// The socket's error `e` of a connect to host and port, raised again as an error of the same type
// (callers that catch ConnectionRefusedError or TimeoutError still do) whose text names the address
// tried, the original chained.  When the type cannot be made that way, `e` goes on as it is.
[[noreturn]] void raise_naming_address(py::error_already_set &e, py::handle host, py::handle port) {
    py::object where = kv::format(" (connecting to {}:{})", host, port);
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(e.value().ptr()));
    py::object named;
    try {
        py::object errno_ = kv::attr_opt(e.value(), n_errno), strerror = kv::attr_opt(e.value(), n_strerror);
        if (errno_ && !errno_.is_none() && strerror && PyUnicode_Check(strerror.ptr()))
            named = kv::call(type, errno_, kv::add(strerror, where));
        else
            named = kv::call(type, kv::add(py::str(e.value()), where));
    } catch (py::error_already_set &) {
        throw e;
    }
    PyException_SetCause(named.ptr(), Py_NewRef(e.value().ptr()));
    PyException_SetContext(named.ptr(), Py_NewRef(e.value().ptr()));
    PyErr_SetRaisedException(named.release().ptr());
    throw py::error_already_set();
}

py::object connect(kv::Args &a) {
    py::handle self = a[0];
    py::object host = kv::get_attr(self, n_host), port = kv::get_attr(self, n_port);
    try {
        return kv::call_method(kv::get_attr(self, n_d), n_connect, py::make_tuple(host, port));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_naming_address(e, host, port);
    }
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
    py::object SOCKINSTR = kv::make_class(
        m, "SOCKINSTR", py::make_tuple(m.attr("INSTR")), py::dict(),
        "Base of drivers of an instrument that speaks text commands over a plain TCP socket.\n"
        "\n"
        "SOCKINSTR(host_, port_, timeout=5.0): CREATE_INIT of its definition is [host, port]; the\n"
        "write key \"connect\" (ACTUAL_INIT {\"connect\": []}) opens the connection.  Each command\n"
        "is one send and one receive: a W text template is filled and sent with w, a Q text is sent\n"
        "with q and its answer (bytes) returned.  A refused or timed-out connect raises the socket's\n"
        "error naming the host and port.");
    sockinstr_class = py::object(SOCKINSTR).release().ptr();

    kv::method(SOCKINSTR, "__init__",
               {P("self"), P("host_"), P("port_"), P("timeout").kwonly().def(py::float_(kDefaultTimeout))}, init,
               "Make the (unconnected) socket d for host_ and port_; timeout (seconds, None for none)\n"
               "bounds connect and every exchange.");
    py::object connect_ = kv::method(SOCKINSTR, "connect", {P("self")}, connect,
                                     "Connect d to (host, port); the socket's error (ConnectionRefusedError, TimeoutError, ...)\n"
                                     "names the host and port tried.");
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
