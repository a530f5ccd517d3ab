// The ON FAIL actions of the policies a SELECT scope must still enforce once
// the planning pass has placed what it could by join shape: planned per
// scope, applied to the SELECT, and the statement-level forms (relation
// UDFs, the ORDER BY after a kill wrap, the actions on an UPDATE).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/on_fail.h"
#include "base/errors.h"
#include "base/result.h"
#include "policy/policy.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;
struct RewriteContext;
struct ScopeTables;
class RewriteStatsSlot;

// What a UI action carries about its policy.
struct UiResolutionTarget {
    std::string constraint;
    std::optional<std::string> description;
    // As the policy wrote it, not normalised.
    std::optional<std::string> sink;
    std::uint64_t policy_id = 0;
};

// One planned ON FAIL action of one policy in one SELECT scope.
struct PlannedResolution {
    std::uint64_t policy_id = 0;
    Resolution action = Resolution::remove();
    // The policy's predicate for the scope; in an aggregating scope with the
    // bound predicates ANDed on its left.
    vsql::ExprPtr predicate;
    // Whether the predicate reads groups (HAVING) rather than rows (WHERE).
    bool over_groups = false;
    std::optional<std::string> description;
    // UI actions only: the target and a copy of the policy's record.
    std::optional<UiResolutionTarget> ui_target;
    std::optional<PolicyRecord> ui_record;
};

using PlannedResolutions = std::vector<PlannedResolution>;

// The row checks that a SELECT's groups carry for its KILL actions, one
// aggregate each (every row of the group passes P), folded into the first
// of them: one aggregate judges the rows for every policy
// (`coalesce(max(CASE WHEN P1 AND P2 THEN 0 ELSE 1 END), 0) = 0`, which
// fails exactly where one of them fails). The other actions leave the list.
void fold_row_checks_of_groups(PlannedResolutions& actions);

// Plans the action of every applicable policy of the scope, in the list's
// order, and appends the dimension-join warnings to `warnings`. Plans nothing
// while the context suppresses scope planning.
Result<PlannedResolutions> plan_policy_resolutions(const Planner& planner, const CatalogIndex& catalog,
                                                   RewriteStatsSlot* stats, vsql::Select& select,
                                                   const RewriteContext& context, bool is_aggregation,
                                                   std::vector<ScopePolicy> applicable,
                                                   std::vector<std::string>& warnings);

// Applies the planned actions to the SELECT: REMOVE predicates to WHERE (rows)
// or HAVING (groups), the kill and tuple-UDF wraps, the UI filters. RELATION
// UDF actions are left to resolve_relation_udfs.
Result<void> apply_scope_resolutions(vsql::Select& select, PlannedResolutions resolutions, bool is_aggregation,
                                     const RewriteContext& context, const Planner& planner,
                                     const CatalogIndex& catalog);

// On ClickHouse, the refusal of a resolution (`what`) of a nested SELECT
// (`nested`) that reads columns of the query around it (as far as the
// catalog tells); the engine does not run the resolution's shape there.
Result<void> check_clickhouse_subquery_resolution(const vsql::Select& select, const RewriteContext& context,
                                                  const CatalogIndex& catalog, std::string_view what, bool nested);

// The RELATION UDF actions of the query's SELECT scope; nothing unless the
// query's body is a plain SELECT.
Result<void> resolve_relation_udfs(const Planner& planner, vsql::Query& query, const RewriteContext& context);

// Every RELATION UDF action planned for a scope of the statement was carried
// out by a query-level resolution; a scope whose action no resolution
// reached (a set-operation branch, a subquery of an INSERT's source, a
// query another rewrite replaced) refuses the statement.
Result<void> check_relation_udfs_resolved(const RewriteContext& context);

// Fixes the ORDER BY of a query whose body is one wildcard over the single
// derived table a kill wrap or a tuple UDF resolution created; other queries
// are left alone.
Result<void> rebind_order_by_after_kill_wrap(vsql::Query& query, const RewriteContext& context);

// Once the statement is rewritten: each scalar subquery whose kill wrap
// checks a SELECT of one value judges its rows in that value instead.
void judge_scalar_subqueries_in_their_value(vsql::StatementPtr& statement, SqlDialect dialect);
// On DuckDB, a kill wrap judging in its WHERE over a SELECT that groups under
// a HAVING reads the HAVING once, from a hidden column of that SELECT, in
// place of copies of it in the pass column (see resolution_apply.cpp).
void read_group_wraps_having_once(vsql::StatementPtr& statement, SqlDialect dialect);

// What one UPDATE action works on.
struct UpdateResolutionRequest {
    std::vector<vsql::Assignment>& assignments;
    vsql::ExprPtr& where;
    vsql::ExprPtr predicate;
    Resolution action;
    std::optional<std::string> description;
    std::uint64_t policy_id = 0;
    const PolicyRecord& record;
    const ScopeTables& tables;
    // The target table as the printer renders its name, and the name the
    // UPDATE reads it by (its alias, else that name); none when the target is
    // not a plain table.
    std::optional<std::string> target;
    std::optional<vsql::ObjectName> target_reference;
    // Whether the UPDATE reads other relations than its target (FROM, joins).
    bool reads_other_relations = false;
};

// REMOVE ANDs the predicate into the UPDATE's WHERE; KILL and UDF add the
// kill predicate; UI works by the context's ui_mode (the edited-rows form
// also stores the follow-up UPDATE in `followup`).
Result<void> resolve_update_policy(UpdateResolutionRequest request, const RewriteContext& context,
                                   const Planner& planner, const CatalogIndex& catalog, UiFollowupSlot& followup);

}  // namespace quorvel
