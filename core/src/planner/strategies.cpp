// The strategy objects call the rewrite engine through its narrow entry
// headers (rewriter/scope/statement_rewrite.h, rewriter/strategies/partial_push.h), the one
// place where the planner reaches upward.
#include "planner/strategies.h"

#include <array>

#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "planner/planner.h"
#include "planner/transform.h"
#include "rewriter/strategies/partial_push.h"
#include "rewriter/scope/statement_rewrite.h"
#include "sql/plain_forms.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

class FullPush final : public StrategyExecutor {
public:
    RewriteStrategy kind() const override { return RewriteStrategy::FullPush; }
    std::uint8_t priority() const override { return 0; }
    bool applies(const Planner& planner, const TransformContext& context) const override {
        return full_push_applies(planner, context);
    }
    StrategyOutcome rewrite(const Planner& planner, const TransformContext& context) const override {
        auto text = full_push_rewrite(planner, context);
        if (!text) return make_err(std::move(text).error());
        return std::optional<std::string>(std::move(text).value());
    }
};

class PartialPush final : public StrategyExecutor {
public:
    RewriteStrategy kind() const override { return RewriteStrategy::PartialPush; }
    std::uint8_t priority() const override { return 10; }
    bool applies(const Planner& planner, const TransformContext& context) const override {
        return partial_push_applies(planner, context);
    }
    StrategyOutcome rewrite(const Planner& planner, const TransformContext& context) const override {
        return partial_push_rewrite(planner, context);
    }
};

// A name the full push can evaluate although the registry does not call it
// distributive: not one of the ordered or holistic aggregates, and one the
// registry can turn into a scan.
bool full_push_evaluates(const Planner& planner, std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower.find("array_agg") != std::string::npos) return false;
    if (lower == "list") return false;
    if (lower.find("string_agg") != std::string::npos) return false;
    if (lower.find("median") != std::string::npos) return false;
    const std::string_view head = std::string_view(lower).substr(0, lower.find('('));
    return is_scan_transformable_aggregate(planner.aggregate_registry, trim_unicode_white_space(head));
}

// A query whose CTEs read tables whole means the query that reads the
// tables in their place: where the rewrite refuses the one, it rewrites the
// other if it can, so that both get one verdict. (Out of the full push's
// own frame, which stands under the whole walk of the statement.)
[[gnu::noinline]] Result<std::string> rewrite_with_table_ctes_inlined(const Planner& planner,
                                                                      const TransformContext& context,
                                                                      RewriteError refusal) {
    vsql::StatementPtr plain =
        statement_table_ctes_inlined(*context.statement, context.options.dialect.value_or(planner.default_dialect));
    if (!plain || !rewrite_statement(planner, plain, context.options)) return make_err(std::move(refusal));
    return vsql::to_sql(*plain);
}

}  // namespace

// In the order they are tried: the full push first, the partial push when it
// does not apply or declines.
StrategyList init_rewrite_strategies() {
    static const FullPush full_push;
    static const PartialPush partial_push;
    static const std::array<const StrategyExecutor*, 2> list{&full_push, &partial_push};
    return list;
}

bool full_push_applies(const Planner& planner, const TransformContext& context) {
    if (planner.registry.active_policy_count == 0 || context.kind == StatementKind::Other ||
        context.options.use_partial_push) {
        return false;
    }
    if (context.aggregate_summary.all_distributive) return true;
    for (const std::string& text : context.aggregate_summary.non_distributive_aggregates)
        if (!full_push_evaluates(planner, text)) return false;
    return true;
}

Result<std::string> full_push_rewrite(const Planner& planner, const TransformContext& context) {
    const bool inlines = context.kind == StatementKind::Query && context.lookup.scope_count > 1 &&
                         context.lookup.has_ctes && has_table_ctes(*context.statement);
    // Every outcome of the full push is final, so it may rewrite the
    // transform's own tree (kept where the rewrite may be made again).
    vsql::StatementPtr copy = context.releasable_statement != nullptr && !inlines
                                  ? std::move(*context.releasable_statement)
                                  : vsql::clone(*context.statement);
    if (auto rewritten = rewrite_statement(planner, copy, context.options, &context.lookup,
                                               context.candidate_ids ? &*context.candidate_ids : nullptr); !rewritten) {
        if (!inlines) return make_err(std::move(rewritten).error());
        return rewrite_with_table_ctes_inlined(planner, context, std::move(rewritten).error());
    }
    const auto start = context.options.collect_stats ? StatClock::now() : StatClock::time_point{};
    std::string text = vsql::to_sql(*copy);
    if (context.options.collect_stats) add_format_time(planner.stats, duration_since(start));
    return text;
}

bool partial_push_applies(const Planner& planner, const TransformContext& context) {
    return planner.registry.active_policy_count > 0 && context.kind != StatementKind::Other &&
           (context.options.use_partial_push || !context.aggregate_summary.all_distributive);
}

PolicyAggregateSummary summarize_candidate_aggregates(PolicyIdMerge& merge, std::uint64_t& counter,
                                                      std::vector<std::uint64_t>& ids, const Planner& planner) {
    PolicyAggregateSummary summary;
    const PolicySlots& slots = planner.registry.compiled_policies;
    while (const auto id = merge_active_policy_ids(merge)) {
        ++counter;
        ids.push_back(*id);
        if (*id >= slots.size() || !slots[*id] || !slots[*id]->active) continue;
        const SemiringAnalysis& analysis = slots[*id]->aggregate_analysis;
        summary.aggregate_count += analysis.aggregate_count;
        if (!analysis.all_distributive) summary.all_distributive = false;
        summary.non_distributive_aggregates.insert(summary.non_distributive_aggregates.end(),
                                                   analysis.non_distributive.begin(), analysis.non_distributive.end());
    }
    return summary;
}

}  // namespace quorvel
