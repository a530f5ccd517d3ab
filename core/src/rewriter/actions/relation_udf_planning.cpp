// Which RELATION UDF policies a query's top SELECT must have judged, found
// again after the SELECT was rewritten, and the statement-level check that no
// planned RELATION UDF action was left without its resolution.
#include <set>
#include <string>
#include <utility>

#include "planner/scope_policy_lookup.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/scope/scope_planning.h"
#include "sql/statement_analysis.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// A table that a relation filter wrapped -- (SELECT * FROM t [AS a] WHERE p)
// AS a -- is read again as `t AS a`, so that the planning of the rewritten
// SELECT finds the policies of t. The alias the predicates read is the same.
void unwrap_relation_filter(vsql::RelationPtr& relation) {
    auto* derived = relation ? relation->as<vsql::DerivedTable>() : nullptr;
    if (derived == nullptr || !derived->alias || !derived->alias->columns.empty() || derived->lateral ||
        derived->sample || !derived->subquery)
        return;
    const vsql::Query& query = *derived->subquery;
    if (query.with || query.order_by || query.limit || query.offset || query.fetch || !query.body) return;
    auto* select = query.body->as<vsql::Select>();
    if (select == nullptr || select->projection.size() != 1 || select->from.size() != 1 ||
        !select->from.front().joins.empty() || select->group_by || select->having || select->distinct ||
        !select->windows.empty() || select->qualify)
        return;
    const vsql::SelectItem& star = select->projection.front();
    if (!star.expr || !star.expr->is<vsql::Wildcard>() || !star.expr->as<vsql::Wildcard>()->qualifier.empty()) return;
    auto* table = select->from.front().relation ? select->from.front().relation->as<vsql::NamedTable>() : nullptr;
    if (table == nullptr || table->name.parts.empty()) return;
    const vsql::Ident& inner = table->alias ? table->alias->name : table->name.parts.back();
    if (!vsql::ident_equal(inner, derived->alias->name)) return;
    vsql::RelationPtr named = std::move(select->from.front().relation);
    named->as<vsql::NamedTable>()->alias = std::move(derived->alias);
    relation = std::move(named);
}

void unwrap_relation_filters(vsql::Select& select) {
    for (vsql::FromItem& item : select.from) {
        unwrap_relation_filter(item.relation);
        for (vsql::Join& join : item.joins) unwrap_relation_filter(join.relation);
    }
}

}  // namespace

