// Module kelvra.Utils.multicharter.cmd_feed: QueueHandler, the multi-plot window's reader of plot
// commands.  module.cpp runs the pieces in the body's order.
#pragma once

#include "support/kv.hpp"

namespace cmd_feed {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

void body_imports(py::module_ &m);     // chart_style's names, common
void def_queue_handler(py::module_ &m); // QueueHandler

}  // namespace cmd_feed
