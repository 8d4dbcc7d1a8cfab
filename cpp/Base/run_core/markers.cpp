#include "run_core.hpp"

namespace run_core {

void def_markers(py::module_ &m) { (void)m; }

}  // namespace run_core
