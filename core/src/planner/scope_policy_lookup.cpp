/*
 * Picks the active policies that one statement scope must enforce and drops REMOVE policies whose
 * bound a stricter one already covers. policies_for_scope merges candidate ids from the registry's
 * index, sets aside those handled elsewhere, tests the coverage of the rest and hands the
 * survivors to mark_dominated_policies. All the dominance tests take their bounds from
 * remove_threshold, so they agree on which policies can be compared. The returned entries point
 * into the registry's compiled records and hold only as long as those stay in place.
 */
#include "planner/scope_policy_lookup.h"

#include <algorithm>
#include <utility>

#include "catalog/thresholds.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "registry/coverage.h"
#include "registry/policy_index.h"
#include "registry/policy_registry.h"

namespace quorvel {

namespace {

// The threshold a REMOVE policy's constraint sets: cached on its compiled
// record, else read from its text. Registration reads the threshold of every
// REMOVE record it stores, so for the stored record itself an empty cache
// means the text sets none.
std::optional<ThresholdSpec> remove_threshold(const ScopePolicy& entry, const PolicyRegistry& registry) {
    if (!filters_rows(entry.record->on_fail)) return std::nullopt;
    const auto& slots = registry.compiled_policies;
    if (entry.policy_id < slots.size() && slots[entry.policy_id] && slots[entry.policy_id]->active) {
        const CompiledPolicy& policy = *slots[entry.policy_id];
        // The address comparison tells the stored record from another record under the same id.
        // Only the latter, with nothing cached, goes on to have its own text parsed.
        if (policy.threshold || &policy.record == entry.record) return policy.threshold;
    }
    return parse_threshold_constraint(entry.record->constraint);
}

// The dominance entry of an active REMOVE policy as its scopes see it.
std::optional<DominanceEntry> dominance_entry(const PolicyRegistry& registry, std::uint64_t id) {
    const auto& slots = registry.compiled_policies;
    if (id >= slots.size() || !slots[id] || !slots[id]->active) return std::nullopt;
    // The entry points at the stored record itself, so remove_threshold answers from the cache and
    // parses no text. The coverage of 0 is a filler that it does not read.
    const ScopePolicy policy{&slots[id]->record, id, 0};
    DominanceEntry entry{policy.record, remove_threshold(policy, registry)};
    if (!entry.threshold) return std::nullopt;
    return entry;
}

}  // namespace

// An id that is unknown, inactive or without a bound yields false, since nothing stricter can
// stand in for it.
bool enforced_through_stricter_policy(const PolicyRegistry& registry, std::uint64_t id,
                                      const IdSet& applied) {
    const std::optional<DominanceEntry> weaker = dominance_entry(registry, id);
    if (!weaker) return false;
    for (const std::uint64_t other : applied) {
        // The applied set may contain the policy itself, which must not count as its own stricter
        // substitute.
        if (other == id) continue;
        if (const std::optional<DominanceEntry> stricter = dominance_entry(registry, other);
            stricter && entry_dominates(*stricter, *weaker)) {
            return true;
        }
    }
    return false;
}

std::vector<bool> dominated_policy_ids(const PolicyRegistry& registry, const std::uint64_t* first,
                                       const std::uint64_t* last) {
    // Only bounds dominate or are dominated: below two of them (a read's
    // usual case) no entry is copied.
    const auto bounded = std::count_if(first, last, [&](std::uint64_t id) {
        const auto& slots = registry.compiled_policies;
        return id < slots.size() && slots[id] && slots[id]->active && slots[id]->threshold &&
               filters_rows(slots[id]->record.on_fail);
    });
    if (bounded < 2) return std::vector<bool>(static_cast<std::size_t>(last - first), false);
    std::vector<DominanceEntry> entries;
    entries.reserve(static_cast<std::size_t>(last - first));
    for (const std::uint64_t* id = first; id != last; ++id) {
        std::optional<DominanceEntry> entry = dominance_entry(registry, *id);
        // An id without a bound still gets an empty entry, so that flag i belongs to first[i]. For
        // ids 4, 7, 9 with 7 unbounded, the third flag still speaks of 9.
        entries.push_back(entry ? std::move(*entry) : DominanceEntry{});
    }
    return dominated_entries(entries);
}

std::uint64_t mark_dominated_policies(std::vector<ScopePolicy>& policies, const PolicyRegistry& registry) {
    std::vector<DominanceEntry> entries;
    entries.reserve(policies.size());
    for (const ScopePolicy& policy : policies) {
        DominanceEntry entry{policy.record, std::nullopt};
        // A policy that applies only through its sink keeps an empty threshold, so it neither
        // removes another policy nor is removed.
        if (policy.coverage == 0) entry.threshold = remove_threshold(policy, registry);
        entries.push_back(std::move(entry));
    }
    const std::vector<bool> dominated = dominated_entries(entries);
    std::uint64_t removed = 0;
    std::size_t out = 0;
    for (std::size_t p = 0; p < policies.size(); ++p) {
        if (dominated[p]) {
            ++removed;
        } else {
            // The write position never passes the read position, so no unread entry is
            // overwritten. With flags false, true, false the third policy moves to slot 1, the
            // size becomes 2 and 1 is returned.
            policies[out++] = policies[p];
        }
    }
    policies.resize(out);
    return removed;
}

ScopePolicies policies_for_scope(const Planner& planner, const NameKeySet& tables, std::optional<std::string_view> sink,
                                 bool match_any_source, const ScopePolicyIds& pushed_down,
                                 const ScopePolicyIds& exists_handled) {
    ScopePolicies result;
    std::optional<NameKey> target;
    if (sink) target = normalized_identifier_key(*sink);
    const PolicyRegistry& registry = planner.registry;
    PolicyIdMerge merge = policy_id_cursor(lookup_candidate_policy_sets(registry, tables, target, match_any_source),
                                           registry.compiled_policies);
    while (const std::optional<std::uint64_t> id = merge_active_policy_ids(merge)) {
        // Counted before any test, so the number includes policies skipped below and those that
        // turn out not to apply.
        ++result.plan.candidate_policies;
        // Tested before exists_handled, so an id in both sets is counted once, as pushed down.
        if (pushed_down.contains(*id)) {
            ++result.plan.skipped_pushdown;
            continue;
        }
        if (exists_handled.contains(*id)) {
            ++result.plan.skipped_exists_handled;
            continue;
        }
        if (*id >= registry.compiled_policies.size() || !registry.compiled_policies[*id] ||
            !registry.compiled_policies[*id]->active) {
            continue;
        }
        const CompiledPolicy& policy = *registry.compiled_policies[*id];
        const Coverage coverage = policy_sources_covered(policy, tables, target, match_any_source);
        if (coverage == Coverage::DoesNotApply) continue;
        result.applicable.push_back(ScopePolicy{&policy.record, *id, static_cast<std::uint8_t>(coverage)});
    }
    // Taken before dominance is judged: with 3 applicable and 1 dominated the plan reports 3 and
    // 1, while the list keeps 2.
    result.plan.applicable_policies = result.applicable.size();
    if (!result.applicable.empty()) {
        result.plan.dominated_policies = mark_dominated_policies(result.applicable, registry);
    }
    return result;
}

}  // namespace quorvel
