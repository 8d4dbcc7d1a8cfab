// Module kelvra.Utils.matrix_import: named blocks of numbers in comma-separated text.
#pragma once

#include "support/kv.hpp"

namespace matrix_import {

// The module's namespace, set before the module body runs, and its module-level names.
inline kv::ModuleScope module_scope;
using Global = kv::ModuleGlobal<module_scope>;
namespace py = pybind11;

void def_reader(py::module_ &m);  // load_mtx_csv, digest

}  // namespace matrix_import
