// Indexing of compiled policies and the candidate lookups over the indexes.
#include <algorithm>
#include <optional>

#include "catalog/table_naming.h"
#include "registry/policy_registry.h"

namespace quorvel {

namespace {

// `db.main.orders` gives `orders`, and a name without a dot is returned whole. The result is a
// view into the argument and must not outlive it.
std::string_view last_part(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool is_qualified(std::string_view name) { return name.find('.') != std::string_view::npos; }

// Files a qualified name under its last part, so `main.orders` can be found from `orders` or from
// a longer name such as `db.main.orders`. Names without a dot are left out because the indexes
// find them directly. The linear search keeps each name once per list, however many policies use
// it.
void note_qualified_name(PolicyRegistry& registry, const SharedName& name) {
    if (!is_qualified(name.view())) return;
    const SharedName last = intern_table_name(registry, last_part(name.view()));
    std::vector<SharedName>& names = registry.qualified_names_by_last_part[last];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Collects a pointer into the index, not a copy of the set, so the list must be used before the
// registry changes. A name without an entry adds nothing.
void add_entry(PolicySetList& sets, const NameKeyMap<PolicyIdSet>& index, const NameKey& name) {
    if (auto it = index.find(name); it != index.end()) sets.push_back(&it->second);
}

// Chooses the source-side index by the number of sources, so a policy sits in at most one of the
// three. The sink index is filled separately by index_policy.
void index_candidates(PolicyIdSet& sourceless, NameKeyMap<PolicyIdSet>& single, SourceSetIndex& sets,
                      const CompiledPolicy& policy) {
    const std::size_t n = policy.source_names.size();
    if (n == 0) {
        // A policy with a sink but no sources is left out on purpose: sourceless policies are
        // candidates for every lookup, while this one should come up only when its sink is the
        // target.
        if (!policy.sink_name) sourceless.insert(policy.id);
    } else if (n == 1) {
        single[policy.source_names.front()].insert(policy.id);
    } else {
        source_set_insert(sets, policy.source_names, policy.id);
    }
}

// The entries of the names matching_policy_names gives for one table: the
// table's own name, its last part when it is qualified, and the qualified
// names registered under its last part that it matches (each once).
PolicySetList entries_for(const PolicyRegistry& registry, const NameKeyMap<PolicyIdSet>& index,
                                            const NameKey& table) {
    PolicySetList sets;
    add_entry(sets, index, table);
    const std::string_view view = table.view();
    const std::string_view last = last_part(view);
    if (is_qualified(view)) {
        // The lookup by text yields the registered key that add_entry needs; when the registry has
        // no such name, nothing is added.
        if (auto it = registry.table_names.find(last); it != registry.table_names.end()) {
            add_entry(sets, index, *it);
        }
    }
    if (auto it = registry.qualified_names_by_last_part.find(last); it != registry.qualified_names_by_last_part.end()) {
        // The table's own entry was added at the top, so it is passed over here; otherwise its set
        // would be listed twice.
        for (const SharedName& name : it->second)
            if (!(name == table) && table_names_may_match(name.view(), view)) add_entry(sets, index, name);
    }
    return sets;
}

}  // namespace

// Statement-side names arrive normalised; a policy's own source list keeps
// the names as the host wrote them ("Items"), so they are normalised here.
bool policy_table_matches(std::string_view policy_name, std::string_view statement_name) {
    return normalized_table_matches(normalize_identifier(policy_name), statement_name);
}

bool normalized_table_matches(std::string_view policy_name, std::string_view statement_name) {
    return policy_name == statement_name || table_names_may_match(policy_name, statement_name);
}

bool policy_table_in(const NameKeySet& tables, std::string_view policy_name) {
    // Declared outside the block because `policy_name` may become a view into it and is read until
    // the end of the function.
    std::string normalized;
    if (!already_normal(policy_name)) {
        normalized = normalize_identifier(policy_name);
        policy_name = normalized;
    }
    // The two direct lookups come before the scan over all tables. They settle an equal name and a
    // qualified policy name whose last part alone is in the set, such as `main.orders` against
    // `orders`; the scan handles the looser matches.
    if (tables.find(policy_name) != tables.end()) return true;
    if (is_qualified(policy_name) && tables.find(last_part(policy_name)) != tables.end()) return true;
    return std::any_of(tables.begin(), tables.end(),
                       [&](const NameKey& t) { return policy_table_matches(policy_name, t.view()); });
}

// The result holds every given table plus the registered forms that may denote it. Being a set, it
// absorbs repeats, so unlike entries_for it need not pass over the table's own name.
NameKeySet matching_policy_names(const PolicyRegistry& registry, const NameKeySet& tables) {
    NameKeySet names;
    for (const NameKey& table : tables) {
        names.insert(table);
        const std::string_view view = table.view();
        const std::string_view last = last_part(view);
        if (is_qualified(view)) {
            if (auto it = registry.table_names.find(last); it != registry.table_names.end()) names.insert(*it);
        }
        if (auto it = registry.qualified_names_by_last_part.find(last);
            it != registry.qualified_names_by_last_part.end()) {
            for (const SharedName& name : it->second)
                if (table_names_may_match(name.view(), view)) names.insert(name);
        }
    }
    return names;
}

// Enters one policy in the indexes and counters. It must run once per policy: a second call would
// append the id again and raise the counts again. It does not store the policy itself, although
// the lookups read compiled_policies by the ids filed here.
void index_policy(PolicyRegistry& registry, const CompiledPolicy& policy) {
    index_candidates(registry.sourceless_policy_ids, registry.single_source_policy_ids, registry.source_sets, policy);
    // Done whether or not the policy has sources, so a policy with both can be reached from either
    // side.
    if (policy.sink_name) registry.sink_policy_ids[*policy.sink_name].insert(policy.id);
    // Source and sink names share one table of qualified names, which is why entries_for can serve
    // both indexes.
    for (const SharedName& name : policy.source_names) note_qualified_name(registry, name);
    if (policy.sink_name) note_qualified_name(registry, *policy.sink_name);
    registry.policy_ids.push_back(policy.id);
    if (policy.constraint_calls_functions) ++registry.function_policy_count;
    if (!policy.check_table_reads.empty()) ++registry.check_table_policy_count;
    if (may_read_output_columns(policy)) ++registry.output_reference_policy_count;
    // The lookup may give null, in which case the action has no counter; otherwise the number it
    // points to is raised.
    if (std::uint64_t* count = action_policy_count(registry, policy.record.on_fail)) ++*count;
}

namespace {

// Whether a policy may be registered under a name the tables do not hold
// (the qualified or the last-part form of one of them).
bool adds_policy_names(const PolicyRegistry& registry, const NameKeySet& tables) {
    // Makes the same two searches as matching_policy_names but stops at the first name that
    // `tables` lacks. The two must stay in step: a form added only there would be missed, because
    // the caller would then go on with the bare tables.
    for (const NameKey& table : tables) {
        const std::string_view view = table.view();
        const std::string_view last = last_part(view);
        if (is_qualified(view)) {
            if (auto it = registry.table_names.find(last); it != registry.table_names.end() && !tables.contains(*it)) {
                return true;
            }
        }
        // Qualified policy names another qualified name may denote
        // (`main.orders` for `db.main.orders`, or `memory.orders` under
        // DuckDB's catalog reading).
        if (auto it = registry.qualified_names_by_last_part.find(last);
            it != registry.qualified_names_by_last_part.end()) {
            for (const SharedName& name : it->second)
                if (!tables.contains(name) && table_names_may_match(name.view(), view)) return true;
        }
    }
    return false;
}

}  // namespace

PolicySetList lookup_candidate_policy_sets(const PolicyRegistry& registry,
                                                             const NameKeySet& tables,
                                                             const std::optional<NameKey>& target,
                                                             bool match_any_source) {
    // The tables' own names serve as they are unless the registry knows
    // other forms of them.
    std::optional<NameKeySet> more;
    // The wider set is built only when it would differ, which spares a copy otherwise. For the
    // table `db.main.orders` and a policy on `main.orders`, it gains `main.orders`, and the
    // single-source lookup below then finds that policy.
    if (adds_policy_names(registry, tables)) more = matching_policy_names(registry, tables);
    const NameKeySet& names = more ? *more : tables;
    PolicySetList sets;
    for (const NameKey& name : names) add_entry(sets, registry.single_source_policy_ids, name);
    // The target goes through entries_for because `names` holds only forms of the tables passed
    // in, not of the target.
    if (target) {
        for (const PolicyIdSet* set : entries_for(registry, registry.sink_policy_ids, *target)) sets.push_back(set);
    }
    // These policies name neither a source nor a sink, so no table can rule them out.
    if (!registry.sourceless_policy_ids.empty()) sets.push_back(&registry.sourceless_policy_ids);
    for (const PolicyIdSet* set : source_set_lookup(registry.source_sets, names, match_any_source)) {
        sets.push_back(set);
    }
    return sets;
}

// Covers policies with exactly one source; those with several sources, with only a sink or with
// neither are not in this index.
PolicySetList single_source_policy_sets(const PolicyRegistry& registry, const NameKey& table) {
    return entries_for(registry, registry.single_source_policy_ids, table);
}

std::vector<std::uint64_t> candidate_policies_for_tables(const PolicyRegistry& registry, const NameKeySet& tables) {
    // No target is given, so a policy that has only a sink does not appear in the result.
    PolicyIdMerge merge = policy_id_cursor(lookup_candidate_policy_sets(registry, tables, std::nullopt, false),
                                           registry.compiled_policies);
    return collect_candidate_policy_ids(merge);
}

std::vector<std::pair<std::uint64_t, PolicyRecord>> branch_candidate_policies(const PolicyRegistry& registry,
                                                                              const NameKeySet& tables,
                                                                              const std::optional<NameKey>& target) {
    PolicyIdMerge merge =
        policy_id_cursor(lookup_candidate_policy_sets(registry, tables, target, false), registry.compiled_policies);
    std::vector<std::pair<std::uint64_t, PolicyRecord>> out;
    while (auto id = merge_active_policy_ids(merge)) out.emplace_back(*id, registry.compiled_policies[*id]->record);
    return out;
}

// A table filter has exactly one source, so the single-source sets of the
// table hold every one of them: filtered here rather than indexed twice.
std::vector<std::uint64_t> policies_for_flagged_source(const PolicyRegistry& registry, const NameKey& table) {
    // Going through entries_for also finds filters registered under another form of the name, such
    // as one on `orders` when the table is `main.orders`.
    PolicyIdMerge merge =
        policy_id_cursor(entries_for(registry, registry.single_source_policy_ids, table), registry.compiled_policies);
    std::vector<std::uint64_t> ids;
    while (auto id = merge_active_policy_ids(merge))
        if (registry.compiled_policies[*id]->is_table_filter) ids.push_back(*id);
    return ids;
}

}  // namespace quorvel
