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

Receiver::Receiver(py::handle sock) : recv_(sock.attr("recv")) {}

// Each part is received as a frame (copy=False), which tells whether more parts follow without
// asking the socket.
py::object Receiver::operator()(std::size_t &parts) {
    static kv::Name n_more("more"), n_bytes("bytes");
    static PyObject *no_copy = nullptr;
    if (!no_copy) no_copy = Py_BuildValue("(s)", "copy");  // kept for the process
    PyObject *args[] = {nullptr, Py_False};
    auto next = [&] {
        return kv::steal(PyObject_Vectorcall(recv_.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, no_copy));
    };
    py::object frame = next();
    py::object first = kv::get_attr(frame, n_bytes);
    parts = 1;
    while (kv::truth(kv::get_attr(frame, n_more))) {
        frame = next();
        ++parts;
    }
    return first;
}

}  // namespace wire
