#include "root.hpp"

namespace run_core {

void def_root_core(py::handle cls) { (void)cls; }
void def_root_del(py::handle cls) { (void)cls; }

}  // namespace run_core
