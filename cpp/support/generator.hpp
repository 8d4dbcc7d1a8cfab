// Python generators written as C++20 coroutines.
//
//   kv::Gen body(kv::Frame &f) {              // f.args: the arguments the generator was made with
//       py::object got = co_yield f.args[0];  // what send() passed (None for next()); a throw() raises here
//       kv::Resumed r = co_yield kv::raw(f.args[1]);  // the same without raising: r.exc holds a thrown exception
//       py::object sub_result;
//       KV_YIELD_FROM(f.sub, sub_result, some_iterable);   // `sub_result = yield from some_iterable`
//       co_return py::none();                 // every body ends with co_return
//   }
//   py::object g = kv::make_generator(body, kv::frame(x), "name", "qualname", module_scope.module());
//
// The object has __iter__, __next__, send, throw and close, is registered as a
// collections.abc.Generator, and does nothing until the first next().
//
// The body keeps what it holds across a suspension in its state (a kv::GenState the generator
// owns): the state shows every Python object it holds to the cycle collector (traverse), so a
// generator in a reference cycle (`x.g = gen(x)`) is collected as a Python generator is. Locals of the
// coroutine that live across a `co_yield` are not seen by the collector: a value sent in may stay in
// one, but what the body works on (its arguments, sub-iterators, objects it walks) belongs in the state.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv {
namespace py = pybind11;

struct Resumed {
    py::object value;  // the value sent (None for next)
    py::object exc;    // an exception instance thrown in, or null
};

struct Raw {
    py::object value;
};
inline Raw raw(py::object v) { return Raw{std::move(v)}; }

class Gen {
  public:
    struct promise_type {
        // Declared so that the promise is never built from the coroutine's own parameters (C++20
        // would otherwise aggregate-initialise these members from them).
        promise_type() {}

        py::object yielded;
        py::object sent;
        py::object thrown;
        py::object result;
        std::exception_ptr error;

        Gen get_return_object() { return Gen(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void unhandled_exception() { error = std::current_exception(); }
        void return_value(py::object v) { result = std::move(v); }

        struct Awaiter {
            promise_type *p;
            bool await_ready() noexcept { return false; }
            void await_suspend(std::coroutine_handle<>) noexcept {}
            py::object await_resume();
        };
        struct RawAwaiter {
            promise_type *p;
            bool await_ready() noexcept { return false; }
            void await_suspend(std::coroutine_handle<>) noexcept {}
            Resumed await_resume();
        };
        Awaiter yield_value(py::object v) {
            yielded = std::move(v);
            return Awaiter{this};
        }
        RawAwaiter yield_value(Raw r) {
            yielded = std::move(r.value);
            return RawAwaiter{this};
        }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    explicit Gen(handle_type h) : h_(h) {}
    Gen(Gen &&o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    Gen(const Gen &) = delete;
    Gen &operator=(const Gen &) = delete;
    ~Gen() {
        if (h_) h_.destroy();
    }
    handle_type release() {
        auto h = h_;
        h_ = nullptr;
        return h;
    }

  private:
    handle_type h_;
};

// Drives a sub-iterator the way `yield from` does (used by KV_YIELD_FROM).
class Delegation {
  public:
    explicit Delegation(py::handle iterable);
    bool step();                       // false once the sub-iterator is exhausted
    py::object value() const { return value_; }
    void resumed(Resumed r) { pending_ = std::move(r); }
    py::object result() const { return result_; }
    // Visits the objects held, for the state's traverse.
    int traverse(visitproc visit, void *arg) const;

  private:
    py::object it_;
    py::object value_;
    py::object result_;
    Resumed pending_;
};

// The state a generator body keeps across its suspensions. traverse() visits every Python object
// the state holds (Py_VISIT on each, as a type's tp_traverse does); the generator drops the state
// when it finishes, is closed or is cleared by the collector.
struct GenState {
    virtual ~GenState() = default;
    virtual int traverse(visitproc visit, void *arg) const = 0;
};

// Visits the object a py::object holds (nothing when it is null).
inline int visit_object(const py::object &o, visitproc visit, void *arg) {
    return o ? visit(o.ptr(), arg) : 0;
}

// The common state: the arguments the generator was made with, and one `yield from` in progress.
struct Frame final : GenState {
    std::vector<py::object> args;
    std::optional<Delegation> sub;
    int traverse(visitproc visit, void *arg) const override;
};
template <class... A> std::unique_ptr<Frame> frame(A &&...args) {
    auto f = std::make_unique<Frame>();
    (f->args.push_back(py::reinterpret_borrow<py::object>(py::handle(args))), ...);
    return f;
}

namespace detail {
py::object make_generator(Gen &&body, std::unique_ptr<GenState> state, const std::string &name,
                          const std::string &qualname, py::handle module);
}

// Wraps body(*state) as a Python generator object that owns the state. An error that leaves the
// body gets a traceback entry naming `qualname` in `module` (the module object that made it), as a
// Python generator's frame adds its own.
template <class S>
py::object make_generator(Gen (*body)(S &), std::unique_ptr<S> state, const std::string &name,
                          const std::string &qualname, py::handle module) {
    S &s = *state;
    Gen g = body(s);  // the frame only refers to the state, which the generator object owns
    return detail::make_generator(std::move(g), std::move(state), name, qualname, module);
}

}  // namespace kv

// `kv_result_ = yield from kv_iterable_`, delegating through `kv_slot_` (a std::optional<Delegation>
// of the body's state, so that the collector sees the sub-iterator).
#define KV_YIELD_FROM(kv_slot_, kv_result_, kv_iterable_)                          \
    do {                                                                           \
        (kv_slot_).emplace((kv_iterable_));                                        \
        while ((kv_slot_)->step()) (kv_slot_)->resumed(co_yield ::kv::raw((kv_slot_)->value())); \
        (kv_result_) = (kv_slot_)->result();                                       \
        (kv_slot_).reset();                                                        \
    } while (0)
