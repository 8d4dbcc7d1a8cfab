// ServerRoot: the request loop.  One pickled request in, one pickled reply out, every time.
#include "servers.hpp"

#include "wire/wire.hpp"

#include <unordered_set>

namespace servers {
using kv::P;

namespace {

// How long one receive waits before the loop looks at STOP again.
constexpr int POLL_MS = 50;

// What bounds a reply, as its error names it.
constexpr const char *LIMIT_NAME = "kelvra.Base.servers.MAX_MESSAGE_BYTES";

using kv::call;
using kv::call_method;
using kv::get_attr;
using kv::set_attr;
// Texts of requests, keys, values and errors for the console and for ERROR replies: bounded, however
// large the value (wire/short_text.hpp).
using wire::short_repr;
using wire::short_str;

Global G_zmq{"zmq"}, G_MAX_MESSAGE_BYTES{"MAX_MESSAGE_BYTES"};

// Attribute names the loop looks up on every request, interned once: the interpreter's attribute
// cache recognises a name by identity, so a new text for each look-up would miss it every time.
kv::Name n_STOP("STOP"), n_op("op"), n_d("d"), n_OP("OP"), n_SET("SET"), n_GET("GET"), n_offrep("offrep"),
    n_items("items"), n_ERROR("ERROR"), n_name("__name__"), n_module("__module__"), n_qualname("__qualname__");
// Names the server's set-up and end look up.
kv::Name n_init("__init__"), n_port("port"), n_host("host"), n_context("__context__"), n_socket("__socket__"),
    n_Context("Context"), n_make_socket("socket"), n_REP("REP"), n_LINGER("LINGER"), n_RCVTIMEO("RCVTIMEO"),
    n_setsockopt("setsockopt"), n_bind("bind"), n_send("send"), n_Again("Again"), n_close("close"), n_term("term");

// True when STOP asks the loop to end. A value without a truth value (an array, say) was still
// set as STOP: the loop ends after saying why, rather than dying on the test.
bool stop_requested(py::handle self) {
    py::object stop = kv::get_attr(self, n_STOP);
    try {
        return kv::truth(stop);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::print(kv::format("STOP was set to a value without a truth value ({}); the server stops", short_str(e.value())));
        return true;
    }
}

// Keys that arrive from the network may not reach an object's internals: a key is refused when any
// of its dash parts starts with "__".  The whole key is tested once, so every level of the tree and
// the instrument's own routing are covered.  Keys given by the launcher and by definition files are
// not tested here: a definition directory may hold a "__pycache__" sub-directory, for instance.
bool has_private_part(py::handle key) {
    if (PyUnicode_KIND(key.ptr()) == PyUnicode_1BYTE_KIND) {
        // Latin-1 text (every key in practice): one pass over its characters.
        const char *p = static_cast<const char *>(PyUnicode_DATA(key.ptr()));
        Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
        if (n >= 2 && p[0] == '_' && p[1] == '_') return true;
        for (Py_ssize_t i = 0; i + 2 < n; ++i)
            if (p[i] == '-' && p[i + 1] == '_' && p[i + 2] == '_') return true;
        return false;
    }
    static kv::Name dunder("__"), dash_dunder("-__");
    Py_ssize_t n = PyUnicode_GetLength(key.ptr());
    bool bad = PyUnicode_Tailmatch(key.ptr(), dunder.ptr(), 0, n, -1) == 1 ||
               PyUnicode_Find(key.ptr(), dash_dunder.ptr(), 0, n, 1) >= 0;
    if (PyErr_Occurred()) throw py::error_already_set();
    return bad;
}

void refuse_private(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return;
    if (has_private_part(key))
        kv::raise(PyExc_Exception, kv::format("refused key \"{}\": no part of a key may start with \"__\"", short_str(key)));
}

// "TypeName: message" of the error being handled in `e`, its message cut short.
py::str describe(py::error_already_set &e) {
    return kv::format("{}: {}", get_attr(e.type(), n_name), short_str(e.value()));
}

// Handles one request; every path returns the pickled bytes of exactly one reply.
class Exchange {
  public:
    // `max_bytes`: no reply is larger (MAX_MESSAGE_BYTES as main read it).
    Exchange(py::handle self, long long max_bytes)
        : self_(self), cm_(G_cm.value()), max_bytes_(static_cast<size_t>(max_bytes)) {
        fallback_ = dumps(make_error(py::str("request failed while it was answered")));
    }

