/*
 * Fills the Python module in one pass at import, running the imports and constants ahead of the
 * functions, which find one another through the module's names when called.
 */
#include "h5_store.hpp"

KV_MODULE(h5_store, h5_store::module_scope, m) {
    using namespace h5_store;
    body_imports(m);
    def_constants(m);

    def_dir_choices(m);
    def_print_tree(m);
    def_print_tree_rec(m);
    def_get_vnames(m);
    def_create_basic(m);
    def_load_basic(m);
    def_append_able(m);
    def_log_key_choices(m);

    def_type_shoot(m);

    def_dim(m);
    def_vols_len(m);
    def_dim_size(m);
    def_decide_type_r(m);
    def_decide_type(m);
    def_vol_write(m);
    def_load_vol(m);
    def_data_write(m);
    def_load_data(m);
    def_ser_to_shape(m);
    def_load_log(m);
    def_set_attr(m);
    def_get_attr(m);
    def_give_back_room(m);
    // Registered with no Global, unlike the loaders above, which load calls through theirs.
    def_load(m);

    def_read_with(m);
}
