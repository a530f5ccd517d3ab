#include "planner/scope_policy_lookup.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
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
// record, else read from its text.
std::optional<ThresholdSpec> remove_threshold(const ScopePolicy& entry, const PolicyRegistry& registry) {
    if (entry.record->on_fail.tag() != Resolution::Tag::Remove) return std::nullopt;
    const auto& slots = registry.compiled_policies;
    if (entry.policy_id < slots.size() && slots[entry.policy_id] && slots[entry.policy_id]->active &&
        slots[entry.policy_id]->threshold) {
        return slots[entry.policy_id]->threshold;
    }
    return parse_threshold_constraint(entry.record->constraint);
}

std::vector<std::string> sorted_pairs(const NameMap& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map) out.push_back(normalize_identifier(key) + "=" + normalize_identifier(value));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) out.push_back(normalize_identifier(name));
    std::sort(out.begin(), out.end());
    return out;
}

// What the names of a constraint text stand for.
using Terms = std::tuple<std::vector<std::string>, std::vector<std::string>, std::string, std::string,
                         std::vector<std::string>, std::vector<std::string>, std::vector<std::string>>;

Terms terms_of(const PolicyRecord& record) {
    return Terms{sorted_names(record.sources),
                 sorted_pairs(record.source_aliases),
                 record.sink ? normalize_identifier(*record.sink) : std::string(),
                 record.sink_alias ? normalize_identifier(*record.sink_alias) : std::string(),
                 sorted_names(record.dimension_tables),
                 sorted_pairs(record.dimension_aliases),
                 sorted_pairs(record.dimension_queries)};
}

}  // namespace

std::uint64_t mark_dominated_policies(std::vector<ScopePolicy>& policies, const PolicyRegistry& registry) {
    std::vector<bool> keep(policies.size(), true);
    using Group = std::tuple<std::string, ThresholdKind, Terms>;
    std::map<Group, std::pair<std::size_t, ThresholdSpec>> representatives;
    for (std::size_t p = 0; p < policies.size(); ++p) {
        if (policies[p].coverage != 0) continue;
        std::optional<ThresholdSpec> threshold = remove_threshold(policies[p], registry);
        if (!threshold) continue;
        Group group{threshold->key, threshold->kind, terms_of(*policies[p].record)};
        const auto it = representatives.find(group);
        if (it == representatives.end()) {
            representatives.emplace(std::move(group), std::make_pair(p, std::move(*threshold)));
            continue;
        }
        auto& [position, representative] = it->second;
        if (threshold_dominates(representative, *threshold)) {
            keep[p] = false;
        } else if (threshold_dominates(*threshold, representative)) {
            keep[position] = false;
            position = p;
            representative = std::move(*threshold);
        }
    }
    std::uint64_t dominated = 0;
    std::size_t out = 0;
    for (std::size_t p = 0; p < policies.size(); ++p) {
        if (keep[p]) {
            policies[out++] = policies[p];
        } else {
            ++dominated;
        }
    }
    policies.resize(out);
    return dominated;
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
        ++result.plan.candidate_policies;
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
    result.plan.applicable_policies = result.applicable.size();
    if (!result.applicable.empty()) {
        result.plan.dominated_policies = mark_dominated_policies(result.applicable, registry);
    }
    return result;
}

}  // namespace quorvel
