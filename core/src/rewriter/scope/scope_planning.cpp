// Placement by join shape. Filtering a table where the statement reads it
// must give the rows the statement would give if the table's violating rows
// were deleted; each place below keeps that exact:
//
//   WHERE          the table's rows are preserved by every join of its FROM
//                  item (own relation without outer-joined left side, joined
//                  relation of INNER/CROSS/RIGHT without a later join that
//                  null-extends it);
//   join ON        the table is matched by an INNER, LEFT, SEMI join with ON
//                  (joined relation) or a RIGHT / RIGHT SEMI join with ON
//                  (own relation): a failing row matches nothing;
//   derived table  everywhere else: FULL, ANTI, ASOF, POSITIONAL and OUTER
//                  APPLY joins, LEFT/RIGHT/SEMI joins with USING or NATURAL,
//                  ClickHouse ANY/ALL joins, a relation null-extended by a
//                  later join (SQLite's comma binds like a join, so a later
//                  FROM item's RIGHT or FULL join counts), and tables inside
//                  parenthesised joins, PIVOT, UNPIVOT and MATCH_RECOGNIZE.
//
// A KILL policy over one table that the scope reads where a join may
// null-extend it or hide its columns (anywhere but WHERE and the ON of an
// INNER join that nothing later null-extends) has its check placed the same
// way, at every read of the table, as the kill guard
// `P OR CASE WHEN (P) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END`, which
// keeps every row: a row that an outer join null-extends is then never
// checked, where a check over the joined rows would read its NULLs as a
// failing row. So it is in a scope that groups its rows or drops them after
// reading them (HAVING, QUALIFY): a row the kill wrap never sees may have
// changed an aggregate or a window of the rows that stay. Otherwise it is
// left to ON FAIL planning and its kill wrap. UDF, RELATION UDF and UI
// actions judge the joined rows too and cannot tell a null-extended row from
// a failing one: a scope that reads their table in such a place is refused.
//
// A REMOVE policy over several tables that one FROM item joins by INNER
// joins alone, each table read once, goes into the ON of the item's last
// join, where it removes the same rows as in WHERE.
//
// Every read of a policed table in the FROM list is placed, so a policy is
// never constrained on one occurrence of its table and left off another. A
// constraint over aggregates in a scope that groups is left to ON FAIL
// planning, which puts it over the groups in HAVING.
#include "rewriter/scope/scope_planning.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/internal_failure.h"
#include "base/small_vector.h"
#include "base/text_util.h"
#include "catalog/constraints.h"
#include "catalog/per_row.h"
#include "planner/planner.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/predicates/kept_rows.h"
#include "rewriter/predicates/policy_predicates.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/policy_inputs/dimension_joins.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/relation_names.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/stack_room.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

using Op = vsql::JoinOperator;

bool has_on(const vsql::Join& join) { return join.constraint == vsql::JoinConstraintKind::On && join.on != nullptr; }

// Joins after which the rows on their left are no longer all preserved.
bool exposes_left(const vsql::Join& join) {
    switch (join.op) {
        case Op::Right:
        case Op::RightSemi:
        case Op::RightAnti:
        case Op::Full:
        case Op::Positional:
            return true;
        case Op::Inner:
        case Op::Left:
        case Op::Cross:
        case Op::Semi:
        case Op::Anti:
        case Op::LeftSemi:
        case Op::LeftAnti:
        case Op::AsOf:
        case Op::AsOfLeft:
        case Op::CrossApply:
        case Op::OuterApply:
        case Op::Array:
        case Op::LeftArray:
            return false;
    }
    return true;
}

enum class Place : std::uint8_t { Where, On, Filter };

// Where the FROM item's own relation is filtered; `on_joins` receives the
// join whose ON takes the predicate. That is the first join that does not
// keep the rows on its left: a failing row matches nothing there and is gone
// after it. A later join reads the relation's rows null-extended, where the
// predicate would fail rows the policy never judged.
Place own_place(const vsql::FromItem& item, std::vector<std::uint64_t>& on_joins) {
    for (std::uint64_t j = 0; j < item.joins.size(); ++j) {
        const vsql::Join& join = item.joins[j];
        if (!exposes_left(join) && join.strictness == vsql::JoinStrictness::None) continue;
        const bool matched_in_on = (join.op == Op::Right || join.op == Op::RightSemi) && has_on(join) &&
                                   join.strictness == vsql::JoinStrictness::None;
        if (!matched_in_on) return Place::Filter;
        on_joins.push_back(j);
        return Place::On;
    }
    return Place::Where;
}

Place join_place(const vsql::FromItem& item, std::uint64_t j) {
    const vsql::Join& join = item.joins[j];
    if (join.strictness != vsql::JoinStrictness::None) return Place::Filter;
    switch (join.op) {
        case Op::Inner:
        case Op::Left:
        case Op::Semi:
        case Op::LeftSemi:
            if (has_on(join)) return Place::On;
            if (join.op != Op::Inner) return Place::Filter;
            break;
        case Op::Cross:
        case Op::Right:
        case Op::RightSemi:
        case Op::RightAnti:
        case Op::CrossApply:
            break;
        case Op::Full:
        case Op::Anti:
        case Op::LeftAnti:
        case Op::AsOf:
        case Op::AsOfLeft:
        case Op::Positional:
        case Op::OuterApply:
        case Op::Array:
        case Op::LeftArray:
            return Place::Filter;
    }
    for (std::uint64_t k = j + 1; k < item.joins.size(); ++k)
        if (exposes_left(item.joins[k]) || item.joins[k].strictness != vsql::JoinStrictness::None) return Place::Filter;
    return Place::Where;
}

// Whether the join shape alone places a table-filter policy of a FROM item's
// own relation, or of a joined one: before a FULL or anti join, in WHERE
// beside joins that are all INNER, in the ON of a join that matches it. A
// policy placed only so is counted as pushed down; one placed where the
// shape alone does not (a table read without joins, inside a parenthesised
// join, a KILL check at its read) counts as an action of the scope.
bool join_shape_places_own(const vsql::FromItem& item) {
    if (item.joins.empty()) return false;
    if (std::all_of(item.joins.begin(), item.joins.end(), [](const vsql::Join& j) { return j.op == Op::Inner; })) {
        return true;
    }
    for (const vsql::Join& join : item.joins) {
        if (join.op == Op::Full || join.op == Op::RightAnti) return true;
        if ((join.op == Op::Right || join.op == Op::RightSemi) && has_on(join)) return true;
    }
    return false;
}

bool join_shape_places_join(const vsql::Join& join) {
    switch (join.op) {
        case Op::Full:
        case Op::Anti:
        case Op::LeftAnti:
            return true;
        case Op::Inner:
        case Op::Left:
        case Op::Semi:
        case Op::LeftSemi:
            return has_on(join);
        default:
            return false;
    }
}

// The named tables below a FROM position that is not itself a named table.
struct NestedTables : vsql::Visitor<NestedTables, DirectRelations> {
    std::vector<const vsql::NamedTable*> tables;
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        if (relation.kind == vsql::RelationKind::Named) tables.push_back(static_cast<const vsql::NamedTable*>(&relation));
        return vsql::Walk::Continue;
    }
};

