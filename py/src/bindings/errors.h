// The exception type of the module and the conversion of core errors into
// Python exceptions.
#pragma once

#include <string_view>

#include "base/errors.h"
#include "vpy/errors.h"

namespace quorvel::bindings {

// QuorvelRewriteError ("_quorvel.QuorvelRewriteError", a ValueError), made
// once per process on first use; a borrowed reference.
PyObject* create_quorvel_rewrite_error_type();

// The QuorvelRewriteError instance for a core error: the error's display
// text as its one argument and the kind text as its attribute `kind`.
vpy::Ref rewrite_error_to_py(RewriteError error);

// A ValueError holding the display text of a policy-text error.
vpy::Ref policy_parse_error_to_py(const PolicyParseError& error);

[[noreturn]] void raise_rewrite_error(RewriteError error);
[[noreturn]] void raise_policy_parse_error(const PolicyParseError& error);

}  // namespace quorvel::bindings
