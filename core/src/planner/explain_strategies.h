// The rewrite strategies the explain report ranks for a statement, each
// with a score (lower ranks first), one reason and the policies it would
// apply. The ranking is advisory: the transform only learns whether
// PartialPush was chosen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "planner/explain_features.h"
#include "planner/strategies.h"
#include "policy/policy.h"

namespace quorvel {

std::string_view rewrite_strategy_name(RewriteStrategy strategy);

struct StrategyCandidate {
    RewriteStrategy strategy = RewriteStrategy::StableOutputFallback;
    std::int32_t score = 0;
    std::vector<std::string> reasons;
    // One "pgn" per policy ranked over.
    std::vector<std::string> applied_policies;

    friend bool operator==(const StrategyCandidate&, const StrategyCandidate&) = default;
};

std::vector<std::string> applied_policy_labels(const std::vector<PolicyRecord>& policies);

// Never empty; sorted by ascending score, ties in the order built.
std::vector<StrategyCandidate> rank_strategy_candidates(const StatementFeatures& features,
                                                        const std::vector<PolicyRecord>& policies);

}  // namespace quorvel
