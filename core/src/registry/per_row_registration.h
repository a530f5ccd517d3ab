// The per-row form of a registered policy's constraint, kept in the
// registry beside the parsed constraint.
#pragma once

#include <cstddef>

namespace quorvel {

struct AggregateRegistry;
struct PolicyRegistry;

// Stores the per-row form of the constraint of the policy at index when the
// policy is active, its aggregates are all distributive, its constraint is
// no count(DISTINCT ...) comparison with 1 and no aggregate call is left.
void inline_registered_policy_aggregates(PolicyRegistry& policies, std::size_t index,
                                         const AggregateRegistry& registry);

}  // namespace quorvel
