/*
 * Builds the policy records, each paired with its constraint tree, that a branch planner takes in.
 * One path wraps an existing record and finds a tree for it; the other assembles a fresh record
 * for one part of a split policy and prints its text from the tree. Both hand over owned trees, so
 * the registry's compiled policies stay unchanged.
 */
#include "source_sets/branch.h"

#include <algorithm>
#include <variant>

#include "base/internal_failure.h"
#include "registry/split.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

const CompiledPolicy* active_host_policy(const PolicyRegistry& registry, std::uint64_t id) {
    const PolicySlots& slots = registry.compiled_policies;
    if (id >= slots.size() || !slots[id] || !slots[id]->active) return nullptr;
    // The registry's slot keeps ownership, so the pointer is good only while that slot holds the
    // policy.
    return slots[id].get();
}

BranchPolicy make_branch_policy(const PolicyRegistry& registry, std::optional<std::uint64_t> id, PolicyRecord record,
                                vsql::ExprPtr expression) {
    if (!expression && id) {
        if (const CompiledPolicy* policy = active_host_policy(registry, *id); policy && policy->parsed_constraint) {
            // Cloned because the branch owns its tree while the registry keeps its own.
            expression = vsql::clone(*policy->parsed_constraint);
        }
    }
    if (!expression) {
        auto parsed = parse_policy_constraint(record.constraint);
        if (auto* e = std::get_if<vsql::ExprPtr>(&parsed)) {
            expression = std::move(*e);
        } else {
            internal_failure("branch policy constraint must parse");
        }
    }
    return BranchPolicy{std::move(record), std::move(expression), id};
}

NameMap filter_source_aliases(const NameMap& aliases, const std::vector<std::string>& sources) {
    NameMap kept;
    for (const auto& [alias, table] : aliases) {
        // With sources {trades}, the entry t -> trades stays and a -> accounts goes; two aliases
        // of trades both stay.
        if (std::find(sources.begin(), sources.end(), table) != sources.end()) kept.emplace(alias, table);
    }
    return kept;
}

BranchPolicy part_branch_policy(const PolicyRecord& policy, std::vector<std::string> sources,
                                vsql::ExprPtr constraint, std::optional<std::uint64_t> host_id) {
    PolicyRecord record;
    record.on_fail = policy.on_fail;
    // Must run before the next line moves `sources` away, or the filter could lose the names it
    // matches against.
    record.source_aliases = filter_source_aliases(policy.source_aliases, sources);
    record.sources = std::move(sources);
    record.dimension_tables = policy.dimension_tables;
    record.dimension_aliases = policy.dimension_aliases;
    record.dimension_queries = policy.dimension_queries;
    record.sink_alias = policy.sink_alias;
    record.description = policy.description;
    // Printed before the tree is moved out below; `constraint` must not be null here.
    record.constraint = vsql::to_sql(*constraint);
    return BranchPolicy{std::move(record), std::move(constraint), host_id, true};
}

}  // namespace quorvel
