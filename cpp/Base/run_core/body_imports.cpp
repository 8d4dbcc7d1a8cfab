#include "run_core.hpp"

namespace run_core {

void body_imports(py::module_ &m) { (void)m; }

}  // namespace run_core
