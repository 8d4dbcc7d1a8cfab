/*
 * Fills the module namespace with chart_style's names, then the common ones.
 */
#include "cmd_feed.hpp"

namespace cmd_feed {

void body_imports(py::module_ &m) {
    kv::star_import(m, py::module_::import("kelvra.Utils.multicharter.chart_style"));
    kv::import_common(m);
}

}  // namespace cmd_feed
