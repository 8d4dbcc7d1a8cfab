// What every part of run_core shares: the runtime's Python operations (support/py_ops.hpp) under
// their plain names, the module object, and its globals as the module's own code reaches them: by
// name, at call time, in the module's namespace, so that a rebinding (a test's monkeypatch, a user's
// replacement) is honoured.
#pragma once

#include "run_core.hpp"

#include <utility>
#include <vector>

namespace run_core {
namespace py = pybind11;

using kv::add;
using kv::append;
using kv::as_list;
using kv::attr_opt;
using kv::borrow;
using kv::call;
using kv::call_method;
using kv::check;
using kv::compare;
using kv::compare_truth;
using kv::contains;
using kv::del_item;
using kv::empty_in_place;
using kv::eq;
using kv::format;
using kv::get_attr;
using kv::get_item;
using kv::has_attr;
using kv::iterate;
using kv::length;
using kv::Name;
using kv::next_item;
using kv::set_attr;
using kv::set_item;
using kv::steal;
using kv::text;
using kv::truth;
using kv::unpack2;

// ---------------------------------------------------------------- the module

// The module's namespace, set before the module body runs.
inline kv::ModuleScope module_scope;

// ---------------------------------------------------------------- module globals

// A module-level name of run_core, reached as the module's own functions reach it: looked up in the
// module's namespace at each use (NameError when unbound, a rebinding honoured), with the direct C++
// path of Global::call while the name holds the module's own function.
using Global = kv::ModuleGlobal<module_scope>;
using kv::def_global;

// The names that several files read.  A name one file reads is declared in that file.
inline Global G_cm{"cm"}, G_np{"np"}, G_os{"os"}, G_h5_store{"h5_store"}, G_tqdm{"tqdm"}, G_IEV{"IEV"},
    G_regex{"regex"}, G_nums{"nums"}, G_nreps{"nreps"}, G_ref1{"ref1"}, G_ref2{"ref2"}, G_ref_str{"ref_str"},
    G_get_refs{"get_refs"}, G_resolve_path{"_resolve_path_"}, G_empl{"empl"}, G_get_key_str{"get_key_str"};

}  // namespace run_core