// One read of a named table in a FROM list, with where its filter goes.
struct TableRead {
    const vsql::NamedTable* table;
    Place place;
    std::uint64_t item;
    std::vector<std::uint64_t> on_joins;
    RelationTarget target;
    // Every row the scope sees of the table is one of its rows, with its
    // columns: no join null-extends it or hides its columns. (An INNER join's
    // ON takes a filter but keeps this true.)
    bool rows_kept = false;
    // The join shape alone places its filter (join_shape_places_own).
    bool by_join_shape = false;
};

// Calls `on_read` for every named table that the FROM list reads directly,
// in order, nested joins included; stops at its first error.
// `exposed_later` of an item: a later FROM item holds a join that
// null-extends its left side. SQLite reads `a, b RIGHT JOIN c` as
// `(a, b) RIGHT JOIN c`, so the item's rows may be null-extended there and
// WHERE is not exact; a filter on the table (or the ON of its own join) is
// exact in every grammar.
template <class OnRead>
Result<void> for_each_read(const std::vector<const vsql::FromItem*>& from, OnRead&& on_read) {
    std::vector<bool> exposed_later(from.size(), false);
    for (std::uint64_t i = from.size(); i-- > 1;) {
        bool exposes = exposed_later[i];
        for (const vsql::Join& join : from[i]->joins)
            exposes = exposes || exposes_left(join) || join.strictness != vsql::JoinStrictness::None;
        exposed_later[i - 1] = exposes;
    }
    const auto relation_reads = [&](const vsql::Relation* relation, Place place, std::uint64_t i,
                                    std::vector<std::uint64_t> on_joins, RelationTarget target, bool rows_kept,
                                    bool by_join_shape) -> Result<void> {
        if (relation == nullptr) return {};
        if (relation->kind == vsql::RelationKind::Named) {
            return on_read(TableRead{static_cast<const vsql::NamedTable*>(relation), place, i, std::move(on_joins),
                                     target, rows_kept, by_join_shape});
        }
        NestedTables nested;
        nested.traverse(*relation);
        for (const vsql::NamedTable* table : nested.tables) {
            const RelationTarget inside{RelationTarget::Kind::NestedRelation, i, 0, table};
            if (Result<void> ok = on_read(TableRead{table, Place::Filter, i, {}, inside, false, false}); !ok) {
                return ok;
            }
        }
        return {};
    };
    for (std::uint64_t i = 0; i < from.size(); ++i) {
        const vsql::FromItem& item = *from[i];
        const auto exact = [&](Place place) { return exposed_later[i] && place == Place::Where ? Place::Filter : place; };
        std::vector<std::uint64_t> on_joins;
        const Place own = exact(own_place(item, on_joins));
        RelationTarget own_target{};
        own_target.from_index = i;
        if (Result<void> ok = relation_reads(item.relation.get(), own, i, std::move(on_joins), own_target,
                                             own == Place::Where, join_shape_places_own(item));
            !ok) {
            return ok;
        }
        for (std::uint64_t j = 0; j < item.joins.size(); ++j) {
            const RelationTarget target{RelationTarget::Kind::JoinRelation, i, j, nullptr};
            const Place place = exact(join_place(item, j));
            const vsql::Join& join = item.joins[j];
            bool kept = place == Place::Where;
            if (place == Place::On && join.op == Op::Inner && join.strictness == vsql::JoinStrictness::None &&
                !exposed_later[i]) {
                kept = true;
                for (std::uint64_t k = j + 1; k < item.joins.size(); ++k)
                    kept = kept && !exposes_left(item.joins[k]) && item.joins[k].strictness == vsql::JoinStrictness::None;
            }
            if (Result<void> ok = relation_reads(join.relation.get(), place, i, {j}, target, kept,
                                                 join_shape_places_join(join));
                !ok) {
                return ok;
            }
        }
    }
    return {};
}

RewriteError dimensions_refused() {
    return not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                             "a policy with dimensions over a table read more than once, checked over groups or by "
                             "an action that judges the joined rows");
}

// The few policy ids one scope places, ascending, in one small vector.
class PlacedIds {
public:
    void insert(std::uint64_t id) {
        const auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (at != ids_.end() && *at == id) return;
        const auto offset = at - ids_.begin();
        ids_.push_back(id);
        std::rotate(ids_.begin() + offset, ids_.end() - 1, ids_.end());
    }
    bool contains(std::uint64_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
    const std::uint64_t* begin() const { return ids_.begin(); }
    const std::uint64_t* end() const { return ids_.end(); }

private:
    SmallVector<std::uint64_t, 8> ids_;
};

class Placement {
public:
    // `filters_after_reading`: the SELECT folds its rows into groups, drops
    // rows after reading them (HAVING, QUALIFY) or computes windows, so that
    // a row the kill wrap never sees may still have changed the rest (an
    // aggregate, a window's value in another row); an engine may also skip
    // the wrap's check of a row or group that a filter outside drops. Its
    // KILL checks of rows go where the tables are read.
    // `select`: the SELECT whose reads are placed; a dimension joined into
    // it must not change what its own clauses read (a wildcard it would
    // widen, a bare or qualified name it would answer).
    Placement(const Planner& planner, const CatalogIndex& catalog, RewriteStatsSlot* stats, const SelectScope& scope,
              const RewriteContext& context, const NameKeySet& cte_names, bool filters_after_reading,
              const vsql::Select& select, ScopePlan& plan)
        : planner_(planner),
          catalog_(catalog),
          stats_(stats),
          scope_(scope),
          context_(context),
          cte_names_(cte_names),
          filters_after_reading_(filters_after_reading),
          select_(select),
          plan_(plan) {}

    Result<void> place(const TableRead& read) {
        return place_table(*read.table, read.place, read.item, read.on_joins, read.target, read.rows_kept,
                           read.by_join_shape);
    }

    // Every read of the SELECT's FROM list placed, then finish().
    Result<void> place_every_read(const vsql::Select& select) {
        std::vector<const vsql::FromItem*> from;
        from.reserve(select.from.size());
        for (const vsql::FromItem& item : select.from) from.push_back(&item);
        if (Result<void> ok = for_each_read(from, [&](const TableRead& read) { return place(read); }); !ok) return ok;
        return finish();
    }

    // The policies placed at every read of their table. A policy with
    // dimensions is left to ON FAIL planning, which joins its dimensions into
    // the SELECT and ANDs its predicate into WHERE, where that is exact: a
    // table read once, with its rows preserved, in a SELECT whose own reads
    // the dimension's columns and names cannot change. Anywhere else each
    // read is checked on its own: a derived table joins the dimensions to
    // that read alone, and projects the read's columns only.
    Result<void> finish() {
        for (const auto& [id, reads] : dimension_reads_) {
            const CompiledPolicy& policy = *planner_.registry.compiled_policies[id];
            if (reads.size() == 1 && reads.front().rows_kept && scope_join_keeps_reads(policy)) continue;
            for (const Read& read : reads) {
                if (Result<void> ok = place_in_dimension_filter(policy, id, read, false); !ok) return ok;
            }
            placed_.insert(id);
            placed_as_action_.insert(id);
        }
        for (auto& [id, reads] : kill_reads_) {
            const CompiledPolicy& policy = *planner_.registry.compiled_policies[id];
            const bool dimensions = has_dimensions(policy.record);
            const bool outer = std::any_of(reads.begin(), reads.end(), [](const Read& r) { return !r.rows_kept; });
            const bool scope_join_exact = !dimensions || (reads.size() == 1 && scope_join_keeps_reads(policy));
            const bool engine_runs_carry = !(filters_after_reading_ && groups_carry_row_checks_) ||
                                           engine_runs_check_in_aggregate(policy, context_.dialect);
            if (!outer && (!filters_after_reading_ || groups_carry_row_checks_) && engine_runs_carry &&
                !context_.kill_checks_at_reads && scope_join_exact && !outputs_unnamed()) {
                continue;
            }
            for (const Read& read : reads) {
                Result<void> ok = dimensions ? place_in_dimension_filter(policy, id, read, true)
                                             : place_predicates(policy, id, read, true);
                if (!ok) return ok;
            }
            placed_.insert(id);
            placed_as_action_.insert(id);
        }
        for (const std::uint64_t id : placed_) {
            if (skipped_.contains(id)) continue;
            plan_.pushed_down_policy_ids.insert(id);
            if (placed_as_action_.contains(id)) plan_.placed_as_actions.push_back(id);
        }
        return {};
    }

