// ServerRoot: the request loop.  One pickled request in, one pickled reply out, every time.
#include "servers.hpp"

namespace servers {
using kv::P;

namespace {

// How long one receive waits before the loop looks at STOP again.
constexpr int POLL_MS = 50;

py::object pickle_dumps() {
    static PyObject *dumps = nullptr;
    if (!dumps) dumps = py::object(py::module_::import("pickle").attr("dumps")).release().ptr();  // kept for the process
    return py::reinterpret_borrow<py::object>(dumps);
}

// True when STOP asks the loop to end. A value without a truth value (an array, say) was still
// set as STOP: the loop ends after saying why, rather than dying on the test.
bool stop_requested(py::handle self) {
    py::object stop = self.attr("STOP");
    try {
        return kv::truth(stop);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print(py::str("STOP was set to a value without a truth value ({}); the server stops").attr("format")(e.value()));
        return true;
    }
}

// Keys that arrive from the network may not reach an object's internals: a key is refused when any
// of its dash parts starts with "__".  The whole key is tested once, so every level of the tree and
// the instrument's own routing are covered.  Keys given by the launcher and by definition files are
// not tested here: a definition directory may hold a "__pycache__" sub-directory, for instance.
void refuse_private(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return;
    static kv::Name dunder("__"), dash_dunder("-__");
    Py_ssize_t n = PyUnicode_GetLength(key.ptr());
    bool bad = PyUnicode_Tailmatch(key.ptr(), dunder.ptr(), 0, n, -1) == 1 ||
               PyUnicode_Find(key.ptr(), dash_dunder.ptr(), 0, n, 1) >= 0;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (bad)
        kv::raise(PyExc_Exception,
                  py::str("refused key \"{}\": no part of a key may start with \"__\"").attr("format")(key));
}

// "TypeName: message" of the error being handled in `e`.
py::str describe(py::error_already_set &e) {
    return py::str("{}: {}").attr("format")(e.type().attr("__name__"), py::str(e.value()));
}

// Handles one request; every path returns the pickled bytes of exactly one reply.
class Exchange {
  public:
    Exchange(py::handle mod, py::handle self) : mod_(mod), self_(self), cm_(mod.attr("cm")) {}

    py::object answer(py::handle raw) {
        py::object req;
        try {
            req = kv::safe_loads(raw);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return failure("======SERVER ERROR refused request=====", py::str(e.value()),
                           py::str("request refused: ") + describe(e));
        }
        py::object op = kv::attr_opt(req, py::str("op"));
        py::object d = kv::attr_opt(req, py::str("d"));
        if (!op || !d)
            return failure("======SERVER ERROR malformed request=====", py::repr(req),
                           kv::format("malformed request: {!r} is not a request object with op and d", req));
        try {
            py::object OP = cm_.attr("OP");
            if (kv::eq(op, OP.attr("SET"))) return set(d);
            if (kv::eq(op, OP.attr("GET"))) return get(d);
        } catch (py::error_already_set &e) {
            // Whatever else a request's shape makes fail (an op that cannot be compared, a key list
            // that cannot be indexed) is answered too: the loop must go on.
            if (!e.matches(PyExc_Exception)) throw;
            return failure("======SERVER ERROR handling request=====", py::str(e.value()),
                           py::str("request failed: ") + describe(e));
        }
        return failure("======SERVER ERROR unknown operation=====", py::repr(op),
                       kv::format("unknown request operation {!r}", op));
    }

