/*
 * Fills the module in dependency order: imports first, and Combo before FMTCombo, which derives
 * from it.
 */
#include "tuner.hpp"

KV_MODULE(tuner, tuner::module_scope, m) {
    using namespace tuner;
    body_imports(m);
    def_re_bras(m);
    def_get_matches(m);
    def_xy_pair_from_match(m);
    def_combo(m);
    def_fmt_combo(m);
    def_line_edit(m);
    def_selection_bundle(m);
    def_adjustment_bar(m);
}
