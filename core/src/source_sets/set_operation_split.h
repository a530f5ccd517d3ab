// The split of a set operation's policies over its two sides. Each side of
// UNION, INTERSECT or EXCEPT is evaluated on its own, so a policy whose
// sources are read partly by one side and partly by the other is enforced
// as one policy per side, each with the conjuncts about that side's tables.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/policy.h"
#include "registry/policy_registry.h"
#include "source_sets/branch.h"
#include "source_sets/scope_hooks.h"
#include "sql/relation_names.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// One list per side: every candidate of the tables both sides read, a policy
// that spans the sides split between them, every other one whole in both.
// Nothing when a spanning policy cannot be split (then no list enforces it).
std::optional<SideBranchPolicies> split_by_source_sets(const PolicyRegistry& registry, const vsql::QueryBody& left,
                                                       const vsql::QueryBody& right);

struct SideRecords {
    std::optional<PolicyRecord> left;
    std::optional<PolicyRecord> right;
};

// The per-side records of one spanning policy, or nothing when it cannot be
// split: the action or form forbids it, its text does not parse, or a
// conjunct straddles the sides or names a source neither side reads.
std::optional<SideRecords> split_set_operation_branch(const PolicyRecord& record, const vsql::Expr* parsed,
                                                      const RelationNameSet& left, const RelationNameSet& right);

// The record's sources, as written and in order, that `relations` read.
std::vector<std::string> side_sources(const PolicyRecord& record, const RelationNameSet& relations);

}  // namespace quorvel
