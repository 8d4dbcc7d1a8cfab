#include "wire/libzmq.hpp"

#include "support/py_ops.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

namespace wire {

namespace {
kv::Name n_underlying("underlying");

// The paths of the loaded libraries whose file name starts with "libzmq".
int note_libzmq(struct dl_phdr_info *info, std::size_t, void *found) {
    const char *name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
    if (name && std::strncmp(name + 1, "libzmq", 6) == 0)
        static_cast<std::vector<std::string> *>(found)->push_back(info->dlpi_name);
    return 0;
}

template <class F> bool look_up(void *lib, const char *name, F &slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

LibZmq *find_libzmq() {
    std::vector<std::string> found;
    dl_iterate_phdr(note_libzmq, &found);
    if (found.size() != 1) return nullptr;
    void *lib = dlopen(found[0].c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return nullptr;
    LibZmq z{};
    bool whole = look_up(lib, "zmq_getsockopt", z.getsockopt) && look_up(lib, "zmq_poll", z.poll) &&
                 look_up(lib, "zmq_msg_init", z.msg_init) &&
                 look_up(lib, "zmq_msg_recv", z.msg_recv) && look_up(lib, "zmq_msg_close", z.msg_close) &&
                 look_up(lib, "zmq_msg_data", z.msg_data) && look_up(lib, "zmq_msg_size", z.msg_size) &&
                 look_up(lib, "zmq_msg_more", z.msg_more) && look_up(lib, "zmq_errno", z.errno_);
    dlclose(lib);  // (still loaded by the module zmq, which the caller's socket comes from)
    return whole ? new LibZmq(z) : nullptr;  // kept for the process
}
}  // namespace

const LibZmq *libzmq() {
    // Looked up under the interpreter's lock, by callers that hold a socket of the module zmq (so
    // its library is loaded by then).
    static const LibZmq *found = find_libzmq();
    return found;
}

void *socket_handle(py::handle sock) {
    py::object address = kv::attr_opt(sock, n_underlying);
    if (!address || !PyLong_Check(address.ptr())) return nullptr;
    void *handle = PyLong_AsVoidPtr(address.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    return handle;
}

}  // namespace wire
