// The partial-push rewrite of an aggregating query with LIMIT, OFFSET or
// FETCH. The groups are evaluated as in the aggregate rewrite; a third CTE
// `cte` joins the input's groups to the passing ones, carries the measured
// side of one REMOVE policy as `vek` (or the first of `vek_2`, ... that the
// statement and the catalog spell nowhere), and applies the input's ORDER BY,
// LIMIT, OFFSET and FETCH once, after the join (the base query carries none
// of them, so no row is skipped twice); the outer query keeps the rows whose
// `vek` passes and orders them again.
#include <algorithm>
#include <utility>

#include "base/on_fail.h"
#include "base/text_util.h"
#include "planner/planner.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/strategies/partial_push.h"
#include "rewriter/strategies/partial_push_parts.h"
#include "rewriter/predicates/policy_predicates.h"
#include "sql/builders.h"
#include "sql/parsing.h"
#include "sql/expr_helpers.h"
#include "sql/statement_analysis.h"
#include "vsql/tree.h"

namespace quorvel {

using namespace partial_push_parts;

namespace {

// The lowest-id active REMOVE policy among the candidates of the tables whose
// constraint aggregates: a policy over rows has no measured side per group
// (its predicate narrows the rows of both queries instead). `over_rows` is
// set when there are REMOVE policies over rows alone.
struct ChosenRemovePolicy {
    std::optional<std::uint64_t> id;
    bool over_rows = false;
};
ChosenRemovePolicy chosen_remove_policy(const Planner& planner, const NameKeySet& tables) {
    const auto& slots = planner.registry.compiled_policies;
    ChosenRemovePolicy chosen;
    for (const std::uint64_t id : candidate_policies_for_tables(planner.registry, tables)) {
        if (id < slots.size() && slots[id] && slots[id]->active && filters_rows(slots[id]->record.on_fail)) {
            if (slots[id]->aggregate_analysis.aggregate_count == 0) {
                chosen.over_rows = true;
                continue;
            }
            chosen.id = id;
            return chosen;
        }
    }
    return chosen;
}

// The policy's measured side over the SELECT's own table names: the left
// operand of its predicate as the policy query's HAVING reads it.
Result<vsql::ExprPtr> policy_metric(const PartialPushRequest& request, std::uint64_t id, const ScopeTables& tables) {
    const PolicyRecord& record = request.planner.registry.compiled_policies[id]->record;
    const PolicyHandle handle{request.planner, id, request.collect_stats ? &request.planner.stats : nullptr};
    const RewriteContext& context = request.context;
    const PolicyPredicateRequest predicate_request{record.sources,   record.constraint, record.sink_alias,
                                                   record.source_aliases, false,       true,
                                                   record.sink.has_value()};
    Result<vsql::ExprPtr> predicate = build_insert_policy_predicate(predicate_request, context,
                                                                         scope_tables_for_policy(tables, record), handle);
    if (!predicate) return make_err(std::move(predicate).error());
    auto* comparison = predicate.value()->as<vsql::BinaryExpr>();
    if (comparison == nullptr || !comparison->left) {
        return make_err(not_supported_yet("a REMOVE policy whose table is read more than once in a partial-push "
                                          "LIMIT rewrite"));
    }
    return std::move(comparison->left);
}

// The outer projection: each of the input's own outputs by name (the first
// `own` items of its SELECT; the hidden columns the rewrite adds after them
// are left out).
Result<std::vector<vsql::SelectItem>> visible_outputs(const vsql::Select& select, std::size_t own) {
    std::vector<vsql::SelectItem> items;
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < own && i < select.projection.size(); ++i) {
        const std::optional<vsql::Ident> name = output_name(select.projection[i]);
        if (!name) return make_err(not_supported_yet("a wildcard in an aggregating partial-push LIMIT rewrite"));
        const std::string key = ascii_lower(name->value);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            return make_err(not_supported_yet("two outputs named '" + name->value +
                                              "' in a partial-push LIMIT rewrite"));
        }
        seen.push_back(key);
        auto reference = std::make_unique<vsql::Identifier>();
        reference->name = *name;
        items.push_back(unnamed_item(std::move(reference)));
    }
    return items;
}

// ORDER BY, LIMIT, OFFSET and FETCH move from one query to another.
void move_row_limits(vsql::Query& from, vsql::Query& to) {
    move_row_limit(from, to);
    from.order_by.reset();
}

}  // namespace

