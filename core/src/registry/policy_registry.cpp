#include "registry/policy_registry.h"

#include "vsql/tree.h"

namespace quorvel {

namespace {

vsql::ExprPtr clone_or_null(const vsql::ExprPtr& e) { return e ? vsql::clone(*e) : nullptr; }

}  // namespace

CompiledPolicy clone_compiled_policy(const CompiledPolicy& policy) {
    CompiledPolicy copy;
    copy.source_names = policy.source_names;
    copy.required_source_names = policy.required_source_names;
    copy.source_parts = policy.source_parts;
    copy.constraint_source_names = policy.constraint_source_names;
    copy.column_refs = policy.column_refs;
    if (policy.per_source_constraints) copy.per_source_constraints = clone_source_constraints(*policy.per_source_constraints);
    copy.record = policy.record;
    copy.parsed_constraint = clone_or_null(policy.parsed_constraint);
    copy.constraint_text = policy.constraint_text;
    copy.per_row_constraint = clone_or_null(policy.per_row_constraint);
    copy.aggregate_analysis = policy.aggregate_analysis;
    copy.threshold = policy.threshold;
    if (policy.dimensions) copy.dimensions = clone_dimension_links(*policy.dimensions);
    copy.id = policy.id;
    copy.sink_name = policy.sink_name;
    copy.sink_parts = policy.sink_parts;
    copy.active = policy.active;
    copy.is_table_filter = policy.is_table_filter;
    return copy;
}

std::vector<std::uint64_t> collect_active_policies(const PolicyRegistry& registry,
                                                   const std::vector<std::uint64_t>& ids) {
    std::vector<std::uint64_t> active;
    active.reserve(ids.size());
    for (const std::uint64_t id : ids) {
        if (policy_id_active(registry.compiled_policies, id)) active.push_back(id);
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
