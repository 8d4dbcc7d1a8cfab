#include "root.hpp"

namespace run_core {

void def_root_sorting(py::handle cls) { (void)cls; }

}  // namespace run_core
