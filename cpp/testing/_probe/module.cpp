// A small module that exercises the runtime directly, for the runtime's own tests.
#include "support/display.hpp"
#include "support/kv.hpp"
#include "wire/wire.hpp"

namespace py = pybind11;
using kv::P;

namespace {

// This sits at namespace scope because capture-free code needs it: the coroutine nested and the
// generator makers below all call probe_scope.module() for the module they hand to make_generator.
kv::ModuleScope probe_scope;

// Yields n, n-1, down to 1 and returns the sum of the values sent in. For n = 3, sending 5, None
// and 7 in reply to 3, 2 and 1 returns 12. An n of zero or less yields nothing and returns 0.
kv::Gen countdown(kv::Frame &f) {
    long total = 0;
    for (long i = py::cast<long>(f.args[0]); i > 0; --i) {
        py::object got = co_yield py::int_(i);
        if (!got.is_none()) {
            // The type test comes first so that a sent number is never cast to a string. Any other
            // text falls through to the cast to long, which throws.
            if (py::isinstance<py::str>(got) && py::cast<std::string>(got) == "boom")
                kv::raise(PyExc_ValueError, "boom received");
            total += py::cast<long>(got);
        }
    }
    co_return py::int_(total);
}

// For n = 2, with only None sent, the yields are "start", 2, 1 and ("inner returned", 0).
kv::Gen nested(kv::Frame &f) {
    co_yield py::str("start");
    py::object inner;
    KV_YIELD_FROM(f.sub, inner,
                  kv::make_generator(countdown, kv::frame(f.args[0]), "countdown", "countdown", probe_scope.module()));
    co_yield py::make_tuple(py::str("inner returned"), inner);
    co_return py::none();
}

// Several parameters of Python-object type: the body must see them as arguments only.
kv::Gen triple(kv::Frame &f) {
    // The generator's return value is whatever was sent in reply to this single yield, None under
    // plain iteration.
    py::object got = co_yield py::make_tuple(f.args[0], f.args[1], f.args[2]);
    co_return got;
}

}  // namespace

