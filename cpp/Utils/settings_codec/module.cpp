#include "settings_codec.hpp"

KV_MODULE(settings_codec, m) {
    using namespace settings_codec;
    py::module_ cm = py::module_::import("kelvra.Utils.common");
    m.attr("cm") = cm;
    cm.attr("rl")(cm);
    m.attr("json") = py::module_::import("json");
    def_writers(m);
    def_files(m);
    def_mux(m);
}
