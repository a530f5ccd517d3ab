// The extension module _quorvel: its entry point and the order in which it
// publishes its classes, exception and functions.
#include "bindings/errors.h"
#include "bindings/module_init.h"
#include "bindings/results.h"
#include "vpy/module.h"

namespace quorvel::bindings {

void quorvel_module_init(vpy::ModuleBuilder& module) {
    add_planner_class(module);
    add_result_classes(module);
    module.add("QuorvelRewriteError", vpy::Ref::borrow(create_quorvel_rewrite_error_type()));
    add_module_functions(module);
}

}  // namespace quorvel::bindings

namespace {
vpy::ModuleSlot quorvel_module("_quorvel");
}

PyMODINIT_FUNC PyInit__quorvel() { return quorvel_module.initialise(&quorvel::bindings::quorvel_module_init); }
