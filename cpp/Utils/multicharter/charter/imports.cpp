// The head of the module body: chart_style's public names, the clipboard package when it can be
// imported (hasCliper tells), and common.
#include "charter.hpp"

namespace charter {

void body_imports(py::module_ &m) {
    kv::star_import(m, py::module_::import("kelvra.Utils.multicharter.chart_style"));
    // The clipboard is optional: any failure of its import only turns copying off.
    try {
        m.attr("pc") = py::module_::import("pyperclip");
        m.attr("hasCliper") = py::bool_(true);
    } catch (py::error_already_set &) {
        m.attr("hasCliper") = py::bool_(false);
    }
    kv::import_common(m);
}

}  // namespace charter
