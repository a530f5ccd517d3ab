// The catch-all around every entry point from the interpreter: no C++
// exception ever crosses into it.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "vpy/errors.h"

namespace vpy {

namespace detail {
// Converts the exception being handled into a pending Python exception.
void set_error_from_current_exception() noexcept;
}  // namespace detail

// Runs a body that returns a Ref and hands the reference to the interpreter;
// any exception becomes a pending Python exception and a NULL result.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        Ref result = std::forward<Body>(body)();
        if (!result && !PyErr_Occurred()) set_internal_failure("a call returned no object and no exception");
        return result.release();
    } catch (...) {
        detail::set_error_from_current_exception();
        return nullptr;
    }
}

// The same for entry points that report failure as -1 (setters, init slots).
template <class Body>
int guarded_status(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return 0;
    } catch (...) {
        detail::set_error_from_current_exception();
        return -1;
    }
}

}  // namespace vpy
