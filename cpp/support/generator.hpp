// Python generators written as C++20 coroutines.
//
//   kv::Gen body(py::object x) {
//       py::object got = co_yield x;          // what send() passed (None for next()); a throw() raises here
//       kv::Resumed r = co_yield kv::raw(x);  // the same without raising: r.exc holds a thrown exception
//       py::object sub_result;
//       KV_YIELD_FROM(sub_result, some_iterable);   // `sub_result = yield from some_iterable`
//       co_return py::none();                 // every body ends with co_return
//   }
//   py::object g = kv::make_generator(body(x), "name", "qualname");
//
// The object has __iter__, __next__, send, throw and close, is registered as a
// collections.abc.Generator, and does nothing until the first next().
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <string>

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

// Wraps a coroutine as a Python generator object.
py::object make_generator(Gen &&body, const std::string &name, const std::string &qualname);

// Drives a sub-iterator the way `yield from` does (used by KV_YIELD_FROM).
class Delegation {
  public:
    explicit Delegation(py::handle iterable);
    bool step();                       // false once the sub-iterator is exhausted
    py::object value() const { return value_; }
    void resumed(Resumed r) { pending_ = std::move(r); }
    py::object result() const { return result_; }

  private:
    py::object it_;
    py::object value_;
    py::object result_;
    Resumed pending_;
};

}  // namespace kv

#define KV_YIELD_FROM(kv_result_, kv_iterable_)                                     \
    do {                                                                    \
        ::kv::Delegation kv_delegation_((kv_iterable_));                        \
        while (kv_delegation_.step())                                       \
            kv_delegation_.resumed(co_yield ::kv::raw(kv_delegation_.value())); \
        (kv_result_) = kv_delegation_.result();                                 \
    } while (0)
