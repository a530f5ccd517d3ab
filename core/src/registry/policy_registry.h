// The registry of compiled policies: one shared, immutable record per policy
// id. A record is never changed in place; the registry replaces it by a
// changed copy, so holders of the old record keep an unchanged view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "policy/policy.h"
#include "catalog/semiring.h"
#include "vsql/ast.h"

namespace quorvel {

struct CompiledPolicy {
    // The policy as registered.
    PolicyRecord record;
    // The parsed constraint; null when the constraint did not compile.
    vsql::ExprPtr parsed_constraint;
    // The per-row form of the constraint; null until stored by
    // replace_policy_constraint.
    vsql::ExprPtr per_row_constraint;
    SemiringAnalysis aggregate_analysis;
    // Cleared when the policy is deleted.
    bool active = true;
};

using SharedCompiledPolicy = std::shared_ptr<const CompiledPolicy>;

// A deep copy: expressions are copied, not shared.
CompiledPolicy clone_compiled_policy(const CompiledPolicy& policy);

// Policies with two or more sources, grouped for the candidate lookup.
struct SourceSetIndex {
    // Every id inserted, in insertion order.
    std::vector<std::uint64_t> multi_source_policy_ids;
};

struct PolicyRegistry {
    // Slot i holds the record of policy i; deleted policies keep their slot.
    std::vector<SharedCompiledPolicy> compiled_policies;
    SourceSetIndex source_sets;
};

// The ids, in the given order, that name a registered, active policy.
std::vector<std::uint64_t> collect_active_policies(const PolicyRegistry& registry,
                                                   const std::vector<std::uint64_t>& ids);

// Replaces the record at index by a copy that carries the expression as its
// per-row form. An index beyond the registered policies drops the expression
// and changes nothing.
void replace_policy_constraint(PolicyRegistry& registry, std::size_t index, vsql::ExprPtr per_row);

}  // namespace quorvel
