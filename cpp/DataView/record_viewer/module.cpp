/*
 * Fills the record_viewer Python module, imports first because def_tab_class takes its base class
 * from the module.
 */
#include "record_viewer.hpp"

KV_MODULE(record_viewer, record_viewer::module_scope, m) {
    using namespace record_viewer;
    body_imports(m);
    def_constants(m);

    def_weight_item(m);
    def_valuable(m);
    def_get_dirs(m);
    def_create_new_item(m);

    def_dim1_widget(m);
    def_dim2_widget(m);
    def_log_browser(m);
}