    // Whether the scope reads the table (normalised) in a place other than
    // WHERE: under an outer join, in a parenthesised join, and the like.
    bool read_outside_where(std::string_view source) const {
        for (const NameKey& table : outside_where_)
            if (policy_table_matches(source, table.view())) return true;
        return false;
    }

    // How many times the FROM list reads the table (normalised).
    std::uint64_t reads_of(std::string_view source) const {
        std::uint64_t count = 0;
        for (const NameKey& table : read_tables_)
            if (policy_table_matches(source, table.view())) ++count;
        return count;
    }

    // The dimension joins reported while checking reads in derived tables.
    std::vector<std::string>& warnings() { return warnings_; }
    // Only the REMOVE policies are placed; KILL policies are left alone.
    void place_removes_only() { removes_only_ = true; }
    // The SELECT forms groups and nothing drops a group after its windows
    // read it (no QUALIFY): a row's KILL check is carried into its group, a
    // hidden value the kill wrap judges where the groups are returned (with
    // windows, as each group is formed, before they read it), so that the rows of the groups that reach the result are
    // judged after every condition of the SELECT (EXISTS, IN, a scalar
    // subquery, HAVING) has chosen them, and no condition is read twice.
    void carry_row_checks_to_groups() { groups_carry_row_checks_ = true; }
    // The filters left out at their reads as dominated by a stricter one.
    const PlacedIds& dominated() const { return dominated_; }

private:
    struct Read {
        const vsql::NamedTable* table;
        std::string alias;
        Place place;
        std::uint64_t item;
        std::vector<std::uint64_t> on_joins;
        RelationTarget target;
        bool rows_kept;
    };

