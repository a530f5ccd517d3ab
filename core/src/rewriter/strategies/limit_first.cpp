// The limit-first rewrite, for the actions that act on the rows a query
// returns (KILL, UDF, RELATION UDF): a query with LIMIT, OFFSET or FETCH
// chooses its rows first, and those actions then judge the rows it chose:
//
//   SELECT id, amount FROM orders ORDER BY amount DESC LIMIT 3
//   ->
//   WITH __quorvel_limited AS (SELECT id, amount, orders.flag AS __quorvel_filter_flag
//                              FROM orders ORDER BY amount DESC LIMIT 3)
//   SELECT * FROM (<kill wrap of SELECT id, amount FROM __quorvel_limited>)
//   ORDER BY amount DESC
//
// REMOVE policies are not deferred: they are applied where any scope applies
// them (WHERE, ON, HAVING, filtered derived tables), before ORDER BY and the
// limit choose rows, so the query picks its rows among the passing ones as
// it would over the filtered data. A query whose policies all REMOVE is left
// to the ordinary walk.
//
// The outer query repeats the ORDER BY (over output names, or over hidden
// sort columns for other expressions, carried through the wrap and left out
// of the final projection), so the rows come in the query's order. Under an
// OFFSET a KILL judges the skipped rows too, which choose the window: the
// limited query keeps the first OFFSET + LIMIT rows and the outer query
// skips the offset's after the check. What the
// outer query cannot check is refused, never left unchecked: RELATION UDF
// and UI actions. In a query that aggregates (or is a SELECT DISTINCT,
// computes windows or keeps a percentage or fraction of its rows), checks
// of rows apply to the rows it groups, before the
// limit; checks of groups wait for the limit, unless a window reads them.
// The queries inside the limited one (CTEs, subqueries, derived tables) are
// rewritten in their own scopes first, as the walk rewrites any query.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/errors.h"
#include "base/internal_failure.h"
#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "catalog/catalog.h"
#include "catalog/scope_analysis.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/expression_walks.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/predicates/row_windows.h"
#include "rewriter/strategies/limit_first_hidden_columns.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/scope/scope_services.h"
#include "rewriter/strategies/strategy_rewrites.h"
#include "rewriter/policy_inputs/dimension_joins.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/relation_names.h"
#include "sql/statement_analysis.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "source_sets/scope_hooks.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

constexpr std::string_view kLimitedCte = "__quorvel_limited";

RewriteError limit_refusal(std::string message) { return unsupported_statement_error(message); }

bool has_row_limit(const vsql::Query& query) { return query.limit || query.offset || query.fetch; }

bool aggregates(const vsql::Select& select, const AggregateRegistry& registry) {
    if ((select.group_by && (select.group_by->all || !select.group_by->exprs.empty())) || select.having) return true;
    return std::any_of(select.projection.begin(), select.projection.end(), [&](const vsql::SelectItem& item) {
        return item.expr && !item.expr->is<vsql::Wildcard>() && contains_aggregate_call(registry, *item.expr);
    });
}

bool select_has_limit_first_policies(const Planner& planner, const NameKeySet& tables) {
    const auto sets = lookup_candidate_policy_sets(planner.registry, tables, std::nullopt, true);
    PolicyIdMerge merge = policy_id_cursor(sets, planner.registry.compiled_policies);
    return merge_active_policy_ids(merge).has_value();
}

// Every table read by a query inside the SELECT (subqueries in any clause,
// derived tables), at any depth.
struct NestedTables : vsql::Visitor<NestedTables, EveryQuery> {
    static constexpr bool track_context = true;
    NameKeySet tables;
    int depth = 0;
    vsql::Walk enter_query(const vsql::Query&) {
        ++depth;
        return vsql::Walk::Continue;
    }
    void leave_query(const vsql::Query&) { --depth; }
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        if (depth > 0 && !table.has_args) insert_relation_name(tables, table.name);
        return vsql::Walk::Continue;
    }
};

// Whether a join of the SELECT may null-extend a relation's rows (or reads
// a parenthesised join, whose joins are not looked into). A check deferred
// past the LIMIT would see a null-extended row's NULLs as a failing row.
bool null_extends(const vsql::Select& select) {
    for (const vsql::FromItem& item : select.from) {
        if (item.relation && item.relation->kind == vsql::RelationKind::NestedJoin) return true;
        for (const vsql::Join& join : item.joins) {
            if (join.strictness != vsql::JoinStrictness::None) return true;
            if (join.relation && join.relation->kind == vsql::RelationKind::NestedJoin) return true;
            if (padded_side(join.op) != PaddedSide::None) return true;
        }
    }
    return false;
}

// Whether a SEMI or ANTI join of the SELECT reads a relation whose columns
// the SELECT cannot project: its rows are checked where the join reads them.
bool semi_joins(const vsql::Select& select) {
    using Op = vsql::JoinOperator;
    for (const vsql::FromItem& item : select.from) {
        for (const vsql::Join& join : item.joins) {
            const Op op = join.op;
            if (op == Op::Semi || op == Op::LeftSemi || op == Op::RightSemi || op == Op::Anti || op == Op::LeftAnti ||
                op == Op::RightAnti) {
                return true;
            }
        }
    }
    return false;
}

// The name a projection item leaves the SELECT under, as written.
std::optional<vsql::Ident> output_ident(const vsql::SelectItem& item) {
    std::optional<vsql::Ident> name;
    if (item.alias) name = *item.alias;
    else if (const auto* id = item.expr->as<vsql::Identifier>()) name = id->name;
    else if (const auto* c = item.expr->as<vsql::CompoundIdentifier>(); c && !c->parts.empty()) name = c->parts.back();
    if (name) name->pos = {};
    return name;
}

vsql::ExprPtr reference_to(const vsql::Ident& name) {
    auto id = std::make_unique<vsql::Identifier>();
    id->name = name;
    return id;
}

// Gives every computed, unnamed item an alias made from its text.
void name_computed_items(vsql::Select& select) {
    for (vsql::SelectItem& item : select.projection) {
        if (item.alias || !item.expr || item.expr->is<vsql::Identifier>() || item.expr->is<vsql::CompoundIdentifier>()) {
            continue;
        }
        item.alias = vsql::Ident(sanitize_identifier(vsql::to_sql(*item.expr)));
    }
}

