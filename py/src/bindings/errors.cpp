/*
 * Turns core errors into Python exceptions in two families: rewrite errors become instances of the
 * module's own exception type, policy-text errors become plain ValueError. The _to_py functions
 * build an exception and hand it back as an owned reference, while the raise_ functions throw it
 * through vpy and never return. The exception type is created lazily and shared by all callers
 * through one static pointer.
 */
#include "bindings/errors.h"

#include <string>

#include "base/internal_failure.h"
#include "vpy/convert.h"

namespace quorvel::bindings {

PyObject* create_quorvel_rewrite_error_type() {
    // Process-wide; filled under the interpreter lock.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        PyObject* made = PyErr_NewException("_quorvel.QuorvelRewriteError", PyExc_ValueError, nullptr);
        if (made == nullptr) vpy::fail_with_pending_error("Failed to initialize new exception type.");
        // Checked again because creating a class can run Python code and let another thread fill
        // `type` first. The loser drops its own class, so all callers see one type.
        if (type == nullptr) {
            type = made;
        } else {
            Py_DECREF(made);
        }
    }
    return type;
}

vpy::Ref rewrite_error_to_py(RewriteError error) {
    const std::string message = display_rewrite_error(error);
    const std::string_view kind = error_kind_text(error);
    PyObject* type = create_quorvel_rewrite_error_type();
    const vpy::Ref text = vpy::str(message);
    vpy::Ref instance = vpy::checked(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
    const vpy::Ref kind_value = vpy::str(kind);
    if (PyObject_SetAttrString(instance.get(), "kind", kind_value.get()) < 0) {
        // The attribute error takes the place of the rewrite error.
        return vpy::fetch_exception();
    }
    return instance;
}

vpy::Ref policy_parse_error_to_py(const PolicyParseError& error) {
    const vpy::Ref text = vpy::str(display_policy_parse_error(error));
    return vpy::checked(PyObject_CallFunctionObjArgs(PyExc_ValueError, text.get(), nullptr));
}

void raise_rewrite_error(RewriteError error) { vpy::raise_instance(rewrite_error_to_py(std::move(error))); }

void raise_policy_parse_error(const PolicyParseError& error) {
    vpy::raise_value_error(display_policy_parse_error(error));
}

}  // namespace quorvel::bindings
