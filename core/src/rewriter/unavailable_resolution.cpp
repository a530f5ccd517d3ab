// ON FAIL planning is built for REMOVE only: the policy's predicate for the
// scope goes into WHERE, or, where the constraint aggregates and the scope
// groups, with its bound predicates into HAVING. KILL, UDF, RELATION UDF and
// UI actions are refused until their rewrites exist; a policy is never
// planned as "nothing to do".
#include <utility>

#include "catalog/scope_analysis.h"
#include "registry/policy_registry.h"
#include "rewriter/policy_predicates.h"
#include "rewriter/resolution.h"
#include "rewriter/rewrite_context.h"
#include "source_sets/scope_hooks.h"
#include "sql/expr_helpers.h"

namespace quorvel {

namespace {

RewriteError action_not_supported(const Resolution& action, std::string_view where) {
    return not_supported_yet(ErrorKind::UnsupportedResolution,
                             "ON FAIL " + resolution_text(action) + " resolution " + std::string(where));
}

void and_into(vsql::ExprPtr& slot, vsql::ExprPtr predicate) {
    slot = slot ? and_expr(std::move(slot), std::move(predicate)) : std::move(predicate);
}

}  // namespace

Result<PlannedResolutions> plan_policy_resolutions(const Planner& planner, const CatalogIndex&, RewriteStatsSlot* stats,
                                                   const vsql::Select& select, const RewriteContext& context,
                                                   bool is_aggregation, std::vector<ScopePolicy> applicable,
                                                   std::vector<std::string>&) {
    PlannedResolutions planned;
    if (context.suppress_scope_planning) return planned;
    const ScopeTables tables = analyze_select_scope(select, context.aggregate_registry).tables;
    const PolicySlots& slots = planner.registry.compiled_policies;
    for (const ScopePolicy& entry : applicable) {
        if (entry.policy_id >= slots.size() || !slots[entry.policy_id] || !slots[entry.policy_id]->active) continue;
        if (context.derived_policy_ids.contains(entry.policy_id)) continue;
        const CompiledPolicy& policy = *slots[entry.policy_id];
        const PolicyRecord& record = *entry.record;
        if (record.on_fail.tag() != Resolution::Tag::Remove) {
            return make_err(action_not_supported(record.on_fail, "in a SELECT scope"));
        }
        if (Result<void> ok = check_policy_dimensions(planner, entry.policy_id); !ok) return make_err(std::move(ok).error());
        // A constraint over aggregates decides about the groups of a scope
        // that groups; any other constraint decides about rows.
        const bool over_groups = is_aggregation && policy.aggregate_analysis.aggregate_count > 0;
        const PolicyHandle handle{planner, entry.policy_id, stats};
        const PolicyPredicateRequest request{record.sources, record.constraint, record.sink_alias,
                                             record.source_aliases, entry.coverage == 1, over_groups};
        Result<vsql::ExprPtr> predicate = build_insert_policy_predicate(request, context, tables, handle);
        if (!predicate) return make_err(std::move(predicate).error());
        vsql::ExprPtr built = std::move(predicate).value();
        if (over_groups) {
            if (vsql::ExprPtr bounds = build_aggregate_bound_predicates(record.constraint, record.sources, handle)) {
                built = and_expr(std::move(bounds), std::move(built));
            }
        }
        planned.push_back(PlannedResolution{entry.policy_id, record.on_fail, std::move(built), over_groups,
                                            record.description});
    }
    return planned;
}

Result<void> apply_scope_resolutions(vsql::Select& select, PlannedResolutions resolutions, bool, const RewriteContext&,
                                     const Planner&, const CatalogIndex&) {
    for (PlannedResolution& planned : resolutions) {
        if (planned.action.tag() != Resolution::Tag::Remove) {
            return make_err(action_not_supported(planned.action, "in a SELECT scope"));
        }
        and_into(planned.over_groups ? select.having : select.where, std::move(planned.predicate));
    }
    return {};
}

// RELATION UDF actions are refused when they are planned, so none is left
// here to apply.
Result<void> resolve_relation_udfs(const Planner&, vsql::Query&, const RewriteContext&) { return {}; }

// No kill wrap is made, so no ORDER BY needs rebinding.
void rebind_order_by_after_kill_wrap(vsql::Query&, const RewriteContext&) {}

Result<void> resolve_update_policy(UpdateResolutionRequest request, const RewriteContext&, const Planner&,
                                   const CatalogIndex&, UiFollowupSlot&) {
    switch (request.action.tag()) {
        case Resolution::Tag::Remove:
            and_into(request.where, std::move(request.predicate));
            return {};
        case Resolution::Tag::RelationUdf:
            return make_err(not_supported_yet(ErrorKind::UnsupportedResolution, "relation UDF resolution on UPDATE"));
        case Resolution::Tag::Kill:
        case Resolution::Tag::Udf:
        case Resolution::Tag::Ui:
            return make_err(action_not_supported(request.action, "on UPDATE"));
    }
    return make_err(action_not_supported(request.action, "on UPDATE"));
}

}  // namespace quorvel