// The outer query's ORDER BY: each item by the output name of the projected
// item it names (by ordinal, by output name, or by the same expression), or
// else by a hidden sort column of the inner query. With `all_hidden` (a UDF
// may replace the output values of the rows it repairs) every item is a
// hidden sort column, holding the value the query sorted by.
vsql::OrderBy outer_order_by(const vsql::OrderBy& order, vsql::Select& inner, const std::vector<vsql::Ident>& names,
                             bool all_hidden) {
    vsql::OrderBy outer;
    outer.all = order.all;
    outer.all_direction = order.all_direction;
    outer.all_nulls = order.all_nulls;
    std::size_t sort_columns = 0;
    for (const vsql::OrderByItem& item : order.items) {
        vsql::OrderByItem copy = vsql::clone(item);  // its direction, nulls and WITH FILL; a key set below
        const vsql::Expr& e = *item.expr;
        std::optional<std::size_t> target;
        if (const auto* lit = e.as<vsql::Literal>(); lit && lit->literal_kind == vsql::LiteralKind::Number) {
            const std::size_t n = std::strtoul(lit->value.c_str(), nullptr, 10);
            if (n >= 1 && n <= names.size()) target = n - 1;
        }
        if (!target) {
            if (const auto* id = e.as<vsql::Identifier>()) {
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (normalize_identifier_part(ident_text(names[i])) == normalize_identifier_part(ident_text(id->name))) {
                        target = i;
                    }
            }
        }
        if (!target) {
            for (std::size_t i = 0; i < names.size(); ++i)
                if (inner.projection[i].expr && exprs_equal_by_text(*inner.projection[i].expr, e)) target = i;
        }
        if (target && !all_hidden) {
            copy.expr = reference_to(names[*target]);
        } else {
            const std::string hidden = fresh_column_name(filter_column_name("sort_" + std::to_string(sort_columns++)), names);
            const vsql::Expr& value = target ? *inner.projection[*target].expr : e;
            inner.projection.push_back(expr_with_alias(vsql::clone(value), hidden));
            copy.expr = reference_to(vsql::Ident(hidden));
        }
        outer.items.push_back(std::move(copy));
    }
    return outer;
}

struct LimitedQuery {
    vsql::QueryPtr query;
    EnforcedPolicyIds enforced;
};

// The CTE names a limited query's SELECT sees and the policies of the tables
// it names in its FROM list. The rewrite of the queries inside it changes
// neither: they are read from the query as written.
struct LimitScope {
    NameKeySet cte_names;
    ScopePolicies policies;
};

LimitScope limit_scope(const Planner& planner, const vsql::Query& query, const NameKeySet& direct_tables,
                       const RewriteContext& context) {
    LimitScope scope;
    scope.cte_names = context.enclosing_cte_names;
    if (query.with)
        for (const vsql::Cte& cte : query.with->ctes)
            if (names_relation(cte)) scope.cte_names.insert(cte_name_key(cte.name, context.dialect));
    const NameKeySet tables = tables_not_read_as_ctes(*query.body->as<vsql::Select>(), direct_tables, scope.cte_names,
                                                      context.dialect);
    scope.policies = policies_for_scope(planner, tables, context.sink_table, context.match_any_source, {}, {});
    return scope;
}

bool has_dimensions(const PolicyRecord& record) {
    return !record.dimension_tables.empty() || !record.dimension_queries.empty();
}

bool defers(const ScopePolicy& entry, const RewriteContext& context) {
    return !filters_rows(entry.record->on_fail) && !context.derived_policy_ids.contains(entry.policy_id);
}

// Whether a join of the SELECT may null-extend rows that a KILL deferred
// past the LIMIT would judge. Where every deferred action is a KILL and each
// relation an outer join may pad is a table that no policy covers (not a
// CTE, a derived table or a parenthesised join), the rows of the policed
// tables are whole on every joined row: their checks travel with them to
// the rows the limit chooses, as under an inner join. Otherwise as
// null_extends.
bool pads_policed_rows(const vsql::Select& select, const PolicyRegistry& registry,
                       const std::vector<ScopePolicy>& applicable, const NameKeySet& cte_names,
                       const RewriteContext& context) {
    if (!null_extends(select)) return false;
    for (const ScopePolicy& e : applicable)
        if (defers(e, context) && !kills(e.record->on_fail)) return true;
    const auto may_pad_policed = [&](const vsql::Relation* relation) {
        const auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr;
        if (!table || table->has_args || table->name.parts.empty() ||
            reads_cte(table->name, cte_names, context.dialect)) {
            return true;
        }
        NameKeySet name;
        name.insert(relation_name_of(table->name));
        return !candidate_policies_for_tables(registry, name).empty();
    };
    const auto nested = [](const vsql::Relation* r) { return r && r->kind == vsql::RelationKind::NestedJoin; };
    for (const vsql::FromItem& item : select.from) {
        if (nested(item.relation.get())) return true;
        std::vector<const vsql::Relation*> seen{item.relation.get()};
        for (const vsql::Join& join : item.joins) {
            const vsql::Relation* joined = join.relation.get();
            if (join.strictness != vsql::JoinStrictness::None || nested(joined)) return true;
            const PaddedSide padded = padded_side(join.op);
            if (padded == PaddedSide::Either || (padded == PaddedSide::Joined && may_pad_policed(joined)) ||
                (padded == PaddedSide::Before && std::any_of(seen.begin(), seen.end(), may_pad_policed))) {
                return true;
            }
            seen.push_back(joined);
        }
    }
    return false;
}

// A read of a policed table that an outer join of the SELECT may pad, whose
// rows carry their verdicts past the LIMIT: the read becomes `(SELECT *,
// CASE WHEN <check> THEN 0 ELSE 1 END AS <verdict> FROM t AS a) AS a`, and
// the chosen rows are judged by `coalesce(a.<verdict>, 0) = 0`, which a
// padded row, having no verdict (NULL, or ClickHouse's default 0), passes.
struct PaddedRead {
    std::size_t item = 0;
    std::optional<std::size_t> join;  // (none: the FROM item's own relation)
    std::vector<std::uint64_t> policy_ids;
};

vsql::RelationPtr& read_slot(vsql::Select& select, const PaddedRead& read) {
    vsql::FromItem& item = select.from[read.item];
    return read.join ? item.joins[*read.join].relation : item.relation;
}

