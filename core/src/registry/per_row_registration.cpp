/*
 * Tries to rewrite a registered policy's aggregate constraint into one without aggregate calls,
 * and stores the result only if the rewrite succeeds completely. Each failed condition returns
 * early and leaves the registry as it was.
 */
#include "registry/per_row_registration.h"

#include "catalog/aggregates.h"
#include "catalog/per_row.h"
#include "registry/policy_registry.h"
#include "sql/statement_analysis.h"
#include "vsql/tree.h"

namespace quorvel {

using vsql::ExprPtr;

void inline_registered_policy_aggregates(PolicyRegistry& policies, std::size_t index,
                                         const AggregateRegistry& registry) {
    if (index >= policies.compiled_policies.size()) return;
    const SharedCompiledPolicy& policy = policies.compiled_policies[index];
    if (!policy || !policy->active || !policy->parsed_constraint) return;
    const SemiringAnalysis& analysis = policy->aggregate_analysis;
    if (analysis.aggregate_count == 0 || !analysis.all_distributive) return;
    if (is_count_comparison(*policy->parsed_constraint)) return;
    // The rewrite consumes a clone, because the registered constraint must survive if the result
    // is discarded.
    ExprPtr per_row = inline_policy_aggregates(vsql::clone(*policy->parsed_constraint), registry);
    // A partly rewritten constraint is dropped whole, since one remaining aggregate call means it
    // is not per-row.
    if (contains_aggregate_call(registry, *per_row)) return;
    replace_policy_constraint(policies, index, std::move(per_row));
}

}  // namespace quorvel
