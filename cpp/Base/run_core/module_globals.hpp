// What every part of run_core shares: the runtime's Python operations (support/py_ops.hpp) under
// their plain names.
#pragma once

#include "run_core.hpp"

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

}  // namespace run_core