KV_MODULE(_probe, probe_scope, m) {
    py::module_ cm = py::module_::import("kelvra.Utils.common");
    // Reads the count through the dict's get, since a plain attribute read would raise on the
    // first run. The count goes from absent to 1, and to 2 if this body runs again on the same
    // module.
    m.attr("loads") = py::int_(m.attr("__dict__").attr("get")("loads", 0)) + py::int_(1);

    // The body tests no types, so a refused argument is the work of the parameter declarations.
    kv::def(m, "typed",
            {P("d").typed(kv::t_dict()), P("l").typed(kv::t_list()), P("s").typed(kv::t_str()),
             P("i").typed(kv::t_int())},
            [](kv::Args &a) { return py::make_tuple(a[0], a[1], a[2], a[3]); });
    kv::def(m, "exact2", {P("a"), P("b")}, [](kv::Args &a) { return py::make_tuple(a[0], a[1]); });
    kv::def(m, "ranged", {P("a"), P("b"), P("c").def(py::int_(1))},
            [](kv::Args &a) { return py::make_tuple(a[0], a[1], a[2]); });
    kv::def(m, "star", {P("a"), P::star("args"), P("k").kwonly().def(py::none()), P::kwargs("kw")},
            [](kv::Args &a) { return py::make_tuple(a[0], a[1], a[2], a[3]); });
    // The default list is created once, when this registration runs, and not inside the body. The
    // body changes the list it is handed, so a caller's own acc is modified too.
    kv::def(m, "shared", {P("x"), P("acc").def(py::list())},
            [](kv::Args &a) {
                a[1].attr("append")(a[0]);
                return a[1];
            },
            "Append x to acc and return acc.");
    // The frame carries n to the coroutine, which reads it back as f.args[0].
    kv::def(m, "countdown", {P("n")},
            [](kv::Args &a) {
                return kv::make_generator(countdown, kv::frame(a[0]), "countdown", "countdown", probe_scope.module());
            });
    kv::def(m, "triple", {P("a"), P("b"), P("c")},
            [](kv::Args &a) {
                return kv::make_generator(triple, kv::frame(a[0], a[1], a[2]), "triple", "triple", probe_scope.module());
            });
    kv::def(m, "nested", {P("n")}, [](kv::Args &a) {
        return kv::make_generator(nested, kv::frame(a[0]), "nested", "nested", probe_scope.module());
    });
    kv::def(m, "call_with_context", {P("f"), P("what")}, [](kv::Args &a) {
        // The prefix is passed as a callable, so a[1] is turned into text only if with_context
        // asks for it.
        return kv::with_context([&] { return "while calling " + kv::message_text(a[1]) + ": "; },
                                [&] { return a[0](); });
    });
    kv::def(m, "check", {P("flag")}, [](kv::Args &a) {
        // The cast accepts None as false and numbers by their truth, but a list has no bool slot
        // and fails the cast instead of being tested for emptiness.
        KV_ASSERT(py::cast<bool>(a[0]), "flag is false");
        return py::none();
    });
    kv::def(m, "say", {P::star("args")}, [](kv::Args &a) {
        py::print(*a.tuple(0));
        return py::none();
    });

    kv::def(m, "apply", {P("f"), P("x")}, [](kv::Args &a) { return a[0](a[1]); });
    kv::def(m, "safe_loads", {P("data")}, [](kv::Args &a) { return wire::safe_loads(a[0]); });
    kv::def(m, "dumps", {P("obj")}, [](kv::Args &a) { return wire::dumps(a[0]); });
    // the pickle of a reply within `limit` bytes, or None
    kv::def(m, "dumps_within", {P("obj"), P("limit")}, [](kv::Args &a) -> py::object {
        size_t written = 0;
        py::object data = wire::dumps_within(a[0], a[1].cast<size_t>(), written);
        // A null object stands for a pickle over the limit and has to become None before it goes
        // back to Python.
        return data ? data : py::none();
    });
    kv::def(m, "x_server_answers", {P("display")},
            [](kv::Args &a) { return py::bool_(kv::x_server_answers(a[0].cast<std::string>())); });
    kv::def(m, "short_repr", {P("obj"), P("limit").def(py::int_(wire::TEXT_LIMIT))},
            [](kv::Args &a) { return wire::short_repr(a[0], a[1].cast<Py_ssize_t>()); });
    kv::def(m, "short_str", {P("obj"), P("limit").def(py::int_(wire::TEXT_LIMIT))},
            [](kv::Args &a) { return wire::short_str(a[0], a[1].cast<Py_ssize_t>()); });

    py::object Base = kv::make_class(m, "Base");
    kv::method(Base, "__init__", {P("self"), P("v")}, [](kv::Args &a) {
        a[0].attr("v") = a[1];
        return py::none();
    });
    // Base(3).describe() gives "Base:3"; a subclass Sub whose value() returns 7 gives "Sub:7".
    kv::method(Base, "describe", {P("self")}, [](kv::Args &a) {
        // Looked up on the instance so that a subclass or an instance attribute is honoured.
        return py::str("{}:{}").attr("format")(py::type::of(a[0]).attr("__name__"), a[0].attr("value")());
    });
    kv::method(Base, "value", {P("self")}, [](kv::Args &a) { return a[0].attr("v"); });

    // A new class whose method's default is the class itself (a cycle through the function), not
    // kept by the module.
    kv::def(m, "make_selfref_class", {}, [m](kv::Args &) mutable {
        // m is the lambda's own copy, because this runs after the module body has returned.
        py::object cls = kv::make_class(m, "Selfref");
        // make_class leaves the class as an attribute of m. Once that is deleted, only the
        // caller's reference and the cycle keep the class alive, so freeing it takes the cyclic
        // collector.
        py::delattr(m, "Selfref");
        kv::method(cls, "kind", {P("self"), P("of").def(cls)}, [](kv::Args &a) { return a[1]; });
        return cls;
    });

    // A widget class with a Qt base, created only when asked (tests set up Qt first).
    kv::def(m, "make_widget_class", {}, [m](kv::Args &) mutable {
        py::object QWidget = py::module_::import("PyQt5.QtWidgets").attr("QWidget");
        py::object cls = kv::make_class(m, "KeyWidget", py::make_tuple(QWidget));
        kv::method(cls, "__init__", {P("self")}, [QWidget](kv::Args &a) {
            // The override replaces QWidget's __init__, so the base must be initialised
            // explicitly; PyQt rejects use of a widget whose base __init__ never ran.
            QWidget.attr("__init__")(a[0]);
            a[0].attr("keys") = py::list();
            return py::none();
        });
        kv::method(cls, "keyPressEvent", {P("self"), P("ev")}, [](kv::Args &a) {
            // Keeps the key code and not the event, which Qt owns and may destroy once the handler
            // returns.
            a[0].attr("keys").attr("append")(a[1].attr("key")());
            return py::none();
        });
        // ticks is set before the raise, so a test can tell that the body ran even though the
        // guarded call prints the error and returns None. The star parameter takes whatever
        // arguments a signal passes.
        kv::method(cls, "onTick", {P("self"), P::star("args")}, kv::slot([](kv::Args &a) -> py::object {
                       a[0].attr("ticks") = py::int_(1);
                       kv::raise(PyExc_RuntimeError, "tick failed");
                   }));
        return cls;
    });
}
