// Files opened through Python (`open`, csv readers over them, ...) and closed on every path.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

namespace kv {
namespace py = pybind11;

// Runs use(f), then f.close(), and returns what `use` returned.  When `use` fails, f is closed too
// and the failure of `use` is what the caller sees (a failure of that close is dropped).
template <class F> auto with_closing(py::object f, F &&use) -> decltype(use(f)) {
    auto close_after_failure = [&f] {
        try {
            f.attr("close")();
        } catch (py::error_already_set &) {
        }
    };
    if constexpr (std::is_void_v<decltype(use(f))>) {
        try {
            use(f);
        } catch (...) {
            close_after_failure();
            throw;
        }
        f.attr("close")();
    } else {
        decltype(use(f)) result;
        try {
            result = use(f);
        } catch (...) {
            close_after_failure();
            throw;
        }
        f.attr("close")();
        return result;
    }
}

}  // namespace kv
