// The module functions: stateless checks and normalisations of policy material.
#include "bindings/errors.h"
#include "bindings/module_init.h"
#include "vpy/convert.h"

namespace quorvel::bindings {

void add_module_functions(vpy::ModuleBuilder&) {}

}  // namespace quorvel::bindings
