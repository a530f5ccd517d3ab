/*
 * Finds one active policy from a partial description and switches it off in place.
 * delete_registered_policy normalises the sink, lets find_policies_to_delete narrow the ids
 * through the indexes, has match_policy_to_delete compare the records themselves, and passes the
 * first match to deactivate_policy. The index step works on normalised names and may return too
 * many ids, so the record comparison has the final say. Deactivation also lowers the registry's
 * counters, which must stay in step with the active flags.
 */
#include "registry/deletion.h"

#include <algorithm>

#include "base/id_set.h"

namespace quorvel {

namespace {

// A missing index entry becomes an empty list, meaning that no policy qualifies, not that the
// search is unrestricted.
std::vector<std::uint64_t> active_ids(const PolicyIdSet* set, const PolicySlots& slots) {
    return set == nullptr ? std::vector<std::uint64_t>{} : collect_set_policy_ids(*set, slots);
}

const PolicyIdSet* entry(const NameKeyMap<PolicyIdSet>& index, const NameKey& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
}

// Source lists are compared in order, so a request for a, b does not match a record holding b, a.
// A record without a sink fails any request that gives one.
bool record_matches(const PolicyRecord& record, const DeleteRequest& request) {
    if (request.sources && record.sources != *request.sources) return false;
    if (request.sink && record.sink != request.sink) return false;
    if (request.constraint && record.constraint != *request.constraint) return false;
    if (request.on_fail && !(record.on_fail == *request.on_fail)) return false;
    if (request.description && record.description != request.description) return false;
    return true;
}

// Stops at zero because an unsigned counter would otherwise wrap to its largest value.
void lower(std::uint64_t& counter) {
    if (counter > 0) --counter;
}

}  // namespace

std::vector<std::uint64_t> find_policies_to_delete(const PolicyRegistry& registry,
                                                   const std::optional<std::vector<std::string>>& sources,
                                                   const std::optional<NameKey>& sink) {
    const PolicySlots& slots = registry.compiled_policies;
    // Sources narrow the search to the one index entry that holds every
    // policy registered with them: a record whose sources equal the given
    // ones byte for byte has the same normalised names.
    std::optional<std::vector<std::uint64_t>> by_sources;
    // A given but empty source list narrows nothing here; record_matches still compares it later.
    if (sources && sources->size() == 1) {
        by_sources = active_ids(entry(registry.single_source_policy_ids, normalized_identifier_key(sources->front())),
                                slots);
    } else if (sources && sources->size() >= 2) {
        std::vector<NameKey> names;
        for (const std::string& source : *sources) names.push_back(normalized_identifier_key(source));
        by_sources = active_ids(source_set_of(registry.source_sets, names), slots);
    }
    std::optional<std::vector<std::uint64_t>> by_sink;
    if (sink) by_sink = active_ids(entry(registry.sink_policy_ids, *sink), slots);

    IdSet ids;
    // With both filters an id must be in each: sources giving 2, 5, 9 and a sink giving 5, 7, 9
    // leave 5 and 9.
    if (by_sources && by_sink) {
        const IdSet sink_ids(by_sink->begin(), by_sink->end());
        for (const std::uint64_t id : *by_sources) {
            if (sink_ids.count(id) != 0) ids.insert(id);
        }
    } else if (by_sources || by_sink) {
        const auto& only = by_sources ? *by_sources : *by_sink;
        ids.insert(only.begin(), only.end());
    } else {
        for (std::uint64_t id = 0; id < slots.size(); ++id) {
            if (policy_id_active(slots, id)) ids.insert(id);
        }
    }
    // Sorting makes the result independent of the set's iteration order, and it is what makes the
    // first match the lowest id.
    std::vector<std::uint64_t> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

std::optional<std::uint64_t> match_policy_to_delete(const std::vector<std::uint64_t>& candidates,
                                                    const PolicyRegistry& registry, const DeleteRequest& request) {
    for (const std::uint64_t id : candidates) {
        // Activity is tested again because the candidate list is a plain argument and the slot is
        // dereferenced on the next line.
        if (!policy_id_active(registry.compiled_policies, id)) continue;
        if (record_matches(registry.compiled_policies[id]->record, request)) return id;
    }
    return std::nullopt;
}

bool deactivate_policy(PolicyRegistry& registry, std::uint64_t id) {
    if (!policy_id_active(registry.compiled_policies, id)) return false;
    SharedCompiledPolicy& slot = registry.compiled_policies[id];
    // The change is made on a clone that then replaces the slot, so a holder of the former shared
    // pointer still sees an unchanged policy.
    auto copy = std::make_shared<CompiledPolicy>(clone_compiled_policy(*slot));
    copy->active = false;
    // Each counter is lowered only when the policy has the property it counts, and the total
    // always. A repeated call for the same id stops at the activity check, so nothing is lowered
    // twice.
    if (std::uint64_t* count = action_policy_count(registry, copy->record.on_fail)) lower(*count);
    lower(registry.active_policy_count);
    if (copy->constraint_calls_functions) lower(registry.function_policy_count);
    if (!copy->check_table_reads.empty()) lower(registry.check_table_policy_count);
    if (may_read_output_columns(*copy)) lower(registry.output_reference_policy_count);
    slot = std::move(copy);
    return true;
}

bool delete_registered_policy(PolicyRegistry& registry, const DeleteRequest& request) {
    std::optional<NameKey> sink;
    if (request.sink) sink = normalized_identifier_key(*request.sink);
    const std::optional<std::uint64_t> id =
        match_policy_to_delete(find_policies_to_delete(registry, request.sources, sink), registry, request);
    return id && deactivate_policy(registry, *id);
}

}  // namespace quorvel
