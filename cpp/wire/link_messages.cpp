#include "wire/link_messages.hpp"

#include "support/module_scope.hpp"
#include "support/py_ops.hpp"

#include <cstring>

namespace wire {

namespace {
kv::Imported pickle_module{"pickle"};
kv::Name n_dumps{"dumps"};
}  // namespace

py::handle success_reply() {
    static PyObject *data = nullptr;
    if (!data)  // kept for the process
        data = kv::call_method(pickle_module.get(), n_dumps, py::str("SUCCESS")).release().ptr();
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

py::str several_parts(const char *what, std::size_t parts, const py::str &origin) {
    return kv::format("a {} of {} parts{} (a {} is one message of one part); nothing was loaded", py::str(what),
                      py::int_(parts), origin, py::str(what));
}

Receiver::Receiver(py::handle sock) : sock_(py::reinterpret_borrow<py::object>(sock)), recv_(sock.attr("recv")) {}

namespace {
kv::Name n_more("more"), n_bytes("bytes"), n_getsockopt("getsockopt"), n_RCVMORE("RCVMORE");
kv::Imported zmq_module{"zmq"};

// sock.recv(copy=False): the next part as a frame, which tells whether more parts follow without
// asking the socket and is copied out of ZeroMQ only when asked.
py::object next_frame(py::handle recv) {
    static PyObject *no_copy = nullptr;
    if (!no_copy) no_copy = Py_BuildValue("(s)", "copy");  // kept for the process
    PyObject *args[] = {nullptr, Py_False};
    return kv::steal(PyObject_Vectorcall(recv.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, no_copy));
}
}  // namespace

py::object Receiver::operator()(std::size_t &parts) {
    parts = 0;
    size_ = -1;
    py::object frame = next_frame(recv_);
    parts = 1;
    size_ = PyObject_Length(frame.ptr());
    if (size_ < 0) throw py::error_already_set();
    if (!kv::truth(kv::get_attr(frame, n_more))) return kv::get_attr(frame, n_bytes);
    frame = py::object();
    do {
        frame = next_frame(recv_);
        ++parts;
    } while (kv::truth(kv::get_attr(frame, n_more)));
    return py::none();
}

void Receiver::drop_rest() {
    py::object more_option = kv::get_attr(zmq_module.get(), n_RCVMORE);
    while (kv::truth(kv::call_method(sock_, n_getsockopt, more_option))) next_frame(recv_);
}

}  // namespace wire
