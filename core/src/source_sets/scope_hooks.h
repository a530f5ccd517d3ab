// What the rewrite walk asks of the source-set and derived-policy
// subsystems, scope by scope: whether a SELECT or a set operation is to be
// rewritten under split policies, and which policies an aggregating SELECT
// carries out of its derived tables and CTEs (the dimension joins and an
// INSERT's output policies are in rewriter/policy_inputs/). A narrow header:
// the rewriter may include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/id_set.h"
#include "base/identifiers.h"
#include "base/errors.h"
#include "base/result.h"
#include "catalog/aggregates.h"
#include "planner/branch_planner.h"
#include "planner/planner.h"
#include "rewriter/predicates/projection_aliases.h"
#include "rewriter/scope/rewrite_context.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// ---- source-set split

// The policies with which the SELECT is to be rewritten again under a
// per-branch planner, or nothing when the SELECT is rewritten as it is.
Result<std::optional<BranchPolicies>> split_policies_for_scope(const Planner& planner, const vsql::Select& select,
                                                               const NameKeySet& direct_tables,
                                                               const std::optional<NameKey>& sink);

struct SideBranchPolicies {
    BranchPolicies left;
    BranchPolicies right;
};

// One branch list per side of a set operation, or nothing when some policy
// whose sources span both sides cannot be split.
Result<std::optional<SideBranchPolicies>> split_by_source_sets(const Planner& planner, const vsql::QueryBody& left,
                                                               const vsql::QueryBody& right);

// ---- derived policies

// Nothing when the SELECT does not aggregate or carries no policy out of a
// derived table. The constraint parses they make are counted in `stats`
// when given. `made` holds the derived tables the rewrite itself added
// (the IN rewrite's join partner and the relation inside it), which carry
// nothing whatever their alias; the same set for both steps. `visible_ctes`
// are the names of the CTEs in scope at the SELECT (the CTE pass of their
// WITH judges what is read through them).
using MadeRelations = std::unordered_set<const vsql::Relation*>;
Result<std::optional<DerivedPolicies>> collect_derived_policies(const Planner& planner, const vsql::Select& select,
                                                                const AggregateRegistry& registry,
                                                                RewriteStatsSlot* stats, SqlDialect dialect,
                                                                const MadeRelations& made,
                                                                const NameKeySet* visible_ctes = nullptr,
                                                                bool carry_row_kills = false,
                                                                const vsql::Query* result_query = nullptr);
Result<void> apply_deferred_derived_policies(vsql::Select& select, const DerivedPolicies& derived,
                                             const Planner& planner, const AggregateRegistry& registry,
                                             RewriteStatsSlot* stats, const MadeRelations& made);
// The checks carried out of the CTEs of the query's own WITH, by reading
// SELECT (see derived_policy.h); the CTE bodies they were carried through
// are changed already, so each reader must take its checks. `row_reader`,
// the SELECT that forms the statement's result, takes KILL checks of rows
// too (carry_row_kills of collect_derived_policies).
struct CteCarriedChecks {
    const vsql::Select* reader = nullptr;
    DerivedPolicies derived;
};
Result<std::vector<CteCarriedChecks>> carry_policies_out_of_ctes(const Planner& planner, vsql::Query& query,
                                                                 SqlDialect dialect, RewriteStatsSlot* stats,
                                                                 const vsql::Select* row_reader = nullptr);
// Gives every derived table of the statement written without an alias
// (DuckDB, SQLite and ClickHouse read `FROM (SELECT ...)`) one of its own,
// `__quorvel_derived_1` and so on, so that a check carried out of it can name
// its columns as a check carried out of an aliased one does. Output names
// do not change. Only where a registered constraint calls a function.
void name_unaliased_derived_tables(const Planner& planner, vsql::StatementPtr& statement);
// The call, as written, that keeps the body (as its query reads it) from
// handing on each row once: one its dialect's list does not know to give
// one value per row. Empty where no call does.
std::string row_repeating_call(const vsql::Query& query, const vsql::Select& body, SqlDialect dialect);
// How a refusal names a derived table (`cte` false) or a CTE of that name.
std::string relation_named(bool cte, std::string_view name);
// Adds the checks of `more` to `into`.
void merge_derived_policies(DerivedPolicies& into, DerivedPolicies more);

// Records, for the walk of the SELECT's derived tables, which policies each
// table's body leaves out of its planning: those carried through it.
void record_carried_policies(RewriteContext& context, const DerivedPolicies& derived);
// The ids the planning of `select` leaves out: the policies carried out of its
// own derived tables (`own`, when the pass carried any) and those carried
// through the derived table whose body it is. Every other SELECT, wherever it
// stands, plans every policy of its tables.
PolicyIdSet64 carried_policy_ids_for_planning(const RewriteContext& context, const vsql::Select& select,
                                              const DerivedPolicies* own);
// Host policy ids as the ids of the planner built from `branches` (its
// policy i is branches[i]): the branch policies made from those host
// policies. A host id never stands for a branch id.
PolicyIdSet64 branch_policy_ids(const BranchPolicies& branches, const PolicyIdSet64& host_ids);

// The host id of each branch policy, by branch id, and whether it is a part.
struct BranchHostId {
    std::optional<std::uint64_t> host_id;
    bool part = false;
};
using BranchHostIds = std::vector<BranchHostId>;
BranchHostIds branch_host_ids(const BranchPolicies& branches);

// One branch after its rewrite: its host ids and the branch ids it applied.
struct AppliedBranch {
    BranchHostIds host_ids;
    IdSet applied;
};
// The host policies enforced by the branches together: a policy split into
// parts counts only when every part was applied; one given whole to several
// branches counts when some branch applied it (the others need not read its
// tables).
IdSet host_policies_enforced(const std::vector<AppliedBranch>& branches);

}  // namespace quorvel