// Whether the catalog lists the columns of each read's table. Without them
// a verdict goes before the table's columns, where ClickHouse may yet read
// a column of its name: there the reads keep their checks.
bool padded_tables_listed(const vsql::Select& select, const std::vector<PaddedRead>& reads,
                          const CatalogIndex& catalog) {
    return std::all_of(reads.begin(), reads.end(), [&](const PaddedRead& read) {
        const vsql::FromItem& item = select.from[read.item];
        const vsql::RelationPtr& slot = read.join ? item.joins[*read.join].relation : item.relation;
        const auto* table = slot ? slot->as<vsql::NamedTable>() : nullptr;
        return table != nullptr && lookup_table_info(catalog, relation_name_of(table->name).view()) != nullptr;
    });
}

// The reads an outer join of the SELECT may pad that hold policed rows,
// where each can carry its verdicts: a plain table, read once, named by a
// one-part name or an alias, whose policies are all KILL policies deferred
// past the limit that judge its rows one by one. nullopt where a padded
// relation may hold policed rows and cannot (a CTE, a derived table, a
// parenthesised join, a table function, a table under another policy).
// (The SELECT's joins are those limit_judges_padded_rows takes.)
std::optional<std::vector<PaddedRead>> padded_policed_reads(const vsql::Select& select,
                                                            const PolicyRegistry& registry,
                                                            const std::vector<ScopePolicy>& applicable,
                                                            const NameKeySet& cte_names,
                                                            const RewriteContext& context) {
    std::vector<PaddedRead> padded;
    const auto pad = [&](std::size_t item, std::optional<std::size_t> join) {
        for (const PaddedRead& read : padded)
            if (read.item == item && read.join == join) return;
        padded.push_back(PaddedRead{item, join, {}});
    };
    for (std::size_t i = 0; i < select.from.size(); ++i) {
        const vsql::FromItem& item = select.from[i];
        for (std::size_t j = 0; j < item.joins.size(); ++j) {
            const vsql::Join& join = item.joins[j];
            const PaddedSide side = padded_side(join.op);
            if (side == PaddedSide::None) continue;
            if (side == PaddedSide::Joined || side == PaddedSide::Either) pad(i, j);
            if (side == PaddedSide::Before || side == PaddedSide::Either) {
                pad(i, std::nullopt);
                for (std::size_t k = 0; k < j; ++k) pad(i, k);
            }
        }
    }
    std::vector<PaddedRead> policed;
    for (PaddedRead& read : padded) {
        const vsql::FromItem& item = select.from[read.item];
        const vsql::Relation* relation = read.join ? item.joins[*read.join].relation.get() : item.relation.get();
        if (relation == nullptr || relation->kind == vsql::RelationKind::NestedJoin) return std::nullopt;
        const auto* table = relation->as<vsql::NamedTable>();
        if (table == nullptr || table->has_args || table->name.parts.empty() ||
            reads_cte(table->name, cte_names, context.dialect)) {
            return std::nullopt;
        }
        NameKeySet name;
        name.insert(relation_name_of(table->name));
        const std::vector<std::uint64_t> ids = candidate_policies_for_tables(registry, name);
        if (ids.empty()) continue;
        if (!relation_alias_ident(*relation) && table->name.parts.size() != 1) return std::nullopt;
        // read once in the FROM list
        std::size_t reads = 0;
        for (const vsql::FromItem& other : select.from) {
            const auto same = [&](const vsql::Relation* r) {
                const auto* t = r ? r->as<vsql::NamedTable>() : nullptr;
                return t != nullptr && relation_name_of(t->name) == relation_name_of(table->name);
            };
            reads += same(other.relation.get());
            for (const vsql::Join& join : other.joins) reads += same(join.relation.get());
        }
        if (reads != 1) return std::nullopt;
        for (const std::uint64_t id : ids) {
            const auto entry = std::find_if(applicable.begin(), applicable.end(),
                                            [&](const ScopePolicy& e) { return e.policy_id == id; });
            if (entry == applicable.end()) return std::nullopt;
            const CompiledPolicy& policy = *registry.compiled_policies[id];
            if (!defers(*entry, context) || !kills(entry->record->on_fail) || entry->record->sources.size() != 1 ||
                has_dimensions(*entry->record) || entry->record->sink ||
                policy.aggregate_analysis.aggregate_count != 0) {
                return std::nullopt;
            }
        }
        read.policy_ids = ids;
        policed.push_back(std::move(read));
    }
    return policed;
}

// Each read's relation made the derived table that hands on its verdicts,
// and the checks of its policies read over them. A verdict is named after
// no column the catalog lists for the table; where it lists none, the
// verdict goes before the table's columns, where its name reads it
// whatever the table holds (DuckDB and SQLite read the first column of a
// name, PostgreSQL refuses a name two columns have, ClickHouse reads an
// alias before a column).
void carry_padded_verdicts(vsql::Select& select, const std::vector<PaddedRead>& reads, PlannedResolutions& actions,
                           const CatalogIndex& catalog) {
    std::size_t n = 0;
    for (const PaddedRead& read : reads) {
        vsql::RelationPtr& slot = read_slot(select, read);
        const vsql::Ident* alias = relation_alias_ident(*slot);
        const std::vector<std::string>* listed =
            lookup_table_info(catalog, relation_name_of(slot->as<vsql::NamedTable>()->name).view());
        std::vector<vsql::Ident> columns;
        if (listed != nullptr)
            for (const std::string& column : *listed) columns.push_back(sql_ident(column));
        vsql::Ident name = alias ? *alias : slot->as<vsql::NamedTable>()->name.parts.back();
        name.pos = {};
        vsql::RelationPtr derived = filtered_derived_table(std::move(slot), nullptr, name);
        auto& body = *derived->as<vsql::DerivedTable>()->subquery->body->as<vsql::Select>();
        std::size_t first = 0;
        for (PlannedResolution& action : actions) {
            if (std::find(read.policy_ids.begin(), read.policy_ids.end(), action.policy_id) == read.policy_ids.end())
                continue;
            const std::string verdict = fresh_column_name(filter_column_name("verdict_" + std::to_string(n++)), columns);
            vsql::SelectItem item =
                expr_with_alias(case_when(std::move(action.predicate), number_literal(0), number_literal(1)), verdict);
            if (listed != nullptr)
                body.projection.push_back(std::move(item));
            else
                body.projection.insert(body.projection.begin() + static_cast<std::ptrdiff_t>(first++), std::move(item));
            auto column = std::make_unique<vsql::CompoundIdentifier>();
            column->parts = {name, sql_ident(verdict)};  // (the relation's name quoted as written)
            std::vector<vsql::ExprPtr> args;
            args.push_back(std::move(column));
            args.push_back(number_literal(0));
            action.predicate =
                binary_op(function_call("coalesce", std::move(args)), vsql::BinaryOperator::Eq, number_literal(0));
        }
        slot = std::move(derived);
    }
}

