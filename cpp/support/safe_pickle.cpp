#include "support/safe_pickle.hpp"

#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/shared_runtime.hpp"

#include <set>
#include <string>
#include <utility>

namespace kv {
namespace {

const std::set<std::pair<std::string, std::string>> &allowed() {
    static const std::set<std::pair<std::string, std::string>> names = {
        {"builtins", "complex"},   {"builtins", "set"},      {"builtins", "frozenset"},
        {"builtins", "bytearray"}, {"builtins", "slice"},    {"builtins", "range"},
        {"numpy", "ndarray"},      {"numpy", "dtype"},
        {"numpy._core.multiarray", "_reconstruct"},          {"numpy._core.multiarray", "scalar"},
        {"numpy.core.multiarray", "_reconstruct"},           {"numpy.core.multiarray", "scalar"},
        {"numpy._core.numeric", "_frombuffer"},              {"numpy.core.numeric", "_frombuffer"},
        {"kelvra.Utils.common", "OP"},    {"kelvra.Utils.common", "ERROR"},
        {"kelvra.Utils.common", "SEL_ACT"}, {"kelvra.Utils.common", "MSET"},
    };
    return names;
}

PyObject *make_unpickler_class() {
    py::object base = py::module_::import("pickle").attr("Unpickler");
    py::dict ns;
    ns["__module__"] = "kelvra";
    ns["__qualname__"] = "SafeUnpickler";
    py::object made = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "SafeUnpickler", py::make_tuple(base), ns);
    method(made, "find_class", {P("self"), P("module"), P("name")}, [base](Args &a) -> py::object {
        std::string module = message_text(a[1]);
        std::string name = message_text(a[2]);
        if (!pickle_allowed(module, name)) {
            py::object err = py::module_::import("pickle").attr("UnpicklingError");
            raise(err, "refused to load " + module + "." + name + ": only plain data is accepted from the network");
        }
        return base.attr("find_class")(a[0], a[1], a[2]);
    });
    return made.release().ptr();
}

// The one unpickler class of the process (see shared_runtime.hpp).
py::object unpickler_class() {
    static PyObject *cls = nullptr;
    if (!cls) cls = detail::shared(&detail::SharedRuntime::safe_unpickler, make_unpickler_class);
    return py::reinterpret_borrow<py::object>(cls);
}

}  // namespace

bool pickle_allowed(const std::string &module, const std::string &name) {
    return allowed().count({module, name}) > 0;
}

py::object safe_loads(py::handle data) {
    py::object stream = py::module_::import("io").attr("BytesIO")(data);
    return unpickler_class()(stream).attr("load")();
}

}  // namespace kv
