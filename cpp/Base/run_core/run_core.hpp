// Module kelvra.Base.run_core: the settings tree, its ordering, and the run controller Root.
// The module body is split by concern; module.cpp runs the pieces in the body's order.
#pragma once

#include "support/kv.hpp"

namespace run_core {
namespace py = pybind11;

void body_imports(py::module_ &m);        // imports, reloads, start method, PAUSE_TIME
void def_run_helpers_head(py::module_ &m); // empl, empd, quiet_bar_replace
void def_climax(py::module_ &m);          // shift_climax, climax_check
void def_markers(py::module_ &m);         // opt, vol, vlin, vspn, vstp
void def_patterns(py::module_ &m);        // nums, words, ref1..ref5, brrrt, nreps
void def_key_strings(py::module_ &m);     // do_nums .. nodot
void def_key_paths(py::module_ &m);       // InConsistentException, get_key .. have_local_key_str
void def_references(py::module_ &m);      // ref_str, get_refs, get_refs_mach, _resolve_path_
void def_expand_settings(py::module_ &m); // expand_settings
void def_ordering(py::module_ &m);        // IEV .. locate_cab
void def_alias_maps(py::module_ &m);      // DICT, MDICT
void def_global_refs(py::module_ &m);     // to_global_ref_str/_dict/_list
void def_run_helpers_tail(py::module_ &m); // popn, RK
void def_root(py::module_ &m);            // Root

}  // namespace run_core
