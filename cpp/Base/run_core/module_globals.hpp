// What every part of run_core shares: the runtime's Python operations (support/py_ops.hpp) under
// their plain names.
#pragma once

#include "run_core.hpp"

namespace run_core {
namespace py = pybind11;

using kv::attr_opt;
using kv::borrow;
using kv::call;
using kv::call_method;
using kv::check;
using kv::compare;
using kv::compare_truth;
using kv::eq;
using kv::get_attr;
using kv::has_attr;
using kv::length;
using kv::Name;
using kv::set_attr;
using kv::steal;
using kv::truth;

}  // namespace run_core