    // Whatever failed while a request was answered (a RecursionError or MemoryError in making the
    // reply, a console that cannot be written to) is answered too: the loop must go on.  When even
    // that fails, the reply made at the start is sent.
    py::object last_resort(py::error_already_set &e) {
        try {
            py::str why = describe(e);
            py::print("======SERVER ERROR answering request=====");
            py::print(why);
            return dumps(make_error(py::str("request failed: ") + why));
        } catch (py::error_already_set &again) {
            if (!again.matches(PyExc_Exception)) throw;
            return fallback_;
        }
    }

    py::object answer(py::handle raw) {
        py::object req;
        try {
            req = wire::safe_loads(raw);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return failure("======SERVER ERROR refused request=====", short_str(e.value()),
                           py::str("request refused: ") + describe(e));
        }
        py::object op = kv::attr_opt(req, n_op);
        py::object d = kv::attr_opt(req, n_d);
        if (!op || !d) {
            py::str shown = short_repr(req);
            return failure("======SERVER ERROR malformed request=====", shown,
                           kv::format("malformed request: {} is not a request object with op and d", shown));
        }
        try {
            py::object OP = kv::get_attr(cm_, n_OP);
            if (kv::eq(op, kv::get_attr(OP, n_SET))) return set(d);
            if (kv::eq(op, kv::get_attr(OP, n_GET))) return get(d);
        } catch (py::error_already_set &e) {
            // Whatever else a request's shape makes fail (an op that cannot be compared, a key list
            // that cannot be indexed) is answered too: the loop must go on.
            if (!e.matches(PyExc_Exception)) throw;
            return failure("======SERVER ERROR handling request=====", short_str(e.value()),
                           py::str("request failed: ") + describe(e));
        }
        py::str shown = short_repr(op);
        return failure("======SERVER ERROR unknown operation=====", shown, kv::format("unknown request operation {}", shown));
    }

    // A request that could not be received for want of memory (`size` bytes, or -1 when not even
    // its first part was taken) is not loaded; the server goes on with the next.
    py::object unreceivable(Py_ssize_t size) {
        py::str why = size < 0 ? py::str("out of memory while receiving a request; nothing was loaded")
                               : py::str(kv::format("out of memory while receiving a request of {} bytes; nothing was loaded",
                                                    py::int_(size)));
        return failure("======SERVER ERROR refused request=====", why, py::str("request refused: ") + why);
    }

    // A request of more than one part (all of them received and dropped) is not loaded.
    py::object several_parts(std::size_t parts) {
        py::str why = wire::several_parts("request", parts);
        return failure("======SERVER ERROR refused request=====", why, py::str("request refused: ") + why);
    }

  private:
    // Failing keys of one set request whose two console lines are printed; the rest are counted on
    // one line at the end, so that one request prints a bounded number of lines.
    static constexpr Py_ssize_t KEYS_SHOWN = 20;