// Whether the SELECT reads a policed table itself and again in a derived
// table of its FROM list or a CTE of its query: the checks of the second
// read go out with its rows to where both reads meet (the scope's kill
// wrap), which a limited query built around the rewritten derived table
// would not see.
bool reads_policed_table_again(const vsql::Query& query, const vsql::Select& select, const NameKeySet& direct_tables,
                               const PolicyRegistry& registry) {
    NestedTables nested;
    for (const vsql::FromItem& item : select.from) nested.traverse(item);
    if (query.with)
        for (const vsql::Cte& cte : query.with->ctes)
            if (cte.query) nested.traverse(*cte.query);
    for (const NameKey& name : nested.tables) {
        if (!direct_tables.contains(name)) continue;
        NameKeySet one;
        one.insert(name);
        if (!candidate_policies_for_tables(registry, one).empty()) return true;
    }
    return false;
}

// Whether some policy of the SELECT's tables acts on the rows the query
// returns; REMOVE policies alone are applied by the ordinary walk.
bool limit_first_needed(const LimitScope& scope, const RewriteContext& context) {
    return std::any_of(scope.policies.applicable.begin(), scope.policies.applicable.end(),
                       [&](const ScopePolicy& e) { return defers(e, context); });
}

// Whether the limited form is sure to be built (or the statement refused):
// a KILL or UDF policy that ON FAIL planning plans here always gives the
// outer query or the rows a check.
bool limit_first_applies(const LimitScope& scope, const RewriteContext& context) {
    if (context.insert_output) return false;
    return std::any_of(scope.policies.applicable.begin(), scope.policies.applicable.end(), [&](const ScopePolicy& e) {
        return wraps_select(e.record->on_fail) && defers(e, context);
    });
}

