// The source-set split and the derived-policy pass as the rewrite walk asks
// for them.
#include "source_sets/scope_hooks.h"

#include <utility>

#include "source_sets/branch.h"
#include "source_sets/derived_policy.h"
#include "source_sets/scope_split.h"
#include "source_sets/set_operation_split.h"

namespace quorvel {

Result<std::optional<BranchPolicies>> split_policies_for_scope(const Planner& planner, const vsql::Select& select,
                                                               const NameKeySet& direct_tables,
                                                               const std::optional<NameKey>& sink) {
    return split_policies_for_scope(planner.registry, select, direct_tables, sink);
}

Result<std::optional<SideBranchPolicies>> split_by_source_sets(const Planner& planner, const vsql::QueryBody& left,
                                                               const vsql::QueryBody& right) {
    // Without a division, a policy whose sources span the sides would be a
    // candidate of neither side: the statement is refused instead.
    std::optional<SideBranchPolicies> sides = split_by_source_sets(planner.registry, left, right);
    if (!sides) {
        return make_err(RewriteError(UnsupportedError{
            ErrorKind::UnsupportedStatement,
            "a policy whose sources span both sides of a set operation cannot be divided between them"}));
    }
    return sides;
}

BranchPolicies collect_branch_policies(const Planner& planner, const std::vector<std::uint64_t>& ids,
                                       const NameKeySet& relations) {
    return collect_branch_policies(planner.registry, ids, relations);
}

Result<std::optional<DerivedPolicies>> collect_derived_policies(const Planner& planner, const vsql::Select& select,
                                                                const AggregateRegistry& registry) {
    return collect_derived_policies(planner.registry, select, registry);
}

Result<void> apply_deferred_derived_policies(vsql::Select& select, const DerivedPolicies& derived,
                                             const Planner& planner, const AggregateRegistry& registry) {
    return apply_deferred_derived_policies(select, derived, planner.registry, registry);
}

Result<void> fold_predicates_with_and(vsql::Select& select, DerivedPolicies derived) {
    fold_derived_predicates(select, derived);
    return {};
}

}  // namespace quorvel
