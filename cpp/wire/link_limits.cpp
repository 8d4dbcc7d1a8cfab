/*
 * Checks the configured message size, applies it and the queue bounds through the binding's
 * setsockopt, and reads a socket's events by the shortest route available. The limit functions
 * keep no state. CommandReader resolves its option number and native handle once, so each later
 * call costs a single library call.
 */
#include "wire/link_limits.hpp"

#include "support/errors.hpp"
#include "support/py_ops.hpp"
#include "wire/libzmq.hpp"
#include "wire/short_text.hpp"

namespace wire {

namespace {
kv::Name n_setsockopt("setsockopt"), n_MAXMSGSIZE("MAXMSGSIZE"), n_RCVHWM("RCVHWM"), n_SNDHWM("SNDHWM"), n_getsockopt("getsockopt"),
    n_EVENTS("EVENTS");

// The setting as the byte count ZeroMQ takes.
long long message_bytes(py::handle value, const char *setting) {
    // Python's bool is a subclass of int, so True would otherwise pass as a limit of 1 byte.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        kv::raise(PyExc_TypeError, kv::format("{} must be an int (a number of bytes), not {}", py::str(setting),
                                              short_repr(value)));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // For 2**63 the conversion sets overflow to 1 and returns -1 with no Python error, so it
    // passes the check above and is refused here.
    if (overflow || n < 1)
        kv::raise(PyExc_ValueError, kv::format("{} must be a number of bytes from 1 to {}, not {}", py::str(setting),
                                               py::int_(PY_LLONG_MAX), short_repr(value)));
    return n;
}
}  // namespace

long long limit_link_socket(py::handle zmq, py::handle sock, py::handle max_bytes, const char *setting) {
    // Checked first, so a bad setting raises before the socket is changed.
    long long n = message_bytes(max_bytes, setting);
    kv::call_method(sock, n_setsockopt, kv::get_attr(zmq, n_MAXMSGSIZE), py::int_(n));
    kv::call_method(sock, n_setsockopt, kv::get_attr(zmq, n_RCVHWM), py::int_(MESSAGES_QUEUED_PER_PEER));
    return n;
}

void limit_replies(py::handle zmq, py::handle sock) {
    kv::call_method(sock, n_setsockopt, kv::get_attr(zmq, n_SNDHWM), py::int_(REPLIES_QUEUED_PER_PEER));
}

CommandReader::CommandReader(py::handle zmq, py::handle sock) {
    fallback_ = kv::get_attr(sock, n_getsockopt);
    events_option_ = kv::get_attr(zmq, n_EVENTS);
    events_ = events_option_.cast<int>();
    // Without the library or a handle, a pointer stays null and calls use the binding.
    if (const LibZmq *z = libzmq()) {
        getsockopt_ = z->getsockopt;
        socket_ = socket_handle(sock);
    }
}

void CommandReader::operator()() {
    if (getsockopt_ && socket_) {
        int events = 0;
        std::size_t size = sizeof events;
        // The events themselves are discarded; a failure falls through, and the binding asks
        // again.
        if (getsockopt_(socket_, events_, &events, &size) == 0) return;
    }
    kv::call(fallback_, events_option_);  // (raises the binding's error, if any)
}

}  // namespace wire