    Result<void> place_table(const vsql::NamedTable& table, Place place, std::uint64_t i,
                             const std::vector<std::uint64_t>& on_joins, const RelationTarget& target,
                             bool rows_kept, bool by_join_shape) {
        if (table.has_args || table.name.parts.empty()) return {};
        if (reads_cte(table.name, cte_names_, context_.dialect)) return {};
        const NameKey key = relation_name_in(scope_.tables.direct_tables, table.name);
        if (!rows_kept) {
            if (outside_where_.empty()) outside_where_.reserve(kFewReads);
            outside_where_.push_back(key);
        }
        if (read_tables_.empty()) read_tables_.reserve(kFewReads);
        read_tables_.push_back(key);
        auto [ids, kill_ids] = single_table_policies(key);
        if (removes_only_) kill_ids.clear();
        if (ids.empty() && kill_ids.empty()) return {};
        // TABLESAMPLE and DuckDB's USING SAMPLE draw their rows before WHERE:
        // the hidden rows would take places in the sample. (ClickHouse's
        // SAMPLE of a ratio keeps a row by its own sampling key, whatever the
        // others; one of a number of rows was refused with the statement.)
        const auto draws_before_filter = [](const std::optional<vsql::Sample>& sample) {
            return sample && sample->sample != vsql::SampleKind::ClickHouse;
        };
        if (draws_before_filter(table.sample) || draws_before_filter(select_.sample)) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "a sample (TABLESAMPLE, USING SAMPLE) drawn from a policed table's rows "
                                              "before its policies filter them"));
        }
        // The predicate reads the table under the name the scope uses for it:
        // its alias, else its whole name (a relation of the FROM aliased like
        // the table's last part must not answer for it).
        const Read read{&table, table.alias ? ident_text(table.alias->name) : object_name_text(table.name), place, i,
                        on_joins, target, rows_kept};
        for (const std::uint64_t id : kill_ids) {
            const CompiledPolicy& policy = *planner_.registry.compiled_policies[id];
            if (context_.derived_policy_ids.contains(id) || output_policy_elsewhere(id)) continue;
            if (scope_.is_aggregation && policy.aggregate_analysis.aggregate_count > 0) continue;
            if (reads_aggregated_outputs(policy)) continue;
            kill_reads_[id].push_back(read);
        }
        SmallVector<std::uint64_t, 8> filters;
        for (const std::uint64_t id : ids) {
            const CompiledPolicy& policy = *planner_.registry.compiled_policies[id];
            // A policy whose check an enclosing HAVING carries is not also a
            // filter of the rows it checks.
            if (context_.derived_policy_ids.contains(id)) {
                skipped_.insert(id);
                continue;
            }
            if ((scope_.is_aggregation && policy.aggregate_analysis.aggregate_count > 0) ||
                reads_aggregated_outputs(policy)) {
                skipped_.insert(id);
                continue;
            }
            if (has_dimensions(policy.record)) {
                dimension_reads_[id].push_back(read);
                continue;
            }
            filters.push_back(id);
        }
        // Of two bounds on one expression the stricter filters the read; the
        // weaker holds wherever it does.
        std::vector<bool> dominated;
        if (filters.size() > 1) dominated = dominated_policy_ids(planner_.registry, filters.begin(), filters.end());
        for (std::size_t i = 0; i < filters.size(); ++i) {
            const std::uint64_t id = filters[i];
            placed_.insert(id);
            if (!dominated.empty() && dominated[i]) {
                dominated_.insert(id);
                continue;
            }
            if (Result<void> ok = place_predicates(*planner_.registry.compiled_policies[id], id, read, false); !ok)
                return ok;
            if (!by_join_shape) placed_as_action_.insert(id);
        }
        return {};
    }

    // A constraint that reads the projection (`_OUTPUT_.total`) in a scope
    // that groups reads what the SELECT computes per group: where one of the
    // outputs it reads aggregates, it is judged over the groups by ON FAIL
    // planning, never over the rows of the table. (A name the projection
    // does not have is reported where the predicate is built.)
    bool reads_aggregated_outputs(const CompiledPolicy& policy) const {
        if (!scope_.is_aggregation || planner_.registry.output_reference_policy_count == 0 ||
            !may_read_output_columns(policy)) {
            return false;
        }
        Result<vsql::ExprPtr> parsed = policy.parsed_constraint ? Result<vsql::ExprPtr>(vsql::clone(*policy.parsed_constraint))
                                                                : parse_constraint_expression(policy.record.constraint);
        if (!parsed || !parsed.value()) return false;
        Result<vsql::ExprPtr> mapped =
            replace_output_references(std::move(parsed).value(), kOutputQualifier, context_.output_aliases);
        return mapped && mapped.value() && contains_aggregate_call(planner_.aggregate_registry, *mapped.value());
    }

    // The policy's predicate at one read (a copy per ON that takes it), as
    // the kill guard when `guard` is set.
    Result<void> place_predicates(const CompiledPolicy& policy, std::uint64_t id, const Read& read, bool guard) {
        const PolicyHandle handle{planner_, id, stats_};
        const NameMap& qualifiers = qualifiers_for(policy.record.sources.front(), read.alias);
        for (std::size_t copies = read.place == Place::On ? read.on_joins.size() : 1; copies > 0; --copies) {
            Result<vsql::ExprPtr> predicate =
                build_scope_policy_predicate_under(policy.record, handle, qualifiers, context_, read.table);
            if (!predicate) return make_err(std::move(predicate).error());
            vsql::ExprPtr built = std::move(predicate).value();
            // (PostgreSQL's filtered derived table below reads the table alone)
            const bool postgres_filter = guard && read.place == Place::Where &&
                                         context_.dialect == SqlDialect::PostgreSql &&
                                         context_.in_expression_subquery &&
                                         (read.table->alias || read.table->name.parts.size() == 1);
            if (guard && read.place == Place::Where && !postgres_filter) {
                // An expression's subquery may be joined to the outer rows
                // after its rows are checked (a decorrelated subquery): its
                // conditions on the outer rows guard the check too.
                built = kept_rows_kill_guard(std::move(built), select_, false,
                                             context_.in_expression_subquery && reads_outer_qualifiers(select_));
            } else if (guard) {
                built = build_kill_call(std::move(built));
            }
            // ClickHouse evaluates no subquery in a join condition that reads
            // the joined rows ("Correlated subqueries in join expression are
            // not supported"): such a check filters the read in a derived
            // table instead, which removes the same rows from the join.
            if (read.place == Place::On && context_.dialect == SqlDialect::ClickHouse && reads_a_query(*built)) {
                plan_.relation_filters.push_back(RelationFilter{read.target, std::move(built)});
                break;
            }
            // PostgreSQL makes no semi or anti join of an EXISTS or NOT
            // EXISTS whose WHERE calls a volatile function (the kill): it
            // runs the subquery once per outer row, in one process. In a
            // subquery of an expression the kill check filters the read in a
            // derived table instead, which PostgreSQL flattens into the join
            // it makes, so the check stands at the table's scan. A read named
            // by several parts and no alias keeps it in WHERE: the derived
            // table answers to the last part only.
            if (postgres_filter) {
                plan_.relation_filters.push_back(RelationFilter{read.target, std::move(built)});
                break;
            }
            switch (read.place) {
                case Place::Where:
                    plan_.where_predicates.push_back(std::move(built));
                    break;
                case Place::On:
                    plan_.join_predicates.push_back(JoinPredicate{std::move(built), read.item, read.on_joins[copies - 1]});
                    break;
                case Place::Filter:
                    plan_.relation_filters.push_back(RelationFilter{read.target, std::move(built)});
                    break;
            }
        }
        return {};
    }

    // The policy's table names under the read's alias: the map of the last
    // read and source asked for, kept while the next asks for the same. A
    // new pair refills the same one-entry map in place, its node and buckets
    // kept, so that each read costs no allocation of its own.
    const NameMap& qualifiers_for(const std::string& source, const std::string& alias) {
        Qualifiers& q = qualifiers_;
        if (!q.map.empty() && q.source == source && q.alias == alias) return q.map;
        q.source = source;
        q.alias = alias;
        const std::string_view table = trim_unicode_white_space(source);
        if (q.map.empty()) {
            insert_by_identifier(q.map, table, alias);
            return q.map;
        }
        NameMap::node_type entry = q.map.extract(q.map.begin());
        entry.key() = normalize_identifier(table);
        entry.mapped() = alias;
        q.map.insert(std::move(entry));
        return q.map;
    }

    // The derived table of one read, made at its first policy: the table
    // under the read's name, projecting that name's columns (a dimension's
    // own columns stay inside).
    DimensionFilter& dimension_filter_for(const Read& read) {
        for (DimensionFilter& filter : plan_.dimension_filters)
            if (filter.target == read.target) return filter;
        vsql::Ident name = read.table->alias ? read.table->alias->name : read.table->name.parts.back();
        name.pos = {};
        auto star = std::make_unique<vsql::Wildcard>();
        star->qualifier.push_back(name);
        std::vector<vsql::SelectItem> items;
        items.push_back(unnamed_item(std::move(star)));
        std::vector<vsql::FromItem> from(1);
        from.front().relation = vsql::clone(static_cast<const vsql::Relation&>(*read.table));
        plan_.dimension_filters.push_back(
            DimensionFilter{read.target, build_select(std::move(items), std::move(from), nullptr, {}), name});
        return plan_.dimension_filters.back();
    }

    // A policy with dimensions checked at one read, in the read's derived
    // table (as the kill guard when `guard` is set).
    Result<void> place_in_dimension_filter(const CompiledPolicy& policy, std::uint64_t id, const Read& read,
                                           bool guard) {
        const PolicyRecord& record = policy.record;
        vsql::Select& select = *dimension_filter_for(read).select;
        Result<std::vector<std::string>> not_joined = plan_dimension_joins(
            select, record, catalog_, warnings_, policy.dimensions ? &*policy.dimensions : nullptr, context_.dialect);
        if (!not_joined) return make_err(std::move(not_joined).error());
        vsql::ExprPtr built;
        if (dimension_join_links(record.constraint, not_joined.value(), record.dimension_aliases)) {
            built = bool_literal(false);
        } else {
            const PolicyHandle handle{planner_, id, stats_};
            Result<vsql::ExprPtr> predicate =
                build_scope_policy_predicate(record, handle, record.sources.front(), read.alias, context_);
            if (!predicate) return make_err(std::move(predicate).error());
            built = std::move(predicate).value();
        }
        if (guard) built = build_kill_call(std::move(built));
        add_select_conjunct(select, std::move(built), false);
        return {};
    }

    // An output policy of the INSERT is judged in the main SELECT of its
    // source query, over the terms its aggregation CTE carries; the reads of
    // its sources inside the CTEs are not checked one by one.
    bool output_policy_elsewhere(std::uint64_t id) const {
        return context_.insert_output && context_.insert_output->output_policy_ids.contains(id) &&
               context_.cte_name.state != CtePosition::State::TopLevel;
    }

    bool scope_join_keeps_reads(const CompiledPolicy& policy) const {
        return static_cast<bool>(dimension_joins_keep_reads(select_, policy.record, catalog_, context_.query_order_by));
    }

    // The kill wrap reads the SELECT's outputs back by name, which a
    // wildcard's columns have not, nor one of two outputs named alike: a
    // KILL check needs no output, and over such a projection it goes where
    // the tables are read. (DISTINCT ON returns one row of each key's rows,
    // which only the wrap checks alone.)
    bool outputs_unnamed() const {
        if (!select_.distinct_on.empty()) return false;
        const bool wildcard =
            std::any_of(select_.projection.begin(), select_.projection.end(), [](const vsql::SelectItem& item) {
                return item.expr && (item.expr->is<vsql::Wildcard>() || item.expr->is<vsql::ColumnsExpr>() ||
                                     expands_into_columns(*item.expr));
            });
        if (wildcard || select_.projection.size() < 2) return wildcard;
        std::vector<std::string> names;
        for (const vsql::Ident& name : projection_output_names(select_.projection))
            names.push_back(ascii_lower(name.value));
        std::sort(names.begin(), names.end());
        return std::adjacent_find(names.begin(), names.end()) != names.end();
    }

    static bool has_dimensions(const PolicyRecord& record) {
        return !record.dimension_tables.empty() || !record.dimension_queries.empty();
    }

    // A KILL policy whose sink the statement writes is placed as a KILL
    // policy without a sink is (at the reads of its source where a join may
    // null-extend it, where the kill wrap cannot name the outputs, ...; else
    // by the wrap), when its constraint reads its source's own columns only
    // (no written value, no sink column, no query): such a check is the
    // same wherever the row is read. An output policy of an INSERT keeps
    // its own check.
    bool sink_kill_at_reads(std::uint64_t id, const CompiledPolicy& policy) const {
        const PolicyRecord& record = policy.record;
        if (!record.sink || !context_.sink_table || !policy.parsed_constraint ||
            !policy.parsed_reads_own_columns_only)
            return false;
        if (normalized_identifier_key(*record.sink) != normalized_identifier_key(*context_.sink_table)) return false;
        if (context_.insert_output && context_.insert_output->output_policy_ids.contains(id)) return false;
        // (a sink named like the source is what its name reads in the constraint)
        const std::vector<std::string> source = normalize_identifier_parts(record.sources.front());
        const std::vector<std::string> sink = normalize_identifier_parts(*record.sink);
        if (source.empty() || sink.empty() || source.back() == sink.back()) return false;
        std::vector<std::pair<std::string, std::string>> columns;
        collect_qualified_columns(*policy.parsed_constraint, columns);
        return !columns.empty() && std::all_of(columns.begin(), columns.end(), [&](const auto& column) {
            const std::vector<std::string> parts = normalize_identifier_parts(column.first);
            if (parts.empty() || parts.size() > source.size()) return false;
            if (parts.size() == 1 && lookup_by_identifier(record.source_aliases, column.first) != nullptr) return true;
            return std::equal(parts.rbegin(), parts.rend(), source.rbegin());
        });
    }

    // The active policies over this one table alone (one source, no
    // required sources; no sink, or a sink KILL policy checked where its
    // source is read), ascending: the REMOVE policies, and the KILL
    // policies.
    struct TablePolicies {
        SmallVector<std::uint64_t, 8> remove;
        SmallVector<std::uint64_t, 8> kill;
    };
    TablePolicies single_table_policies(const NameKey& table) const {
        TablePolicies found;
        if (context_.suppress_scope_planning) return found;
        const auto sets = single_source_policy_sets(planner_.registry, table);
        PolicyIdMerge merge = policy_id_cursor(sets, planner_.registry.compiled_policies);
        while (const auto id = merge_active_policy_ids(merge)) {
            const CompiledPolicy& policy = *planner_.registry.compiled_policies[*id];
            const PolicyRecord& record = policy.record;
            if (!policy.active || record.sources.size() != 1) continue;
            const bool kill = kills(record.on_fail) && record.required_sources.empty() &&
                              (!record.sink || sink_kill_at_reads(*id, policy));
            if (!policy.is_table_filter && !kill) continue;
            if (!normalized_table_matches(policy.source_names.front().view(), table.view())) continue;
            (kill ? found.kill : found.remove).push_back(*id);
        }
        return found;
    }

    const Planner& planner_;
    const CatalogIndex& catalog_;
    RewriteStatsSlot* stats_;
    const SelectScope& scope_;
    const RewriteContext& context_;
    const NameKeySet& cte_names_;
    bool filters_after_reading_;
    const vsql::Select& select_;
    ScopePlan& plan_;
    bool removes_only_ = false;
    bool groups_carry_row_checks_ = false;
    PlacedIds placed_;
    // Placed at some read where the join shape alone does not place them.
    PlacedIds placed_as_action_;
    PlacedIds dominated_;
    PlacedIds skipped_;
    std::map<std::uint64_t, std::vector<Read>> dimension_reads_;
    std::map<std::uint64_t, std::vector<Read>> kill_reads_;
    static constexpr std::size_t kFewReads = 8;
    std::vector<NameKey> outside_where_;
    std::vector<NameKey> read_tables_;
    std::vector<std::string> warnings_;
    struct Qualifiers {
        std::string source;
        std::string alias;
        NameMap map;  // empty until the first read asks
    };
    Qualifiers qualifiers_;
};

