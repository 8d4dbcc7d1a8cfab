// The window's process side: run (application, window, 50 ms timer, event loop) and update, the
// queue drain that each timer tick runs. A tick drains for at most about 100 ms and leaves the
// rest for the next tick, so that user input is served between ticks even under a flood; every
// message still gets its own redraw.
#include "grapher.hpp"

#include "support/display.hpp"

#include <chrono>
#include <optional>

namespace grapher {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto tick_budget = std::chrono::milliseconds(100);

// The end of the running tick's budget; unset outside a tick (a direct call of update drains the
// whole queue).
std::optional<Clock::time_point> tick_deadline;
// Messages taken off a queue so far; a tick retries update after a failure only when that failure
// came with a message taken (a queue whose empty or get fails is not asked again in the same tick).
unsigned long long messages_taken = 0;

kv::Name n_empty("empty"), n_get("get"), n_arg("arg"), n_roll("roll"), n_setCN("setCN"), n_up("up"), n_ut("ut"),
    n_QApplication("QApplication"), n_instance("instance"), n_initGui("initGui"), n_show("show"), n_QTimer("QTimer"),
    n_timeout("timeout"), n_start("start"), n_exec_("exec_"), n_stop("stop");

// The message classes, as the module binds them when a drain starts.
Global G_Clear{"Clear"}, G_PRoll{"PRoll"}, G_CN{"CN"}, G_Points{"Points"}, G_Traces{"Traces"};

// The timer's slot: update, once more after each message that failed (its traceback printed), until
// the queue is empty or the tick's budget is spent.
py::object tick_impl(kv::Args &a) {
    struct Scope {
        Scope() { tick_deadline = Clock::now() + tick_budget; }
        ~Scope() { tick_deadline.reset(); }
    } scope;
    for (;;) {
        unsigned long long taken = messages_taken;
        try {
            kv::call_method(a[0], n_update);
            return py::none();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            kv::print_current_exception();
        }
        if (messages_taken == taken || Clock::now() >= *tick_deadline) return py::none();
    }
}

// The tick bound to the window. Its function is made once and kept: Qt's binding holds a bound
// method's function only as a borrowed reference.
py::object make_tick(py::handle self) {
    static PyObject *tick = nullptr;
    if (!tick) {
        kv::FunctionSpec spec{"update", "RTP.update", "", {P("self"), P::star("args")}, py::object()};
        tick = kv::make_function(module_scope.module(), std::move(spec), kv::slot(tick_impl)).release().ptr();
    }
    return kv::steal(PyMethod_New(tick, self.ptr()));
}

py::object run(kv::Args &a) {
    py::handle self = a[0];
    kv::set_attr(self, n_fifo, a[1]);
    // The window's process normally has no application yet; one that has (an embedding program,
    // a test session) lends its own, since a process can hold only one.
    py::object QApplication = kv::get_attr(G_QtWidgets.get(), n_QApplication);
    py::object app = kv::call_method(QApplication, n_instance);
    if (app.is_none()) {
        // Qt ends the process when it finds no display (support/display.hpp): an error instead.
        std::string missing = kv::missing_display();
        if (!missing.empty())
            kv::raise(PyExc_RuntimeError, "RTP.run opens a window, and there is " + missing +
                                              ": Qt would end the process. Run it under a display, or without one "
                                              "with QT_QPA_PLATFORM=offscreen (nothing is shown then).");
        app = kv::call(QApplication, py::list());
    }
    kv::call_method(self, n_initGui);
    kv::call_method(self, n_show);
    py::object timer = kv::call(kv::get_attr(G_QtCore.get(), n_QTimer));
    kv::set_attr(self, n_timer, timer);
    kv::call_method(kv::get_attr(timer, n_timeout), n_connect, make_tick(self));
    kv::call_method(timer, n_start, py::int_(50));
    kv::call_method(app, n_exec_);
    // The window is closed: no further tick (the application may outlive this call).
    kv::call_method(timer, n_stop);
    return py::none();
}

py::object update(kv::Args &a) {
    py::handle self = a[0];
    py::object fifo = kv::get_attr(self, n_fifo);
    py::object Clear = G_Clear.value(), PRoll = G_PRoll.value(), CN = G_CN.value(), Points = G_Points.value(),
               Traces = G_Traces.value();
    while (!kv::truth(kv::call_method(fifo, n_empty))) {
        py::object W = kv::call_method(fifo, n_get);
        ++messages_taken;
        bool update_flag = false;
        py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(W.ptr()));
        if (kv::eq(cls, Clear)) {
            kv::call_method(self, n_clear);
            kv::call_method(self, n_clear_plot);
        } else if (kv::eq(cls, PRoll)) {
            kv::call_method(kv::get_attr(self, n_P), n_roll);
            update_flag = true;
        } else if (kv::eq(cls, CN)) {
            py::object mode = kv::get_attr(W, n_mode);
            if (kv::compare_truth(mode, kv::text("P"), Py_EQ))
                kv::call_method(kv::get_attr(self, n_P), n_setCN, kv::get_attr(W, n_arg));
            else if (kv::compare_truth(mode, kv::text("T"), Py_EQ))
                kv::call_method(kv::get_attr(self, n_T), n_setCN, kv::get_attr(W, n_arg));
            kv::call_method(self, n_update_comb);
            kv::call_method(self, n_switch_to_last_option);
        } else if (kv::eq(cls, Points)) {
            kv::call_method(kv::get_attr(self, n_P), n_up, kv::get_attr(W, n_arg));
            update_flag = true;
        } else if (kv::eq(cls, Traces)) {
            kv::call_method(kv::get_attr(self, n_T), n_ut, kv::get_attr(W, n_arg));
            update_flag = true;
        }
        kv::call_method(self, n_updatePlot, py::bool_(update_flag));
        if (tick_deadline && Clock::now() >= *tick_deadline) break;  // the rest waits for the next tick
    }
    return py::none();
}

}  // namespace

void def_rtp_intake(py::handle cls) {
    kv::method(cls, "run", {P("self"), P("fifo_")}, run,
               "Show the window fed by the message queue fifo_ and return when it is closed.");
    kv::method(cls, "update", {P("self")}, update,
               "Take the waiting plot messages off the queue, store each in its mode's snapshot and redraw.");
}

}  // namespace grapher
