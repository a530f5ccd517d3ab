// The rewrite of the partial-push strategy, as the strategy object calls it:
// a narrow header the planner may include.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel {

struct Planner;
struct TransformContext;

// The rewritten statement as text, no text when the strategy declines, or an
// error.
Result<std::optional<std::string>> partial_push_rewrite(const Planner& planner, const TransformContext& context);

}  // namespace quorvel
