// What the rewrite walk asks of the source-set, derived-policy and output
// subsystems, scope by scope: whether a SELECT or a set operation is to be
// rewritten under split policies, which policies an aggregating SELECT
// carries out of its derived tables, and the output policies of an INSERT.
// A narrow header: the rewriter may include it.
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

struct CatalogIndex;
struct DimensionLinks;
struct PolicyRecord;
struct ScopeTables;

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
// when given.
Result<std::optional<DerivedPolicies>> collect_derived_policies(const Planner& planner, const vsql::Select& select,
                                                                const AggregateRegistry& registry,
                                                                RewriteStatsSlot* stats);
Result<void> apply_deferred_derived_policies(vsql::Select& select, const DerivedPolicies& derived,
                                             const Planner& planner, const AggregateRegistry& registry,
                                             RewriteStatsSlot* stats);
// The checks carried out of the CTEs of the query's own WITH, by reading
// SELECT (see derived_policy.h); the CTE bodies they were carried through
// are changed already, so each reader must take its checks.
struct CteCarriedChecks {
    const vsql::Select* reader = nullptr;
    DerivedPolicies derived;
};
Result<std::vector<CteCarriedChecks>> carry_policies_out_of_ctes(const Planner& planner, vsql::Query& query,
                                                                 SqlDialect dialect, RewriteStatsSlot* stats);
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

// ---- output policies of INSERT

Result<std::optional<InsertOutputState>> rewrite_insert_output_policies(const Planner& planner,
                                                                        const vsql::Query& source,
                                                                        const ProjectionAliases& aliases,
                                                                        const AggregateRegistry& registry,
                                                                        const std::string& target);
Result<void> rewrite_insert_select_output_policies(vsql::Select& select, InsertOutputState state,
                                                   const Planner& planner, const AggregateRegistry& registry);

// The predicate of a policy the INSERT's output plan records, for the main
// SELECT of the INSERT's source: its terms read from their hidden columns,
// `_OUTPUT_` and sink references mapped onto the written values; FALSE when
// a required source is missing.
Result<vsql::ExprPtr> output_policy_predicate(const Planner& planner, std::uint64_t policy_id,
                                              const PolicyRecord& record, bool required_source_missing,
                                              const RewriteContext& context, const ScopeTables& tables,
                                              const InsertOutputState& plan);

// ---- dimensions

// Joins the policy's dimension tables and subqueries into the SELECT (in
// place; one already read or joined is not joined again), appending the
// join warnings; gives the dimension tables that could not be joined.
// `links` are the compiled policy's dimension links, when it has them. On
// ClickHouse each dimension is joined with its columns made Nullable.
Result<std::vector<std::string>> plan_dimension_joins(vsql::Select& select, const PolicyRecord& record,
                                                      const CatalogIndex& catalog,
                                                      std::vector<std::string>& warnings,
                                                      const DimensionLinks* links, SqlDialect dialect);

// Whether joining the policy's dimensions into the SELECT itself keeps what
// its own clauses read: no wildcard (but count(*)'s) or COLUMNS(...) that
// the dimensions' columns would join, no reference under a name the
// dimensions are read by that the FROM does not read, and no bare column
// that no relation of the FROM has by the catalog and that a dimension may
// have. `order_by`, the ORDER BY of the query whose body the SELECT is, is
// looked at whole; of the SELECT's clauses, `what` says which reads. The
// error says which read would change.
enum class DimensionReadCheck : std::uint8_t { Everything, WildcardsAndBareColumns };
Result<void> dimension_joins_keep_reads(const vsql::Select& select, const PolicyRecord& record,
                                        const CatalogIndex& catalog, const vsql::OrderBy* order_by,
                                        DimensionReadCheck what = DimensionReadCheck::Everything);

// Qualifies the bare columns of a query's ORDER BY as the dimension joins
// into its SELECT qualify those of the SELECT's own clauses (with one
// relation in FROM, by the name it is read under; output aliases stay bare),
// so that they keep reading that relation once a dimension is joined. Called
// before the joins; with several relations in FROM it changes nothing.
void qualify_order_by_before_dimension_joins(const vsql::Select& select, vsql::OrderBy& order_by);

// Whether the constraint needs one of the dimension tables left unjoined
// (then the policy's predicate in that scope is FALSE).
bool dimension_join_links(std::string_view constraint, const std::vector<std::string>& not_joined,
                          const NameMap& dimension_aliases);

// For callers that enforce a policy without planning its dimension joins:
// refuses a policy with dimensions, succeeds for any other.
Result<void> check_policy_dimensions(const Planner& planner, std::uint64_t policy_id);

}  // namespace quorvel
