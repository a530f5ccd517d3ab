// Helpers shared by the planner tests.
#pragma once

#include <functional>
#include <string>

#include "base/internal_failure.h"

namespace quorvel::testing {

// The message of the internal failure the call ends in, or "" when it ends
// without one.
inline std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const InternalFailure& failure) {
        return failure.what();
    }
    return "";
}

}  // namespace quorvel::testing
