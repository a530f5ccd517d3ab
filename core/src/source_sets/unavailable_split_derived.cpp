// The source-set split and the derived-policy pass are not built yet. Until
// they are, a SELECT is rewritten as it stands (the scope policy lookup and
// the check after the walk see to every policy it reads), a set operation
// that some policy spans is refused, and an aggregating SELECT that would
// have to carry an aggregate policy out of a derived table is refused.
#include <algorithm>
#include <utility>

#include "catalog/scope_analysis.h"
#include "registry/policy_registry.h"
#include "source_sets/scope_hooks.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// Gives null for an id past the end, an empty slot or an inactive policy, so that callers need a
// single test. The pointer is borrowed from the registry and must not outlive the slot.
const CompiledPolicy* active_compiled(const Planner& planner, std::uint64_t id) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    if (id >= slots.size() || !slots[id] || !slots[id]->active) return nullptr;
    return slots[id].get();
}

}  // namespace

Result<std::optional<BranchPolicies>> split_policies_for_scope(const Planner&, const vsql::Select&, const NameKeySet&,
                                                               const std::optional<NameKey>&) {
    // An empty success, not an error, so the caller continues with its own policies.
    return std::optional<BranchPolicies>();
}

Result<std::optional<SideBranchPolicies>> split_by_source_sets(const Planner&, const vsql::QueryBody&,
                                                               const vsql::QueryBody&) {
    // The refusal does not depend on the arguments. The caller must therefore find out first
    // whether a policy spans the two sides, or set operations without such a policy would be
    // refused as well.
    return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                      "a policy whose sources span both sides of a set operation"));
}

// Copies the active policies among `ids` that have at least two sources, in the order of `ids`.
BranchPolicies collect_branch_policies(const Planner& planner, const std::vector<std::uint64_t>& ids,
                                       const NameKeySet& relations) {
    BranchPolicies out;
    for (const std::uint64_t id : ids) {
        const CompiledPolicy* policy = active_compiled(planner, id);
        if (policy == nullptr || policy->record.sources.size() < 2) continue;
        const auto& sources = policy->record.sources;
        // One source among the relations is enough: a policy over a and b is kept for the
        // relations {a} and skipped for {c}.
        if (std::none_of(sources.begin(), sources.end(),
                         [&](const std::string& s) { return policy_table_in(relations, s); })) {
            continue;
        }
        // The record is copied and the constraint cloned, so the result owns its trees and can be
        // changed without touching the registry. A policy without a parsed constraint gets a null
        // one.
        out.push_back(BranchPolicy{policy->record,
                                   policy->parsed_constraint ? vsql::clone(*policy->parsed_constraint) : nullptr});
    }
    return out;
}

Result<std::optional<DerivedPolicies>> collect_derived_policies(const Planner& planner, const vsql::Select& select,
                                                                const AggregateRegistry& registry) {
    const SelectScope scope = analyze_select_scope(select, registry);
    // Without aggregation in this SELECT there is nothing to refuse, so the policy lookup is
    // skipped.
    if (!scope.is_aggregation) return std::optional<DerivedPolicies>();
    NameKeySet inner;
    // What is visible but not direct is read further inside. With a and b visible and a direct,
    // `inner` is {b}; a table read in both places counts as direct and is left out.
    for (const auto& name : scope.tables.visible_relations)
        if (!scope.tables.direct_tables.contains(name)) inner.insert(name);
    if (inner.empty()) return std::optional<DerivedPolicies>();
    for (const std::uint64_t id : candidate_policies_for_tables(planner.registry, inner)) {
        const CompiledPolicy* policy = active_compiled(planner, id);
        // A policy on an inner table is no obstacle as long as its constraint has no aggregates.
        if (policy != nullptr && policy->aggregate_analysis.aggregate_count > 0) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedAggregate,
                                              "an aggregate policy on a table read inside a derived table of an "
                                              "aggregating SELECT"));
        }
    }
    return std::optional<DerivedPolicies>();
}

Result<void> apply_deferred_derived_policies(vsql::Select&, const DerivedPolicies& derived, const Planner&,
                                             const AggregateRegistry&) {
    // Both lists must be empty for success, since an id without a predicate still stands for a
    // policy to be applied.
    if (derived.derived_predicates.empty() && derived.derived_policy_ids.empty()) return {};
    return make_err(not_supported_yet(ErrorKind::UnsupportedAggregate, "policies carried out of derived tables"));
}

Result<void> fold_predicates_with_and(vsql::Select&, DerivedPolicies derived) {
    // Having no predicates to fold is a success and leaves the SELECT as it is.
    if (derived.derived_predicates.empty()) return {};
    return make_err(not_supported_yet(ErrorKind::UnsupportedAggregate, "policies carried out of derived tables"));
}

}  // namespace quorvel
