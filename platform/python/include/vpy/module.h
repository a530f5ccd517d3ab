// Module creation with ordered attribute adds.
#pragma once

#include <string_view>

#include "vpy/function.h"

namespace vpy {

// Adds attributes to a module in call order and appends each name to the
// module's `__all__`.
class ModuleBuilder {
public:
    explicit ModuleBuilder(PyObject* module);

    void add(const char* name, const Ref& value);

    template <const Function& F>
    void add_function() {
        add_method_def(function_def<F>());
    }

    PyObject* module() const { return module_; }

private:
    void add_method_def(PyMethodDef* def);

    PyObject* module_;
    Ref all_;
};

using ModuleInit = void (*)(ModuleBuilder& builder);

// One extension module of the process: its definition and, once built, the
// module object, which then lives until the process ends.
class ModuleSlot {
public:
    explicit ModuleSlot(const char* name);

    // The body of PyInit_<name>: creates the module and runs `init` the first
    // time; a later call raises ImportError. Returns a new reference or NULL
    // with an exception set.
    PyObject* initialise(ModuleInit init) noexcept;

private:
    PyModuleDef def_;
    PyObject* module_ = nullptr;
};

}  // namespace vpy
