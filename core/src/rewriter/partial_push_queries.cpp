// The policy evaluation query of the partial-push strategy and the two
// rewrites that join it to the input query: the scan rewrite for a SELECT
// that does not aggregate (all rows or none) and the aggregate rewrite (the
// groups whose policies hold).
#include <utility>

#include "base/resolution.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "registry/coverage.h"
#include "registry/policy_registry.h"
#include "rewriter/helpers.h"
#include "rewriter/partial_push.h"
#include "rewriter/partial_push_parts.h"
#include "rewriter/policy_predicates.h"
#include "sql/builders.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "vsql/tree.h"

namespace quorvel {

using namespace partial_push_parts;

namespace {

// The ON FAIL actions this rewrite can carry out in the policy query today.
Result<void> check_policy_action(const PolicyRecord& record, std::uint64_t id) {
    if (record.on_fail.tag() != Resolution::Tag::Remove) {
        return make_err(RewriteError(UnsupportedError{
            ErrorKind::UnsupportedResolution, "ON FAIL " + resolution_text(record.on_fail) + " of policy " +
                                                  std::to_string(id) + " in a partial-push rewrite is not supported yet"}));
    }
    if (!record.dimension_tables.empty() || !record.dimension_queries.empty()) {
        return make_err(not_supported_yet("a policy with dimensions in a partial-push rewrite"));
    }
    return {};
}

// The policies that apply over the tables, as the scope lookup finds them
// before dominated REMOVE policies are left out: a dominated one holds
// wherever the one dominating it does.
PolicyIds covered_policies(const Planner& planner, const NameKeySet& tables, const PolicyIds& handled) {
    PolicyIds ids;
    const PolicyRegistry& registry = planner.registry;
    PolicyIdMerge merge = policy_id_cursor(lookup_candidate_policy_sets(registry, tables, std::nullopt, false),
                                           registry.compiled_policies);
    while (const std::optional<std::uint64_t> id = merge_active_policy_ids(merge)) {
        if (handled.contains(*id) || *id >= registry.compiled_policies.size()) continue;
        const auto& policy = registry.compiled_policies[*id];
        if (!policy || !policy->active) continue;
        if (policy_sources_covered(*policy, tables, std::nullopt, false) != Coverage::DoesNotApply) ids.insert(*id);
    }
    return ids;
}

// The final SELECT's WHERE: `hidden_column op threshold` per IN filter.
Result<vsql::ExprPtr> in_filter_conditions(const std::vector<InSemijoinFilter>& filters) {
    std::vector<vsql::ExprPtr> conditions;
    for (const InSemijoinFilter& filter : filters) {
        Result<vsql::ExprPtr> threshold = parse_constraint_expression(filter.threshold);
        if (!threshold) return make_err(std::move(threshold).error());
        vsql::ExprPtr comparison = compare_identifier(filter.hidden_column, filter.op, std::move(threshold).value());
        if (!comparison) return make_err(refusal("partial-push uses unsupported comparison operator"));
        conditions.push_back(std::move(comparison));
    }
    return and_all(std::move(conditions));
}

const vsql::Select* plain_select_body(const vsql::Statement& statement) {
    const auto* input_statement = statement.as<vsql::QueryStatement>();
    if (input_statement == nullptr || !input_statement->query) return nullptr;
    return input_statement->query->body ? input_statement->query->body->as<vsql::Select>() : nullptr;
}

// WITH <input CTEs>, base_query AS (base), policy_eval AS (policy query)
// SELECT base_query.* FROM base_query JOIN policy_eval ON <keys>
// [WHERE <IN filters>] [ORDER BY <the input's, over output names>]
Result<PartialPushOutput> join_base_and_policy(const PartialPushRequest& request, const vsql::Query& input,
                                               vsql::QueryPtr base, const vsql::Select& output_select,
                                               PartialPushQueries queries) {
    std::vector<vsql::Cte> ctes;
    ctes.push_back(build_cte("base_query", std::move(base)));
    ctes.push_back(build_cte("policy_eval", std::move(queries.policy_query)));
    auto star = std::make_unique<vsql::Wildcard>();
    star->qualifier.push_back(sql_ident("base_query"));
    std::vector<vsql::SelectItem> items;
    items.push_back(unnamed_item(std::move(star)));
    std::vector<vsql::FromItem> from;
    from.push_back(null_safe_key_join(request.dialect, "base_query", "policy_eval", queries.join_keys));
    Result<vsql::ExprPtr> where = in_filter_conditions(queries.in_filters);
    if (!where) return make_err(std::move(where).error());
    vsql::QueryPtr final_query = query_after_input_ctes(
        input.with, std::move(ctes), build_select(std::move(items), std::move(from), std::move(where).value(), {}));
    if (input.order_by) {
        // A join keeps no order: the input's ORDER BY is repeated here.
        Result<vsql::OrderBy> order_by = rebind_order_by(*input.order_by, output_select, "base_query");
        if (!order_by) return make_err(std::move(order_by).error());
        final_query->order_by = std::move(order_by).value();
    }
    return PartialPushOutput{query_statement(std::move(final_query)), std::move(queries.enforced),
                             std::move(queries.subquery_enforced)};
}

}  // namespace

Result<PolicyIds> plan_partial_push_actions(const PartialPushRequest& request, vsql::Select& policy_select,
                                            const PolicyIds& handled) {
    const ScopeTables tables = collect_scope_tables(policy_select);
    RewriteContext context = new_rewrite_context();
    context.collect_stats = request.collect_stats;
    const ScopePolicyIds skipped(handled.begin(), handled.end());
    const ScopePolicies scope = policies_for_scope(request.planner, tables.direct_tables, std::nullopt, false, {},
                                                   skipped);
    std::vector<vsql::ExprPtr> predicates;
    for (const ScopePolicy& entry : scope.applicable) {
        const PolicyRecord& record = *entry.record;
        if (Result<void> ok = check_policy_action(record, entry.policy_id); !ok) return make_err(std::move(ok).error());
        const PolicyHandle handle{request.planner, entry.policy_id,
                                  request.collect_stats ? &request.planner.stats : nullptr};
        const PolicyPredicateRequest predicate_request{record.sources,      record.constraint,
                                                       record.sink_alias,   record.source_aliases,
                                                       entry.coverage == 1, true};
        Result<vsql::ExprPtr> predicate = build_insert_policy_predicate(predicate_request, context,
                                                                         tables_for_policy(tables, record), handle);
        if (!predicate) return make_err(std::move(predicate).error());
        vsql::ExprPtr bounds = build_aggregate_bound_predicates(record.constraint, record.sources, handle);
        predicates.push_back(bounds ? and_conjuncts(std::move(bounds), std::move(predicate).value())
                                    : std::move(predicate).value());
    }
    if (!predicates.empty()) {
        vsql::ExprPtr all = conjoin_flat(std::move(predicates));
        policy_select.having = policy_select.having ? and_conjuncts(std::move(policy_select.having), std::move(all))
                                                    : std::move(all);
    }
    return covered_policies(request.planner, tables.direct_tables, handled);
}

Result<PartialPushQueries> build_partial_push_queries(const PartialPushRequest& request, const vsql::Select& select,
                                                      const std::vector<PartialPushKey>& keys,
                                                      std::optional<ExtraColumn> extra) {
    if (select.group_by && select.group_by->all) {
        return make_err(not_supported_yet("GROUP BY ALL in a partial-push rewrite"));
    }
    if (select.group_by) {
        for (const vsql::ExprPtr& g : select.group_by->exprs) {
            // Subtotal rows would meet detail groups with NULL keys.
            if (g->as<vsql::GroupingSetsExpr>() != nullptr) {
                return make_err(not_supported_yet("GROUPING SETS, ROLLUP or CUBE in a partial-push rewrite"));
            }
        }
    }
    auto policy_select = std::unique_ptr<vsql::Select>(static_cast<vsql::Select*>(vsql::clone(static_cast<const vsql::QueryBody&>(select)).release()));
    // HAVING and QUALIFY choose among the input's groups and rows after the
    // policies have been evaluated over them; they stay in the base query.
    policy_select->having.reset();
    policy_select->qualify.reset();
    // The EXISTS and IN subquery rewrites are not run here. They enforce a
    // subquery's policies per outer row (a join partner and a row filter),
    // while the base query keeps its subqueries as written and aggregates
    // every row they admit: a check per group after the join could not take
    // the failing rows out of a group's aggregates. Their policies are left
    // to the check that every candidate is enforced here, which refuses them.
    const PolicyIds handled;
    std::vector<InSemijoinFilter> in_filters;

    PartialPushQueries out;
    policy_select->projection.clear();
    if (keys.empty()) {
        // SQLite reads a SELECT without an aggregate in its projection as
        // one that does not aggregate and refuses its HAVING; there the key
        // is max(1), the same single row.
        Result<vsql::ExprPtr> one =
            parse_constraint_expression(request.dialect == SqlDialect::Sqlite ? "max(1)" : "1");
        if (!one) return make_err(std::move(one).error());
        policy_select->projection.push_back(expr_with_alias(std::move(one).value(), "__quorvel_partial_push_key"));
    } else {
        for (const PartialPushKey& key : keys) {
            vsql::SelectItem item;
            item.expr = vsql::clone(*key.expression);
            item.alias = key.output_name;
            policy_select->projection.push_back(std::move(item));
            out.join_keys.push_back(key.output_name);
        }
    }
    if (extra && extra->expr) policy_select->projection.push_back(expr_with_alias(std::move(extra->expr), extra->name));
    for (const InSemijoinFilter& filter : in_filters) {
        policy_select->projection.push_back(
            expr_with_alias(max_of_column(filter.relation, filter.column), filter.hidden_column));
    }
    Result<PolicyIds> enforced = plan_partial_push_actions(request, *policy_select, handled);
    if (!enforced) return make_err(std::move(enforced).error());
    out.enforced = std::move(enforced).value();
    out.enforced.insert(handled.begin(), handled.end());
    out.subquery_enforced = std::move(handled);
    out.policy_query = select_query(std::move(policy_select));
    out.in_filters = std::move(in_filters);
    return out;
}

Result<PartialPushOutput> partial_push_scan_rewrite(const PartialPushRequest& request,
                                                    const vsql::Statement& statement) {
    const auto* input_statement = statement.as<vsql::QueryStatement>();
    if (input_statement == nullptr || !input_statement->query) {
        return make_err(refusal("partial-push scan rewrite requires a SELECT query"));
    }
    const vsql::Select* select = plain_select_body(statement);
    if (select == nullptr) return make_err(refusal("partial-push scan rewrite requires a SELECT body"));
    Result<std::vector<PartialPushKey>> keys = partial_push_keys(*select);
    std::vector<PartialPushKey> key_list;
    if (keys) key_list = std::move(keys).value();
    Result<PartialPushQueries> queries = build_partial_push_queries(request, *select, key_list, std::nullopt);
    if (!queries) return make_err(std::move(queries).error());
    const vsql::Query& input = *input_statement->query;
    return join_base_and_policy(request, input, copy_without_with(input), *select, std::move(queries).value());
}

Result<PartialPushOutput> partial_push_aggregate_rewrite(const PartialPushRequest& request,
                                                         const vsql::Statement& statement) {
    const auto* input_statement = statement.as<vsql::QueryStatement>();
    if (input_statement == nullptr || !input_statement->query) {
        return make_err(refusal("partial-push requires a SELECT query"));
    }
    const vsql::Select* select = plain_select_body(statement);
    if (select == nullptr) return make_err(refusal("partial-push requires a SELECT body"));
    const vsql::Query& input = *input_statement->query;
    vsql::QueryPtr base = copy_without_with(input);
    auto& base_select = static_cast<vsql::Select&>(*base->body);
    alias_projection_items(base_select);
    Result<std::vector<PartialPushKey>> keys = partial_push_keys(base_select);
    if (!keys) return make_err(std::move(keys).error());
    Result<PartialPushQueries> queries = build_partial_push_queries(request, *select, keys.value(), std::nullopt);
    if (!queries) return make_err(std::move(queries).error());
    // The base query's SELECT lives on inside the final query's CTE.
    return join_base_and_policy(request, input, std::move(base), base_select, std::move(queries).value());
}

}  // namespace quorvel
