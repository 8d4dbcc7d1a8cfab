// The runtime every kelvra module is written against.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "support/classes.hpp"
#include "support/coroutine.hpp"
#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/generator.hpp"
#include "support/module_scope.hpp"
#include "support/module_tools.hpp"
#include "support/py_ops.hpp"
