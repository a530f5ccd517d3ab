// Functions and methods: a static description (name, parameters, body) is
// turned into a PyMethodDef whose documentation is the text signature, so that
// inspect.signature shows the parameters, and whose entry point matches the
// arguments and runs the body inside the catch-all.
#pragma once

#include <span>
#include <string>

#include "vpy/args.h"
#include "vpy/guard.h"

namespace vpy {

using FunctionBody = Ref (*)(PyObject* self, const Args& args);

struct Function {
    const char* name;
    std::span<const Param> params;
    FunctionBody body;
};

// "name(a, b=None)\n--\n\n", with "$self, " first for methods.
std::string text_signature(std::string_view name, std::span<const Param> params, bool method);

// Keeps documentation texts alive for the whole process.
const char* intern_doc(std::string text);

// The interpreter's view of a function of the module (self is the module).
template <const Function& F>
PyObject* function_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        const Args matched(F.name, F.params, args, static_cast<std::size_t>(nargs), kwnames);
        return F.body(self, matched);
    });
}

template <const Function& F>
PyMethodDef* function_def() {
    static PyMethodDef def{
        F.name,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<F>)),
        METH_FASTCALL | METH_KEYWORDS,
        intern_doc(text_signature(F.name, F.params, false)),
    };
    return &def;
}

}  // namespace vpy