Result<PartialPushOutput> partial_push_limit_rewrite(const PartialPushRequest& request,
                                                     const vsql::Statement& statement) {
    const auto* input_statement = statement.as<vsql::QueryStatement>();
    if (input_statement == nullptr || !input_statement->query) {
        return make_err(refusal("partial-push LIMIT rewrite requires a SELECT query"));
    }
    const vsql::Query& input = *input_statement->query;
    const vsql::Select* select = input.body ? input.body->as<vsql::Select>() : nullptr;
    if (select == nullptr) return make_err(refusal("partial-push LIMIT rewrite requires a SELECT body"));

    const ScopeTables tables = collect_scope_tables(*select);
    const ChosenRemovePolicy chosen_policy = chosen_remove_policy(request.planner, tables.direct_tables);
    const std::optional<std::uint64_t> chosen = chosen_policy.id;
    if (!chosen && !chosen_policy.over_rows) return make_err(refusal("partial-push LIMIT rewrite requires a REMOVE policy"));

    vsql::QueryPtr base = copy_without_with(input);
    vsql::Query limits;
    move_row_limits(*base, limits);
    auto& base_select = static_cast<vsql::Select&>(*base->body);
    alias_projection_items(base_select);
    Result<std::vector<PartialPushKey>> keys = partial_push_keys(base_select, request.planner.catalog, request.dialect);
    if (!keys) return make_err(std::move(keys).error());

    // Without a policy over aggregates every group the policy query keeps
    // passes: `vek` is the constant TRUE, and no outer filter reads it.
    std::optional<PolicyComparison> comparison;
    vsql::ExprPtr metric = bool_literal(true);
    if (chosen) {
        const PolicyRecord& record = request.planner.registry.compiled_policies[*chosen]->record;
        Result<PolicyComparison> parsed = parse_policy_comparison(
            request.planner, *chosen, record.constraint, request.collect_stats ? &request.planner.stats : nullptr);
        if (!parsed) return make_err(std::move(parsed).error());
        comparison = std::move(parsed).value();
        Result<vsql::ExprPtr> measured = policy_metric(request, *chosen, tables);
        if (!measured) return make_err(std::move(measured).error());
        metric = std::move(measured).value();
    }

    Result<PartialPushQueries> built = build_partial_push_queries(
        request, *select, keys.value(), ExtraColumn{std::move(metric), request.names.metric});
    if (!built) return make_err(std::move(built).error());
    PartialPushQueries queries = std::move(built).value();
    const std::size_t own_outputs = base_select.projection.size();
    if (Result<void> ok = filter_base_rows(request, *base, queries); !ok) {
        return make_err(std::move(ok).error());
    }

    Result<std::vector<vsql::SelectItem>> outer_items = visible_outputs(base_select, own_outputs);
    if (!outer_items) return make_err(std::move(outer_items).error());

    // cte: the joined rows, with the metric and the IN filters' columns.
    std::vector<vsql::SelectItem> cte_items;
    auto star = std::make_unique<vsql::Wildcard>();
    star->qualifier.push_back(sql_ident(request.names.base));
    cte_items.push_back(unnamed_item(std::move(star)));
    cte_items.push_back(column_with_alias(request.names.eval, request.names.metric, request.names.metric));
    for (const InSemijoinFilter& filter : queries.in_filters)
        cte_items.push_back(column_with_alias(request.names.eval, filter.hidden_column, filter.hidden_column));
    std::vector<vsql::FromItem> cte_from;
    cte_from.push_back(null_safe_key_join(request.dialect, request.names.base, request.names.eval, queries.join_keys));
    vsql::QueryPtr cte_query = select_query(build_select(std::move(cte_items), std::move(cte_from), nullptr, {}));
    std::optional<vsql::OrderBy> outer_order;
    if (input.order_by) {
        Result<vsql::OrderBy> in_cte = rebind_order_by(*input.order_by, base_select, request.names.base);
        if (!in_cte) return make_err(std::move(in_cte).error());
        Result<vsql::OrderBy> outside = rebind_order_by(*input.order_by, base_select, std::nullopt);
        if (!outside) return make_err(std::move(outside).error());
        cte_query->order_by = std::move(in_cte).value();
        outer_order = std::move(outside).value();
    }
    move_row_limits(limits, *cte_query);

    // The outer filters: the chosen policy's comparison on `vek`, then the
    // IN filters'.
    std::vector<vsql::ExprPtr> filters;
    if (comparison) {
        Result<vsql::ExprPtr> threshold = parse_constraint_expression(comparison->right);
        if (!threshold) return make_err(std::move(threshold).error());
        // The outer query reads `cte` alone: a threshold over the policy's
        // tables or dimensions cannot be evaluated there.
        if (reads_column_outside_subqueries(*threshold.value())) {
            return make_err(not_supported_yet("a REMOVE policy whose comparison reads columns on its right side ('" +
                                              comparison->right + "') in a partial-push LIMIT rewrite"));
        }
        vsql::ExprPtr vek_filter =
            compare_identifier(request.names.metric, comparison->op, std::move(threshold).value());
        if (!vek_filter) return make_err(refusal("partial-push LIMIT rewrite uses unsupported comparison operator"));
        filters.push_back(std::move(vek_filter));
    }
    for (const InSemijoinFilter& filter : queries.in_filters) {
        Result<vsql::ExprPtr> value = parse_constraint_expression(filter.threshold);
        if (!value) return make_err(std::move(value).error());
        vsql::ExprPtr condition = compare_identifier(filter.hidden_column, filter.op, std::move(value).value());
        if (!condition) return make_err(refusal("partial-push LIMIT rewrite uses unsupported comparison operator"));
        filters.push_back(std::move(condition));
    }
    std::vector<vsql::FromItem> outer_from;
    outer_from.push_back(vsql::FromItem{table_factor(request.names.limited), {}});

    std::vector<vsql::Cte> ctes;
    ctes.push_back(build_cte(request.names.base, std::move(base)));
    ctes.push_back(build_cte(request.names.eval, std::move(queries.policy_query)));
    ctes.push_back(build_cte(request.names.limited, std::move(cte_query)));
    vsql::QueryPtr result = query_after_input_ctes(
        input.with, std::move(ctes),
        build_select(std::move(outer_items).value(), std::move(outer_from), and_all(std::move(filters)), {}));
    // The filter keeps cte's rows but not their order.
    result->order_by = std::move(outer_order);
    return PartialPushOutput{query_statement(std::move(result)), std::move(queries.enforced)};
}

}  // namespace quorvel