// Whether every column the expression reads is qualified by one of `names`
// (normalised): an unqualified one, or one of another FROM item, could bind
// elsewhere in a join's ON than in WHERE.
bool reads_only(const vsql::Expr& expr, const std::unordered_set<std::string>& names) {
    struct Search : vsql::Visitor<Search, ScopeExpressions> {
        const std::unordered_set<std::string>* names = nullptr;
        bool outside = false;
        vsql::Walk visit_identifier(const vsql::Identifier&) {
            outside = true;
            return vsql::Walk::Stop;
        }
        vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& reference) {
            const auto split = split_qualified_name(reference.parts);
            if (split && names->contains(normalize_identifier(split->first))) return vsql::Walk::Continue;
            outside = true;
            return vsql::Walk::Stop;
        }
    };
    Search search;
    search.names = &names;
    search.traverse(expr);
    return !search.outside;
}

// The names under which a FROM item's named tables are read.
std::unordered_set<std::string> item_table_names(const vsql::FromItem& item) {
    std::unordered_set<std::string> names;
    auto add = [&](const vsql::Relation* relation) {
        if (relation == nullptr || relation->kind != vsql::RelationKind::Named) return;
        const auto& table = static_cast<const vsql::NamedTable&>(*relation);
        names.insert(normalize_identifier(table.alias ? ident_text(table.alias->name) : object_name_text(table.name)));
    };
    add(item.relation.get());
    for (const vsql::Join& join : item.joins) add(join.relation.get());
    return names;
}

// The first FROM item whose joins are all plain INNER joins, the last with
// an ON condition, and whose named tables hold each source once; the scope
// reads no source anywhere else.
std::optional<std::uint64_t> last_join_item(const vsql::Select& select, const ScopeTables& tables,
                                            const std::vector<std::string>& sources) {
    for (const std::string& source : sources) {
        std::uint64_t reads = 0;
        for (const auto& [table, names] : tables.table_aliases)
            if (policy_table_matches(source, table)) reads += names.size();
        if (reads != 1) return std::nullopt;
    }
    for (std::uint64_t i = 0; i < select.from.size(); ++i) {
        const vsql::FromItem& item = select.from[i];
        if (item.joins.empty() || !has_on(item.joins.back())) continue;
        bool inner = true;
        for (const vsql::Join& join : item.joins)
            inner = inner && join.op == Op::Inner && join.strictness == vsql::JoinStrictness::None;
        if (!inner) continue;
        std::vector<const vsql::Relation*> relations{item.relation.get()};
        for (const vsql::Join& join : item.joins) relations.push_back(join.relation.get());
        bool covers = true;
        for (const std::string& source : sources) {
            bool found = false;
            for (const vsql::Relation* relation : relations) {
                if (relation == nullptr || relation->kind != vsql::RelationKind::Named) continue;
                const auto& table = static_cast<const vsql::NamedTable&>(*relation);
                if (table.has_args) continue;
                found = found || policy_table_matches(source, relation_name_of(table.name).view());
            }
            covers = covers && found;
        }
        if (covers) return i;
    }
    return std::nullopt;
}

