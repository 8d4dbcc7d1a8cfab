// Registration of the ordering functions in the module body's order.
#include "ordering.hpp"

namespace run_core {

void def_ordering(py::module_ &m) {
    ordering::def_node_tree(m);   // IEV, isiev, toiev
    ordering::def_ref_graph(m);   // is_outer_ref_list .. load_ref_liev
    ordering::def_topo_order(m);  // topo_KAHN_dict_iev, topo_KAHN_list_iev, topo_KAHN
    ordering::def_vol_hoist(m);   // clear_vol_dict .. locate_cab
}

}  // namespace run_core
