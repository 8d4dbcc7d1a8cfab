// The run controller Root: its methods are defined by concern, in the class statement's order.
#pragma once

#include "run_core.hpp"

namespace run_core {

void def_root_core(py::handle cls);     // __init__ .. keep: construction, server link, settings access, evaluation
void def_root_sorting(py::handle cls);  // order .. gen_rec: sorting, channel keys, point generation
void def_root_loading(py::handle cls);  // dict_to_root_rec .. am: loading settings documents and directories
void def_root_runs(py::handle cls);     // chunk_size .. disable_charter: runs, the point loop, run control
void def_root_batched(py::handle cls);  // setup_opt .. run_action_ahead2: optimiser hooks and batched loops
void def_root_del(py::handle cls);      // __del__

}  // namespace run_core
