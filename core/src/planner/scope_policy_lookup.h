// Which active policies apply to one scope of a statement and must still be
// enforced there, with the counts the scope's plan summary reports; and the
// dominance rule that leaves out a REMOVE policy whose bound a stricter
// REMOVE policy on the same expression already enforces.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/id_set.h"
#include "base/identifiers.h"
#include "planner/policy_plan.h"

namespace quorvel {

struct Planner;
struct PolicyRecord;
struct PolicyRegistry;

// One applicable policy of a scope: its record (borrowed from the registry's
// compiled record), id and coverage code (0: applies; 1: applies through its
// sink while a required source is missing).
struct ScopePolicy {
    const PolicyRecord* record = nullptr;
    std::uint64_t policy_id = 0;
    std::uint8_t coverage = 0;
};

using ScopePolicyIds = IdSet;

struct ScopePolicies {
    // Ascending id, dominated REMOVE policies left out.
    std::vector<ScopePolicy> applicable;
    PolicyPlan plan;
};

// `tables`: the normalised names the scope reads; `sink`: the statement's
// target as written. Policies in `pushed_down` or `exists_handled` are
// counted and skipped. Cannot fail.
ScopePolicies policies_for_scope(const Planner& planner, const NameKeySet& tables, std::optional<std::string_view> sink,
                                 bool match_any_source, const ScopePolicyIds& pushed_down,
                                 const ScopePolicyIds& exists_handled);

// Removes, in place and keeping the order of the rest, every REMOVE entry of
// coverage 0 whose threshold another such entry dominates, and returns how
// many it removed. Only REMOVE policies take part, and only policies that
// read their constraint in the same terms (the same sources, aliases, sink
// and dimensions) are compared: the same constraint text means the same
// expression only then.
std::uint64_t mark_dominated_policies(std::vector<ScopePolicy>& policies, const PolicyRegistry& registry);

// For each of `ids` (active policies placed together at one read of their
// table), whether a stricter REMOVE policy among them dominates it, by the
// rule above.
std::vector<bool> dominated_policy_ids(const PolicyRegistry& registry, const std::uint64_t* first,
                                       const std::uint64_t* last);

// Whether policy `id` is enforced through one of the `applied` policies whose
// threshold dominates its own: the scopes that leave it out as dominated
// apply the stricter policy instead.
bool enforced_through_stricter_policy(const PolicyRegistry& registry, std::uint64_t id,
                                      const IdSet& applied);

}  // namespace quorvel
