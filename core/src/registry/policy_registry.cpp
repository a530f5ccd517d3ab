#include "registry/policy_registry.h"

#include "vsql/tree.h"

namespace quorvel {

namespace {

vsql::ExprPtr clone_or_null(const vsql::ExprPtr& e) { return e ? vsql::clone(*e) : nullptr; }

}  // namespace

CompiledPolicy clone_compiled_policy(const CompiledPolicy& policy) {
    CompiledPolicy copy;
    copy.record = policy.record;
    copy.parsed_constraint = clone_or_null(policy.parsed_constraint);
    copy.per_row_constraint = clone_or_null(policy.per_row_constraint);
    copy.aggregate_analysis = policy.aggregate_analysis;
    copy.active = policy.active;
    return copy;
}

std::vector<std::uint64_t> collect_active_policies(const PolicyRegistry& registry,
                                                   const std::vector<std::uint64_t>& ids) {
    std::vector<std::uint64_t> active;
    active.reserve(ids.size());
    for (const std::uint64_t id : ids) {
        if (id >= registry.compiled_policies.size()) continue;
        const SharedCompiledPolicy& policy = registry.compiled_policies[id];
        if (policy && policy->active) active.push_back(id);
    }
    return active;
}

void replace_policy_constraint(PolicyRegistry& registry, std::size_t index, vsql::ExprPtr per_row) {
    if (index >= registry.compiled_policies.size()) return;
    SharedCompiledPolicy& slot = registry.compiled_policies[index];
    if (!slot) return;
    auto copy = std::make_shared<CompiledPolicy>(clone_compiled_policy(*slot));
    copy->per_row_constraint = std::move(per_row);
    slot = std::move(copy);
}

}  // namespace quorvel
