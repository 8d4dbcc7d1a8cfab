/*
 * Fills the namespace: imported names first, then the constant and both boxes.
 */
#include "box_store.hpp"

KV_MODULE(box_store, box_store::module_scope, m) {
    using namespace box_store;
    body_imports(m);
    def_constants(m);
    def_point_data_box(m);
    def_trace_data_box(m);
}
