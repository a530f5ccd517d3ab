// The policy evaluation query of the partial-push strategy and the two
// rewrites that join it to the input query: the scan rewrite for a SELECT
// that does not aggregate (all rows or none) and the aggregate rewrite (the
// groups whose policies hold).
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/on_fail.h"
#include "base/text_util.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "registry/coverage.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/strategies/partial_push.h"
#include "rewriter/strategies/partial_push_parts.h"
#include "rewriter/predicates/policy_predicates.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/scope/scope_services.h"
#include "sql/builders.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "sql/walk_rules.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

using namespace partial_push_parts;

namespace {

bool has_dimension_inputs(const PolicyRecord& record) {
    return !record.dimension_tables.empty() || !record.dimension_queries.empty();
}

// A policy query without grouping keys is one row, or none when a REMOVE
// predicate in its HAVING fails. Without such a predicate (the policies were
// over rows, or read only in nested scopes) nothing makes it aggregate: its
// key becomes max(1), the same single row, so that the CROSS JOIN does not
// repeat the input's rows. (The key is known by its constant, not by its
// name, which an output of the statement's may have; max of a constant key
// of the statement's own grouped by it is that constant.)
void single_row_when_keyless(vsql::Select& policy_select) {
    if (policy_select.having || policy_select.projection.size() != 1) return;
    vsql::SelectItem& key = policy_select.projection.front();
    if (!key.alias || !key.expr || !key.expr->is<vsql::Literal>()) return;
    std::vector<vsql::ExprPtr> one;
    one.push_back(std::move(key.expr));
    key.expr = function_call("max", std::move(one));
}

// A copy of the SELECT without its projection (replaced by the keys), HAVING
// and QUALIFY; every other clause copied.
std::unique_ptr<vsql::Select> copy_for_policy_query(const vsql::Select& select) {
    auto copy = std::make_unique<vsql::Select>();
    const auto copy_field = [&](auto member) {
        if constexpr (std::is_same_v<decltype(member), decltype(&vsql::Select::projection)>) {
            if (member == &vsql::Select::projection) return;
        }
        if constexpr (std::is_same_v<decltype(member), decltype(&vsql::Select::having)>) {
            if (member == &vsql::Select::having || member == &vsql::Select::qualify) return;
        }
        copy.get()->*member = vsql::detail::clone_value(select.*member);
    };
    std::apply([&](auto... member) { (copy_field(member), ...); }, vsql::Select::fields());
    return copy;
}

// Whether the expression reads a name the SELECT gives one of its projected
// items, unqualified: the policy query projects its keys alone, where that
// name would read a column or nothing.
bool reads_output_alias(const vsql::Expr& expr, const vsql::Select& select) {
    struct Search : vsql::Visitor<Search, ScopeExpressions> {
        const vsql::Select* select = nullptr;
        bool found = false;
        vsql::Walk visit_identifier(const vsql::Identifier& id) {
            for (const vsql::SelectItem& item : select->projection) {
                if (item.alias && ascii_iequals(item.alias->value, id.name.value)) {
                    found = true;
                    return vsql::Walk::Stop;
                }
            }
            return vsql::Walk::Continue;
        }
    } search;
    search.select = &select;
    search.traverse(expr);
    return search.found;
}

// The actions the policy query carries out as the scope's own would be,
// checked before any is applied; true when the policy query must keep the
// input's HAVING. A KILL, UDF or RELATION UDF judges the groups of the
// policy query: with the input's HAVING kept there, exactly the groups the
// result shows. A QUALIFY chooses rows by windows over the groups, which the
// REMOVE predicates in the policy query's HAVING would change: refused. A
// UDF maps a failing group's keys to the keys of the group joined in its
// place, which no other policy of the query could judge again.
Result<bool> check_policy_actions(const PlannedResolutions& actions, const vsql::Select& input) {
    std::size_t udfs = 0;
    bool judges_groups = false;
    for (const PlannedResolution& action : actions) {
        if (asks_user(action.action)) {
            return make_err(RewriteError(UnsupportedError{ErrorKind::UnsupportedResolution,
                                                          "UI resolution in a partial-push rewrite is not supported yet"}));
        }
        if (filters_rows(action.action)) continue;
        judges_groups = true;
        if (repairs_rows(action.action)) ++udfs;
    }
    if (judges_groups && input.qualify) {
        return make_err(not_supported_yet("ON FAIL KILL, UDF or RELATION UDF on a partial-push query with QUALIFY"));
    }
    if (judges_groups && input.having && reads_output_alias(*input.having, input)) {
        return make_err(not_supported_yet("ON FAIL KILL, UDF or RELATION UDF on a partial-push query whose HAVING "
                                          "reads an output alias"));
    }
    if (udfs > 0 && actions.size() > 1) {
        return make_err(not_supported_yet("a UDF policy together with other policies in a partial-push rewrite"));
    }
    return judges_groups && input.having != nullptr;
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
// (under the request's names for the two CTEs)
// [WHERE <IN filters>] [ORDER BY <the input's, over output names>]
Result<PartialPushOutput> join_base_and_policy(const PartialPushRequest& request, const vsql::Query& input,
                                               vsql::QueryPtr base, const vsql::Select& output_select,
                                               PartialPushQueries queries) {
    if (Result<void> ok = filter_base_rows(request, *base, queries); !ok) {
        return make_err(std::move(ok).error());
    }
    std::vector<vsql::Cte> ctes;
    const PartialPushNames& names = request.names;
    ctes.push_back(build_cte(names.base, std::move(base)));
    ctes.push_back(build_cte(names.eval, std::move(queries.policy_query)));
    auto star = std::make_unique<vsql::Wildcard>();
    star->qualifier.push_back(sql_ident(names.base));
    std::vector<vsql::SelectItem> items;
    items.push_back(unnamed_item(std::move(star)));
    std::vector<vsql::FromItem> from;
    from.push_back(null_safe_key_join(request.dialect, names.base, names.eval, queries.join_keys));
    Result<vsql::ExprPtr> where = in_filter_conditions(queries.in_filters);
    if (!where) return make_err(std::move(where).error());
    vsql::QueryPtr final_query = query_after_input_ctes(
        input.with, std::move(ctes), build_select(std::move(items), std::move(from), std::move(where).value(), {}));
    if (input.order_by) {
        // A join keeps no order: the input's ORDER BY is repeated here.
        Result<vsql::OrderBy> order_by = rebind_order_by(*input.order_by, output_select, names.base);
        if (!order_by) return make_err(std::move(order_by).error());
        final_query->order_by = std::move(order_by).value();
    }
    return PartialPushOutput{query_statement(std::move(final_query)), std::move(queries.enforced)};
}

}  // namespace

Result<PolicyActions> plan_partial_push_actions(const PartialPushRequest& request, vsql::Select& policy_select,
                                                const vsql::Select& input, const PolicyIds& handled) {
    const ScopeTables tables = collect_scope_tables(policy_select);
    const RewriteContext& context = request.context;
    RewriteStatsSlot* stats = request.collect_stats ? &request.planner.stats : nullptr;
    // The REMOVE policies over rows filter each read of their table where
    // the full push filters it (an outer join's ON, a filtered derived table
    // before a FULL or anti join, WHERE where the rows are preserved), so
    // that the groups and rows of both queries are those of the tables
    // without their failing rows.
    Result<ScopePlan> rows =
        plan_row_filters(request.planner, request.planner.catalog, stats, policy_select, context, request.cte_names);
    if (!rows) return make_err(std::move(rows).error());
    const IdSet placed = rows.value().pushed_down_policy_ids;
    ScopePolicyIds skipped(handled.begin(), handled.end());
    skipped.insert(placed.begin(), placed.end());
    ScopePolicies scope = policies_for_scope(request.planner, tables.direct_tables, std::nullopt, false, {}, skipped);
    // Planning joins the dimensions of a policy into the policy query, whose
    // groups are those of the input: the policy judges them over the
    // dimension's rows.
    std::vector<std::string> warnings;
    // The policy query is planned as a scope that aggregates: a constraint
    // over aggregates judges the groups, one over rows every row of a group.
    Result<PlannedResolutions> planned =
        plan_policy_resolutions(request.planner, request.planner.catalog, stats, policy_select, context, true,
                                std::move(scope.applicable), warnings);
    if (!planned) return make_err(std::move(planned).error());
    PlannedResolutions actions = std::move(planned).value();
    Result<bool> keep_having = check_policy_actions(actions, input);
    if (!keep_having) return make_err(std::move(keep_having).error());
    // The groups the actions judge are those the input keeps; REMOVE
    // predicates are ANDed after the input's own condition.
    if (keep_having.value()) policy_select.having = vsql::clone(*input.having);

    if (Result<void> ok = apply_scope_plan(policy_select, std::move(rows).value(), true, context, request.planner,
                                           request.planner.catalog);
        !ok) {
        return make_err(std::move(ok).error());
    }

    PolicyActions out;
    out.enforced = placed;
    out.placed_row_filters = placed;
    // REMOVE first: their predicates narrow the groups that a kill wrap or a
    // relation UDF then judges. A row predicate also narrows the rows the
    // input query aggregates, or its groups would still count them.
    PlannedResolutions removes;
    PlannedResolutions others;
    std::vector<vsql::ExprPtr> relation_udf_predicates;
    std::vector<std::string> relation_udf_names;
    for (PlannedResolution& action : actions) {
        out.enforced.insert(action.policy_id);
        if (filters_rows(action.action)) {
            if (!action.over_groups) {
                out.row_filters.push_back(vsql::clone(*action.predicate));
                const PolicyRecord& record = request.planner.registry.compiled_policies[action.policy_id]->record;
                if (has_dimension_inputs(record)) out.row_filter_dimensions.push_back(action.policy_id);
            }
            removes.push_back(std::move(action));
        } else if (judges_relation(action.action)) {
            relation_udf_predicates.push_back(std::move(action.predicate));
            relation_udf_names.push_back(action.action.function());
        } else {
            others.push_back(std::move(action));
        }
    }
    const bool wraps = !others.empty();
    for (PlannedResolutions* part : {&removes, &others}) {
        if (part == &others) single_row_when_keyless(policy_select);
        if (part->empty()) continue;
        if (Result<void> ok = apply_scope_resolutions(policy_select, std::move(*part), true, context, request.planner,
                                                      request.planner.catalog);
            !ok) {
            return make_err(std::move(ok).error());
        }
    }
    if (!relation_udf_predicates.empty()) {
        if (relation_udf_names.size() != 1) {
            return make_err(refusal("multiple relation UDF resolutions in one scope are not supported"));
        }
        // The batch flag reads the policy query's own groups, which a wrap
        // would hide.
        if (wraps) {
            return make_err(not_supported_yet("RELATION UDF together with KILL or UDF policies in a partial-push "
                                              "rewrite"));
        }
        out.relation_udf = RelationUdfCheck{violation_predicate(std::move(relation_udf_predicates)),
                                            std::move(relation_udf_names.front())};
    }
    // Dominated policies hold wherever the ones dominating them do.
    PolicyIds covered = covered_policies(request.planner, tables.direct_tables, handled);
    out.enforced.insert(covered.begin(), covered.end());
    return out;
}

Result<PartialPushQueries> build_partial_push_queries(const PartialPushRequest& request, const vsql::Select& select,
                                                      const std::vector<PartialPushKey>& keys,
                                                      std::optional<ExtraColumn> extra) {
    if (select.group_by && select.group_by->all) {
        return make_err(not_supported_yet("GROUP BY ALL in a partial-push rewrite"));
    }
    // Subtotal rows would meet detail groups with NULL keys.
    if (groups_by_grouping_sets(select)) {
        return make_err(not_supported_yet("GROUPING SETS, ROLLUP or CUBE in a partial-push rewrite"));
    }
    // HAVING and QUALIFY choose among the input's groups and rows after the
    // policies have been evaluated over them; they stay in the base query
    // (the policy query takes HAVING back where a KILL, UDF or RELATION UDF
    // judges its groups).
    std::unique_ptr<vsql::Select> policy_select = copy_for_policy_query(select);
    // The EXISTS and IN subquery rewrites are not run here. They enforce a
    // subquery's policies per outer row (a join partner and a row filter),
    // while the input query keeps its subqueries and aggregates every row
    // they admit: a check per group after the join could not take the
    // failing rows out of a group's aggregates. The subqueries have had
    // their policies applied in their own scopes by the walk instead, in
    // the input and here alike.
    const PolicyIds handled;
    std::vector<InSemijoinFilter> in_filters;

    PartialPushQueries out;
    if (keys.empty()) {
        // SQLite reads a SELECT without an aggregate in its projection as
        // one that does not aggregate and refuses its HAVING; there the key
        // is max(1), the same single row.
        Result<vsql::ExprPtr> one =
            parse_constraint_expression(request.dialect == SqlDialect::Sqlite ? "max(1)" : "1");
        if (!one) return make_err(std::move(one).error());
        policy_select->projection.push_back(expr_with_alias(std::move(one).value(), request.names.key));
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
    Result<PolicyActions> planned = plan_partial_push_actions(request, *policy_select, select, handled);
    if (!planned) return make_err(std::move(planned).error());
    PolicyActions actions = std::move(planned).value();
    out.enforced = std::move(actions.enforced);
    out.enforced.insert(handled.begin(), handled.end());
    out.placed_row_filters = std::move(actions.placed_row_filters);
    out.row_filters = std::move(actions.row_filters);
    out.row_filter_dimensions = std::move(actions.row_filter_dimensions);
    out.policy_query = select_query(std::move(policy_select));
    if (actions.relation_udf) {
        // The function judges the batch of the groups the policy query
        // keeps; the groups it lets through join the input's.
        Result<vsql::QueryPtr> judged = rewrite_relation_udf_resolution(
            std::move(out.policy_query), std::move(actions.relation_udf->violation),
            actions.relation_udf->function_name, request.dialect);
        if (!judged) return make_err(std::move(judged).error());
        out.policy_query = std::move(judged).value();
    }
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
    Result<std::vector<PartialPushKey>> keys = partial_push_keys(*select, request.planner.catalog, request.dialect);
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
    Result<std::vector<PartialPushKey>> keys = partial_push_keys(base_select, request.planner.catalog, request.dialect);
    if (!keys) return make_err(std::move(keys).error());
    Result<PartialPushQueries> queries = build_partial_push_queries(request, *select, keys.value(), std::nullopt);
    if (!queries) return make_err(std::move(queries).error());
    // The base query's SELECT lives on inside the final query's CTE.
    return join_base_and_policy(request, input, std::move(base), base_select, std::move(queries).value());
}

}  // namespace quorvel