Result<void> resolve_relation_udfs(const Planner& planner, vsql::Query& query, const RewriteContext& context) {
    const auto* body = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (body == nullptr) return {};
    // Nothing is resolved here without a RELATION UDF policy in the planner.
    // With a UI policy the copy is still planned, so that the refusal of UI
    // actions in a SELECT scope stands.
    const PolicyRegistry& registry = planner.registry;
    if (registry.relation_udf_policy_count == 0 && registry.ui_policy_count == 0) return {};
    auto copy = std::unique_ptr<vsql::Select>(
        static_cast<vsql::Select*>(vsql::clone(static_cast<const vsql::QueryBody&>(*body)).release()));
    unwrap_relation_filters(*copy);
    const ScopeTables tables = collect_scope_tables(*copy);
    const bool aggregates = select_is_aggregation(*copy, context.aggregate_registry);
    std::optional<std::string_view> sink;
    if (context.sink_table) sink = *context.sink_table;
    ScopePolicies scope =
        policies_for_scope(planner, tables.direct_tables, sink, context.match_any_source, {}, {});
    // The source query of an INSERT under an output plan: its main SELECT
    // judges the recorded output policies too.
    RewriteContext main_context;
    const RewriteContext* planning = &context;
    if (context.insert_source == &query) {
        main_context = clone_rewrite_context(context);
        main_context.output_aliases = written_value_aliases(query, *body, SourceBranch::Written,
                                                            context.insert_columns, context.output_aliases,
                                                            planner.catalog);
        if (context.dialect == SqlDialect::ClickHouse)
            qualify_alias_shadowed_columns(main_context.output_aliases, *body, planner.catalog);
        if (context.insert_output) {
            main_context.cte_name = CtePosition::top_level();
            add_insert_output_candidates(planner, tables.direct_tables, sink, main_context, scope);
        }
        planning = &main_context;
    }
    if (scope.applicable.empty()) return {};
    RewriteStatsSlot* stats = context.collect_stats ? &planner.stats : nullptr;
    const std::size_t from_items = copy->from.size();
    const std::size_t last_joins = copy->from.empty() ? 0 : copy->from.back().joins.size();
    Result<PlannedResolutions> planned = plan_policy_resolutions(planner, planner.catalog, stats, *copy, *planning,
                                                                 aggregates, std::move(scope.applicable),
                                                                 scope.plan.warnings);
    if (!planned) return make_err(std::move(planned).error());
    std::vector<vsql::ExprPtr> predicates;
    std::vector<std::string> names;
    std::vector<std::uint64_t> ids;
    for (PlannedResolution& action : planned.value()) {
        if (!judges_relation(action.action)) continue;
        predicates.push_back(std::move(action.predicate));
        names.push_back(action.action.function());
        ids.push_back(action.policy_id);
    }
    if (predicates.empty()) return {};
    if (names.size() != 1)
        return make_err(RewriteError(UnsupportedError{
            ErrorKind::UnsupportedStatement, "multiple relation UDF resolutions in one scope are not supported"}));
    // The rewrite walk joined the dimensions of every policy of the SELECT
    // when it planned the SELECT; a join the planning of the copy had to add
    // would be missing from the rows the function judges.
    if (copy->from.size() != from_items || (!copy->from.empty() && copy->from.back().joins.size() != last_joins)) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "a RELATION UDF policy whose dimensions its query's rewrite did not join"));
    }
    // (A query the walk finishes is nested when the walk is still inside
    // another query.)
    if (Result<void> ok = check_clickhouse_subquery_resolution(*body, context, planner.catalog,
                                                               "relation UDF resolution", context.query_depth > 0);
        !ok) {
        return ok;
    }
    auto whole = std::make_unique<vsql::Query>(vsql::clone(query));
    vsql::ExprPtr violation = violation_predicate(std::move(predicates));
    auto* wrapped = whole->body ? whole->body->as<vsql::Select>() : nullptr;
    if (context.dialect == SqlDialect::ClickHouse && wrapped != nullptr) {
        // The resolution reads the SELECT's columns back by name, which
        // ClickHouse may have qualified.
        std::vector<const vsql::Expr*> also_read{violation.get()};
        if (whole->order_by)
            for (const vsql::OrderByItem& item : whole->order_by->items) also_read.push_back(item.expr.get());
        alias_qualified_columns(*wrapped, also_read);
    }
    // ClickHouse reads a CTE of one resolution, inlined into another query
    // of the statement that a resolution judges, under that query's CTEs of
    // the same name: on ClickHouse every resolution of the statement takes
    // names of its own.
    static const std::set<std::string> none;
    const bool apart = context.dialect == SqlDialect::ClickHouse;
    Result<vsql::QueryPtr> rewritten = rewrite_relation_udf_resolution(
        std::move(whole), std::move(violation), names.front(), context.dialect,
        apart ? context.relation_udfs->cte_names : none);
    if (!rewritten) return make_err(std::move(rewritten).error());
    query = std::move(*rewritten.value());
    if (apart && query.with) {
        for (const vsql::Cte& cte : query.with->ctes)
            if (cte.name.value.starts_with("__quorvel_relation_")) context.relation_udfs->cte_names.insert(cte.name.value);
    }
    for (const std::uint64_t id : ids) context.relation_udfs->resolved.insert(id);
    return {};
}

Result<void> check_relation_udfs_resolved(const RewriteContext& context) {
    const RelationUdfLedger& ledger = *context.relation_udfs;
    for (const std::uint64_t id : ledger.planned) {
        if (ledger.resolved.count(id) < ledger.planned.count(id))
            return make_err(not_supported_yet(
                ErrorKind::UnsupportedStatement,
                "RELATION UDF policy " + std::to_string(id) +
                    " applies to a SELECT that is not the body of its query (a set-operation branch, a subquery of "
                    "an INSERT source or a rewritten query); its resolution there"));
    }
    return {};
}

}  // namespace quorvel
