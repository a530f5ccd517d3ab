// The rewrite strategy objects. The transform pipeline offers each
// statement's context to a process-wide list of two objects, FullPush first,
// PartialPush second; the first that applies and returns text ends the
// transform. Both tests rest on the summary of the candidate policies'
// aggregates, built once per statement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "registry/policy_index.h"

namespace quorvel {

struct Planner;
struct TransformContext;

// Every strategy the explain report can name; the first two are objects of
// the strategy list.
enum class RewriteStrategy : std::uint8_t {
    FullPush = 0,
    PartialPush,
    RootFilter,
    ProjectionPropagation,
    SinkMappedRewrite,
    AggregateInline,
    StableOutputFallback,
};

struct PolicyAggregateSummary {
    // The non-distributive aggregate texts of every candidate, in ascending
    // id order, repeats kept.
    std::vector<std::string> non_distributive_aggregates;
    std::uint64_t aggregate_count = 0;
    // False when any candidate has a non-distributive aggregate.
    bool all_distributive = true;
};

// Text, no text (the strategy declines after all), or an error.
using StrategyOutcome = Result<std::optional<std::string>>;

class StrategyExecutor {
public:
    virtual ~StrategyExecutor() = default;
    virtual RewriteStrategy kind() const = 0;
    // Part of the strategy interface, but nothing reads it (nor kind()): the
    // strategies are tried in the order of init_rewrite_strategies()'s list,
    // which transform_statement walks from the front.
    virtual std::uint8_t priority() const = 0;
    virtual bool applies(const Planner& planner, const TransformContext& context) const = 0;
    virtual StrategyOutcome rewrite(const Planner& planner, const TransformContext& context) const = 0;
};

using StrategyList = std::span<const StrategyExecutor* const>;

// The process-wide list, built on first use under a one-time guard and never
// changed afterwards. Its order is the order in which the pipeline tries the
// strategies (FullPush, then PartialPush); priority() plays no part in it.
StrategyList init_rewrite_strategies();

bool full_push_applies(const Planner& planner, const TransformContext& context);
// Renders the statement rewritten by the full push; never declines.
Result<std::string> full_push_rewrite(const Planner& planner, const TransformContext& context);
bool partial_push_applies(const Planner& planner, const TransformContext& context);

// Drains the merge, adding one to `counter` per id it yields.
PolicyAggregateSummary summarize_candidate_aggregates(PolicyIdMerge& merge, std::uint64_t& counter,
                                                      std::vector<std::uint64_t>& ids,
                                                      const Planner& planner);

}  // namespace quorvel
