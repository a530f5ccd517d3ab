// Exceptions across the boundary between C++ and the interpreter.
//
// Inside the binding layer a Python exception travels as the C++ exception
// ErrorAlreadySet while the interpreter holds the exception itself; the
// catch-all of every entry point (guard.h) turns it back into a NULL return.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "vpy/ref.h"

namespace vpy {

// The interpreter has an exception set; the current call ends with it.
struct ErrorAlreadySet {};

// A violated expectation of the binding layer itself.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void throw_error_already_set();

// Sets an exception of `type` with the message as its one argument and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_runtime_error(std::string_view message);
// Raises the given exception instance.
[[noreturn]] void raise_instance(const Ref& exception);

// Takes the pending Python exception out of the interpreter as a normalised
// instance; a null Ref when none is pending.
Ref fetch_exception();

// The str() of an object, or a placeholder when even that fails; never throws
// ErrorAlreadySet and leaves no exception pending.
std::string describe(PyObject* object);

// Throws Failure "{expectation}: {pending Python exception}".
[[noreturn]] void fail_with_pending_error(std::string_view expectation);

// The internal-failure exception: a class derived directly from
// BaseException, so handlers for Exception do not catch it. Created once per
// process; a borrowed reference.
PyObject* internal_failure_type();

// Sets the internal-failure exception with the message, replacing any pending exception.
void set_internal_failure(std::string_view message) noexcept;

}  // namespace vpy
