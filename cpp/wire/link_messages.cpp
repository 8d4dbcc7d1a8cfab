#include "wire/link_messages.hpp"

#include "support/py_ops.hpp"

#include <cstring>

namespace wire {

py::handle success_reply() {
    static PyObject *data = nullptr;
    if (!data)  // kept for the process
        data = kv::call(py::module_::import("pickle").attr("dumps"), py::str("SUCCESS")).release().ptr();
    return data;
}

py::handle success_text() {
    static kv::Name success("SUCCESS");
    return success.ptr();
}

bool is_success_reply(py::handle raw) {
    PyObject *want = success_reply().ptr();
    Py_ssize_t n = PyBytes_GET_SIZE(want);
    return PyBytes_CheckExact(raw.ptr()) && PyBytes_GET_SIZE(raw.ptr()) == n &&
           std::memcmp(PyBytes_AS_STRING(raw.ptr()), PyBytes_AS_STRING(want), static_cast<size_t>(n)) == 0;
}

namespace {
py::object rcvmore() {
    static PyObject *option = nullptr;
    if (!option) option = py::object(py::module_::import("zmq").attr("RCVMORE")).release().ptr();  // kept for the process
    return py::reinterpret_borrow<py::object>(option);
}
}  // namespace

py::str several_parts(const char *what, std::size_t parts, const py::str &origin) {
    return kv::format("a {} of {} parts{} (a {} is one message of one part); nothing was loaded", py::str(what),
                      py::int_(parts), origin, py::str(what));
}

Receiver::Receiver(py::handle sock) : recv_(sock.attr("recv")), getsockopt_(sock.attr("getsockopt")), rcvmore_(rcvmore()) {}

py::object Receiver::operator()(std::size_t &parts) {
    py::object first = kv::call(recv_);
    parts = 1;
    while (kv::truth(kv::call(getsockopt_, rcvmore_))) {
        kv::call(recv_);
        ++parts;
    }
    return first;
}

}  // namespace wire
