#include "root.hpp"

namespace run_core {

void def_root(py::module_ &m) {
    py::object cls = kv::make_class(m, "Root");
    def_root_core(cls);
    def_root_sorting(cls);
    def_root_loading(cls);
    def_root_runs(cls);
    def_root_batched(cls);
    def_root_del(cls);
}

}  // namespace run_core
