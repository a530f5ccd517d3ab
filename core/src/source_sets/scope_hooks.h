// What the rewrite walk asks of the source-set, derived-policy and output
// subsystems, scope by scope: whether a SELECT or a set operation is to be
// rewritten under split policies, which policies an aggregating SELECT
// carries out of its derived tables, and the output policies of an INSERT.
// A narrow header: the rewriter may include it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/identifiers.h"
#include "base/errors.h"
#include "base/result.h"
#include "catalog/aggregates.h"
#include "planner/branch_planner.h"
#include "planner/planner.h"
#include "rewriter/projection_aliases.h"
#include "rewriter/rewrite_context.h"
#include "vsql/ast.h"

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

// The active policies of `ids` with two or more sources, at least one among
// `relations`, each copied whole with its parsed constraint.
BranchPolicies collect_branch_policies(const Planner& planner, const std::vector<std::uint64_t>& ids,
                                       const NameKeySet& relations);

// ---- derived policies

// Nothing when the SELECT does not aggregate or carries no policy out of a
// derived table.
Result<std::optional<DerivedPolicies>> collect_derived_policies(const Planner& planner, const vsql::Select& select,
                                                                const AggregateRegistry& registry);
Result<void> apply_deferred_derived_policies(vsql::Select& select, const DerivedPolicies& derived,
                                             const Planner& planner, const AggregateRegistry& registry);
// ANDs each derived predicate, in order, into the SELECT's HAVING.
Result<void> fold_predicates_with_and(vsql::Select& select, DerivedPolicies derived);

// ---- output policies of INSERT

Result<std::optional<InsertOutputState>> rewrite_insert_output_policies(const Planner& planner,
                                                                        const vsql::Query& source,
                                                                        const ProjectionAliases& aliases,
                                                                        const AggregateRegistry& registry,
                                                                        const std::string& target);
Result<void> rewrite_insert_select_output_policies(vsql::Select& select, InsertOutputState state,
                                                   const Planner& planner, const AggregateRegistry& registry);

// ---- dimensions

// Refuses a policy whose enforcement needs dimension joins that are not
// available; success otherwise.
Result<void> check_policy_dimensions(const Planner& planner, std::uint64_t policy_id);

}  // namespace quorvel