// REMOVE policies over several tables that one FROM item joins with inner
// joins: their predicate goes into the ON of the item's last join, where it
// filters the same rows as in WHERE. Any other such policy is left to ON
// FAIL planning.
void place_last_joins(const Planner& planner, RewriteStatsSlot* stats, const vsql::Select& select,
                      const SelectScope& scope, const RewriteContext& context, const NameKeySet& tables,
                      const ScopePolicyIds& exists_handled, ScopePlan& plan) {
    // Only a policy over several sources is placed here, and every such
    // policy is in the index of source sets.
    if (context.suppress_scope_planning || planner.registry.source_sets.multi_source_policy_ids.empty()) return;
    const PolicySlots& slots = planner.registry.compiled_policies;
    // Read once, and only for a policy over several sources.
    std::optional<ScopeTables> read_tables;
    const auto scope_tables = [&]() -> const ScopeTables& {
        if (!read_tables) read_tables = collect_scope_tables(select);
        return *read_tables;
    };
    const auto sets = lookup_candidate_policy_sets(planner.registry, tables, std::nullopt, false);
    PolicyIdMerge merge = policy_id_cursor(sets, slots);
    while (const auto id = merge_active_policy_ids(merge)) {
        if (plan.pushed_down_policy_ids.contains(*id) || exists_handled.contains(*id) ||
            context.derived_policy_ids.contains(*id) ||
            (context.insert_output && context.insert_output->output_policy_ids.contains(*id))) {
            continue;
        }
        const CompiledPolicy& policy = *slots[*id];
        const PolicyRecord& record = policy.record;
        if (!policy.active || !filters_rows(record.on_fail) || !record.required_sources.empty() ||
            record.sink || record.sources.size() < 2 || !record.dimension_tables.empty() ||
            !record.dimension_queries.empty()) {
            continue;
        }
        // An aggregate constraint is placed only through its per-row form,
        // and never where the scope groups.
        if (policy.aggregate_analysis.aggregate_count > 0 && (scope.is_aggregation || !policy.per_row_constraint)) {
            continue;
        }
        const std::optional<std::uint64_t> item = last_join_item(select, scope_tables(), record.sources);
        if (!item) continue;
        const PolicyHandle handle{planner, *id, stats};
        const PolicyPredicateRequest request{record.sources, record.constraint, record.sink_alias,
                                             record.source_aliases, false, false, record.sink.has_value()};
        // A predicate that cannot be built here is left to ON FAIL planning,
        // which builds it the same way and reports the failure.
        Result<vsql::ExprPtr> predicate = build_insert_policy_predicate(request, context, scope_tables(), handle);
        if (!predicate) continue;
        if (!reads_only(*predicate.value(), item_table_names(select.from[*item]))) continue;
        // ClickHouse evaluates no subquery in a join condition; ON FAIL
        // planning puts the predicate into WHERE.
        if (context.dialect == SqlDialect::ClickHouse && reads_a_query(*predicate.value())) continue;
        plan.last_join_predicates.push_back(LastJoinPredicate{std::move(predicate).value(), *item, *id});
        plan.pushed_down_policy_ids.insert(*id);
    }
}

// Whether a policy covers the table of this name.
bool covered_by_policy(const Planner& planner, const NameKey& key) {
    NameKeySet one;
    one.insert(key);
    const PolicySlots& slots = planner.registry.compiled_policies;
    const auto sets = lookup_candidate_policy_sets(planner.registry, one, std::nullopt, true);
    PolicyIdMerge merge = policy_id_cursor(sets, slots);
    while (const auto id = merge_active_policy_ids(merge)) {
        for (const std::string& source : slots[*id]->record.sources)
            if (policy_table_matches(normalized_identifier_key(source).view(), key.view())) return true;
    }
    return false;
}

// The name an alias gives a relation there: on PostgreSQL the alias as
// read (its parser folds unquoted names, so "A" and a are two names);
// elsewhere in any letter case.
std::string alias_read_name(const vsql::Ident& alias, SqlDialect dialect) {
    if (dialect == SqlDialect::PostgreSql) return alias.value;
    // A part of ASCII letters, digits and underscores normalises to its lower
    // case, quoted or not (normalized_name_text's rule), with no text built.
    if (!alias.value.empty() && std::all_of(alias.value.begin(), alias.value.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        })) {
        return ascii_lower(alias.value);
    }
    return normalize_identifier_part(ident_text(alias));
}

// The names under which one FROM clause's relations are read where its
// WHERE reads them: an alias, or an unaliased table's name and its last
// part. An unaliased nested join's relations are read there too; an aliased
// one is read under its alias alone. The named tables read there are listed.
void list_read_names(const vsql::FromItem& item, SqlDialect dialect, std::vector<std::string>& names,
                     std::vector<const vsql::NamedTable*>& tables) {
    vsql::check_stack_room();
    const auto one = [&](const vsql::Relation* relation) {
        if (relation == nullptr) return;
        if (const auto* nested = relation->as<vsql::NestedJoin>(); nested && !nested->alias) {
            list_read_names(nested->item, dialect, names, tables);
            return;
        }
        const auto* table = relation->as<vsql::NamedTable>();
        if (const vsql::Ident* alias = relation_alias_ident(*relation)) {
            names.push_back(alias_read_name(*alias, dialect));
        } else if (table != nullptr && !table->name.parts.empty()) {
            const std::vector<vsql::Ident>& parts = table->name.parts;
            std::string whole = normalized_name_text(parts.data(), parts.data() + parts.size());
            // A name of one part without a dot is its own last part.
            if (parts.size() > 1 || parts.front().value.find('.') != std::string::npos) {
                std::string last = normalize_identifier_part(ident_text(parts.back()));
                if (last != whole) names.push_back(std::move(last));
            }
            names.push_back(std::move(whole));
        }
        if (table != nullptr) tables.push_back(table);
    };
    one(item.relation.get());
    for (const vsql::Join& join : item.joins) one(join.relation.get());
}

// A policed table read under a name that another relation of the same FROM
// clause also has where WHERE reads them (customer AS t, (lineitem AS l JOIN
// nation AS t ON ...)): a reference the rewrite adds under that name could
// read either, so it is refused.
Result<void> check_shared_read_names(const Planner& planner, const vsql::Select& select, const NameKeySet& cte_names,
                                     SqlDialect dialect) {
    // One relation without joins has one name there, or a whole name and a
    // different last part: none is shared.
    if (select.from.size() == 1 && select.from.front().joins.empty()) {
        const vsql::Relation* only = select.from.front().relation.get();
        const auto* nested = only != nullptr ? only->as<vsql::NestedJoin>() : nullptr;
        if (nested == nullptr || nested->alias) return {};
    }
    std::vector<std::string> names;
    std::vector<const vsql::NamedTable*> tables;
    std::size_t relations = 0;
    for (const vsql::FromItem& item : select.from) relations += 1 + item.joins.size();
    names.reserve(2 * relations);
    tables.reserve(relations);
    for (const vsql::FromItem& item : select.from) list_read_names(item, dialect, names, tables);
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) == names.end()) return {};
    for (const vsql::NamedTable* table : tables) {
        if (table->name.parts.empty()) continue;
        const NameKey key = relation_name_of(table->name);
        if (reads_cte(table->name, cte_names, dialect)) continue;
        const std::string read = table->alias ? alias_read_name(table->alias->name, dialect) : key.str();
        const auto [first, last] = std::equal_range(names.begin(), names.end(), read);
        if (last - first < 2 || !covered_by_policy(planner, key)) continue;
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "a table that policies cover read under the name '" + read +
                                              "' that another relation of the same FROM clause has"));
    }
    return {};
}

