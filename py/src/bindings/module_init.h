// The pieces module initialisation adds, in the order they appear in the module.
#pragma once

#include "vpy/module.h"

namespace quorvel::bindings {

void quorvel_module_init(vpy::ModuleBuilder& module);

// PyPlanner (planner_class.cpp).
void add_planner_class(vpy::ModuleBuilder& module);

// The module functions (functions.cpp), in their published order.
void add_module_functions(vpy::ModuleBuilder& module);

}  // namespace quorvel::bindings
