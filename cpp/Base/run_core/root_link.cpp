// Root: construction and the client end of the link to the instrument server.
//
// Requests go out as ordinary pickles of common's OP (written by wire::dumps); replies are loaded with
// the wire format's allow-list unpickler, since they arrive from the network.
#include "root_internal.hpp"

#include "support/held_contexts.hpp"
#include "support/interrupts.hpp"
#include "wire/wire.hpp"

#include <chrono>
#include <optional>

namespace run_core::root {
namespace {

Global G_zmq{"zmq"}, G_MDICT{"MDICT"}, G_MAX_MESSAGE_BYTES{"MAX_MESSAGE_BYTES"};
kv::Imported pickle{"pickle"};
// "__socket__" and "__context__" are the controller's attributes; "socket" is the context's method.
Name n_socket("__socket__"), n_context("__context__"), n_make_socket("socket"), n_send("send"), n_close("close"),
    n_ERROR("ERROR"), n_maj_type("__maj_type__"), n_strerror("strerror"), n_getsockopt("getsockopt"),
    n_setsockopt("setsockopt"), n_connect("connect"), n_RCVTIMEO("RCVTIMEO"), n_CONNECT_TIMEOUT("CONNECT_TIMEOUT"),
    n_REQ("REQ"), n_Again("Again"), n_Context("Context"), n_UnpicklingError("UnpicklingError"), n_addr("addr"),
    n_TIMEOUT("TIMEOUT"), n_e("e"), n_OP("OP"), n_SET("SET"), n_GET("GET"), n_sdrc("sdrc"), n_run_attr("__run_attr__"),
    n_dict2attr("dict2attr"), n_base("base"), n_defs("defs"), n_exos("exos"), n_vb("vb"), n_cabage("cabage"),
    n_wmethod("wmethod"), n_qmethod("qmethod"), n_globals("globals"), n_fresh("fresh"), n_roll("roll"),
    n_MACROS("MACROS"), n_dirty("dirty"), n_BEF("BEF"), n_AHEAD("AHEAD"), n_AFF("AFF"), n_update("update");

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

// "tcp://" + the controller's address
py::object endpoint(py::handle self) {
    return steal(PyNumber_Remainder(py::str("tcp://%s").ptr(), get_attr(self, n_addr).ptr()));
}

// Makes the request socket from the controller's current context, address and time-out, and stores
// it in __socket__ before setting its options, so a refused option leaves the socket visible.  The
// module's MAX_MESSAGE_BYTES is read each time (wire/link_limits.hpp).
void open_socket(py::handle self) {
    py::object z = G_zmq.value();
    py::object sock = call_method(get_attr(self, n_context), n_make_socket, get_attr(z, n_REQ));
    set_attr(self, n_socket, sock);
    py::object timeout = get_attr(self, n_TIMEOUT);
    call_method(sock, n_setsockopt, get_attr(z, n_RCVTIMEO), timeout);
    call_method(sock, n_setsockopt, get_attr(z, n_CONNECT_TIMEOUT), timeout);
    wire::limit_link_socket(z, sock, G_MAX_MESSAGE_BYTES.value(), "kelvra.Base.run_core.MAX_MESSAGE_BYTES");
    call_method(sock, n_connect, endpoint(self));
}

// ---------------------------------------------------------------- one request and its reply

// common.isit(reply, common.ERROR.__maj_type__): the reply's class carries the failure tag.  As isit
// does, an error of the look-up or the comparison means it does not.  The builtin types of plain
// replies carry no tag.
bool is_failure(py::handle reply) {
    PyTypeObject *t = Py_TYPE(reply.ptr());
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyList_Type || t == &PyDict_Type ||
        t == &PyTuple_Type || t == &PyBool_Type || reply.ptr() == Py_None)
        return false;
    py::object failure_tag = get_attr(get_attr(G_cm.get(), n_ERROR), n_maj_type);
    try {
        py::object tag = attr_opt(reinterpret_cast<PyObject *>(t), n_maj_type);
        return compare_truth(tag ? tag : py::none(), failure_tag, Py_EQ);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The error of a reply's time-out: a zmq.Again, as the socket raised it (callers that catch it still
// do), whose text names the server's address, the socket's time-out and the time waited, and says
// how a server is started, since a wrong port or no server at all looks just like a slow one.
py::object no_reply_error(py::handle self, py::handle sock, double waited) {
    py::object z = G_zmq.value();
    py::object timeout = call_method(sock, n_getsockopt, get_attr(z, n_RCVTIMEO));
    py::object msg = format("no reply from the instrument server at \"{}\" within its time-out of {} ms "
                            "(waited {:.3f} s): is it running? Start one with `python examples/instrument_server.py "
                            "--port PORT --defs DEFINITIONS` (ServerRoot(port).main()), or run the measurement "
                            "script through `python examples/launcher.py SCRIPT`, which starts one and adds "
                            "--addr host:port to the script's arguments",
                            endpoint(self), timeout, py::float_(waited));
    py::object err = call_method(z, n_Again);
    set_attr(err, n_strerror, msg);
    return err;
}

// An ERROR reply's text is kept whole up to this many characters: every text the server itself makes
// is shorter (its wording around at most two short texts of wire::TEXT_LIMIT characters and an
// error's type name); anything longer is cut as the server cuts its own texts.
constexpr Py_ssize_t REPLY_TEXT_LIMIT = 1000;

// A request socket that tried to send and did not receive its whole reply (a time-out, an
// interrupt in the send or the wait, any error a signal handler raised meanwhile) refuses every
// later send.  This closes it and opens a fresh one for the next request.  Every Python call in
// it may raise a further interrupt (another Ctrl+C): each step is taken again until it has run
// through, so that no half-closed or half-made socket is left behind; the first such interrupt
// is returned, to go on to the caller.  `old` is the caller's reference to the socket.
//
// A socket's finaliser is Python code, where an interrupt would be lost ("Exception ignored"):
// the sockets let go of here are released together at the end, right after the pending signal
// handlers have run.
py::object reopen_socket(py::handle self, py::object &old) {
    py::object interrupt;
    auto keep = [&](py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        if (!interrupt) interrupt = e.value();
    };
    py::list replaced;
    replaced.append(old);
    old = py::object();
    for (bool opened = false; !opened;) {
        for (bool closed = false; !closed;) {
            try {
                py::object sock = get_attr(self, n_socket);
                replaced.append(sock);
                get_attr(sock, n_close)(py::arg("linger") = 0);
                closed = true;
            } catch (py::error_already_set &e) {
                keep(e);
            }
        }
        try {
            open_socket(self);
            opened = true;
        } catch (py::error_already_set &e) {
            keep(e);
        }
    }
    try {
        kv::check_signals();
    } catch (py::error_already_set &e) {
        keep(e);
    }
    replaced = py::list();
    return interrupt;
}

// Raises `error` with `cause` as its cause and context.
[[noreturn]] void raise_from(py::object error, py::handle cause) {
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetRaisedException(error.release().ptr());
    throw py::error_already_set();
}

// Root.sdrc: sends the pickled request and returns the server's reply, loaded with the wire format's
// allow-list unpickler (the recognised success bytes excepted); a failure reply is raised.
py::object send_and_receive(py::handle self, py::handle w) {
    py::object data = wire::dumps(w);
    py::object sock = get_attr(self, n_socket);
    py::object raw;
    std::size_t parts = 1;
    auto start = std::chrono::steady_clock::now();
    bool whole = false;  // the reply was received whole: the socket may send the next request
    try {
        // The binding runs the pending signal handlers after a send that went out too, so an
        // interrupt may come from here with the request on its way.
        call_method(sock, n_send, data);
        start = std::chrono::steady_clock::now();
        wire::Receiver receive(sock);
        try {
            raw = receive(parts);
        } catch (py::error_already_set &e) {
            // A reply too large to copy out of ZeroMQ (MemoryError) was received all the same: once
            // the rest of its parts are dropped, the socket may send the next request.
            if (!e.matches(PyExc_MemoryError)) throw;
            receive.drop_rest();
            whole = true;
            throw;
        }
        whole = true;
    } catch (py::error_already_set &e) {
        if (whole) throw;
        // The error itself still reaches the caller (a time-out as zmq.Again naming the server);
        // nothing is retried.
        py::object no_reply, interrupt;
        std::optional<py::error_already_set> unworded;  // the time-out's text could not be made
        if (e.matches(get_attr(G_zmq.get(), n_Again))) {
            std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
            try {
                no_reply = no_reply_error(self, sock, waited.count());
            } catch (py::error_already_set &again) {
                if (again.matches(PyExc_KeyboardInterrupt))
                    interrupt = again.value();
                else
                    unworded = again;
            }
        }
        py::object later = reopen_socket(self, sock);
        if (!interrupt) interrupt = later;
        if (unworded && !interrupt) throw *unworded;
        // A further interrupt while the socket was made again goes on in place of an error that
        // was not one.
        if (interrupt && !e.matches(PyExc_KeyboardInterrupt)) raise_from(interrupt, e.value());
        if (!no_reply) throw;
        raise_from(no_reply, e.value());
    }
    if (parts != 1) {
        // Every part was received: the socket may send the next request at once.
        static PyObject *unpickling_error = get_attr(pickle.get(), n_UnpicklingError).release().ptr();
        kv::raise(unpickling_error, wire::several_parts("reply", parts, format(" from the instrument server at \"{}\"",
                                                                                endpoint(self))));
    }
    if (wire::is_success_reply(raw)) return borrow(wire::success_text());
    py::object reply = wire::safe_loads(raw);
    // A failure reply is never handed back as if it were a value, assertions on or off.  Its text is
    // bounded as the server bounds its own (REPLY_TEXT_LIMIT).
    // A failure reply without its text (a server of another make, a hand-built message) is raised
    // all the same, with a placeholder for the text.
    if (is_failure(reply)) {
        py::object text = attr_opt(reply, n_e);
        kv::raise_assertion(format("Error setting values : {} check server for error ",
                                   text ? wire::short_str(text, REPLY_TEXT_LIMIT) : py::str("<no error text>")));
    }
    return reply;
}

// self.sdrc(common.OP(common.OP.<op>, data)), each name looked up now.
py::object request(py::handle self, Name &op, py::handle data) {
    py::object OP = get_attr(G_cm.get(), n_OP);
    return call_method(self, n_sdrc, call(OP, get_attr(OP, op), data));
}

// ---------------------------------------------------------------- the methods

py::object init(kv::Args &a) {
    py::handle self = a[0];
    py::list run_attr = new_run_attr();
    set_attr(self, n_run_attr, run_attr);
    set_attr(self, n_addr, a[1]);
    set_attr(self, n_TIMEOUT, a[2]);
    call_method(self, n_connect);
    call_method(G_cm.value(), n_dict2attr, self, run_attr, py::dict());
    set_attr(self, n_base, py::dict());
    set_attr(self, n_defs, call(G_MDICT.value()));
    set_attr(self, n_exos, py::list());
    set_attr(self, n_vb, py::dict());
    set_attr(self, n_cabage, py::dict());
    py::dict g;
    g["np"] = G_np.value();
    g["root"] = self;
    g["self"] = self;
    g["w_method"] = get_attr(self, n_wmethod);
    g["q_method"] = get_attr(self, n_qmethod);
    g["gkstr"] = G_get_key_str.value();
    set_attr(self, n_globals, g);
    set_attr(self, n_fresh, py::bool_(true));
    set_attr(self, n_roll, py::bool_(true));
    set_attr(self, n_MACROS, py::dict());
    set_attr(self, n_dirty, py::bool_(true));
    set_attr(self, n_BEF, py::list());
    set_attr(self, n_AHEAD, py::list());
    set_attr(self, n_AFF, py::list());
    return py::none();
}

py::object ctx(kv::Args &a) {
    call_method(get_attr(a[0], n_globals), n_update, a[1]);
    return py::none();
}

py::object connect(kv::Args &a) {
    py::handle self = a[0];
    // The context stays held until the finaliser has closed the socket (see held_contexts.hpp);
    // a context replaced here is let go, as before.
    py::object context = call_method(G_zmq.value(), n_Context);
    kv::hold_context(context);
    if (py::object old = attr_opt(self, n_context)) kv::release_context(old);
    set_attr(self, n_context, context);
    open_socket(self);
    return py::none();
}

py::object wmethod(kv::Args &a) {
    py::dict d;
    d[a[1]] = a[2];
    return request(a[0], n_SET, d);
}

py::object qmethod(kv::Args &a) {
    py::list l;
    l.append(a[1]);
    return request(a[0], n_GET, l);
}

}  // namespace

void def_root_link(py::handle cls) {
    kv::method(cls, "__init__", {P("self"), P("addr"), P("TIMEOUT").def(py::int_(6666))}, init,
               "A controller of the instrument server at addr (\"host:port\"), whose requests wait TIMEOUT ms\n"
               "for a reply; opens the link, sends nothing.");
    kv::method(cls, "ctx", {P("self"), P::kwargs("kwds")}, ctx,
               "Add each keyword (name=object) to the namespace in which settings expressions are evaluated.");
    kv::method(cls, "connect", {P("self")}, connect,
               "Open the link again, to the current addr with the current TIMEOUT.");
    kv::method(cls, "sdrc", {P("self"), P("w")}, [](kv::Args &a) { return send_and_receive(a[0], a[1]); },
               "Send the request w (a common.OP) and return the server's reply.  A failure reply raises\n"
               "AssertionError; no reply within TIMEOUT raises zmq.Again naming the server.");
    kv::method(cls, "wmethod", {P("self"), P("k"), P("v")}, wmethod,
               "Set the server key k (without \"!\") to v in one request; returns the reply, \"SUCCESS\".");
    kv::method(cls, "wbash", {P("self"), P("d")}, [](kv::Args &a) { return request(a[0], n_SET, a[1]); },
               "Set every server key of the dict d in one request; returns the reply, \"SUCCESS\".");
    kv::method(cls, "qmethod", {P("self"), P("k")}, qmethod, "The value of the server key k (without \"!\").");
    kv::method(cls, "qbash", {P("self"), P("l")}, [](kv::Args &a) { return request(a[0], n_GET, a[1]); },
               "The values of the server keys of the list l, in one request, as a list.");
}

}  // namespace run_core::root
