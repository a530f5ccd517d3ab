// A planner for one branch of a statement: the two sides of a set operation,
// or one SELECT, rewritten under policies that the source-set split made for
// that branch. It owns a registry compiled afresh from its policies.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/result.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// A policy as a branch sees it, with its parsed constraint.
struct BranchPolicy {
    PolicyRecord record;
    vsql::ExprPtr constraint;
    // The host policy this one enforces, whole or in part. A branch planner
    // numbers its policies from 0 again, so host ids (policies enforced or
    // carried elsewhere) reach a branch only through this field.
    std::optional<std::uint64_t> host_id = std::nullopt;
    // One of several parts the host policy was split into (each must be
    // enforced), rather than the whole policy.
    bool part = false;
};

using BranchPolicies = std::vector<BranchPolicy>;

BranchPolicy clone_branch_policy(const BranchPolicy& policy);

// Registers the branch's policies in a new planner that starts from copies of
// the parent's interners, the given catalog and the parent's default
// dialect, with statistics, plan log and follow-up slot of its own.
Result<Planner> branch_planner(const Planner& parent, BranchPolicies policies, CatalogIndex catalog);

}  // namespace quorvel