// The query is the caller's own copy, which becomes the limited query's CTE.
Result<std::optional<LimitedQuery>> build_limit_first_query(const Planner& planner, vsql::QueryPtr owned,
                                                              LimitScope limited, const RewriteContext& context,
                                                              std::string_view cte_name) {
    const vsql::Query& query = *owned;
    const auto& select = *query.body->as<vsql::Select>();
    const bool aggregating = aggregates(select, context.aggregate_registry);
    const NameKeySet cte_names = std::move(limited.cte_names);
    ScopePolicies scope = std::move(limited.policies);
    const bool outer_joined = null_extends(select);
    bool pads_policed = pads_policed_rows(select, planner.registry, scope.applicable, cte_names, context);
    // The rows of a padded policed table carry their verdicts to the rows
    // the limit chooses where nothing but the chosen rows is judged.
    std::vector<PaddedRead> padded_reads;
    if (pads_policed && limit_judges_padded_rows(query, aggregating, context.dialect) &&
        std::none_of(scope.applicable.begin(), scope.applicable.end(),
                     [](const ScopePolicy& e) { return has_dimensions(*e.record); })) {
        std::optional<std::vector<PaddedRead>> reads =
            padded_policed_reads(select, planner.registry, scope.applicable, cte_names, context);
        if (reads && (context.dialect != SqlDialect::ClickHouse || padded_tables_listed(select, *reads, planner.catalog))) {
            padded_reads = std::move(*reads);
            pads_policed = false;
        }
    }
    // REMOVE policies are planned with the rows, where any scope plans them;
    // the others act on the rows the limit chose.
    bool removes = false;
    bool deferred_dimensions = false;
    std::vector<ScopePolicy> deferred;
    for (const ScopePolicy& entry : scope.applicable) {
        // The rows of each source meet only their own part of such a policy
        // under an outer join; the limited query has no split of its parts.
        if (outer_joined && entry.record->sources.size() > 1) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                              "a LIMIT/OFFSET/FETCH query with an outer join under a policy over "
                                              "several sources"));
        }
        if (!defers(entry, context)) {
            removes = true;
            continue;
        }
        if (has_dimensions(*entry.record)) deferred_dimensions = true;
        deferred.push_back(entry);
    }
    std::vector<std::string> warnings;
    RewriteContext planning = clone_rewrite_context(context);
    // A window reads the rows of its window, and a limit that keeps a share
    // of the rows counts them all: either reads rows the limit does not
    // choose, so every row read is checked, and groups before the limit.
    const bool reads_unchosen = computes_windows(select, query.order_by ? &*query.order_by : nullptr) ||
                                row_limit_takes_share(query, context.dialect);
    const bool rows_planned_apart =
        aggregating || select.distinct || reads_unchosen || pads_policed || semi_joins(select);
    // Planning changes the SELECT it is given only to join the dimensions of
    // a policy. This planning sorts the actions into checks of rows and
    // checks of the chosen rows; with dimensions it reads a copy, and the
    // dimensions of the checks of the chosen rows are joined into the
    // limited query once its own policies are placed (as any scope joins
    // them after placing its REMOVE policies), their columns carried out as
    // hidden columns.
    std::unique_ptr<vsql::Select> sorting_copy;
    if (deferred_dimensions) {
        sorting_copy.reset(static_cast<vsql::Select*>(vsql::clone(static_cast<const vsql::QueryBody&>(select)).release()));
    }
    PlannedResolutions actions;
    if (!deferred.empty()) {
        Result<PlannedResolutions> planned =
            plan_policy_resolutions(planner, planner.catalog, context.collect_stats ? &planner.stats : nullptr,
                                    sorting_copy ? *sorting_copy : static_cast<vsql::Select&>(*owned->body),
                                    planning, aggregating, sorting_copy ? deferred : std::move(deferred), warnings);
        if (!planned) return make_err(std::move(planned).error());
        actions = std::move(planned).value();
    }
    if (!padded_reads.empty())
        carry_padded_verdicts(static_cast<vsql::Select&>(*owned->body), padded_reads, actions, planner.catalog);
    // A RELATION UDF judges the query as a whole and is resolved at query
    // level, where the LIMIT is kept; the limited form has nothing to add.
    const auto relation_udf = [](const PlannedResolution& action) { return judges_relation(action.action); };
    if (std::all_of(actions.begin(), actions.end(), relation_udf)) {
        return std::optional<LimitedQuery>();  // nothing to act on the chosen rows: not applicable
    }
    // A repair made after the limit chose its share would leave that share
    // counting the failing rows; one made before it would be judged by rows
    // the query does not return.
    if (row_limit_takes_share(query, context.dialect)) {
        for (const PlannedResolution& action : actions) {
            if (!repairs_rows(action.action)) continue;
            return make_err(limit_refusal(resolution_text(action.action) +
                                    " over a query whose LIMIT, OFFSET or FETCH keeps a share of its rows (a "
                                    "percentage or fraction, which counts the failing rows too) is not supported yet"));
        }
    }

    // In a query that aggregates, a check of rows cannot wait until the rows
    // are grouped: it applies to the rows the groups are made of, as in any
    // scope; the checks of groups wait for the limited groups.
    // SELECT DISTINCT groups its rows alike, and a window function reads
    // the rows of its window: a failing row must not reach it, nor a failing
    // group, so a window's scope has its groups checked before the limit too.
    // Under an outer join that may pad the rows of a policed table, the rows
    // are checked where the join reads them, so that a null-extended row stays.
    // A KILL check of rows is one of them where the groups cannot carry it:
    // read over the groups it would see the NULLs of null-extended rows, and
    // rows that a window or a share of the rows reads past the chosen groups.
    // Otherwise each group carries whether all its rows pass, and is judged
    // with the groups the limit chooses.
    const bool groups_carry_row_checks =
        aggregating && !select.distinct && !select.qualify && !reads_unchosen && !pads_policed && !semi_joins(select);
    PlannedResolutions row_actions;
    if (rows_planned_apart) {
        PlannedResolutions group_actions;
        for (PlannedResolution& action : actions) {
            const CompiledPolicy& policy = *planner.registry.compiled_policies[action.policy_id];
            const bool carried = groups_carry_row_checks && engine_runs_check_in_aggregate(policy, context.dialect);
            const bool row_kill = kills(action.action) && !carried && policy.aggregate_analysis.aggregate_count == 0;
            // A check of the chosen groups of a SELECT DISTINCT would be a
            // hidden column, which changes which rows are distinct: its
            // groups are checked before DISTINCT and the limit, as the
            // limited query inside another query checks them.
            const bool after_limit =
                action.over_groups && !row_kill && ((!reads_unchosen && !select.distinct) || relation_udf(action));
            (after_limit ? group_actions : row_actions).push_back(std::move(action));
        }
        actions = std::move(group_actions);
    }
    if (select.distinct && !actions.empty()) {
        // A hidden column would change which rows are distinct.
        return make_err(limit_refusal("LIMIT/OFFSET/FETCH policy rewrites do not support SELECT DISTINCT or unexpanded "
                                "wildcards when hidden filter columns are required"));
    }
    EnforcedPolicyIds enforced;
    for (const PlannedResolution& action : row_actions) enforced.insert(action.policy_id);
    ScopePolicyIds later;
    for (const PlannedResolution& action : actions) {
        enforced.insert(action.policy_id);
        later.insert(action.policy_id);
        if (judges_relation(action.action) || asks_user(action.action)) {
            return make_err(limit_refusal("LIMIT/OFFSET/FETCH policy rewrites do not support " +
                                    resolution_text(action.action) + " policies yet"));
        }
    }

    vsql::QueryPtr inner = std::move(owned);
    auto& inner_select = *inner->body->as<vsql::Select>();
    // A dimension joined into the limited query brings columns that a bare
    // name of its ORDER BY could read too.
    if (inner->order_by && std::any_of(scope.applicable.begin(), scope.applicable.end(), [](const ScopePolicy& e) {
            return has_dimensions(*e.record);
        })) {
        qualify_order_by_before_dimension_joins(inner_select, *inner->order_by);
    }
    if (!row_actions.empty() || removes) {
        // The REMOVE policies and the row checks are planned as in any scope,
        // before ORDER BY and the limit choose rows: in WHERE, in the ON of a
        // join, in a filtered derived table where an outer join null-extends
        // the table, in HAVING over groups. The actions on the chosen rows
        // are left for the outer query.
        const SelectScope scope = planning_select_scope(inner_select, context.aggregate_registry);
        // Where windows of the SELECT read every group, chosen or not, the
        // groups carry their rows' KILL checks instead, judged as each group
        // is formed, before the windows and the limit read it.
        const bool windows_read_every_group = aggregating && computes_windows(select, nullptr) && !select.distinct &&
                                              !select.qualify && !row_limit_takes_share(query, context.dialect) &&
                                              !pads_policed && !semi_joins(select);
        planning.kill_checks_at_reads = rows_planned_apart && !windows_read_every_group;
        Result<ScopePlan> rows = plan_scope(planner, planner.catalog, context.collect_stats ? &planner.stats : nullptr,
                                            inner_select, scope, planning, later, cte_names);
        if (!rows) return make_err(std::move(rows).error());
        enforced.insert(rows.value().placed_policy_ids.begin(), rows.value().placed_policy_ids.end());
        if (Result<void> applied = apply_scope_plan(inner_select, std::move(rows).value(), scope.is_aggregation,
                                                    planning, planner, planner.catalog);
            !applied) {
            return make_err(std::move(applied).error());
        }
    }
    if (actions.empty()) return std::optional<LimitedQuery>(LimitedQuery{std::move(inner), std::move(enforced)});
    // The output names are those of the query as written, before a join
    // qualifies its columns.
    name_computed_items(inner_select);
    if (sorting_copy) {
        // The checks of the chosen rows planned again, over the limited query:
        // their dimensions are joined into it.
        std::vector<ScopePolicy> chosen;
        for (const ScopePolicy& entry : deferred)
            if (later.contains(entry.policy_id)) chosen.push_back(entry);
        Result<PlannedResolutions> planned =
            plan_policy_resolutions(planner, planner.catalog, context.collect_stats ? &planner.stats : nullptr,
                                    inner_select, planning, aggregating, std::move(chosen), warnings);
        if (!planned) return make_err(std::move(planned).error());
        if (planned.value().size() != actions.size()) {
            internal_failure("the checks of a limited query's chosen rows planned apart");
        }
        actions = std::move(planned).value();
    }
    std::vector<vsql::Ident> names;
    for (const vsql::SelectItem& item : inner_select.projection) {
        std::optional<vsql::Ident> name = output_ident(item);
        if (!name) return make_err(limit_refusal("LIMIT/OFFSET/FETCH policy rewrites need a name for every output column"));
        const std::string key = ascii_lower(name->value);
        for (const vsql::Ident& other : names)
            if (ascii_lower(other.value) == key) {
                return make_err(limit_refusal("LIMIT/OFFSET/FETCH policy rewrites need distinct output column names: '" +
                                        name->value + "'"));
            }
        names.push_back(*name);
    }
    // (the hidden columns are named after no output: an output named so is
    // the statement's own)
    HiddenFilterMap hidden;
    fold_row_checks_of_groups(actions);
    for (PlannedResolution& action : actions) {
        action.predicate = build_limit_first_filters(std::move(action.predicate), aggregating,
                                                     context.aggregate_registry, hidden, names);
        action.over_groups = false;
    }
    std::optional<vsql::OrderBy> order;
    const std::size_t projected = inner_select.projection.size();
    const bool repairs = std::any_of(actions.begin(), actions.end(), [](const PlannedResolution& action) {
        return repairs_rows(action.action);
    });
    if (query.order_by) order = outer_order_by(*query.order_by, inner_select, names, repairs);
    // The sort columns that name no output column go through the outer
    // query and its wraps beside the output columns, marked as carried
    // (never judged, never handed to a UDF), and the final projection
    // leaves them out.
    std::vector<vsql::Ident> sort_columns;
    for (std::size_t i = projected; i < inner_select.projection.size(); ++i) {
        sort_columns.push_back(*inner_select.projection[i].alias);
    }
    for (auto& [key, column] : hidden) inner_select.projection.push_back(expr_with_alias(std::move(column.expr), column.name));
    if (context.dialect == SqlDialect::ClickHouse) {
        // The outer query reads the limited one's columns by name, which
        // ClickHouse may have qualified.
        std::vector<const vsql::Expr*> sorted_by;
        if (inner->order_by)
            for (const vsql::OrderByItem& item : inner->order_by->items) sorted_by.push_back(item.expr.get());
        alias_qualified_columns(inner_select, sorted_by);
    }

    std::vector<vsql::SelectItem> projection;
    for (const vsql::Ident& name : names) projection.push_back(vsql::SelectItem{reference_to(name), std::nullopt});
    for (const vsql::Ident& name : sort_columns)
        projection.push_back(mark_carried_column(vsql::SelectItem{reference_to(name), std::nullopt}));
    std::vector<vsql::FromItem> from;
    from.push_back(vsql::FromItem{table_factor(cte_name), {}});
    auto outer_select = build_select(std::move(projection), std::move(from), nullptr, {});
    std::vector<bool> actions_killing;
    for (const PlannedResolution& action : actions) actions_killing.push_back(kills(action.action));
    if (query.offset && std::find(actions_killing.begin(), actions_killing.end(), true) != actions_killing.end() &&
        repairs) {
        // The KILL judges the rows the offset skips, the repair only the
        // rows the query returns.
        return make_err(limit_refusal("KILL beside a UDF policy over a query with OFFSET is not supported yet"));
    }
    if (Result<void> applied =
            apply_scope_resolutions(*outer_select, std::move(actions), false, planning, planner, planner.catalog);
        !applied) {
        return make_err(std::move(applied).error());
    }
    if (!sort_columns.empty()) {
        outer_select->projection.clear();
        for (const vsql::Ident& name : names) outer_select->projection.push_back(vsql::SelectItem{reference_to(name), std::nullopt});
    }
    // (A limit of no rows shows none, and the engines read none for it.)
    const bool kills_window = inner->offset && !chooses_no_rows(*inner) &&
                              std::any_of(actions_killing.begin(), actions_killing.end(), [](bool k) { return k; });
    vsql::Query window;
    if (kills_window) {
        if (Result<void> widened = widen_to_the_window(*inner, window, context.dialect, "KILL"); !widened) {
            return make_err(std::move(widened).error());
        }
    }
    std::vector<vsql::Cte> ctes;
    ctes.push_back(build_cte(cte_name, std::move(inner)));
    vsql::QueryPtr result = query_with_ctes(std::move(ctes), std::move(outer_select));
    result->order_by = std::move(order);
    if (kills_window) move_row_limit(window, *result);
    return std::optional<LimitedQuery>(LimitedQuery{std::move(result), std::move(enforced)});
}

}  // namespace

