#include "run_core.hpp"

namespace run_core {

void def_alias_maps(py::module_ &m) { (void)m; }

}  // namespace run_core
