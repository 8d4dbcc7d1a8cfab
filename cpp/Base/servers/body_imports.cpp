// The module's imports and its start method.
#include "servers.hpp"

#include "wire/link_limits.hpp"

namespace servers {

void body_imports(py::module_ &m) {
    kv::import_common(m);
    kv::import_reloaded(m, "settings_codec", "kelvra.Utils.settings_codec");
    m.attr("os") = py::module_::import("os");
    m.attr("mp") = py::module_::import("multiprocessing");
    m.attr("zmq") = py::module_::import("zmq");
    // The largest request the server's socket takes, in bytes (wire/link_limits.hpp).
    m.attr("MAX_MESSAGE_BYTES") = py::int_(wire::MAX_MESSAGE_BYTES);
    // Worker processes start fresh; a start method chosen earlier by the process stays.
    kv::use_spawn_start_method(m.attr("mp"));
}

}  // namespace servers
