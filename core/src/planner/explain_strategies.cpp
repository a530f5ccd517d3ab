/*
 * Turns the features of a statement into a sorted list of rewrite strategies for the explain
 * report. Ranking first settles the case without policies, then builds candidates in a fixed
 * sequence: one push strategy, one of two root strategies, the optional ones and the fallback. A
 * final sort orders them by score. The propagated column count feeds several scores, so it can
 * change which candidate leads its neighbours. No state is kept between calls.
 */
#include "planner/explain_strategies.h"

#include <algorithm>

#include "base/text_util.h"

namespace quorvel {

namespace {

// Scores wrap around in 32 bits like two's-complement arithmetic, without the
// undefined behaviour of a signed overflow: a count beyond the range is
// first truncated to its low 32 bits.
std::int32_t wrapped_score(std::uint32_t factor, std::uint64_t count, std::uint32_t offset) {
    // Unsigned arithmetic wraps modulo 2^32. With factor 5, count 4294967295 and offset 40, the
    // product wraps to 4294967291 and adding 40 gives 35. Results above the signed maximum come
    // out negative and would sort ahead of the fixed scores.
    const auto low = static_cast<std::uint32_t>(count);
    return static_cast<std::int32_t>(factor * low + offset);
}

}  // namespace

std::string_view rewrite_strategy_name(RewriteStrategy strategy) {
    switch (strategy) {
        case RewriteStrategy::FullPush: return "FullPush";
        case RewriteStrategy::PartialPush: return "PartialPush";
        case RewriteStrategy::RootFilter: return "RootFilter";
        case RewriteStrategy::ProjectionPropagation: return "ProjectionPropagation";
        case RewriteStrategy::SinkMappedRewrite: return "SinkMappedRewrite";
        case RewriteStrategy::AggregateInline: return "AggregateInline";
        case RewriteStrategy::StableOutputFallback: return "StableOutputFallback";
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, so
    // compilers can still warn about an enumerator without a case.
    return "StableOutputFallback";
}

std::vector<std::string> applied_policy_labels(const std::vector<PolicyRecord>& policies) {
    return std::vector<std::string>(policies.size(), "pgn");
}

std::vector<StrategyCandidate> rank_strategy_candidates(const StatementFeatures& features,
                                                        const std::vector<PolicyRecord>& policies) {
    // Score 0 and an empty applied list set this result apart from the fallback added below, which
    // scores 100 and carries the policy labels.
    if (policies.empty()) return {StrategyCandidate{RewriteStrategy::StableOutputFallback, 0, {"No applicable policies"}, {}}};
    const std::vector<std::string> applied = applied_policy_labels(policies);
    std::vector<StrategyCandidate> out;
    const auto add = [&](RewriteStrategy strategy, std::int32_t score, std::string reason) {
        out.push_back(StrategyCandidate{strategy, score, {std::move(reason)}, applied});
    };
    const std::uint64_t c = features.propagated_column_count;
    // The non-monotonic test comes first, so such a statement gets FullPush even when its policy
    // aggregates are not distributive. Exactly one push candidate is added, with score 5 in each
    // branch.
    if (features.has_non_monotonic_operation) {
        add(RewriteStrategy::FullPush, 5,
            "Query contains a non-monotonic construct; enforce via source-set splitting under Full-Push");
    } else if (features.policy_aggregates_distributive) {
        add(RewriteStrategy::FullPush, 5,
            "Policy aggregates are semiring; predicates can be pushed inline during query execution");
    } else {
        add(RewriteStrategy::PartialPush, 5,
            "Policy uses non-distributive aggregate(s): " +
                join_texts(features.non_distributive_policy_aggregates, ", "));
    }
    // With three propagated columns, AggregateInline scores 28 or RootFilter 23, while
    // ProjectionPropagation, if required, scores 5 * 3 + 40 = 55.
    if (features.is_aggregation) {
        add(RewriteStrategy::AggregateInline, wrapped_score(1, c, 25),
            "Query aggregates results; inline aggregate enforcement is possible");
    } else {
        add(RewriteStrategy::RootFilter, wrapped_score(1, c, 20), "Root-local filtering preserves original query shape");
    }
    if (features.requires_projection_propagation) {
        add(RewriteStrategy::ProjectionPropagation, wrapped_score(5, c, 40),
            "Missing policy inputs must be exposed through a subquery or CTE");
    }
    if (features.has_sink_mapping) {
        add(RewriteStrategy::SinkMappedRewrite, 20, "Sink-side references can be remapped to output assignments");
    }
    // The fallback is not necessarily last: ProjectionPropagation reaches 100 at 12 columns, where
    // the tie keeps it ahead, and 105 at 13, where it falls behind.
    add(RewriteStrategy::StableOutputFallback, 100, "Stable-output fallback when no rewrite strategy applies");
    // Stability matters for ties: with no propagated columns RootFilter and SinkMappedRewrite both
    // score 20, and RootFilter stays first because it was added first.
    std::stable_sort(out.begin(), out.end(),
                     [](const StrategyCandidate& a, const StrategyCandidate& b) { return a.score < b.score; });
    return out;
}

}  // namespace quorvel