namespace {

// The queries nested in one query, wherever they stand: in its CTEs, in any
// clause of it or of its SELECT, in a derived table, a join condition, a
// table function's arguments, a window, ... . Each is handed whole to the
// scope walk, which rewrites it in its own scope; the query itself is not
// planned here. A CTE's queries are walked under its name.
class NestedQueryHandoff : public vsql::MutatingVisitor<NestedQueryHandoff, NestedQueryPositions> {
public:
    NestedQueryHandoff(const Planner& planner, RewriteContext& context, ScopeWalkRecord& record)
        : planner_(planner), context_(context), record_(record) {}

    Result<void> run(vsql::Query& query) {
        with_ = query.with ? &*query.with : nullptr;
        // The derived tables whose rows the limited SELECT groups again
        // (it aggregates or is DISTINCT) are walked knowing it, as the walk
        // knows it of any SELECT's: a check planned there row by row is
        // refused alike.
        if (const auto* select = query.body ? query.body->as<vsql::Select>() : nullptr;
            select && (select->distinct || !select->distinct_on.empty() ||
                       aggregates(*select, context_.aggregate_registry))) {
            for (const vsql::FromItem& item : select->from) note_regrouped(item);
        }
        if (auto* select = query.body ? query.body->as<vsql::Select>() : nullptr)
            count_rows_of_killed_exists(planner_, *select, context_.dialect);
        traverse_fields<vsql::Query>(query);
        if (failure_) return make_err(std::move(*failure_));
        return {};
    }

