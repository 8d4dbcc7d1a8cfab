// The module's imports and its start method.
#include "servers.hpp"

namespace servers {

void body_imports(py::module_ &m) {
    py::module_ cm = py::module_::import("kelvra.Utils.common");
    m.attr("cm") = cm;
    cm.attr("rl")(cm);
    py::module_ codec = py::module_::import("kelvra.Utils.settings_codec");
    m.attr("settings_codec") = codec;
    cm.attr("rl")(codec);
    m.attr("os") = py::module_::import("os");
    m.attr("mp") = py::module_::import("multiprocessing");
    m.attr("zmq") = py::module_::import("zmq");
    // Worker processes start fresh; a start method chosen earlier by the process stays.
    try {
        m.attr("mp").attr("set_start_method")("spawn");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace servers
