// The IN rewrite. It applies to `x IN (SELECT k ...)` when the subquery is a
// plain SELECT without WITH, LIMIT, OFFSET or FETCH that does not aggregate,
// reads no column of the outer query, projects one item that is no wildcard,
// reads named tables only, joined by inner and cross joins, holds no
// subquery, and reads the source of a single-source REMOVE policy once, no
// other policy covering its tables; and when the outer SELECT has no bare
// wildcard, no relation aliased as the join partner is and a FROM item that
// x certainly belongs to. The partner and its columns take their usual
// names below, or the first forms of them with _2, _3, ... that the
// statement and the catalog spell nowhere. The subquery itself, with the policy's per-row value
// as one column more, becomes the inner query of the join partner, which
// groups its rows by key:
//
//   ... WHERE a_id IN (SELECT t_acct FROM trades WHERE t_state = 'F')
//   ->
//   ... JOIN (SELECT in_subquery.t_acct AS __quorvel_filter_in_key_4,
//                    max(in_subquery.__quorvel_filter_in_row_4) AS __quorvel_filter_in_metric_4
//             FROM (SELECT t_acct, t_amount AS __quorvel_filter_in_row_4 FROM trades
//                   WHERE t_state = 'F') AS in_subquery
//             GROUP BY in_subquery.t_acct) AS in_subquery
//        ON a_id = in_subquery.__quorvel_filter_in_key_4
//
// and the filter in_subquery.__quorvel_filter_in_metric_4 > 1000 for the
// SELECT's WHERE (in_semijoin_filters.cpp). One row per key keeps each outer
// row at most once; the key leaves under a reserved name, so no name of the
// outer SELECT becomes ambiguous. The walk then enters the partner like any
// derived table: its read of the source is filtered too, which keeps the
// same keys.
#include <algorithm>
#include <string>

#include "base/errors.h"
#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "planner/planner.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/strategies/strategy_rewrites.h"
#include "rewriter/strategies/subquery_strategy_support.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// The join partner's usual name and its columns' take the first of
// in_subquery, in_subquery_2, ... (of each column's usual name and its
// suffixed forms) that the statement and the catalog spell nowhere.
constexpr std::string_view kInAlias = "in_subquery";
constexpr std::string_view kFilterColumnPrefix = "__quorvel_filter_";

struct InPlan {
    std::uint64_t policy_id = 0;
    bool handled = false;
    vsql::QueryPtr derived;
    vsql::ExprPtr join_condition;
    InSemijoinFilter filter;
    std::size_t from_index = 0;
    const vsql::Relation* inner = nullptr;  // the derived table inside `derived`
};

bool aggregates(const Planner& planner, const vsql::Select& select) {
    if (select.group_by || select.having) return true;
    for (const vsql::SelectItem& item : select.projection)
        if (item.expr && contains_aggregate_call(planner.aggregate_registry, *item.expr)) return true;
    return false;
}

// The subquery's rows are what its IN tests, whatever else it computes.
bool is_row_subquery(const Planner& planner, const vsql::Query& query) {
    if (query.with || query.limit || query.offset || query.fetch) return false;
    if (query.limit_by || !query.locks.empty() || !query.settings.empty() || query.format || !query.body) return false;
    const auto* select = query.body->as<vsql::Select>();
    if (select == nullptr || aggregates(planner, *select) || !select->distinct_on.empty() || select->prewhere ||
        select->sample) {
        return false;
    }
    // A sampled table's rows are not the rows the check may see whole.
    const auto plain_table = [](const vsql::RelationPtr& relation) {
        const auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr;
        return table != nullptr && !table->sample;
    };
    for (const vsql::FromItem& item : select->from) {
        if (!plain_table(item.relation)) return false;
        for (const vsql::Join& join : item.joins)
            if (!plain_table(join.relation)) return false;
    }
    if (select_holds_query(*select)) return false;
    if (select->projection.size() != 1 || !select->projection.front().expr) return false;
    return !select->projection.front().expr->is<vsql::Wildcard>() &&
           !select->projection.front().expr->is<vsql::ColumnsExpr>();
}