    vsql::Walk enter_query(vsql::QueryPtr& query) {
        if (!query) return vsql::Walk::Continue;
        const auto regrouped = regrouped_.find(query.get());
        const bool was_regrouped = context_.rows_regrouped;
        std::string through;
        if (regrouped != regrouped_.end()) {
            context_.rows_regrouped = true;
            through = std::exchange(context_.regrouped_through, regrouped->second);
        }
        Result<void> ok = rewrite_query(planner_, query, context_, record_);
        if (regrouped != regrouped_.end()) {
            context_.rows_regrouped = was_regrouped;
            context_.regrouped_through = std::move(through);
        }
        if (!ok) return fail(std::move(ok).error());
        return vsql::Walk::Skip;
    }

    vsql::Walk visit_cte(vsql::Place<vsql::Cte> cte) {
        if (cte->statement) return fail(data_modifying_cte_refusal());
        // A body that may read its own CTE (a recursive one; any in SQLite)
        // is walked knowing it: the engines take the recursive read in the
        // recursive SELECT itself only, so its checks go where its tables
        // are read.
        NameKeySet own = context_.enclosing_own_ctes;
        if (with_ != nullptr && cte.list == &with_->ctes && cte->query && cte->query->body &&
            (context_.dialect == SqlDialect::Sqlite ||
             (with_->recursive && cte->query->body->kind == vsql::BodyKind::SetOperation))) {
            own.insert(cte_name_key(cte->name, context_.dialect));
        }
        std::swap(own, context_.enclosing_own_ctes);
        const bool walked = with_cte_name(context_, CtePosition::named(cte->name.value),
                                          [&] { return traverse_fields<vsql::Cte>(*cte); });
        std::swap(own, context_.enclosing_own_ctes);
        return walked ? vsql::Walk::Skip : vsql::Walk::Stop;
    }

private:
    vsql::Walk fail(RewriteError error) {
        failure_.emplace(std::move(error));
        return vsql::Walk::Stop;
    }

    void note_regrouped(const vsql::Relation* relation) {
        if (const auto* derived = relation ? relation->as<vsql::DerivedTable>() : nullptr) {
            if (derived->subquery) {
                regrouped_[derived->subquery.get()] = relation_named(
                    false, derived->alias ? std::string_view(derived->alias->name.value) : std::string_view());
            }
        } else if (const auto* nested = relation ? relation->as<vsql::NestedJoin>() : nullptr) {
            note_regrouped(nested->item);
        }
    }
    void note_regrouped(const vsql::FromItem& item) {
        note_regrouped(item.relation.get());
        for (const vsql::Join& join : item.joins) note_regrouped(join.relation.get());
    }

    const Planner& planner_;
    RewriteContext& context_;
    ScopeWalkRecord& record_;
    std::unordered_map<const vsql::Query*, std::string> regrouped_;
    const vsql::With* with_ = nullptr;
    std::optional<RewriteError> failure_;
};

}  // namespace

Result<void> rewrite_nested_queries(const Planner& planner, vsql::Query& query, RewriteContext& context,
                                    ScopeWalkRecord& record) {
    if (const auto* select = query.body ? query.body->as<vsql::Select>() : nullptr; select && !select->windows.empty()) {
        NestedTables nested;
        nested.traverse(static_cast<const vsql::QueryBody&>(*select));
        if (!nested.tables.empty() && !candidate_policies_for_tables(planner.registry, nested.tables).empty()) {
            return make_err(limit_refusal("LIMIT/OFFSET/FETCH policy rewrites do not support named windows over policed "
                                    "subqueries"));
        }
    }
    return NestedQueryHandoff(planner, context, record).run(query);
}

