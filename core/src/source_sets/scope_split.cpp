/*
 * Divides a policy over several sources into single-source policies, so that a SELECT with an
 * outer join can test each source's conditions separately. The registry-level function walks the
 * candidates of the scope and offers those with two or more sources to the record-level one. That
 * one first tries the parts prepared at registration and otherwise cuts the constraint at its
 * top-level ANDs. A policy is split entirely or not at all, and an empty result tells the caller
 * to go on with the policy, or the list, it already has.
 */
#include "source_sets/scope_split.h"

#include <algorithm>
#include <variant>

#include "rewriter/predicates/columns.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// The parts prepared at registration, when every source is read directly.
std::optional<BranchPolicies> ready_parts(const PolicyRecord& record, const SourceConstraints& parts,
                                          const RelationNameSet& direct_tables,
                                          std::optional<std::uint64_t> host_id) {
    if (direct_tables.empty()) return std::nullopt;
    BranchPolicies branches;
    for (const std::string& source : record.sources) {
        // One source that is not read directly rejects the prepared parts, but not yet the split.
        // With sources a and b, a scope reading a alone and the constraint a.x > 1, this returns
        // nothing, and the conjunct split in the caller still yields a part for a.
        if (!policy_table_in(direct_tables, source)) return std::nullopt;
        const NameKey key = normalized_identifier_key(source);
        for (const SourceConstraint& part : parts) {
            if (part.source == key) {
                // The part is cloned because the prepared list is borrowed and must remain whole
                // for later queries. A source without a prepared part adds no branch.
                branches.push_back(part_branch_policy(record, {source}, vsql::clone(*part.constraint), host_id));
                break;
            }
        }
    }
    if (branches.empty()) return std::nullopt;
    return branches;
}

}  // namespace

bool policy_may_split(const PolicyRecord& record) {
    return !record.sink && record.dimension_queries.empty() && record.required_sources.empty() &&
           applies_in_parts(record.on_fail);
}

vsql::ExprPtr policy_constraint_copy(const PolicyRecord& record, const vsql::Expr* parsed) {
    // The split takes the tree apart, so it works on a clone and leaves the caller's parsed
    // constraint intact.
    if (parsed != nullptr) return vsql::clone(*parsed);
    auto reparsed = parse_policy_constraint(record.constraint);
    auto* e = std::get_if<vsql::ExprPtr>(&reparsed);
    return e == nullptr ? nullptr : std::move(*e);
}

std::optional<BranchPolicies> split_policy_for_scope(const PolicyRecord& record,
                                                     const SourceConstraints* parts,
                                                     const vsql::Expr* parsed, const RelationNameSet& direct_tables,
                                                     std::optional<std::uint64_t> host_id) {
    if (!policy_may_split(record)) return std::nullopt;
    if (parts) {
        if (auto branches = ready_parts(record, *parts, direct_tables, host_id)) return branches;
    }
    const RelationNameSet sources = normalized_name_set(record.sources);
    vsql::ExprPtr constraint = policy_constraint_copy(record, parsed);
    if (!constraint) return std::nullopt;
    // A column qualified by a source alias is about the source it names.
    constraint = expand_qualifier_aliases(std::move(constraint), record.source_aliases);
    // The groups are keyed by normalised name, so different spellings of one source share a group.
    NameKeyMap<std::vector<vsql::ExprPtr>> groups;
    for (vsql::ExprPtr& conjunct : flatten_conjuncts(std::move(constraint))) {
        NameKeySet named;
        expr_table_references(*conjunct, sources, named);
        // The size test comes first because begin() of an empty set must not be dereferenced. For
        // a.x > 1 AND b.y < 5 AND a.z = 2, source a gets two conjuncts and b one. A conjunct such
        // as a.x = b.y names two sources and 1 = 1 names none, and either keeps the whole policy
        // unsplit.
        if (named.size() != 1 || !policy_table_in(direct_tables, named.begin()->view())) return std::nullopt;
        groups[*named.begin()].push_back(std::move(conjunct));
    }
    BranchPolicies branches;
    // Walking the record's sources, not the map, puts the parts in the order in which the policy
    // lists them.
    for (const std::string& source : record.sources) {
        auto it = groups.find(normalized_identifier_key(source));
        if (it == groups.end()) continue;
        std::vector<vsql::ExprPtr> group = std::move(it->second);
        // Erasing the group makes a source listed twice find nothing the second time, instead of
        // calling front() on a moved-from vector.
        groups.erase(it);
        vsql::ExprPtr first = std::move(group.front());
        group.erase(group.begin());
        branches.push_back(part_branch_policy(record, {source}, fold_conjuncts(std::move(first), std::move(group)),
                                              host_id));
    }
    if (branches.empty()) return std::nullopt;
    return branches;
}

std::optional<BranchPolicies> split_policies_for_scope(const PolicyRegistry& registry, const vsql::Select& select,
                                                       const RelationNameSet& direct_tables,
                                                       const std::optional<NameKey>& target) {
    // Only a LEFT, RIGHT or FULL join makes a relation nullable.
    const bool outer_joins = std::any_of(select.from.begin(), select.from.end(), [](const vsql::FromItem& item) {
        return std::any_of(item.joins.begin(), item.joins.end(), [](const vsql::Join& join) {
            return join.op == vsql::JoinOperator::Left || join.op == vsql::JoinOperator::Right ||
                   join.op == vsql::JoinOperator::Full;
        });
    });
    // The scan for join kinds spares a SELECT without outer joins the nullability analysis.
    if (!outer_joins || outer_join_nullable_relations(select).empty()) return std::nullopt;
    BranchPolicies branches;
    bool split = false;
    for (auto& [id, record] : branch_candidate_policies(registry, direct_tables, target)) {
        if (record.sources.size() >= 2) {
            const CompiledPolicy* policy = active_host_policy(registry, id);
            // Without an active compiled policy both this and the parsed constraint are null, and
            // the constraint is then read from the record's text.
            const SourceConstraints* prepared =
                policy && policy->per_source_constraints ? &*policy->per_source_constraints : nullptr;
            auto parts = split_policy_for_scope(record, prepared,
                                                policy ? policy->parsed_constraint.get() : nullptr, direct_tables, id);
            if (parts) {
                for (BranchPolicy& part : *parts) branches.push_back(std::move(part));
                split = true;
                continue;
            }
        }
        // The split attempt takes the record by const reference, so after a failed attempt it is
        // still intact and can be moved here.
        branches.push_back(make_branch_policy(registry, id, std::move(record)));
    }
    // The list replaces the caller's policies as a whole, which is why unsplit candidates are
    // collected too and why it is dropped when nothing was split.
    if (!split) return std::nullopt;
    return branches;
}

}  // namespace quorvel