// The name under which the subquery's one column leaves it; nothing when it
// would have to be made up (an unnamed expression) or is a reserved name.
std::optional<vsql::Ident> output_name(const vsql::SelectItem& item) {
    std::optional<vsql::Ident> name;
    if (item.alias) name = *item.alias;
    else if (const auto* id = item.expr->as<vsql::Identifier>()) name = id->name;
    else if (const auto* c = item.expr->as<vsql::CompoundIdentifier>(); c && !c->parts.empty()) name = c->parts.back();
    if (name) {
        name->pos = {};
        if (ascii_lower(name->value).starts_with(kFilterColumnPrefix)) return std::nullopt;
    }
    return name;
}

vsql::ExprPtr column_of(std::string_view relation, const vsql::Ident& column) {
    auto ref = std::make_unique<vsql::CompoundIdentifier>();
    ref->parts.push_back(vsql::Ident(std::string(relation)));
    ref->parts.push_back(column);
    return ref;
}

Result<std::optional<InPlan>> plan_in(const Planner& planner, const vsql::Select& outer_select,
                                      const NameKeySet& outer, const vsql::InSubqueryExpr& in,
                                      const SpelledNames& spelled, std::string_view alias) {
    if (in.negated || !in.operand || !in.subquery || !is_row_subquery(planner, *in.subquery)) return std::optional<InPlan>();
    // A correlated subquery stays where it sees the outer query.
    if (!reads_only_own_relations(planner, *in.subquery, outer_select)) return std::optional<InPlan>();
    const auto& inner = *in.subquery->body->as<vsql::Select>();
    const NameKeySet inner_tables = scope_direct_tables(inner);
    const auto chosen = choose_subquery_policy(planner, outer, inner_tables, false);
    if (!chosen) return std::optional<InPlan>();
    const CompiledPolicy* policy = active_compiled_policy(planner, chosen->id);
    if (policy == nullptr) return std::optional<InPlan>();
    // One policy over the subquery's tables: any other is left to the
    // subquery's own scope, as where the rewrite does not apply.
    for (const std::uint64_t other : candidate_ids(planner, inner_tables))
        if (other != chosen->id) return std::optional<InPlan>();
    const auto metric = exact_metric_of(planner, chosen->id);
    if (!metric || !subquery_source_decides(*policy, chosen->source, outer, inner_tables, *metric->metric))
        return std::optional<InPlan>();
    const vsql::NamedTable* table = single_source_relation(inner, chosen->source);
    if (table == nullptr) return std::optional<InPlan>();
    // The metric counts a key only through rows where the source's row is
    // read; an outer join could keep the row with the source null-extended,
    // where the subquery's own scope keeps the key.
    for (const vsql::FromItem& item : inner.from) {
        for (const vsql::Join& join : item.joins) {
            if (join.op != vsql::JoinOperator::Inner && join.op != vsql::JoinOperator::Cross) {
                return std::optional<InPlan>();
            }
            if (join.strictness != vsql::JoinStrictness::None) return std::optional<InPlan>();
        }
    }

    const std::string id = std::to_string(chosen->id);
    const std::string key_column = fresh_unspelled_name(spelled, filter_column_name("in_key_" + id));
    const std::string row_column = fresh_unspelled_name(spelled, filter_column_name("in_row_" + id));
    const std::string metric_column = fresh_unspelled_name(spelled, filter_column_name("in_metric_" + id));

    // The inner query: the subquery as written, its key named, the policy's
    // per-row value beside it.
    vsql::QueryPtr inner_query = std::make_unique<vsql::Query>(vsql::clone(*in.subquery));
    auto& inner_copy = *inner_query->body->as<vsql::Select>();
    vsql::SelectItem& key_item = inner_copy.projection.front();
    std::optional<vsql::Ident> key_name = output_name(key_item);
    if (!key_name) {
        if (key_item.alias) return std::optional<InPlan>();
        key_item.alias = vsql::Ident(key_column);
        key_name = vsql::Ident(key_column);
    } else if (!key_item.alias && key_item.expr->is<vsql::CompoundIdentifier>()) {
        // ClickHouse names `r.x` "r.x" where another table of the FROM has
        // an x: the key is read by the name it is given here.
        key_item.alias = *key_name;
    }
    inner_copy.projection.push_back(expr_with_alias(metric_for_relation(*policy, *metric->metric, *table), row_column));

    auto inner_relation = std::make_unique<vsql::DerivedTable>();
    inner_relation->subquery = std::move(inner_query);
    inner_relation->alias = vsql::TableAlias{vsql::Ident(std::string(alias)), {}};
    std::vector<vsql::SelectItem> projection;
    projection.push_back(vsql::SelectItem{column_of(alias, *key_name), vsql::Ident(key_column)});
    std::vector<vsql::ExprPtr> max_args;
    max_args.push_back(compound_identifier(alias, row_column));
    projection.push_back(expr_with_alias(function_call("max", std::move(max_args)), metric_column));
    const vsql::Relation* const made_inner = inner_relation.get();
    std::vector<vsql::FromItem> from;
    from.push_back(vsql::FromItem{std::move(inner_relation), {}});
    std::vector<vsql::ExprPtr> group_by;
    group_by.push_back(column_of(alias, *key_name));

    if (outer_select.from.empty()) return make_err(unsupported_statement_error("IN rewrite requires a FROM clause"));
    const std::optional<std::size_t> from_index = from_item_for_expr(outer_select, *in.operand);
    if (!from_index || has_unaliased_computed_relation(outer_select)) return std::optional<InPlan>();

    InPlan plan;
    plan.policy_id = chosen->id;
    plan.handled = !policy_table_in(outer, chosen->source.view());
    plan.derived = select_query(build_select(std::move(projection), std::move(from), nullptr, std::move(group_by)));
    plan.join_condition =
        binary_op(vsql::clone(*in.operand), vsql::BinaryOperator::Eq, compound_identifier(alias, key_column));
    plan.filter = InSemijoinFilter{fresh_unspelled_name(spelled, filter_column_name("in_agg_" + id)),
                                   std::string(alias), metric_column,
                                   vsql::to_sql(*metric->threshold), metric->op};
    plan.from_index = *from_index;
    plan.inner = made_inner;
    return std::optional<InPlan>(std::move(plan));
}

}  // namespace

