// The per-scope split: a SELECT with an outer join enforces a policy over
// several sources, whose constraint is a conjunction of conditions each about
// one source, as one single-source policy per source. The null-extended rows
// of an outer join then meet only the conditions about their own table.
#pragma once

#include <optional>
#include <vector>

#include "base/identifiers.h"
#include "policy/policy.h"
#include "registry/policy_registry.h"
#include "source_sets/branch.h"
#include "registry/split.h"
#include "sql/relation_names.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// The policies with which the SELECT is to be planned instead of the host's:
// every candidate of its direct tables (and of `target`, a normalised name),
// a split policy as its per-source parts, every other one whole. Nothing when
// the SELECT has no outer join or no candidate is split.
std::optional<BranchPolicies> split_policies_for_scope(const PolicyRegistry& registry, const vsql::Select& select,
                                                       const RelationNameSet& direct_tables,
                                                       const std::optional<NameKey>& target);

// The per-source parts of one policy over the direct tables, or nothing when
// it is not split: a sink, dimension queries, required sources, an action
// other than REMOVE and KILL, or a conjunct that names no source, several, or
// one the scope does not read directly. `parts` are the parts prepared at
// registration (null when none were), `parsed` the parsed constraint.
std::optional<BranchPolicies> split_policy_for_scope(const PolicyRecord& record,
                                                     const SourceConstraints* parts,
                                                     const vsql::Expr* parsed, const RelationNameSet& direct_tables,
                                                     std::optional<std::uint64_t> host_id = std::nullopt);

// Whether REMOVE or KILL, and no sink, dimension queries or required sources:
// the policies whose constraint may be divided among their sources.
bool policy_may_split(const PolicyRecord& record);

// A copy of the policy's parsed constraint, `parsed` when given, else read
// from its text; null when the text does not parse.
vsql::ExprPtr policy_constraint_copy(const PolicyRecord& record, const vsql::Expr* parsed);

}  // namespace quorvel
