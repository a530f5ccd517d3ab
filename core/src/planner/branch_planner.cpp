// Per-branch planners are made only for the policies a source-set split
// gives a branch; until that split exists, making one is refused.
#include "planner/branch_planner.h"

#include "vsql/tree.h"

namespace quorvel {

BranchPolicy clone_branch_policy(const BranchPolicy& policy) {
    return BranchPolicy{policy.record, policy.constraint ? vsql::clone(*policy.constraint) : nullptr};
}

Result<Planner> branch_planner(const Planner&, BranchPolicies, CatalogIndex) {
    return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination, "a planner for split policies"));
}

}  // namespace quorvel
