#include "run_core.hpp"

namespace run_core {

void def_climax(py::module_ &m) { (void)m; }
void def_patterns(py::module_ &m) { (void)m; }
void def_key_strings(py::module_ &m) { (void)m; }

}  // namespace run_core
