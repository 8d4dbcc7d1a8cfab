// Root: construction and the client end of the link to the instrument server.
//
// Requests go out as ordinary pickles of common's OP (written by wire::dumps); replies are loaded with
// the wire format's allow-list unpickler, since they arrive from the network.
#include "root_internal.hpp"

#include "support/held_contexts.hpp"
#include "wire/wire.hpp"

#include <chrono>

namespace run_core::root {
namespace {

py::object zmq() { return py::module_::import("zmq"); }

// The sixteen run attributes with their defaults, every default a new object.
py::list new_run_attr() {
    py::list pairs;
    auto add = [&](const char *name, py::object deflt) {
        py::list pair;
        pair.append(py::str(name));
        pair.append(std::move(deflt));
        pairs.append(pair);
    };
    add("SAVE_PATH", py::str(""));
    add("DATA_FILE", py::str(""));
    add("LOG_KEY", py::str(""));
    add("SAVE_PATH_MAJ", py::str(""));
    add("SAVE_PATH_MNR", py::str(""));
    add("SETTING_PATH", py::str(""));
    add("DIR_TO_SAVE", py::list());
    add("FILE_TO_SAVE", py::list());
    add("ACTIONS", py::list());
    add("POINT", py::dict());
    add("TRACE", py::dict());
    add("CHARTER", py::none());
    add("TOKEN_KEY", py::str("ROLL"));
    add("DELAY", py::int_(0));
    add("LASTDO", py::list());
    add("CHUNK_SIZE", py::int_(50));
    return pairs;
}

// Makes the request socket from the controller's current context, address and time-out, and stores
// it in __socket__ before setting its options, so a refused option leaves the socket visible.
void open_socket(py::handle self) {
    py::object z = zmq();
    py::object sock = self.attr("__context__").attr("socket")(z.attr("REQ"));
    self.attr("__socket__") = sock;
    py::object timeout = self.attr("TIMEOUT");
    sock.attr("setsockopt")(z.attr("RCVTIMEO"), timeout);
    sock.attr("setsockopt")(z.attr("CONNECT_TIMEOUT"), timeout);
    py::object endpoint = steal(PyNumber_Remainder(py::str("tcp://%s").ptr(), self.attr("addr").ptr()));
    sock.attr("connect")(endpoint);
}

// ---------------------------------------------------------------- one request and its reply

Name n_socket("__socket__"), n_send("send"), n_ERROR("ERROR"), n_maj_type("__maj_type__"),
    n_strerror("strerror"), n_getsockopt("getsockopt"), n_RCVTIMEO("RCVTIMEO");

// common.isit(reply, common.ERROR.__maj_type__): the reply's class carries the failure tag.  As isit
// does, an error of the look-up or the comparison means it does not.  The builtin types of plain
// replies carry no tag.
bool is_failure(py::handle reply) {
    PyTypeObject *t = Py_TYPE(reply.ptr());
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyList_Type || t == &PyDict_Type ||
        t == &PyTuple_Type || t == &PyBool_Type || reply.ptr() == Py_None)
        return false;
    py::object failure_tag = get_attr(get_attr(cm(), n_ERROR), n_maj_type);
    try {
        py::object tag = attr_opt(reinterpret_cast<PyObject *>(t), n_maj_type);
        return compare_truth(tag ? tag : py::none(), failure_tag, Py_EQ);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The error of a reply's time-out: a zmq.Again, as the socket raised it (callers that catch it still
// do), whose text names the server's address, the socket's time-out and the time waited.
py::object no_reply_error(py::handle self, py::handle sock, double waited) {
    static Name n_Again("Again");
    py::object z = zmq();
    py::object endpoint = steal(PyNumber_Remainder(py::str("tcp://%s").ptr(), self.attr("addr").ptr()));
    py::object timeout = call_method(sock, n_getsockopt, get_attr(z, n_RCVTIMEO));
    py::object msg = format("no reply from the instrument server at \"{}\" within its time-out of {} ms "
                            "(waited {:.3f} s)", endpoint, timeout, py::float_(waited));
    py::object err = call(get_attr(z, n_Again));
    set_attr(err, n_strerror, msg);
    return err;
}

// Root.sdrc: sends the pickled request and returns the server's reply, loaded with the wire format's
// allow-list unpickler (the recognised success bytes excepted); a failure reply is raised.
py::object send_and_receive(py::handle self, py::handle w) {
    py::object data = wire::dumps(w);
    py::object sock = get_attr(self, n_socket);
    call_method(sock, n_send, data);
    py::object raw;
    std::size_t parts = 1;
    auto start = std::chrono::steady_clock::now();
    try {
        raw = wire::Receiver(sock)(parts);
    } catch (py::error_already_set &e) {
        // A REQ socket that missed its reply (time-out, or a Ctrl+C while waiting) refuses every
        // later send; a fresh one lets the next request go out.  The error itself still reaches
        // the caller; nothing is retried.
        bool again = e.matches(zmq().attr("Again"));
        py::object no_reply;
        if (again) {
            std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
            no_reply = no_reply_error(self, sock, waited.count());
        }
        if (again || e.matches(PyExc_KeyboardInterrupt)) {
            sock.attr("close")(py::arg("linger") = 0);
            open_socket(self);
        }
        if (!no_reply) throw;
        PyException_SetCause(no_reply.ptr(), Py_NewRef(e.value().ptr()));
        PyException_SetContext(no_reply.ptr(), Py_NewRef(e.value().ptr()));
        PyErr_SetRaisedException(no_reply.release().ptr());
        throw py::error_already_set();
    }
    if (parts != 1) {
        // Every part was received: the socket may send the next request at once.
        static PyObject *unpickling_error = nullptr;
        if (!unpickling_error) unpickling_error = py::object(py::module_::import("pickle").attr("UnpicklingError")).release().ptr();
        py::object endpoint = steal(PyNumber_Remainder(py::str("tcp://%s").ptr(), self.attr("addr").ptr()));
        kv::raise(unpickling_error, wire::several_parts("reply", parts, format(" from the instrument server at \"{}\"", endpoint)));
    }
    if (wire::is_success_reply(raw)) return borrow(wire::success_text());
    py::object reply = wire::safe_loads(raw);
    // A failure reply is never handed back as if it were a value, assertions on or off.
    if (is_failure(reply))
        kv::raise_assertion(py::str("Error setting values : {} check server for error ").attr("format")(reply.attr("e")));
    return reply;
}

// self.sdrc(common.OP(common.OP.<op>, data)), each name looked up now.
Name n_OP("OP"), n_SET("SET"), n_GET("GET"), n_sdrc("sdrc"), n_cm("cm");
py::object request(py::handle self, Name &op, py::handle data) {
    py::object OP = get_attr(global(n_cm), n_OP);
    return call_method(self, n_sdrc, call(OP, get_attr(OP, op), data));
}

}  // namespace

void def_root_link(py::handle cls) {
    kv::method(cls, "__init__", {P("self"), P("addr"), P("TIMEOUT").def(py::int_(6666))}, [](kv::Args &a) {
        py::handle self = a[0];
        py::list run_attr = new_run_attr();
        self.attr("__run_attr__") = run_attr;
        self.attr("addr") = a[1];
        self.attr("TIMEOUT") = a[2];
        self.attr("connect")();
        cm().attr("dict2attr")(self, run_attr, py::dict());
        self.attr("base") = py::dict();
        self.attr("defs") = rc("MDICT")();
        self.attr("exos") = py::list();
        self.attr("vb") = py::dict();
        self.attr("cabage") = py::dict();
        py::dict g;
        g["np"] = rc("np");
        g["root"] = self;
        g["self"] = self;
        g["w_method"] = self.attr("wmethod");
        g["q_method"] = self.attr("qmethod");
        g["gkstr"] = rc("get_key_str");
        self.attr("globals") = g;
        self.attr("fresh") = py::bool_(true);
        self.attr("roll") = py::bool_(true);
        self.attr("MACROS") = py::dict();
        self.attr("dirty") = py::bool_(true);
        self.attr("BEF") = py::list();
        self.attr("AHEAD") = py::list();
        self.attr("AFF") = py::list();
        return py::none();
    });

    kv::method(cls, "ctx", {P("self"), P::kwargs("kwds")}, [](kv::Args &a) {
        a[0].attr("globals").attr("update")(a[1]);
        return py::none();
    });

    kv::method(cls, "connect", {P("self")}, [](kv::Args &a) {
        py::handle self = a[0];
        // The context stays held until the finaliser has closed the socket (see held_contexts.hpp);
        // a context replaced here is let go, as before.
        py::object context = zmq().attr("Context")();
        kv::hold_context(context);
        if (py::hasattr(self, "__context__")) kv::release_context(self.attr("__context__"));
        self.attr("__context__") = context;
        open_socket(self);
        return py::none();
    });

    kv::method(cls, "sdrc", {P("self"), P("w")}, [](kv::Args &a) { return send_and_receive(a[0], a[1]); });

    kv::method(cls, "wmethod", {P("self"), P("k"), P("v")}, [](kv::Args &a) {
        py::dict d;
        d[a[1]] = a[2];
        return request(a[0], n_SET, d);
    });
    kv::method(cls, "wbash", {P("self"), P("d")}, [](kv::Args &a) { return request(a[0], n_SET, a[1]); });
    kv::method(cls, "qmethod", {P("self"), P("k")}, [](kv::Args &a) {
        py::list l;
        l.append(a[1]);
        return request(a[0], n_GET, l);
    });
    kv::method(cls, "qbash", {P("self"), P("l")}, [](kv::Args &a) { return request(a[0], n_GET, a[1]); });
}

}  // namespace run_core::root
