// The imports and constants at the head of the module body.
#include "run_core.hpp"
#include "module_globals.hpp"

#include "wire/link_limits.hpp"

namespace run_core {

void body_imports(py::module_ &m) {
    auto imp = [](const char *name) { return py::module_::import(name); };

    m.attr("Iterable") = imp("collections.abc").attr("Iterable");
    m.attr("threading") = imp("threading");
    m.attr("time") = imp("time");
    m.attr("os") = imp("os");
    m.attr("regex") = imp("regex");
    m.attr("np") = imp("numpy");
    m.attr("tqdm") = imp("tqdm").attr("tqdm");

    // common first, reloaded through its own rl; then the two sibling modules, each reloaded
    // through common's rl right after it is imported.
    kv::import_common(m);
    kv::import_reloaded(m, "settings_codec", "kelvra.Utils.settings_codec");
    kv::import_reloaded(m, "h5_store", "kelvra.Utils.h5_store");

    m.attr("zmq") = imp("zmq");
    py::object mp = imp("multiprocessing");
    m.attr("mp") = mp;
    kv::use_spawn_start_method(mp);

    m.attr("PAUSE_TIME") = py::int_(1);
    // The largest reply the controller's socket takes, in bytes (wire/link_limits.hpp).
    m.attr("MAX_MESSAGE_BYTES") = py::int_(wire::MAX_MESSAGE_BYTES);
}

}  // namespace run_core
