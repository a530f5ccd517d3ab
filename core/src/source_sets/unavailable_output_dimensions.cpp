// The output policies of INSERT and the dimension joins of policies are not
// built yet. Until they are, an INSERT whose target some policy names as its
// sink, or under any KILL, UDF or RELATION UDF policy (each may be an output
// policy), is refused, and so is every policy with dimensions wherever it
// would have to be enforced.
#include "registry/policy_registry.h"
#include "base/identifiers.h"
#include "source_sets/scope_hooks.h"

namespace quorvel {

Result<std::optional<InsertOutputState>> rewrite_insert_output_policies(const Planner& planner, const vsql::Query&,
                                                                        const ProjectionAliases&,
                                                                        const AggregateRegistry&,
                                                                        const std::string& target) {
    const PolicyRegistry& registry = planner.registry;
    bool refused = registry.kill_udf_policy_count > 0 || registry.relation_udf_policy_count > 0;
    if (!refused) {
        const auto sets = lookup_candidate_policy_sets(registry, NameKeySet{}, normalized_identifier_key(target), false);
        PolicyIdMerge merge = policy_id_cursor(sets, registry.compiled_policies);
        while (const auto id = merge_active_policy_ids(merge)) {
            if (registry.compiled_policies[*id]->record.sink) {
                refused = true;
                break;
            }
        }
    }
    if (refused) {
        return make_err(not_supported_yet(ErrorKind::RewriteStrategyUnavailable,
                                          "the output policies of INSERT statements"));
    }
    return std::optional<InsertOutputState>();
}

Result<void> rewrite_insert_select_output_policies(vsql::Select&, InsertOutputState, const Planner&,
                                                   const AggregateRegistry&) {
    return make_err(not_supported_yet(ErrorKind::RewriteStrategyUnavailable,
                                      "the output policies of INSERT statements"));
}

Result<void> check_policy_dimensions(const Planner& planner, std::uint64_t policy_id) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    if (policy_id >= slots.size() || !slots[policy_id]) return {};
    const PolicyRecord& record = slots[policy_id]->record;
    if (!record.dimension_tables.empty() || !record.dimension_queries.empty()) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination, "a policy with dimensions"));
    }
    return {};
}

}  // namespace quorvel
