// Module body: chart_style's names, the common module and the constant.
#include "box_store.hpp"

namespace box_store {

void body_imports(py::module_ &m) {
    kv::star_import(m, py::module_::import("kelvra.Utils.multicharter.chart_style"));
    kv::import_common(m);
}

void def_constants(py::module_ &m) { m.attr("PAUSE_TIME") = 1; }

}  // namespace box_store
