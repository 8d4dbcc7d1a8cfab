#include "wire/link_messages.hpp"

#include "support/module_scope.hpp"
#include "support/interrupts.hpp"
#include "support/py_ops.hpp"
#include "wire/libzmq.hpp"

#include <cerrno>
#include <chrono>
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

Receiver::Receiver(py::handle sock)
    : sock_(py::reinterpret_borrow<py::object>(sock)), recv_(sock.attr("recv")), zmq_(libzmq()) {}

namespace {
kv::Name n_more("more"), n_bytes("bytes"), n_getsockopt("getsockopt"), n_RCVMORE("RCVMORE"), n_Again("Again"),
    n_ContextTerminated("ContextTerminated"), n_ZMQError("ZMQError"), n_ETERM("ETERM");
kv::Imported zmq_module{"zmq"};

// sock.recv(copy=False): the next part as a frame, which tells whether more parts follow without
// asking the socket and is copied out of ZeroMQ only when asked.
py::object next_frame(py::handle recv) {
    static PyObject *no_copy = nullptr;
    if (!no_copy) no_copy = Py_BuildValue("(s)", "copy");  // kept for the process
    PyObject *args[] = {nullptr, Py_False};
    return kv::steal(PyObject_Vectorcall(recv.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, no_copy));
}

// The error the binding raises for the library's error number `code`.
[[noreturn]] void raise_zmq_error(int code) {
    py::handle zmq = zmq_module.get();
    kv::Name &type = code == EAGAIN ? n_Again
                 : code == kv::get_attr(zmq, n_ETERM).cast<int>() ? n_ContextTerminated
                                                                  : n_ZMQError;
    PyErr_SetRaisedException(kv::call(kv::get_attr(zmq, type), py::int_(code)).release().ptr());
    throw py::error_already_set();
}
}  // namespace

// One part of a message, received straight from the library and closed when it goes.
class Receiver::Part {
  public:
    explicit Part(const LibZmq &z) : z_(z) { z_.msg_init(&msg_); }
    ~Part() { z_.msg_close(&msg_); }
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;

    // Waits for the next part of `socket` without the interpreter's lock, as the binding does: an
    // interrupted wait runs the pending signal handlers (the error one raises goes on) and waits
    // again, for what is left of the socket's receive time-out (RCVTIMEO) only, so that the
    // time-out stays a deadline however often signals come (the binding waits it whole again).
    // The library's errors are raised as the binding's.
    void receive(void *socket) {
        auto started = Clock::now();
        bool interrupted = false;
        for (;;) {
            int code;
            {
                py::gil_scoped_release unlocked;
                code = interrupted ? receive_by(socket, started) : receive_now(socket, 0);
            }
            if (code == 0) return;
            if (code != EINTR) raise_zmq_error(code);
            interrupted = true;
            kv::check_signals();
        }
    }
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(z_.msg_size(&msg_)); }
    bool more() const { return z_.msg_more(&msg_) != 0; }
    py::object bytes() {
        return kv::steal(PyBytes_FromStringAndSize(static_cast<const char *>(z_.msg_data(&msg_)), size()));
    }

  private:
    using Clock = std::chrono::steady_clock;

    // One receive with the library's flags: 0, or the library's error number.
    int receive_now(void *socket, int flags) {
        return z_.msg_recv(&msg_, socket, flags) < 0 ? z_.errno_() : 0;
    }

    // A receive that ends by `started` + the socket's RCVTIMEO (EAGAIN then), or never when it has
    // none; 0 or the library's error number.
    int receive_by(void *socket, Clock::time_point started) {
        int timeout = -1;
        std::size_t size = sizeof timeout;
        if (z_.getsockopt(socket, kZmqRcvTimeo, &timeout, &size) < 0) return z_.errno_();
        if (timeout < 0) return receive_now(socket, 0);
        auto deadline = started + std::chrono::milliseconds(timeout);
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            ZmqPollItem item{socket, 0, kZmqPollIn, 0};
            int ready = z_.poll(&item, 1, left > 0 ? static_cast<long>(left) : 0L);
            if (ready < 0) return z_.errno_();
            if (ready == 0) return EAGAIN;
            int code = receive_now(socket, kZmqDontWait);
            if (code != EAGAIN || Clock::now() >= deadline) return code;
        }
    }

    const LibZmq &z_;
    ZmqMsg msg_;
};

py::object Receiver::operator()(std::size_t &parts) {
    parts = 0;
    size_ = -1;
    more_ = false;
    void *socket = zmq_ ? socket_handle(sock_) : nullptr;  // (none once the socket is closed)
    if (!socket) return through_binding(parts);
    {
        Part first(*zmq_);
        first.receive(socket);
        parts = 1;
        size_ = first.size();
        more_ = first.more();
        if (!more_) return first.bytes();
    }
    drop_rest(parts);
    return py::none();
}

// The same through the binding's frames, when the library cannot be called directly.  A frame that
// is freed runs the pending signal handlers, and drops the error one raises: an interrupt that
// comes while a frame is held is then lost.
py::object Receiver::through_binding(std::size_t &parts) {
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
    std::size_t parts = 0;
    drop_rest(parts);
}

void Receiver::drop_rest(std::size_t &parts) {
    void *socket = zmq_ ? socket_handle(sock_) : nullptr;
    if (!socket) {
        py::object more_option = kv::get_attr(zmq_module.get(), n_RCVMORE);
        while (kv::truth(kv::call_method(sock_, n_getsockopt, more_option))) next_frame(recv_);
        return;
    }
    while (more_) {
        Part part(*zmq_);
        part.receive(socket);
        ++parts;
        more_ = part.more();
    }
}

}  // namespace wire
