#include "run_core.hpp"

namespace run_core {

void def_run_helpers_head(py::module_ &m) { (void)m; }
void def_expand_settings(py::module_ &m) { (void)m; }
void def_run_helpers_tail(py::module_ &m) { (void)m; }

}  // namespace run_core