    // Every key is tried; a failing key is printed and the reply tells the client that one failed.
    py::object set(py::handle d) {
        py::object offrep = kv::get_attr(cm_, n_offrep);
        keep_offrep_answers_of(offrep);
        bool direct = routes_itself(self_, true);
        Py_ssize_t failed = 0;
        auto apply = [&](py::handle key, py::handle value) {
            try {
                py::object routed = routed_key(offrep, key);
                refuse_private(routed);
                if (direct) route_set(self_, routed, value);
                else if (PyObject_SetItem(self_.ptr(), routed.ptr(), value.ptr()) < 0) throw py::error_already_set();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                if (++failed > KEYS_SHOWN) return;
                py::print(kv::format("======SERVER ERROR at setting key \"{}\"=====", short_str(key)));
                py::print(short_str(e.value()));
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
                items = kv::iterate(call_method(d, n_items));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return failure("======SERVER ERROR malformed request=====", short_str(e.value()),
                               py::str("malformed set request: ") + describe(e));
            }
            while (PyObject *pair_p = PyIter_Next(items.ptr())) {
                py::object pair = py::reinterpret_steal<py::object>(pair_p);
                apply(pair[py::int_(0)], pair[py::int_(1)]);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (failed > KEYS_SHOWN)
            py::print(kv::format("... and {} more keys failed", py::int_(failed - KEYS_SHOWN)));
        if (failed) return dumps(make_error(py::str("SOME OPERATION FAILED")));
        return success();
    }

    // One key answers its value bare; any other number of keys a list in key order.
    py::object get(py::handle d) {
        Py_ssize_t n = PyObject_Length(d.ptr());
        if (n < 0) {
            py::error_already_set e;
            if (!e.matches(PyExc_Exception)) throw e;
            return failure("======SERVER ERROR malformed request=====", short_str(e.value()),
                           py::str("malformed get request: ") + describe(e));
        }
        if (n == 1) {
            py::object key = d[py::int_(0)];
            py::object value;
            if (!lookup(key, value)) return value;
            return reply_for(key, value);
        }
        // A driver may make a new value at each read: the values are not all collected when the
        // sizes known of them already pass the limit (each value counted once, however often named).
        py::list values;
        py::list keys;
        std::unordered_set<PyObject *> counted;
        size_t least = 0;
        for (py::handle key : d) {
            py::object value;
            if (!lookup(py::reinterpret_borrow<py::object>(key), value)) return value;
            values.append(value);
            keys.append(key);
            least += counted.insert(value.ptr()).second ? wire::least_written(value) : 1;
            if (least > max_bytes_)
                return unpicklable(d, kv::format("its reply is larger than {} bytes, the limit {} sets (its first {} "
                                                 "values take at least {} bytes)",
                                                 py::int_(max_bytes_), py::str(LIMIT_NAME),
                                                 py::int_(PyList_GET_SIZE(values.ptr())), py::int_(least)));
        }
        return reply_for(keys, values, true);
    }

    // True with `value` set to the tree's answer; false with `value` set to the failure reply.
    bool lookup(py::object key, py::object &value) {
        try {
            refuse_private(key);
            if (routes_itself(self_, false)) {
                value = route_get(self_, key);
            } else {
                PyObject *r = PyObject_GetItem(self_.ptr(), key.ptr());
                if (!r) throw py::error_already_set();
                value = py::reinterpret_steal<py::object>(r);
            }
            return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::str shown = short_str(key);
            value = failure(kv::format("======SERVER ERROR at getting key \"{}\"=====", shown), short_str(e.value()),
                            kv::format("getting key \"{}\" failed: {}", shown, describe(e)));
            return false;
        }
    }

    // The pickled reply `value` to a get of `key` (or, with `several`, of the list of keys `key` and
    // the list of their values `value`), or the failure reply saying why it cannot be sent.
    py::object reply_for(py::handle key, py::handle value, bool several = false) {
        py::object why;
        bool over = false;
        if (written(value, why, over)) return why;
        if (several && !over) {
            // Name the key whose value cannot travel, when one alone cannot.  Each value is tried
            // once, however often the request names it.
            py::object one_why;
            std::unordered_set<PyObject *> tried;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                PyObject *one = PyList_GET_ITEM(value.ptr(), i);
                if (!tried.insert(one).second) continue;
                if (!written(one, one_why, over) && !over) return unpicklable(PyList_GET_ITEM(key.ptr(), i), one_why);
            }
        }
        return unpicklable(key, why);
    }

    // True with `data` the pickled value; false with `data` the error text: the error met, or the
    // limit its pickle would have passed (`over` then true).
    bool written(py::handle value, py::object &data, bool &over) {
        size_t stopped_at = 0;
        over = false;
        try {
            data = wire::dumps_within(value, max_bytes_, stopped_at);
            if (data) return true;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            data = describe(e);
            return false;
        }
        over = true;
        data = kv::format("its reply is larger than {} bytes, the limit {} sets (writing it stopped after {} bytes)",
                          py::int_(max_bytes_), py::str(LIMIT_NAME), py::int_(stopped_at));
        return false;
    }

    py::object unpicklable(py::handle key, py::handle why) {
        py::str shown = short_str(key);
        return failure(kv::format("======SERVER ERROR at replying to key \"{}\"=====", shown), py::reinterpret_borrow<py::object>(why),
                       kv::format("the value of key \"{}\" cannot be sent: {}", shown, why));
    }

    // Prints the two console lines and returns the pickled ERROR reply.
    py::object failure(const py::str &line, const py::object &detail, const py::object &text) {
        py::print(line);
        py::print(detail);
        return dumps(make_error(text));
    }

    py::object make_error(py::handle text) { return call_method(cm_, n_ERROR, text); }

    // Controllers recognise the success reply's bytes as they are.
    py::object success() { return py::reinterpret_borrow<py::object>(wire::success_reply()); }

    py::object dumps(py::handle value) { return wire::dumps(value); }

    py::handle self_;
    py::object cm_;
    size_t max_bytes_;
    py::object fallback_;

    // common's offrep answers of keys seen before.  common's own offrep is a pure function of the key
    // (it drops the "!" in front), so its answer for a key is kept: short text keys only, at most
    // KEPT_KEYS of them, and only while cm.offrep is that same function.  Anything else standing in
    // for it (a patch, a test's recorder) is called for every key.
    static constexpr Py_ssize_t KEPT_KEY_CHARS = 64;
    static constexpr Py_ssize_t KEPT_KEYS = 4096;
    py::object offrep_seen_;     // the offrep the answers below came from
    py::dict offrep_answers_;    // {key: routed key}
    bool offrep_pure_ = false;

    void keep_offrep_answers_of(py::handle offrep) {
        if (offrep.ptr() == offrep_seen_.ptr()) return;
        offrep_seen_ = py::reinterpret_borrow<py::object>(offrep);
        offrep_answers_ = py::dict();
        offrep_pure_ = false;
        if (!PyFunction_Check(offrep.ptr())) return;
        py::object module = kv::attr_opt(offrep, n_module);
        py::object qualname = kv::attr_opt(offrep, n_qualname);
        offrep_pure_ = module && qualname && kv::eq(module, py::str("kelvra.Utils.common")) && kv::eq(qualname, py::str("offrep"));
    }

    py::object routed_key(py::handle offrep, py::handle key) {
        bool keep = offrep_pure_ && PyUnicode_CheckExact(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) <= KEPT_KEY_CHARS;
        if (keep) {
            PyObject *known = PyDict_GetItemWithError(offrep_answers_.ptr(), key.ptr());
            if (known) return py::reinterpret_borrow<py::object>(known);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        py::object routed = call(offrep, key);
        if (keep && PyDict_GET_SIZE(offrep_answers_.ptr()) < KEPT_KEYS &&
            PyDict_SetItem(offrep_answers_.ptr(), key.ptr(), routed.ptr()) < 0)
            throw py::error_already_set();
        return routed;
    }
};

// Closes the socket at once (nothing queued is kept) and ends the context, so that the port is free
// again when main returns.  Errors here are reported as unraisable: they must not hide the cause
// that ended the loop.
void close_quietly(py::handle ctx, py::handle sock) {
    try {
        if (sock) get_attr(sock, n_close)(py::arg("linger") = 0);
        if (ctx) call_method(ctx, n_term);
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("closing the server socket");
    }
}

// Sends the reply to a request that failed in its receive.  When nothing of it was taken from the
// socket (the failure came before ZeroMQ handed over its first part), no reply is owed: the socket
// refuses the send as out of turn (EFSM), and the request is received again on the next pass.
void send_if_owed(py::handle send, py::handle reply) {
    static kv::Name n_ZMQError("ZMQError"), n_errno("errno"), n_EFSM("EFSM");
    py::object zmq = G_zmq.value();
    try {
        call(send, reply);
    } catch (py::error_already_set &e) {
        if (!e.matches(get_attr(zmq, n_ZMQError))) throw;
        py::object code = kv::attr_opt(e.value(), n_errno);
        if (!code || !kv::eq(code, get_attr(zmq, n_EFSM))) throw;
    }
}

// ---------------------------------------------------------------- the methods

py::object init(kv::Args &a) {
    call_method(G_Server.value(), n_init, a[0]);  // Server.__init__(self)
    set_attr(a[0], n_port, a[1]);
    set_attr(a[0], n_STOP, py::bool_(false));
    set_attr(a[0], n_host, a[2]);
    return py::none();
}

py::object stop(kv::Args &a) {
    set_attr(a[0], n_STOP, py::bool_(true));
    return py::none();
}

// Serves requests until STOP is true.  Each receive waits at most POLL_MS, so a stop from another
// thread ends the loop promptly even when no request comes.
py::object main_loop(kv::Args &a) {
    py::handle self = a[0];
    py::object zmq = G_zmq.value();
    py::object ctx = call_method(zmq, n_Context);
    set_attr(self, n_context, ctx);
    py::object sock;
    try {
        sock = call_method(ctx, n_make_socket, get_attr(zmq, n_REP));
        set_attr(self, n_socket, sock);
        call_method(sock, n_setsockopt, get_attr(zmq, n_LINGER), py::int_(0));
        call_method(sock, n_setsockopt, get_attr(zmq, n_RCVTIMEO), py::int_(POLL_MS));
        long long max_bytes =
            wire::limit_link_socket(zmq, sock, G_MAX_MESSAGE_BYTES.value(), LIMIT_NAME);
        wire::limit_replies(zmq, sock);
        py::object address = kv::steal(PyNumber_Remainder(
            py::str("tcp://%s:%s").ptr(), py::make_tuple(get_attr(self, n_host), get_attr(self, n_port)).ptr()));
        call_method(sock, n_bind, address);
        wire::Receiver receive(sock);
        py::object send = get_attr(sock, n_send);
        // Asking the socket for its events makes it read its command queue first, which the send
        // itself does at most every millisecond or so: among those commands, the news that the
        // replies a peer has read left the queue of its replies (wire/link_limits.hpp).  Without
        // it, a controller served between other peers' requests may find that queue looking full
        // and its reply dropped.
        wire::CommandReader read_commands(zmq, sock);
        py::object again = get_attr(zmq, n_Again);
        Exchange exchange(self, max_bytes);
        while (!stop_requested(self)) {
            py::object raw;
            std::size_t parts;
            // A MemoryError while a request is received (copying a large one out of ZeroMQ) is
            // answered like any refused request once the rest of it is dropped: what was
            // received is freed before the reply is made.
            bool received = true;
            try {
                raw = receive(parts);
            } catch (py::error_already_set &e) {
                if (e.matches(again)) continue;
                if (!e.matches(PyExc_MemoryError)) throw;
                received = false;
            }
            py::object reply;
            try {
                if (!received) {
                    receive.drop_rest();
                    reply = exchange.unreceivable(receive.size());
                } else {
                    reply = parts == 1 ? exchange.answer(raw) : exchange.several_parts(parts);
                }
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                reply = exchange.last_resort(e);
            }
            raw = py::object();
            read_commands();
            if (received) call(send, reply);
            else send_if_owed(send, reply);
        }
    } catch (...) {
        close_quietly(ctx, sock);
        throw;
    }
    close_quietly(ctx, sock);
    return py::none();
}

}  // namespace

void def_server_root(py::module_ &m) {
    py::object cls = kv::make_class(
        m, "ServerRoot", py::make_tuple(m.attr("Server")), py::dict(),
        "The instrument server: the tree of instruments built from a definition directory, and the\n"
        "loop that answers the controllers' set and get requests.\n"
        "\n"
        "ServerRoot(port_, host=\"127.0.0.1\"): serves tcp://host:port_ once main() runs; host\n"
        "\"0.0.0.0\" opens it to the network.  load_dir(path) builds the instruments; server[\"dev-key\"]\n"
        "= v and server[\"dev-key\"] do here what a set or get request of that key does.\n"
        "examples/instrument_server.py is a complete server process.");
    kv::method(cls, "__init__",
               {P("self"), P("port_").typed(kv::t_int()), P("host").kwonly().typed(kv::t_str()).def(py::str("127.0.0.1"))},
               init, "A server for tcp://host:port_ (port_ an int, host a text); nothing is bound until main().");
    kv::method(cls, "stop", {P("self")}, stop, "Make main() return after the request under way (sets STOP).");
    kv::method(cls, "main", {P("self")}, main_loop,
               "Bind tcp://host:port and answer requests, one at a time, until stop() is called or a client\n"
               "sets the key STOP; then free the port and return None.  A key that fails is printed on the\n"
               "console and its request answered with a failure reply; the loop goes on.");
}

}  // namespace servers