  private:
    // Every key is tried; a failing key is printed and the reply tells the client that one failed.
    py::object set(py::handle d) {
        py::object offrep = cm_.attr("offrep");
        bool failed = false;
        auto apply = [&](py::handle key, py::handle value) {
            try {
                py::object routed = offrep(key);
                refuse_private(routed);
                if (PyObject_SetItem(self_.ptr(), routed.ptr(), value.ptr()) < 0) throw py::error_already_set();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::print(kv::format("======SERVER ERROR at setting key \"{}\"=====", key));
                py::print(py::str(e.value()));
                failed = true;
            }
        };
        if (PyDict_CheckExact(d.ptr())) {
            // The request is this loop's own object: nothing else can change it while it is walked.
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
                py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
                apply(k, v);
            }
        } else {
            py::object items;
            try {
                items = py::reinterpret_steal<py::object>(PyObject_GetIter(d.attr("items")().ptr()));
                if (!items) throw py::error_already_set();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return failure("======SERVER ERROR malformed request=====", py::str(e.value()),
                               py::str("malformed set request: ") + describe(e));
            }
            while (PyObject *pair_p = PyIter_Next(items.ptr())) {
                py::object pair = py::reinterpret_steal<py::object>(pair_p);
                apply(pair[py::int_(0)], pair[py::int_(1)]);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (failed) return dumps(make_error(py::str("SOME OPERATION FAILED")));
        return success();
    }

    // One key answers its value bare; any other number of keys a list in key order.
    py::object get(py::handle d) {
        Py_ssize_t n = PyObject_Length(d.ptr());
        if (n < 0) {
            py::error_already_set e;
            if (!e.matches(PyExc_Exception)) throw e;
            return failure("======SERVER ERROR malformed request=====", py::str(e.value()),
                           py::str("malformed get request: ") + describe(e));
        }
        if (n == 1) {
            py::object key = d[py::int_(0)];
            py::object value;
            if (!lookup(key, value)) return value;
            return reply_for(key, value);
        }
        py::list values;
        py::list keys;
        for (py::handle key : d) {
            py::object value;
            if (!lookup(py::reinterpret_borrow<py::object>(key), value)) return value;
            values.append(value);
            keys.append(key);
        }
        py::object data;
        if (try_dumps(values, data)) return data;
        // Name the key whose value cannot travel.
        for (size_t i = 0; i < py::len(values); ++i)
            if (!try_dumps(values[i], data)) return unpicklable(keys[i], data);
        return unpicklable(py::str(keys), data);
    }

    // True with `value` set to the tree's answer; false with `value` set to the failure reply.
    bool lookup(py::object key, py::object &value) {
        try {
            refuse_private(key);
            PyObject *r = PyObject_GetItem(self_.ptr(), key.ptr());
            if (!r) throw py::error_already_set();
            value = py::reinterpret_steal<py::object>(r);
            return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            value = failure(kv::format("======SERVER ERROR at getting key \"{}\"=====", key), py::str(e.value()),
                            py::str("getting key \"{}\" failed: {}").attr("format")(key, describe(e)));
            return false;
        }
    }

    py::object reply_for(py::handle key, py::handle value) {
        py::object data;
        if (try_dumps(value, data)) return data;
        return unpicklable(key, data);
    }

    // True with `data` the pickled value; false with `data` the error text.
    bool try_dumps(py::handle value, py::object &data) {
        try {
            data = dumps(value);
            return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            data = describe(e);
            return false;
        }
    }

    py::object unpicklable(py::handle key, py::handle why) {
        return failure(kv::format("======SERVER ERROR at replying to key \"{}\"=====", key), py::reinterpret_borrow<py::object>(why),
                       py::str("the value of key \"{}\" cannot be sent: {}").attr("format")(key, why));
    }

    // Prints the two console lines and returns the pickled ERROR reply.
    py::object failure(const py::str &line, const py::object &detail, const py::object &text) {
        py::print(line);
        py::print(detail);
        return dumps(make_error(text));
    }

    py::object make_error(py::handle text) { return cm_.attr("ERROR")(text); }

    py::object success() {
        static PyObject *data = nullptr;
        if (!data) data = dumps(py::str("SUCCESS")).release().ptr();  // kept for the process
        return py::reinterpret_borrow<py::object>(data);
    }

    py::object dumps(py::handle value) { return pickle_dumps()(value); }

    py::handle mod_;
    py::handle self_;
    py::object cm_;
};

// Closes the socket at once (nothing queued is kept) and ends the context, so that the port is free
// again when main returns.  Errors here are reported as unraisable: they must not hide the cause
// that ended the loop.
void close_quietly(py::handle ctx, py::handle sock) {
    try {
        if (sock) sock.attr("close")(py::arg("linger") = 0);
        if (ctx) ctx.attr("term")();
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("closing the server socket");
    }
}

}  // namespace

void def_server_root(py::module_ &m) {
    py::object cls = kv::make_class(m, "ServerRoot", py::make_tuple(m.attr("Server")));
    py::object mod = m;

    kv::method(cls, "__init__",
               {P("self"), P("port_").typed(kv::t_int()),
                P("host").kwonly().typed(kv::t_str()).def(py::str("127.0.0.1"))},
               [mod](kv::Args &a) {
                   mod.attr("Server").attr("__init__")(a[0]);
                   a[0].attr("port") = a[1];
                   a[0].attr("STOP") = py::bool_(false);
                   a[0].attr("host") = a[2];
                   return py::none();
               });

    kv::method(cls, "stop", {P("self")}, [](kv::Args &a) {
        a[0].attr("STOP") = py::bool_(true);
        return py::none();
    });

    // Serves requests until STOP is true.  Each receive waits at most POLL_MS, so a stop from another
    // thread ends the loop promptly even when no request comes.
    kv::method(cls, "main", {P("self")}, [mod](kv::Args &a) {
        py::handle self = a[0];
        py::object zmq = mod.attr("zmq");
        py::object ctx = zmq.attr("Context")();
        self.attr("__context__") = ctx;
        py::object sock;
        try {
            sock = ctx.attr("socket")(zmq.attr("REP"));
            self.attr("__socket__") = sock;
            sock.attr("setsockopt")(zmq.attr("LINGER"), 0);
            sock.attr("setsockopt")(zmq.attr("RCVTIMEO"), POLL_MS);
            sock.attr("bind")(py::str("tcp://%s:%s").attr("__mod__")(
                py::make_tuple(self.attr("host"), self.attr("port"))));
            py::object recv = sock.attr("recv");
            py::object send = sock.attr("send");
            py::object again = zmq.attr("Again");
            Exchange exchange(mod, self);
            while (!stop_requested(self)) {
                py::object raw;
                try {
                    raw = recv();
                } catch (py::error_already_set &e) {
                    if (e.matches(again)) continue;
                    throw;
                }
                send(exchange.answer(raw));
            }
        } catch (...) {
            close_quietly(ctx, sock);
            throw;
        }
        close_quietly(ctx, sock);
        return py::none();
    });
}

}  // namespace servers
