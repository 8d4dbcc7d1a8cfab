// Root: construction and the client end of the link to the instrument server.
//
// Requests go out as ordinary pickles of common's OP; replies are loaded with the runtime's allow-list
// unpickler, since they arrive from the network.
#include "root_internal.hpp"

#include "support/held_contexts.hpp"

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

py::object request(py::handle self, const char *op, py::handle data) {
    py::object OP = cm().attr("OP");
    return self.attr("sdrc")(OP(OP.attr(op), data));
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

    kv::method(cls, "sdrc", {P("self"), P("w")}, [](kv::Args &a) {
        py::handle self = a[0];
        py::object data = py::module_::import("pickle").attr("dumps")(a[1]);
        py::object sock = self.attr("__socket__");
        sock.attr("send")(data);
        py::object raw;
        try {
            raw = sock.attr("recv")();
        } catch (py::error_already_set &e) {
            // A REQ socket that missed its reply (time-out, or a Ctrl+C while waiting) refuses every
            // later send; a fresh one lets the next request go out.  The error itself still reaches
            // the caller; nothing is retried.
            if (e.matches(zmq().attr("Again")) || e.matches(PyExc_KeyboardInterrupt)) {
                sock.attr("close")(py::arg("linger") = 0);
                open_socket(self);
            }
            throw;
        }
        py::object reply = kv::safe_loads(raw);
        py::object common = cm();
        // A failure reply is never handed back as if it were a value, assertions on or off.
        if (truth(common.attr("isit")(reply, common.attr("ERROR").attr("__maj_type__"))))
            kv::raise_assertion(py::str("Error setting values : {} check server for error ").attr("format")(reply.attr("e")));
        return reply;
    });

    kv::method(cls, "wmethod", {P("self"), P("k"), P("v")}, [](kv::Args &a) {
        py::dict d;
        d[a[1]] = a[2];
        return request(a[0], "SET", d);
    });
    kv::method(cls, "wbash", {P("self"), P("d")}, [](kv::Args &a) { return request(a[0], "SET", a[1]); });
    kv::method(cls, "qmethod", {P("self"), P("k")}, [](kv::Args &a) {
        py::list l;
        l.append(a[1]);
        return request(a[0], "GET", l);
    });
    kv::method(cls, "qbash", {P("self"), P("l")}, [](kv::Args &a) { return request(a[0], "GET", a[1]); });
}

}  // namespace run_core::root
