/*
 * Fills the module's namespace: the shared imports, json, then writers, file functions and
 * multiplexing.
 */
#include "settings_codec.hpp"

KV_MODULE(settings_codec, settings_codec::module_scope, m) {
    using namespace settings_codec;
    kv::import_common(m);
    m.attr("json") = py::module_::import("json");
    def_writers(m);
    def_files(m);
    def_mux(m);
}
