// Calls between the settings-tree functions of run_core.  Each goes through the module-level name
// at call time (see tree_globals.hpp), exactly as the functions call one another in Python.
#pragma once

#include "tree_globals.hpp"

namespace run_core::tree {

// key strings
py::object shift_climax(py::handle prx, py::handle s);
py::object climax_check(py::handle s);
py::object spk(py::handle ks);
py::object spdash(py::handle ks);
py::object spdash1(py::handle ks);
py::object jnk(py::handle ks);
// True while spdash and spdash1 are bound to the module's own functions.
bool dash_splits_are_own();

// key paths
py::object incost_exception(py::handle k, py::handle tt);
py::object get_key(py::handle t, py::handle k);
py::object get_key_list(py::handle r, py::handle ks, py::handle m);
py::object have_key(py::handle t, py::handle k);
py::object have_key_list(py::handle r, py::handle ks, py::handle m);
py::object have_key_str(py::handle r, py::handle s, py::handle m);
py::object have_key_str(py::handle r, py::handle s);  // with its default mapper
py::object resolve_local_key_list(py::handle cur_list, py::handle key_list);
py::object resolve_local_key_str(py::handle cur, py::handle ref);

// references
py::object ref_str(py::handle s);
py::object get_refs(py::handle s);

// alias map: defs._map_(k), kept per key while nothing it depends on has changed
py::object mapped_key(py::handle defs, py::handle k);

// global references
py::object to_global_ref_str(py::handle droot, py::handle md, py::handle prx, py::handle s);
py::object to_global_ref_dict(py::handle droot, py::handle md, py::handle prx, py::handle D);
py::object to_global_ref_list(py::handle droot, py::handle md, py::handle prx, py::handle L);

// settings groups flattened: expand_settings(st, st_ex)
py::object expand_settings(py::handle st, py::handle st_ex);

}  // namespace run_core::tree
