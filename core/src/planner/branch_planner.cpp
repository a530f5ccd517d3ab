// A planner for one branch: a registry of its own compiled from the branch's
// policies (ids from 0 in list order), the parent's interned names, a copy of
// the catalog, the built-in aggregates of the parent's default dialect, and
// statistics, plan log and follow-up slot of its own.
#include "planner/branch_planner.h"

#include "registry/per_row_registration.h"
#include "registry/registration.h"
#include "vsql/tree.h"

namespace quorvel {

BranchPolicy clone_branch_policy(const BranchPolicy& policy) {
    return BranchPolicy{policy.record, policy.constraint ? vsql::clone(*policy.constraint) : nullptr,
                        policy.host_id, policy.part};
}

Result<Planner> branch_planner(const Planner& parent, BranchPolicies policies, CatalogIndex catalog) {
    Planner planner;
    planner.registry = new_policy_registry();
    planner.registry.table_names = parent.registry.table_names;
    planner.registry.column_names = parent.registry.column_names;
    for (BranchPolicy& policy : policies) {
        register_compiled_policy(planner.registry, std::move(policy.record), std::move(policy.constraint));
    }
    planner.aggregate_registry = new_aggregate_registry(parent.default_dialect);
    planner.catalog = std::move(catalog);
    planner.default_dialect = parent.default_dialect;
    const AggregateRegistry aggregates = clone_aggregate_registry(planner.aggregate_registry);
    for (std::size_t id = 0; id < planner.registry.compiled_policies.size(); ++id) {
        inline_registered_policy_aggregates(planner.registry, id, aggregates);
    }
    return planner;
}

}  // namespace quorvel