namespace {

// A policy over several sources under an outer join, and no action on the
// chosen rows but KILL.
[[gnu::noinline]] bool kills_only_across_outer_join(const vsql::Select& select,
                                                    const std::vector<ScopePolicy>& applicable,
                                                    const RewriteContext& context) {
    if (!null_extends(select)) return false;
    bool several = false;
    for (const ScopePolicy& e : applicable) {
        if (e.record->sources.size() > 1) several = true;
        if (defers(e, context) && !kills(e.record->on_fail)) return false;
    }
    return several;
}

// With `owner` (the slot holding the query), the query itself becomes the
// limited one where the rewrite cannot decline; otherwise a copy does, and
// the query is left as it is for the walk.
Result<LimitFirst> limit_first(const Planner& planner, const vsql::Query& query, RewriteContext& context,
                               std::string_view cte_name, vsql::QueryPtr* owner) {
    LimitFirst declined;
    if (context.suppress_scope_planning || !has_row_limit(query) || !query.body || !query.body->is<vsql::Select>()) {
        return declined;
    }
    // Without a KILL, UDF, RELATION UDF or UI policy there is nothing to
    // act on the chosen rows: the walk applies the REMOVE policies.
    const PolicyRegistry& registry = planner.registry;
    if (registry.kill_udf_policy_count == 0 && registry.relation_udf_policy_count == 0 &&
        registry.ui_policy_count == 0) {
        return declined;
    }
    const auto& select = *query.body->as<vsql::Select>();
    const NameKeySet direct_tables = collect_scope_tables(select).direct_tables;
    if (!select_has_limit_first_policies(planner, direct_tables)) return declined;
    LimitScope scope = limit_scope(planner, query, direct_tables, context);
    if (!limit_first_needed(scope, context)) return declined;
    if (context.query_depth > 1 && !context.insert_output) {
        // Inside another query or a statement, the rows the limit chose are
        // read by conditions an engine may evaluate before a check of them,
        // and a KILL there would fire or not by the values it never showed.
        // KILL then checks every row where its table is read, before the
        // limit chooses.
        const auto deferring = [&](bool killing) {
            return std::any_of(scope.policies.applicable.begin(), scope.policies.applicable.end(),
                               [&](const ScopePolicy& e) { return defers(e, context) && kills(e.record->on_fail) == killing; });
        };
        if (deferring(true)) {
            if (!deferring(false)) {
                declined.kill_checks_at_reads = true;
                return declined;
            }
            return make_err(limit_refusal("a KILL policy beside UDF, RELATION UDF or UI policies in a LIMIT, OFFSET or "
                                    "FETCH query inside another query or statement is not supported yet"));
        }
    }
    // Under an outer join, the rows of each source meet only their own part
    // of a policy over several sources, and the limited query has no split
    // of its parts: KILL alone then checks every row where its table is
    // read, before the limit chooses, as inside another query.
    if (kills_only_across_outer_join(select, scope.policies.applicable, context)) {
        declined.kill_checks_at_reads = true;
        return declined;
    }
    // A SELECT DISTINCT of the statement whose only checks of the chosen
    // rows (or groups) are KILL checks is judged by the scope's kill wrap,
    // whose input keeps the rows the limit chooses, each output's failing
    // row first: the walk plans it; so is a SELECT that reads a policed
    // table again through a derived table or CTE, without groups or
    // wildcards. (Where a condition of the second-read SELECT reads a
    // subquery, the checks stay with the rows, before the limit, so that no
    // guard reads that condition again. The wrap's input of a SELECT
    // DISTINCT holds the limit, below which no engine moves the check: its
    // check reads no condition again.)
    const auto reads_query = [](const vsql::ExprPtr& condition) { return condition && reads_a_query(*condition); };
    const auto wildcard_item = [](const vsql::SelectItem& i) {
        return i.expr && (i.expr->is<vsql::Wildcard>() || i.expr->is<vsql::ColumnsExpr>() ||
                          expands_into_columns(*i.expr));
    };
    const auto judged_by_the_wrap = [&] {
        if (select.distinct) return select.distinct_on.empty();
        return !aggregates(select, context.aggregate_registry) &&
               std::none_of(select.projection.begin(), select.projection.end(), wildcard_item) &&
               reads_policed_table_again(query, select, direct_tables, registry);
    };
    if (context.query_depth <= 1 && judged_by_the_wrap() && !query.limit_by &&
        (select.distinct || !reads_query(select.where)) && !reads_query(select.having) &&
        !(query.fetch && query.fetch->with_ties) && !select.qualify &&
        !computes_windows(select, query.order_by ? &*query.order_by : nullptr) &&
        !row_limit_takes_share(query, context.dialect) &&
        !pads_policed_rows(select, registry, scope.policies.applicable, scope.cte_names, context) &&
        !semi_joins(select) &&
        std::all_of(scope.policies.applicable.begin(), scope.policies.applicable.end(), [&](const ScopePolicy& e) {
            return !defers(e, context) || (kills(e.record->on_fail) && !has_dimensions(*e.record) && !e.record->sink);
        })) {
        return declined;
    }
    if (row_limit_is_unknown(query, context.dialect)) {
        return make_err(limit_refusal("KILL, UDF or RELATION UDF over a query whose LIMIT or OFFSET is neither a number nor "
                                "arithmetic on numbers is not supported yet (ClickHouse reads it as a count or a "
                                "share of the rows by its value); write the number"));
    }
    const bool wildcard = std::any_of(select.projection.begin(), select.projection.end(), wildcard_item);
    const bool no_rows = chooses_no_rows(query);
    if (wildcard && !no_rows) {
        const bool kills_only = std::all_of(scope.policies.applicable.begin(), scope.policies.applicable.end(),
                                            [&](const ScopePolicy& e) { return !defers(e, context) || kills(e.record->on_fail); });
        if (kills_only) {
            return make_err(limit_refusal("KILL over a LIMIT, OFFSET or FETCH query whose projection has a wildcard is not "
                                    "supported yet (the rows the limit chooses are checked by columns carried beside "
                                    "its outputs, which a wildcard's columns cannot be told apart from); name the "
                                    "columns"));
        }
        return make_err(limit_refusal("LIMIT/OFFSET/FETCH policy rewrites do not support SELECT DISTINCT or unexpanded "
                                "wildcards when hidden filter columns are required"));
    }
    if (query.limit_by || !query.locks.empty()) {
        return make_err(limit_refusal("LIMIT/OFFSET/FETCH policy rewrites do not support LIMIT BY or locking clauses"));
    }
    // WITH FILL adds rows no table holds, which the checks of the limited
    // rows would judge as read ones.
    if (query.order_by && std::any_of(query.order_by->items.begin(), query.order_by->items.end(),
                                      [](const vsql::OrderByItem& item) { return item.with_fill; })) {
        return make_err(limit_refusal("LIMIT/OFFSET/FETCH policy rewrites do not support ORDER BY ... WITH FILL"));
    }
    // The queries inside this one (CTEs, subqueries, derived tables) are
    // rewritten in their own scopes first, as the walk would have: the walk
    // does not enter the replacement.
    const bool taken = owner != nullptr && limit_first_applies(scope, context);
    vsql::QueryPtr walked = taken ? std::move(*owner) : std::make_unique<vsql::Query>(vsql::clone(query));
    ScopeWalkRecord record;
    if (Result<void> ok = rewrite_nested_queries(planner, *walked, context, record); !ok) {
        return make_err(std::move(ok).error());
    }
    if (no_rows && wildcard) {
        // The limit chooses no row: nothing the query returns is checked or
        // filtered, and its own policies hold without a check.
        EnforcedPolicyIds enforced = record.applied_policy_ids;
        for (const ScopePolicy& entry : scope.policies.applicable) enforced.insert(entry.policy_id);
        return LimitFirst{LimitFirstOutcome::Replaced, std::move(walked), std::move(enforced),
                          std::move(record.applied_policy_ids)};
    }
    Result<std::optional<LimitedQuery>> built =
        build_limit_first_query(planner, std::move(walked), std::move(scope), context, cte_name);
    if (!built) return make_err(std::move(built).error());
    if (!built.value()) {
        // The query was taken only where the rewrite cannot decline: it must
        // never vanish from the statement.
        if (taken) internal_failure("a limited query taken for its rewrite was declined");
        return declined;
    }
    EnforcedPolicyIds enforced = std::move(built.value()->enforced);
    enforced.insert(record.applied_policy_ids.begin(), record.applied_policy_ids.end());
    return LimitFirst{LimitFirstOutcome::Replaced, std::move(built.value()->query), std::move(enforced),
                      std::move(record.applied_policy_ids)};
}

}  // namespace

Result<LimitFirst> rewrite_limit_first_as(const Planner& planner, const vsql::Query& query, RewriteContext& context,
                                          std::string_view cte_name) {
    return limit_first(planner, query, context, cte_name, nullptr);
}

Result<LimitFirst> rewrite_limit_first(const Planner& planner, const vsql::Query& query, RewriteContext& context) {
    return limit_first(planner, query, context, kLimitedCte, nullptr);
}

Result<LimitFirst> rewrite_limit_first_in_place(const Planner& planner, vsql::QueryPtr& query,
                                                RewriteContext& context) {
    if (!query) return LimitFirst{};
    return limit_first(planner, *query, context, kLimitedCte, &query);
}

}  // namespace quorvel