// A table read under column aliases, t AS o(x, y), has its columns renamed:
// a policy's o.x would read another column than the policy's x. Refused
// while a policy covers the table.
Result<void> check_column_aliases(const Planner& planner, const vsql::Select& select, const NameKeySet& cte_names,
                                  SqlDialect dialect) {
    NestedTables named;
    for (const vsql::FromItem& item : select.from) named.traverse(item);
    const PolicySlots& slots = planner.registry.compiled_policies;
    for (const vsql::NamedTable* table : named.tables) {
        if (!table->alias || table->alias->columns.empty()) continue;
        const NameKey key = relation_name_of(table->name);
        if (reads_cte(table->name, cte_names, dialect)) continue;
        NameKeySet one;
        one.insert(key);
        const auto sets = lookup_candidate_policy_sets(planner.registry, one, std::nullopt, true);
        PolicyIdMerge merge = policy_id_cursor(sets, slots);
        while (const auto id = merge_active_policy_ids(merge)) {
            for (const std::string& source : slots[*id]->record.sources) {
                if (!policy_table_matches(normalized_identifier_key(source).view(), key.view())) continue;
                return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                                  "column aliases on a table that policies cover ('" +
                                                      vsql::to_sql(*table) + "')"));
            }
        }
    }
    return {};
}

// The refusals of reads whose names a policy's predicate cannot tell apart.
Result<void> check_read_names(const Planner& planner, const vsql::Select& select, const NameKeySet& cte_names,
                              SqlDialect dialect) {
    if (Result<void> ok = check_column_aliases(planner, select, cte_names, dialect); !ok) return ok;
    return check_shared_read_names(planner, select, cte_names, dialect);
}

}  // namespace

NameKeySet tables_not_read_as_ctes(const vsql::Select& select, const NameKeySet& direct_tables,
                                   const NameKeySet& cte_names, SqlDialect dialect) {
    if (cte_names.empty()) return direct_tables;
    NestedTables named;
    for (const vsql::FromItem& item : select.from) named.traverse(item);
    NameKeySet as_cte;
    NameKeySet as_table;
    for (const vsql::NamedTable* table : named.tables) {
        if (table->name.parts.empty()) continue;
        insert_relation_name(reads_cte(table->name, cte_names, dialect) ? as_cte : as_table, table->name);
    }
    NameKeySet tables;
    for (const NameKey& name : direct_tables)
        if (!as_cte.contains(name) || as_table.contains(name)) tables.insert(name);
    return tables;
}

std::vector<NameKey> tables_read_outside_where(const std::vector<const vsql::FromItem*>& from) {
    std::vector<NameKey> tables;
    // The callback never fails, so neither does the walk.
    Result<void> listed = for_each_read(from, [&](const TableRead& r) -> Result<void> {
        if (!r.rows_kept && !r.table->has_args && !r.table->name.parts.empty())
            tables.push_back(relation_name_of(r.table->name));
        return {};
    });
    if (!listed) internal_failure("listing a FROM list's reads failed");
    return tables;
}

void add_insert_output_candidates(const Planner& planner, const NameKeySet& tables,
                                  std::optional<std::string_view> sink, const RewriteContext& context,
                                  ScopePolicies& found) {
    if (!context.insert_output || context.cte_name.state != CtePosition::State::TopLevel) return;
    const InsertOutputState& plan = *context.insert_output;
    NameKeySet read = tables;
    read.insert(plan.output_relation_names.begin(), plan.output_relation_names.end());
    ScopePolicies through_cte = policies_for_scope(planner, read, sink, context.match_any_source, {}, {});
    for (const ScopePolicy& entry : through_cte.applicable) {
        if (!plan.output_policy_ids.contains(entry.policy_id)) continue;
        const auto at = std::lower_bound(
            found.applicable.begin(), found.applicable.end(), entry.policy_id,
            [](const ScopePolicy& p, std::uint64_t id) { return p.policy_id < id; });
        if (at != found.applicable.end() && at->policy_id == entry.policy_id) continue;
        found.applicable.insert(at, entry);
        ++found.plan.candidate_policies;
        ++found.plan.applicable_policies;
    }
}

namespace {

// A policy over aggregates is checked row by row in a SELECT that does not
// group (its per-row form, or a judgement of the whole table where it has
// none). Where a SELECT above groups these rows again, the policy speaks of
// those groups, and rows that each pass may make up one that fails
// (`sum(x) < 100` over ten rows of 20): the check stands in for the groups'
// only when every group of passing rows passes as well. Refused otherwise.
// Whether the per-row form of a policy's constraint stands in for a check
// of every group of rows that each pass it (per_row.h).
bool holds_for_groups_of_passing_rows(const Planner& planner, const CompiledPolicy& policy) {
    return policy.parsed_constraint && policy.per_row_constraint &&
           per_row_form_holds_for_unions(*policy.parsed_constraint, planner.aggregate_registry);
}

std::string regrouped_relation(const RewriteContext& context) {
    return context.regrouped_through.empty() ? std::string("a query") : context.regrouped_through;
}

// Why the rows reach the SELECT above as they are: the call that keeps them
// from being handed on one by one, where one does.
std::string regrouping_words(const RewriteContext& context) {
    if (!context.regrouped_call.empty())
        return "through the call '" + context.regrouped_call +
               "', which is not known to give one value per row";
    return "through a LIMIT, DISTINCT, a set operation, a CTE read elsewhere too, or another relation that does not "
           "hand them on one by one";
}

Result<void> check_checks_of_regrouped_rows(const Planner& planner, const RewriteContext& context,
                                            const SelectScope& scope, const ScopePlan& plan) {
    if (!context.rows_regrouped || scope.is_aggregation) return {};
    for (const std::uint64_t id : plan.placed_policy_ids) {
        const CompiledPolicy& policy = *planner.registry.compiled_policies[id];
        if (policy.aggregate_analysis.aggregate_count == 0) continue;
        if (holds_for_groups_of_passing_rows(planner, policy)) continue;
        return make_err(not_supported_yet(
            ErrorKind::UnsupportedStatement,
            "a policy over aggregates ('" + policy.record.constraint + "') checked row by row in " +
                regrouped_relation(context) + ", whose rows a SELECT above groups again (" + regrouping_words(context) +
                "): rows that each pass may make up a group that fails it"));
    }
    return {};
}

}  // namespace

Result<ScopePlan> plan_row_filters(const Planner& planner, const CatalogIndex& catalog, RewriteStatsSlot* stats,
                                   const vsql::Select& select, const RewriteContext& context,
                                   const NameKeySet& cte_names) {
    ScopePlan plan;
    if (Result<void> ok = check_read_names(planner, select, cte_names, context.dialect); !ok) {
        return make_err(std::move(ok).error());
    }
    // As in a scope that groups: a constraint over aggregates is left to
    // the caller, which judges it over the groups.
    SelectScope scope;
    scope.is_aggregation = true;
    Placement placement(planner, catalog, stats, scope, context, cte_names, true, select, plan);
    placement.place_removes_only();
    if (Result<void> ok = placement.place_every_read(select); !ok) return make_err(std::move(ok).error());
    plan.placed_policy_ids = plan.pushed_down_policy_ids;
    return plan;
}

