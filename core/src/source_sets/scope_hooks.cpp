// The source-set split and the derived-policy pass as the rewrite walk asks
// for them.
#include "source_sets/scope_hooks.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "sql/relation_names.h"
#include "sql/walk_rules.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

#include "source_sets/branch.h"
#include "source_sets/derived_policy.h"
#include "source_sets/relation_handover.h"
#include "source_sets/scope_split.h"
#include "source_sets/set_operation_split.h"

namespace quorvel {

// Forwards to the overload of the same name that takes the policy registry: the first argument, a
// Planner or its registry, is all that tells the two apart, so passing `planner` on unchanged
// would make this function call itself. The other adapters below that share a name with what they
// call work the same way.
Result<std::optional<BranchPolicies>> split_policies_for_scope(const Planner& planner, const vsql::Select& select,
                                                               const NameKeySet& direct_tables,
                                                               const std::optional<NameKey>& sink) {
    return split_policies_for_scope(planner.registry, select, direct_tables, sink);
}

// Turns the registry overload's missing division into an UnsupportedStatement error, so a
// successful result here holds both sides and a caller has to handle the error rather than an
// empty optional.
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

// The derived tables of `made`, by node.
GeneratedRelationTest made_test(const MadeRelations& made) {
    // With nothing made by the rewrite the test is left default-constructed, and no lookup is set
    // up.
    if (made.empty()) return {};
    // The lambda keeps a reference to `made`, so the test must not outlive the set; both callers
    // use it only as an argument of one call. Tables match by node address: a copy of a made table
    // is not recognised.
    return [&made](const vsql::DerivedTable& derived) { return made.contains(&derived); };
}

Result<std::optional<DerivedPolicies>> collect_derived_policies(const Planner& planner, const vsql::Select& select,
                                                                const AggregateRegistry& registry,
                                                                RewriteStatsSlot* stats, SqlDialect dialect,
                                                                const MadeRelations& made,
                                                                const NameKeySet* visible_ctes, bool carry_row_kills,
                                                                const vsql::Query* result_query) {
    return collect_derived_policies(planner.registry, select, registry, made_test(made), stats, dialect,
                                    visible_ctes, carry_row_kills, result_query);
}

// `made` has to be the set that collect_derived_policies was given for this SELECT, since both
// steps build their test from it and must agree on which derived tables carry nothing.
Result<void> apply_deferred_derived_policies(vsql::Select& select, const DerivedPolicies& derived,
                                             const Planner& planner, const AggregateRegistry& registry,
                                             RewriteStatsSlot* stats, const MadeRelations& made) {
    return apply_deferred_derived_policies(select, derived, planner.registry, registry, made_test(made), stats,
                                           &planner.catalog);
}

Result<std::vector<CteCarriedChecks>> carry_policies_out_of_ctes(const Planner& planner, vsql::Query& query,
                                                                 SqlDialect dialect, RewriteStatsSlot* stats,
                                                                 const vsql::Select* row_reader) {
    Result<std::vector<CteReader>> readers = carry_policies_out_of_ctes(
        query, planner.registry, planner.aggregate_registry, dialect, {}, stats, &planner.catalog, row_reader);
    if (!readers) return make_err(std::move(readers).error());
    std::vector<CteCarriedChecks> out;
    // Only the checks are moved; `reader` stays a plain pointer to a SELECT, so that node must
    // stay alive and in place until its checks are applied.
    for (CteReader& reader : readers.value()) out.push_back(CteCarriedChecks{reader.reader, std::move(reader.derived)});
    return out;
}

namespace {

// The derived tables written without an alias, and the names of every
// table the statement reads, at any depth.
struct UnaliasedDerivedTables : vsql::MutatingVisitor<UnaliasedDerivedTables, EveryQuery> {
    // Pointers into the statement's tree, written through after the walk; the tree must not be
    // restructured in between.
    std::vector<vsql::DerivedTable*> unaliased;
    NameKeySet tables;
    vsql::Walk enter_relation(vsql::RelationPtr& slot) {
        if (auto* derived = slot ? slot->as<vsql::DerivedTable>() : nullptr; derived && !derived->alias && derived->subquery)
            unaliased.push_back(derived);
        // A named relation with arguments is left out of `tables`, so it brings in no candidate
        // policy by its name.
        if (const auto* table = slot ? slot->as<vsql::NamedTable>() : nullptr; table && !table->has_args)
            insert_relation_name(tables, table->name);
        // Going on into the relation reaches the derived tables and table names nested inside it.
        return vsql::Walk::Continue;
    }
};

}  // namespace

// Cheap tests come first: without a function policy the statement is not even walked, and without
// an unaliased table no candidates are looked up. Once one candidate policy qualifies, every
// unaliased derived table of the statement gets a name, not only those that read that policy's
// table.
void name_unaliased_derived_tables(const Planner& planner, vsql::StatementPtr& statement) {
    if (planner.registry.function_policy_count == 0 || !statement) return;
    UnaliasedDerivedTables walk;
    walk.traverse_statement(statement);
    if (walk.unaliased.empty()) return;
    // Only where the statement reads a table of a policy whose constraint
    // calls a function (one that may aggregate): elsewhere it is printed as
    // written.
    const std::vector<std::uint64_t> candidates = candidate_policies_for_tables(planner.registry, walk.tables);
    // An id past the end of the compiled policies, or one with a null entry, counts as calling a
    // function: in doubt the tables are named. With no candidates the result is false and the
    // statement keeps its form.
    const bool aggregating = std::any_of(candidates.begin(), candidates.end(), [&](std::uint64_t id) {
        const CompiledPolicy* policy =
            id < planner.registry.compiled_policies.size() ? planner.registry.compiled_policies[id].get() : nullptr;
        return policy == nullptr || policy->constraint_calls_functions;
    });
    if (!aggregating) return;
    // Counts from 1 on each call, in the order the walk collected the tables: three of them become
    // __quorvel_derived_1, _2 and _3.
    int named = 0;
    for (vsql::DerivedTable* derived : walk.unaliased)
        derived->alias.emplace(vsql::Ident("__quorvel_derived_" + std::to_string(++named)), std::vector<vsql::Ident>{});
}

std::string row_repeating_call(const vsql::Query& query, const vsql::Select& body, SqlDialect dialect) {
    std::string call;
    const std::optional<HandoverKind> kind = rows_withheld_by(query, body, false, dialect, &call);
    // An empty optional compares unequal, so it gives the empty string too. So does any other kind
    // that rows_withheld_by reports first, such as a DISTINCT, whatever calls the query holds.
    return kind == HandoverKind::SetReturningCall ? call : std::string();
}

std::string relation_named(bool cte, std::string_view name) {
    return relation_words(cte ? HandoverKind::CteRead : HandoverKind::DerivedTable, name);
}

// `more` is taken by value so that its predicates, carried policies and columns can be moved out.
// The sets are united, while the lists are appended with duplicates kept.
void merge_derived_policies(DerivedPolicies& into, DerivedPolicies more) {
    // Predicates, ids and kills are parallel lists: entry i of each describes the same check, so
    // all three must grow together and have equal length.
    for (std::size_t i = 0; i < more.derived_predicates.size(); ++i) {
        into.derived_predicates.push_back(std::move(more.derived_predicates[i]));
        into.predicate_ids.push_back(more.predicate_ids[i]);
        into.kills.push_back(more.kills[i]);
    }
    into.derived_policy_ids.insert(more.derived_policy_ids.begin(), more.derived_policy_ids.end());
    into.checked_at_direct_reads.insert(more.checked_at_direct_reads.begin(), more.checked_at_direct_reads.end());
    for (CarriedPolicies& carried : more.carried) into.carried.push_back(std::move(carried));
    for (CarriedColumn& column : more.columns) into.columns.push_back(std::move(column));
    into.reads.insert(into.reads.end(), more.reads.begin(), more.reads.end());
    into.nested_cte_reads.insert(more.nested_cte_reads.begin(), more.nested_cte_reads.end());
    // The dialect of the last merge wins, which also gives an `into` that started empty its
    // dialect.
    into.dialect = more.dialect;
}

void record_carried_policies(RewriteContext& context, const DerivedPolicies& derived) {
    for (const CarriedPolicies& carried : derived.carried) {
        // A reference to the context's own pointer, so the assignments below replace the map that
        // this context holds.
        auto& map = context.carried_policy_ids;
        if (!map) map = std::make_shared<std::unordered_map<const vsql::Select*, PolicyIdSet64>>();
        else if (map.use_count() > 1) map = std::make_shared<std::unordered_map<const vsql::Select*, PolicyIdSet64>>(*map);
        // Keyed by the address of the derived table's body, which carried_policy_ids_for_planning
        // looks up again; ids already recorded for that body are kept.
        PolicyIdSet64& ids = (*map)[carried.derived_body];
        ids.insert(carried.policy_ids.begin(), carried.policy_ids.end());
    }
}

PolicyIdSet64 carried_policy_ids_for_planning(const RewriteContext& context, const vsql::Select& select,
                                              const DerivedPolicies* own) {
    PolicyIdSet64 ids;
    // Own policies that are also checked at direct reads stay in the planning. With derived ids
    // {3, 5}, of which 5 is checked at direct reads, and {7} recorded for this SELECT as a body,
    // the result is {3, 7}.
    if (own != nullptr)
        for (const std::uint64_t id : own->derived_policy_ids)
            if (!own->checked_at_direct_reads.contains(id)) ids.insert(id);
    if (!context.carried_policy_ids) return ids;
    // Matches this very node only. The recorded ids are added without the exception made above for
    // direct reads.
    if (auto it = context.carried_policy_ids->find(&select); it != context.carried_policy_ids->end()) {
        ids.insert(it->second.begin(), it->second.end());
    }
    return ids;
}

PolicyIdSet64 branch_policy_ids(const BranchPolicies& branches, const PolicyIdSet64& host_ids) {
    PolicyIdSet64 ids;
    // The index is the branch id. Branches with host ids 4, none, 9 and 4 and a wanted host set of
    // {4} give {0, 3}; a branch policy without a host id is never picked.
    for (std::size_t i = 0; i < branches.size(); ++i) {
        if (branches[i].host_id && host_ids.contains(*branches[i].host_id)) ids.insert(i);
    }
    return ids;
}

BranchHostIds branch_host_ids(const BranchPolicies& branches) {
    BranchHostIds ids;
    // Branch policies without a host id get an entry too, since an entry's position is its branch
    // id.
    for (const BranchPolicy& branch : branches) ids.push_back({branch.host_id, branch.part});
    return ids;
}

// Example: host 7 is split into two parts and only one is applied, so it lands in both sets and is
// erased at the end. Host 8, given whole to two branches and applied in one, stays enforced.
IdSet host_policies_enforced(const std::vector<AppliedBranch>& branches) {
    IdSet enforced;
    IdSet missed_parts;
    for (const AppliedBranch& branch : branches) {
        // `applied` holds branch ids, which are the positions in this same branch's `host_ids`;
        // ids of different branches must not be mixed.
        for (std::size_t id = 0; id < branch.host_ids.size(); ++id) {
            const BranchHostId& host = branch.host_ids[id];
            if (!host.host_id) continue;
            if (branch.applied.contains(id)) {
                enforced.insert(*host.host_id);
            } else if (host.part) {
                missed_parts.insert(*host.host_id);
            }
        }
    }
    // Erased only after all branches are seen: a part applied in a later branch would otherwise
    // put back a host whose other part was missed earlier.
    for (const std::uint64_t id : missed_parts) enforced.erase(id);
    return enforced;
}

}  // namespace quorvel
