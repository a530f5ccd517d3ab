// The unit in which policies reach a planner built for one branch of a
// statement (one SELECT whose multi-source policies are split per source, one
// side of a set operation): a policy record with its parsed constraint, and
// the id of the host policy it was made from. A branch planner numbers its
// policies from 0 again, so a branch id and a host id are never comparable:
// anything that knows host ids (policies already enforced, policies carried
// out of derived tables) reaches a branch only through `host_id`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "planner/branch_planner.h"
#include "policy/policy.h"
#include "registry/policy_registry.h"
#include "sql/relation_names.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// The constraint is `expression` when given; else the host policy's parsed
// constraint when `id` names an active policy holding one; else the record's
// text parsed (an internal failure when it does not parse: registered texts
// do).
BranchPolicy make_branch_policy(const PolicyRegistry& registry, std::optional<std::uint64_t> id, PolicyRecord record,
                                vsql::ExprPtr expression = nullptr);

// The entries whose table is, byte for byte, one of `sources`.
NameMap filter_source_aliases(const NameMap& aliases, const std::vector<std::string>& sources);

// The record of one part of a split policy: the policy's action, dimensions,
// sink alias and description; `sources` as written; no required sources and
// no sink; the source aliases of those sources only; `constraint` printed as
// its text. The part's constraint is `constraint` itself.
BranchPolicy part_branch_policy(const PolicyRecord& policy, std::vector<std::string> sources,
                                vsql::ExprPtr constraint, std::optional<std::uint64_t> host_id);

// The active host policy of an id, or null.
const CompiledPolicy* active_host_policy(const PolicyRegistry& registry, std::uint64_t id);

}  // namespace quorvel