Result<void> check_checks_of_regrouped_groups(const Planner& planner, const RewriteContext& context,
                                              const IdSet& judged, bool branch_ids) {
    if (!context.rows_regrouped || branch_ids) return {};
    for (const std::uint64_t id : judged) {
        if (id >= planner.registry.compiled_policies.size()) continue;
        const CompiledPolicy& policy = *planner.registry.compiled_policies[id];
        if (policy.aggregate_analysis.aggregate_count == 0) continue;
        if (holds_for_groups_of_passing_rows(planner, policy)) continue;
        return make_err(not_supported_yet(
            ErrorKind::UnsupportedStatement,
            "a policy over aggregates ('" + policy.record.constraint + "') judged over the groups of " +
                regrouped_relation(context) +
                ", whose rows a SELECT above groups again: groups that each pass may make up a group that fails it"));
    }
    return {};
}

Result<ScopePlan> plan_scope(const Planner& planner, const CatalogIndex& catalog, RewriteStatsSlot* stats,
                             vsql::Select& select, const SelectScope& scope, const RewriteContext& context,
                             const ScopePolicyIds& exists_handled_policy_ids, const NameKeySet& cte_names) {
    ScopePlan plan;
    if (Result<void> ok = check_read_names(planner, select, cte_names, context.dialect); !ok) {
        return make_err(std::move(ok).error());
    }
    Placement placement(planner, catalog, stats, scope, context, cte_names,
                        scope.is_aggregation || select.having != nullptr || select.qualify != nullptr ||
                            computes_windows(select, nullptr),
                        select, plan);
    // Every SELECT that groups does so: the statement's own, an expression's
    // subquery, and one that a CTE or derived table hands to another query's
    // FROM, whose wrap judges the groups its conditions and HAVING keep
    // before they leave it (a condition of the reader that an engine
    // evaluates first drops only groups that do not reach the result).
    // With windows the carried check of each group is made as the group is
    // formed, before the windows read it (every group feeds them).
    if (scope.is_aggregation && !select.qualify) placement.carry_row_checks_to_groups();
    if (Result<void> ok = placement.place_every_read(select); !ok) return make_err(std::move(ok).error());

    // Without CTE names every table the scope reads directly counts.
    std::optional<NameKeySet> not_ctes;
    if (!cte_names.empty()) {
        not_ctes = tables_not_read_as_ctes(select, scope.tables.direct_tables, cte_names, context.dialect);
    }
    const NameKeySet& tables = not_ctes ? *not_ctes : scope.tables.direct_tables;
    place_last_joins(planner, stats, select, scope, context, tables, exists_handled_policy_ids, plan);
    std::optional<std::string_view> sink;
    if (context.sink_table) sink = *context.sink_table;
    ScopePolicies found = policies_for_scope(planner, tables, sink, context.match_any_source,
                                             plan.pushed_down_policy_ids, exists_handled_policy_ids);
    add_insert_output_candidates(planner, tables, sink, context, found);
    for (const ScopePolicy& entry : found.applicable) {
        const Resolution& action = entry.record->on_fail;
        // ON FAIL planning joins a policy's dimensions into the SELECT once,
        // linked to one read of its table: a check of each read (over
        // groups, or by an action that judges the joined rows) would read
        // the dimension rows of another.
        if (!entry.record->dimension_tables.empty() || !entry.record->dimension_queries.empty()) {
            for (const std::string& source : entry.record->sources) {
                if (placement.reads_of(normalized_identifier_key(source).view()) > 1) {
                    return make_err(dimensions_refused());
                }
            }
        }
        if (filters_rows(action) || kills(action)) continue;
        // The approval of UI and the batch of RELATION UDF are made for the
        // rows a statement writes or reads, not for the rows of a query that
        // only feeds an UPDATE's or a MERGE's values.
        if (context.in_write_queries && entry.record->sink &&
            (asks_user(action) || judges_relation(action))) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "a sink policy with ON FAIL " + resolution_text(action) +
                                                  " over a query inside an UPDATE or MERGE"));
        }
        if (context.insert_output && context.insert_output->output_policy_ids.contains(entry.policy_id)) continue;
        // UI in a scope that groups has its own refusal, in ON FAIL planning.
        if (asks_user(action) && scope.is_aggregation) continue;
        // A check of rows after HAVING or QUALIFY misses the rows they drop,
        // which may have changed the aggregates or windows of those that stay.
        const CompiledPolicy& policy = *planner.registry.compiled_policies[entry.policy_id];
        const bool over_groups = scope.is_aggregation && policy.aggregate_analysis.aggregate_count > 0;
        if ((select.having || select.qualify) && !over_groups) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              resolution_text(action) + " over the rows of a SELECT with HAVING or "
                                                                        "QUALIFY"));
        }
        // A window reads a failing row's or group's values into the rows
        // that pass, which a repair of the failing one afterwards leaves.
        if (repairs_rows(action) && computes_windows(select, nullptr)) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              resolution_text(action) + " over a SELECT with window functions"));
        }
        for (const std::string& source : entry.record->sources) {
            if (!placement.read_outside_where(normalized_identifier_key(source).view())) continue;
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              resolution_text(action) + " over a table that an outer join "
                                                                        "null-extends or that a nested join reads"));
        }
    }
    plan.summary = std::move(found.plan);
    plan.summary.warnings.insert(plan.summary.warnings.begin(), placement.warnings().begin(),
                                 placement.warnings().end());
    // The policies placed where the join shape alone does not place them are
    // the scope's actions, as ON FAIL planning would have made them.
    std::uint64_t placed_actions = 0;
    for (const std::uint64_t id : plan.placed_as_actions) {
        const PolicyRecord& record = planner.registry.compiled_policies[id]->record;
        if (!policy_table_in(tables, record.sources.front())) continue;
        ++placed_actions;
    }
    placed_actions = std::min(placed_actions, plan.summary.skipped_pushdown);
    plan.summary.skipped_pushdown -= placed_actions;
    plan.summary.applicable_policies += placed_actions;
    // A filter left out as dominated was applicable here, as ON FAIL
    // planning counts it.
    std::uint64_t dominated = 0;
    for (const std::uint64_t id : placement.dominated()) {
        if (policy_table_in(tables, planner.registry.compiled_policies[id]->record.sources.front())) ++dominated;
    }
    dominated = std::min(dominated, plan.summary.skipped_pushdown);
    plan.summary.skipped_pushdown -= dominated;
    plan.summary.applicable_policies += dominated;
    plan.summary.dominated_policies += dominated;
    if (!found.applicable.empty()) {
        Result<PlannedResolutions> planned =
            plan_policy_resolutions(planner, catalog, stats, select, context, scope.is_aggregation,
                                    std::move(found.applicable), plan.summary.warnings);
        if (!planned) return make_err(std::move(planned).error());
        plan.resolutions = std::move(planned).value();
    }
    // The wraps of KILL, UDF and RELATION UDF read the SELECT's outputs back
    // by name: a wildcard whose columns the catalog lists is spelled out for
    // them (one it does not list keeps the wrap's refusal).
    if (std::any_of(plan.resolutions.begin(), plan.resolutions.end(), [](const PlannedResolution& r) {
            return wraps_select(r.action) || judges_relation(r.action);
        })) {
        expand_projection_wildcards(select, catalog, [&](const vsql::ObjectName& name) {
            return reads_cte(name, cte_names, context.dialect);
        });
    }
    plan.summary.emitted_policy_actions = plan.resolutions.size() + placed_actions;
    plan.placed_policy_ids = plan.pushed_down_policy_ids;
    for (const PlannedResolution& r : plan.resolutions) plan.placed_policy_ids.insert(r.policy_id);
    if (Result<void> ok = check_checks_of_regrouped_rows(planner, context, scope, plan); !ok)
        return make_err(std::move(ok).error());
    return plan;
}

}  // namespace quorvel
