/*
 * Fills the namespace in dependency order: def_form_keys reads forms, def_ridx reads Nroll.
 */
#include "chart_style.hpp"

KV_MODULE(chart_style, chart_style::module_scope, m) {
    using namespace chart_style;
    body_imports(m);
    def_style(m);
    def_nroll(m);
    def_forms(m);
    def_form_keys(m);
    def_colours(m);
    def_roll_pens(m);
    def_helpers(m);
    def_ridx(m);
}
