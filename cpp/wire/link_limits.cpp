#include "wire/link_limits.hpp"

#include "support/errors.hpp"
#include "support/py_ops.hpp"
#include "wire/short_text.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

namespace wire {

namespace {
kv::Name n_setsockopt("setsockopt"), n_MAXMSGSIZE("MAXMSGSIZE"), n_RCVHWM("RCVHWM"), n_SNDHWM("SNDHWM"), n_getsockopt("getsockopt"),
    n_EVENTS("EVENTS"), n_underlying("underlying");

// The setting as the byte count ZeroMQ takes.
long long message_bytes(py::handle value, const char *setting) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        kv::raise(PyExc_TypeError, kv::format("{} must be an int (a number of bytes), not {}", py::str(setting),
                                              short_repr(value)));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || n < 1)
        kv::raise(PyExc_ValueError, kv::format("{} must be a number of bytes from 1 to {}, not {}", py::str(setting),
                                               py::int_(PY_LLONG_MAX), short_repr(value)));
    return n;
}
}  // namespace

long long limit_link_socket(py::handle zmq, py::handle sock, py::handle max_bytes, const char *setting) {
    long long n = message_bytes(max_bytes, setting);
    kv::call_method(sock, n_setsockopt, kv::get_attr(zmq, n_MAXMSGSIZE), py::int_(n));
    kv::call_method(sock, n_setsockopt, kv::get_attr(zmq, n_RCVHWM), py::int_(MESSAGES_QUEUED_PER_PEER));
    return n;
}

void limit_replies(py::handle zmq, py::handle sock) {
    kv::call_method(sock, n_setsockopt, kv::get_attr(zmq, n_SNDHWM), py::int_(REPLIES_QUEUED_PER_PEER));
}

namespace {
// The paths of the loaded libraries whose file name starts with "libzmq".
int note_libzmq(struct dl_phdr_info *info, std::size_t, void *found) {
    const char *name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
    if (name && std::strncmp(name + 1, "libzmq", 6) == 0)
        static_cast<std::vector<std::string> *>(found)->push_back(info->dlpi_name);
    return 0;
}
}  // namespace

CommandReader::CommandReader(py::handle zmq, py::handle sock) {
    fallback_ = kv::get_attr(sock, n_getsockopt);
    events_option_ = kv::get_attr(zmq, n_EVENTS);
    events_ = events_option_.cast<int>();
    std::vector<std::string> found;
    dl_iterate_phdr(note_libzmq, &found);
    if (found.size() != 1) return;
    void *lib = dlopen(found[0].c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return;
    getsockopt_ = reinterpret_cast<GetSockOpt>(dlsym(lib, "zmq_getsockopt"));
    dlclose(lib);  // (still loaded by the module zmq)
    py::object address = kv::attr_opt(sock, n_underlying);
    if (!address || !PyLong_Check(address.ptr())) getsockopt_ = nullptr;
    else socket_ = PyLong_AsVoidPtr(address.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
}

void CommandReader::operator()() {
    if (getsockopt_ && socket_) {
        int events = 0;
        std::size_t size = sizeof events;
        if (getsockopt_(socket_, events_, &events, &size) == 0) return;
    }
    kv::call(fallback_, events_option_);  // (raises the binding's error, if any)
}

}  // namespace wire
