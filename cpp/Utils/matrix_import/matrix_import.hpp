// Module kelvra.Utils.matrix_import: named blocks of numbers in comma-separated text.
#pragma once

#include "support/kv.hpp"

namespace matrix_import {
namespace py = pybind11;

void def_reader(py::module_ &m);  // load_mtx_csv, digest

}  // namespace matrix_import