Result<InRewrite> rewrite_in_subqueries(const Planner& planner, vsql::Select& select, const SpelledNames& spelled) {
    InRewrite result;
    if (!select.where) return result;
    if (!any_conjunct_part(*select.where, [](const vsql::Expr& part) { return part.is<vsql::InSubqueryExpr>(); }))
        return result;
    const std::vector<const vsql::Expr*> parts = conjunct_parts(*select.where);
    if (has_unqualified_wildcard(select)) return result;
    const std::string alias = fresh_unspelled_name(spelled, kInAlias);
    if (select_has_relation_alias(select, alias)) return result;
    const NameKeySet outer = scope_direct_tables(select);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto* in = parts[i]->as<vsql::InSubqueryExpr>();
        if (in == nullptr) continue;
        Result<std::optional<InPlan>> planned = plan_in(planner, select, outer, *in, spelled, alias);
        if (!planned) return make_err(std::move(planned).error());
        std::optional<InPlan> plan = std::move(planned).value();
        if (!plan) continue;
        // The plan holds copies of what it read: WHERE is rebuilt from its
        // other conjuncts.
        std::vector<vsql::ExprPtr> conjuncts = split_conjuncts(*select.where);
        // The walk enters the join partner like any derived table: the
        // policy its metric check enforces filters the partner's rows too,
        // which keeps the same keys.
        result.made.push_back(append_inner_join(select.from[plan->from_index], std::move(plan->derived), alias,
                                                std::move(plan->join_condition)));
        result.made.push_back(plan->inner);
        conjuncts.erase(conjuncts.begin() + static_cast<std::ptrdiff_t>(i));
        select.where = combine_conjuncts(std::move(conjuncts));
        result.filters.push_back(std::move(plan->filter));
        if (plan->handled) result.enforced.insert(plan->policy_id);
        // One join partner per SELECT: a second IN stays a subquery.
        break;
    }
    return result;
}

}  // namespace quorvel
