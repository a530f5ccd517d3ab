// Whether a multi-source policy spans the two branches of a set operation:
// its sources compared with the relation names of each branch.
#pragma once

#include "policy/policy.h"
#include "registry/policy_registry.h"
#include "sql/relation_names.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// True when the policy has two or more distinct sources, all of them occur
// in left or right, and not all of them occur in both (names matched by the
// rule of policy_registry.h).
bool policy_sources_span_branches(const PolicyRecord& policy, const RelationNameSet& left,
                                  const RelationNameSet& right);
// True when some active multi-source policy spans the two bodies of a set
// operation.
bool policy_spans_set_operation(const PolicyRegistry& registry, const vsql::QueryBody& left,
                                const vsql::QueryBody& right);

}  // namespace quorvel
