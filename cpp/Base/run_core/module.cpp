/*
 * Builds the run_core module by running its registration steps on m in a fixed order, from the
 * imports to def_root.
 */
#include "module_globals.hpp"

KV_MODULE(run_core, run_core::module_scope, m) {
    using namespace run_core;
    body_imports(m);
    def_run_helpers_head(m);
    def_climax(m);
    def_markers(m);
    def_patterns(m);
    def_key_strings(m);
    def_key_paths(m);
    def_references(m);
    def_expand_settings(m);
    def_ordering(m);
    def_alias_maps(m);
    def_global_refs(m);
    def_run_helpers_tail(m);
    def_root(m);
}
