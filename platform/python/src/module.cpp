/*
 * Creates an extension module and fills it through a builder. initialise makes the module object,
 * lets the init callback add attributes, and keeps the result only if all of that succeeded.
 */
#include "vpy/module.h"

#include <string>

#include "vpy/convert.h"

namespace vpy {

ModuleBuilder::ModuleBuilder(PyObject* module) : module_(module), all_(checked(PyList_New(0))) {
    // The module and the builder share this one list, so names appended later show up in __all__
    // at once.
    if (PyModule_AddObjectRef(module_, "__all__", all_.get()) < 0) throw_error_already_set();
}

void ModuleBuilder::add(const char* name, const Ref& value) {
    if (PyModule_AddObjectRef(module_, name, value.get()) < 0) throw_error_already_set();
    const Ref text = str(name);
    if (PyList_Append(all_.get(), text.get()) < 0) throw_error_already_set();
}

void ModuleBuilder::add_method_def(PyMethodDef* def) {
    const Ref module_name = checked(PyObject_GetAttrString(module_, "__name__"));
    // The module becomes the function's self. The definition is referenced, not copied, so it must
    // outlive the function object.
    const Ref function = checked(PyCFunction_NewEx(def, module_, module_name.get()));
    add(def->ml_name, function);
}

// The -1 is the module state size and tells CPython that the module keeps its state in globals.
ModuleSlot::ModuleSlot(const char* name)
    : def_{PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr} {}

PyObject* ModuleSlot::initialise(ModuleInit init) noexcept {
    return guarded([&] {
        if (module_ != nullptr) {
            raise(PyExc_ImportError,
                  std::string(def_.m_name) + " may be initialised only once per interpreter process");
        }
        Ref module = checked(PyModule_Create(&def_));
        ModuleBuilder builder(module.get());
        init(builder);
        // The copy adds a second reference for the slot while the first goes to the caller. Coming
        // after init, it leaves the slot empty when init throws.
        module_ = Ref(module).release();  // kept until the process ends
        return module;
    });
}

}  // namespace vpy
