#include "settings_codec.hpp"

KV_MODULE(settings_codec, m) {
    using namespace settings_codec;
    module_scope.set(m);
    kv::import_common(m);
    m.attr("json") = py::module_::import("json");
    def_writers(m);
    def_files(m);
    def_mux(m);
}
