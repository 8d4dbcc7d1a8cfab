#include "module_globals.hpp"

namespace run_core {

kv::ModuleScope module_scope;

}  // namespace run_core
