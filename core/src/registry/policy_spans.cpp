#include "registry/policy_spans.h"

namespace quorvel {

bool policy_sources_span_branches(const PolicyRecord& policy, const RelationNameSet& left,
                                  const RelationNameSet& right) {
    RelationNameSet sources = normalized_name_set(policy.sources);
    if (sources.size() < 2) return false;
    bool all_left = true;
    bool all_right = true;
    for (const auto& s : sources) {
        // Matched as the candidate lookup matches them, so that a policy on
        // orders spans a set operation over main.orders and another table.
        bool in_left = policy_table_in(left, s.view());
        bool in_right = policy_table_in(right, s.view());
        if (!in_left && !in_right) return false;
        all_left = all_left && in_left;
        all_right = all_right && in_right;
    }
    return !(all_left && all_right);
}

bool policy_spans_set_operation(const PolicyRegistry& registry, const vsql::QueryBody& left,
                                const vsql::QueryBody& right) {
    // Only a policy of several sources can span the sides.
    if (registry.source_sets.multi_source_policy_ids.empty()) return false;
    RelationNameSet l = set_expr_relation_names(left);
    RelationNameSet r = set_expr_relation_names(right);
    if (l.empty() || r.empty()) return false;
    for (std::uint64_t id : collect_active_policies(registry, registry.source_sets.multi_source_policy_ids)) {
        const auto& policy = registry.compiled_policies[static_cast<std::size_t>(id)];
        if (policy && policy_sources_span_branches(policy->record, l, r)) return true;
    }
    return false;
}

}  // namespace quorvel
