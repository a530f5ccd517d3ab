/*
 * Decides from table names whether policies apply, and finds the candidates through the registry's
 * indexes. policies_for_table_sets gathers the id sets for the union of its two table sets, merges
 * them into one run of active ids and puts each policy to policy_sources_covered. The set lists
 * passed between these steps hold pointers into the registry, so it must outlive them and stay
 * unchanged while they are in use.
 */
#include "registry/coverage.h"

#include <algorithm>

namespace quorvel {

namespace {

// Uses the names' own equality, not the table matching rule that `present` applies.
bool is_required(const CompiledPolicy& policy, const SharedName& source) {
    const auto& required = policy.required_source_names;
    return std::find(required.begin(), required.end(), source) != required.end();
}

}  // namespace

Coverage policy_sources_covered(const CompiledPolicy& policy, const NameKeySet& tables,
                                const std::optional<NameKey>& target, bool match_any_source) {
    const auto present = [&](const SharedName& source) { return policy_table_in(tables, source.view()); };
    const auto& sources = policy.source_names;
    // Without a sink the sources alone decide, and a policy with no sources applies to any tables.
    if (!policy.sink_name) {
        if (sources.empty() || std::all_of(sources.begin(), sources.end(), present)) return Coverage::Applies;
        if (!match_any_source) return Coverage::DoesNotApply;
        // With match_any_source, one present source out of several is enough: sources a and b over
        // tables {a} give Applies, but DoesNotApply when the flag is off. Required sources rule
        // this shortcut out.
        if (!policy.required_source_names.empty() || sources.size() < 2 || tables.empty()) {
            return Coverage::DoesNotApply;
        }
        return std::any_of(sources.begin(), sources.end(), present) ? Coverage::Applies : Coverage::DoesNotApply;
    }
    if (!target || !policy_table_matches(policy.sink_name->view(), target->view())) return Coverage::DoesNotApply;
    // Optional sources are checked first, so RequiredSourceMissing is returned only when each of
    // them is present. A sink policy with required source a, a matching target and no tables ends
    // there.
    for (const SharedName& source : sources) {
        if (!is_required(policy, source) && !present(source)) return Coverage::DoesNotApply;
    }
    const auto& required = policy.required_source_names;
    if (required.empty()) return Coverage::Applies;
    if (!tables.empty() && std::all_of(required.begin(), required.end(), present)) return Coverage::Applies;
    return Coverage::RequiredSourceMissing;
}

PolicySetList applicable_policy_ids_for_tables(const PolicyRegistry& registry,
                                                                 const NameKeySet& tables) {
    const NameKeySet names = matching_policy_names(registry, tables);
    PolicySetList sets;
    for (const NameKey& name : names) {
        if (auto it = registry.single_source_policy_ids.find(name);
            it != registry.single_source_policy_ids.end()) {
            sets.push_back(&it->second);
        }
    }
    if (!registry.sourceless_policy_ids.empty()) sets.push_back(&registry.sourceless_policy_ids);
    for (const PolicyIdSet* set : source_set_lookup(registry.source_sets, names, true)) {
        sets.push_back(set);
    }
    return sets;
}

bool policies_for_table_sets(const PolicyRegistry& registry, const NameKeySet& first, const NameKeySet& second) {
    // Candidates come from the union, so a policy reachable only through `second` is also
    // examined.
    NameKeySet both = first;
    both.insert(second.begin(), second.end());
    PolicyIdMerge merge =
        policy_id_cursor(applicable_policy_ids_for_tables(registry, both), registry.compiled_policies);
    while (auto id = merge_active_policy_ids(merge)) {
        const CompiledPolicy& policy = *registry.compiled_policies[*id];
        // Passing no target makes every sink policy DoesNotApply here, which leaves such policies
        // to the source loop below.
        if (policy_sources_covered(policy, first, std::nullopt, false) != Coverage::DoesNotApply) return true;
        for (const SharedName& source : policy.source_names) {
            // With first {a} and second {a, b}, a source b returns true, while a source a does not
            // because `first` already has it.
            if (!second.empty() && policy_table_in(second, source.view()) &&
                (first.empty() || !policy_table_in(first, source.view()))) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace quorvel
