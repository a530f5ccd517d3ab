/*
 * Carries out the plan made for one SELECT by editing its tree in place. Planned targets are
 * indexes or node addresses, which are first resolved to the slots that own the relations; those
 * slots are then filled with filtered derived tables, and the remaining predicates are ANDed into
 * ON and WHERE. The ON FAIL resolutions come last, over the SELECT as already filtered. A
 * predicate whose position cannot be found turns into an error, so a planned check is not silently
 * dropped.
 */
#include "rewriter/scope/scope_plan_application.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "base/internal_failure.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/walk_rules.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// The slot holding one relation below a FROM position.
struct RelationSlotFinder : vsql::MutatingVisitor<RelationSlotFinder, DirectRelations> {
    const vsql::Relation* wanted = nullptr;
    vsql::RelationPtr* found = nullptr;
    vsql::Walk enter_relation(vsql::RelationPtr& slot) {
        // Matches by node address, not by name, so two reads of the same table stay distinct.
        if (slot.get() != wanted) return vsql::Walk::Continue;
        found = &slot;
        return vsql::Walk::Stop;
    }
};

// Gives the owning pointer rather than the relation, so that the caller can replace what it holds.
// Null means that an index is out of range or that the nested relation is not below this FROM
// item.
vsql::RelationPtr* target_slot(vsql::Select& select, const RelationTarget& target) {
    if (target.from_index >= select.from.size()) return nullptr;
    vsql::FromItem& item = select.from[target.from_index];
    switch (target.kind) {
        case RelationTarget::Kind::FromRelation:
            return &item.relation;
        case RelationTarget::Kind::JoinRelation:
            return target.join_index < item.joins.size() ? &item.joins[target.join_index].relation : nullptr;
        case RelationTarget::Kind::NestedRelation: {
            RelationSlotFinder finder;
            finder.wanted = target.nested;
            finder.traverse(item);
            return finder.found;
        }
    }
    return nullptr;
}

vsql::Join* join_at(vsql::Select& select, std::uint64_t from_index, std::uint64_t join_index) {
    if (from_index >= select.from.size() || join_index >= select.from[from_index].joins.size()) return nullptr;
    return &select.from[from_index].joins[join_index];
}

// An empty slot takes the predicate as it is. With a = 1 in the slot, adding p and then q gives (a
// = 1 AND p) AND q, so the statement's own condition is kept.
void and_into(vsql::ExprPtr& slot, vsql::ExprPtr predicate) {
    slot = slot ? and_expr(std::move(slot), std::move(predicate)) : std::move(predicate);
}

RewriteError lost_position() {
    return unsupported_statement_error("a planned policy predicate has no place in the statement; it is refused");
}

}  // namespace

// Consumes the plan. An error in a later step can return after earlier steps have changed the
// SELECT, so the tree is only meaningful on success.
Result<void> apply_scope_plan(vsql::Select& select, ScopePlan plan, bool is_aggregation,
                              const RewriteContext& context, const Planner& planner, const CatalogIndex& catalog) {
    // One derived table per relation, its predicates in plan order. Slots
    // are found before any is replaced: a nested target is found by address.
    std::vector<std::pair<RelationTarget, std::vector<vsql::ExprPtr>>> groups;
    // Filters for targets A, B, A make two groups, with A holding the first and third predicate.
    for (RelationFilter& filter : plan.relation_filters) {
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& g) { return g.first == filter.target; });
        if (group == groups.end()) {
            groups.emplace_back(filter.target, std::vector<vsql::ExprPtr>{});
            group = std::prev(groups.end());
        }
        group->second.push_back(std::move(filter.predicate));
    }
    // A read checked in a derived table of its own for policies with
    // dimensions takes its other filters into the same WHERE.
    for (DimensionFilter& filter : plan.dimension_filters) {
        const auto group = std::find_if(groups.begin(), groups.end(),
                                        [&](const auto& g) { return g.first == filter.target; });
        if (group == groups.end()) continue;
        add_select_conjunct(*filter.select, conjoin_all(std::move(group->second)), false);
        // Erasing the group keeps this read from being wrapped a second time below, where its slot
        // is replaced by the dimension filter's derived table.
        groups.erase(group);
    }
    // Runs parallel to groups by index, so groups must not be reordered or shortened from here on.
    std::vector<vsql::RelationPtr*> slots;
    for (const auto& group : groups) {
        vsql::RelationPtr* slot = target_slot(select, group.first);
        if (slot == nullptr || !*slot) return make_err(lost_position());
        slots.push_back(slot);
    }
    std::vector<vsql::RelationPtr*> dimension_slots;
    for (const DimensionFilter& filter : plan.dimension_filters) {
        vsql::RelationPtr* slot = target_slot(select, filter.target);
        // The replacement stands for one named table, so any other relation in the slot means that
        // the target no longer fits the tree.
        if (slot == nullptr || !*slot || !(*slot)->is<vsql::NamedTable>()) return make_err(lost_position());
        dimension_slots.push_back(slot);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        Result<FilterWrap> wrap = wrap_table_with_filter(*slots[g], conjoin_all(std::move(groups[g].second)));
        if (!wrap) return make_err(std::move(wrap).error());
        // A wrap that reports success without being applied would leave the read unfiltered, so it
        // counts as a lost position.
        if (!wrap.value().applied) return make_err(lost_position());
    }
    for (std::size_t f = 0; f < plan.dimension_filters.size(); ++f) {
        DimensionFilter& filter = plan.dimension_filters[f];
        auto derived = std::make_unique<vsql::DerivedTable>();
        derived->subquery = select_query(std::move(filter.select));
        // The derived table answers to the name the read had, so references elsewhere in the
        // SELECT still resolve.
        derived->alias = vsql::TableAlias{std::move(filter.alias), {}};
        *dimension_slots[f] = std::move(derived);
    }
    for (JoinPredicate& p : plan.join_predicates) {
        vsql::Join* join = join_at(select, p.from_index, p.join_index);
        // The predicate was planned for an existing ON condition; a join without one is refused
        // rather than given a new ON.
        if (join == nullptr || !join->on) return make_err(lost_position());
        and_into(join->on, std::move(p.predicate));
    }
    for (LastJoinPredicate& p : plan.last_join_predicates) {
        if (p.from_index >= select.from.size() || select.from[p.from_index].joins.empty()) return make_err(lost_position());
        // The plan stores only the FROM item, and the join is picked here: with three joins, the
        // one at index 2 takes the predicate.
        vsql::Join& join = select.from[p.from_index].joins.back();
        if (!join.on) return make_err(lost_position());
        and_into(join.on, std::move(p.predicate));
    }
    for (vsql::ExprPtr& p : plan.where_predicates) {
        if (context.dialect == SqlDialect::ClickHouse) p = materialize_constant_conjuncts(std::move(p));
        and_into(select.where, std::move(p));
    }
    // Only the resolutions are still intact in the plan here, as the steps above have moved the
    // predicates out.
    return apply_scope_resolutions(select, std::move(plan.resolutions), is_aggregation, context, planner, catalog);
}

}  // namespace quorvel
