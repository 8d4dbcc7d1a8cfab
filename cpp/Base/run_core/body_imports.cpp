// The imports and constants at the head of the module body.
#include "run_core.hpp"
#include "module_globals.hpp"

namespace run_core {

void body_imports(py::module_ &m) {
    set_module(m);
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
    py::object cm = imp("kelvra.Utils.common");
    m.attr("cm") = cm;
    cm.attr("rl")(cm);
    py::object settings_codec = imp("kelvra.Utils.settings_codec");
    m.attr("settings_codec") = settings_codec;
    m.attr("cm").attr("rl")(settings_codec);
    py::object h5_store = imp("kelvra.Utils.h5_store");
    m.attr("h5_store") = h5_store;
    m.attr("cm").attr("rl")(h5_store);

    m.attr("zmq") = imp("zmq");
    py::object mp = imp("multiprocessing");
    m.attr("mp") = mp;
    // A start method chosen earlier by the process stays; the refusal is expected and dropped.
    try {
        mp.attr("set_start_method")("spawn");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }

    m.attr("PAUSE_TIME") = py::int_(1);
}

}  // namespace run_core
