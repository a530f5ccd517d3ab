// The partial-push strategy object's rewrite: which statements it takes,
// which of its rewrites a query goes to, and the checks that no candidate
// policy comes back unapplied.
#include <utility>
#include <vector>

#include "base/on_fail.h"

#include "base/text_util.h"
#include "catalog/scope_analysis.h"
#include "planner/planner.h"
#include "planner/transform.h"
#include "registry/coverage.h"
#include "registry/policy_registry.h"
#include "rewriter/strategies/partial_push.h"
#include "rewriter/strategies/partial_push_parts.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/scope/scope_services.h"
#include "rewriter/strategies/strategy_rewrites.h"
#include "sql/builders.h"
#include "sql/query_settings.h"
#include "sql/expr_helpers.h"
#include "sql/plain_forms.h"
#include "sql/relation_names.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/stack_room.h"
#include "vsql/visitor.h"

namespace quorvel {

using namespace partial_push_parts;

namespace {

const CompiledPolicy* active_policy(const Planner& planner, std::uint64_t id) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    if (id >= slots.size() || !slots[id] || !slots[id]->active) return nullptr;
    return slots[id].get();
}

// The statement's candidate policies, ascending. A policy with a sink the
// statement does not write leaves it alone.
std::vector<std::uint64_t> statement_candidates(const Planner& planner, const TransformContext& context) {
    const std::optional<NameKey>& target = context.lookup.target_table;
    const auto sets = lookup_candidate_policy_sets(planner.registry, context.lookup.tables, target, false);
    PolicyIdMerge merge = policy_id_cursor(sets, planner.registry.compiled_policies);
    std::vector<std::uint64_t> ids;
    while (const auto id = merge_active_policy_ids(merge)) {
        const CompiledPolicy* policy = active_policy(planner, *id);
        if (policy == nullptr) continue;
        if (policy->sink_name && !(target && policy_table_matches(policy->sink_name->view(), target->view()))) continue;
        ids.push_back(*id);
    }
    return ids;
}

bool policy_reads_any(const CompiledPolicy& policy, const NameKeySet& tables) {
    for (const std::string& source : policy.record.sources)
        if (policy_table_in(tables, source)) return true;
    return false;
}

// The tables read by every SELECT of the query other than its main one:
// those of every query nested in it, wherever it stands (its CTEs, and the
// subqueries and derived tables of any clause of it or of its SELECT).
struct NestedQueryTables : vsql::Visitor<NestedQueryTables, NestedQueryPositions> {
    NameKeySet tables;
    vsql::Walk enter_query(const vsql::Query& query) {
        const RelationNameSet seen = query_scopes_visible_relations(query);
        tables.insert(seen.begin(), seen.end());
        return vsql::Walk::Skip;
    }
};

NameKeySet tables_outside_main_select(const vsql::Query& query) {
    NestedQueryTables nested;
    nested.traverse_fields<vsql::Query>(query);
    return std::move(nested.tables);
}

// The main SELECT's directly named tables; names of the query's CTEs are not
// tables. A CTE that shadows a policed table is refused.
Result<NameKeySet> main_select_tables(const Planner& planner, const vsql::Query& query, const vsql::Select& select,
                                      const std::vector<std::uint64_t>& candidates) {
    NameKeySet tables = collect_scope_tables(select).direct_tables;
    if (query.with) {
        for (const vsql::Cte& cte : query.with->ctes) {
            const NameKey name = relation_name_of(vsql::ObjectName{{cte.name}});
            for (const std::uint64_t id : candidates) {
                NameKeySet one;
                one.insert(name);
                if (policy_reads_any(*active_policy(planner, id), one)) {
                    return make_err(not_supported_yet("a CTE named like the policed table '" + cte.name.value +
                                                      "' in a partial-push rewrite"));
                }
            }
            tables.erase(name);
        }
    }
    return tables;
}

// Every candidate policy is enforced: by the policy query, for the tables the
// main SELECT names, or by the walk of the query's nested scopes, which must
// then have enforced it wherever some other SELECT reads its tables.
Result<void> check_all_enforced(const Planner& planner, const std::vector<std::uint64_t>& candidates,
                                const PolicyIds& main_enforced, const PolicyIds& nested_enforced,
                                const NameKeySet& outside) {
    for (const std::uint64_t id : candidates) {
        const CompiledPolicy& policy = *active_policy(planner, id);
        const bool nested = nested_enforced.contains(id);
        if (!main_enforced.contains(id) && !nested) {
            return make_err(not_supported_yet("policy " + std::to_string(id) +
                                              " over tables the query's main SELECT does not name directly, "
                                              "in a partial-push rewrite,"));
        }
        if (!nested && policy_reads_any(policy, outside)) {
            return make_err(not_supported_yet("policy " + std::to_string(id) +
                                              " over a table also read in a subquery, derived table or CTE "
                                              "that does not enforce it, in a partial-push rewrite,"));
        }
    }
    return {};
}

// The statement as the full push rewrites it.
Result<vsql::StatementPtr> full_rewrite(const Planner& planner, const TransformContext& context) {
    vsql::StatementPtr copy = vsql::clone(*context.statement);
    if (Result<void> done = rewrite_statement(planner, copy, context.options); !done) {
        return make_err(std::move(done).error());
    }
    return copy;
}

// What the input query and the policy query would each draw anew: a call of
// a function that may give another value at each call, or a sample drawn at
// random (ClickHouse's SAMPLE keeps rows by their sampling key), anywhere in
// the FROM, WHERE, GROUP BY or HAVING of the main SELECT or in a CTE.
struct DrawnTwice : vsql::Visitor<DrawnTwice, vsql::EveryChild> {
    std::string found;
    vsql::Walk seen(std::string what) {
        found = std::move(what);
        return vsql::Walk::Stop;
    }
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        return is_volatile_call(call) ? seen(vsql::to_sql(call.name) + "()") : vsql::Walk::Continue;
    }
    static bool random_sample(const std::optional<vsql::Sample>& sample) {
        return sample && sample->sample != vsql::SampleKind::ClickHouse;
    }
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        return random_sample(table.sample) ? seen("a sample") : vsql::Walk::Continue;
    }
    vsql::Walk visit_derived_table(const vsql::DerivedTable& derived) {
        return random_sample(derived.sample) ? seen("a sample") : vsql::Walk::Continue;
    }
    vsql::Walk visit_select(const vsql::Select& select) {
        return random_sample(select.sample) ? seen("a sample") : vsql::Walk::Continue;
    }
};

// The partial push reads the query's rows twice, in the input and in the
// policy query: rows drawn at random would be judged on another draw than
// the one returned.
Result<void> check_rows_read_once(const vsql::Query& query, const vsql::Select& select) {
    DrawnTwice search;
    if (query.with)
        for (const vsql::Cte& cte : query.with->ctes) {
            if (cte.query) search.traverse(*cte.query);
            if (cte.expr) search.traverse(*cte.expr);
        }
    for (const vsql::FromItem& item : select.from)
        if (search.found.empty()) search.traverse(item);
    for (const vsql::ExprPtr* clause : {&select.prewhere, &select.where, &select.having})
        if (search.found.empty() && *clause) search.traverse(**clause);
    if (search.found.empty() && select.group_by)
        for (const vsql::ExprPtr& key : select.group_by->exprs)
            if (search.found.empty() && key) search.traverse(*key);
    if (search.found.empty() && DrawnTwice::random_sample(select.sample)) search.found = "a sample";
    if (search.found.empty()) return {};
    return make_err(not_supported_yet("a partial-push rewrite of a query whose rows depend on " + search.found +
                                      ", which gives other rows at each read,"));
}

// The context the walk of nested scopes runs with, as for any query.
RewriteContext nested_walk_context(const Planner& planner, const TransformContext& context) {
    RewriteContext walk;
    walk.dialect = context.options.dialect.value_or(planner.default_dialect);
    walk.aggregate_registry = clone_aggregate_registry(planner.aggregate_registry);
    walk.ui_stream_endpoint = context.options.ui_stream_endpoint;
    walk.collect_stats = context.options.collect_stats;
    if (const SpelledNames* names = transformed_statement_names()) {
        walk.spelled = *names;
    } else if (context.statement != nullptr) {
        walk.spelled = spelled_names_of(context.sql, *context.statement, &planner.catalog);
    }
    if (planner.registry.ui_policy_count > 0) walk.ui_mode = UiMode::Query;
    return walk;
}

// A query with LIMIT, OFFSET or FETCH that does not aggregate, or whose
// policies act on the rows it returns: its rows are chosen first, in the CTE
// __quorvel_partial, among those its REMOVE policies pass, and the other
// actions of the policies of the tables its SELECT names judge the chosen
// rows.
Result<vsql::StatementPtr> limit_first_rewrite(const Planner& planner, const TransformContext& context,
                                        const vsql::Query& query, const NameKeySet& direct,
                                        const std::vector<std::uint64_t>& candidates, const NameKeySet& outside) {
    RewriteContext walk = nested_walk_context(planner, context);
    Result<LimitFirst> limited = rewrite_limit_first_as(planner, query, walk, "__quorvel_partial");
    if (!limited) return make_err(std::move(limited).error());
    if (limited.value().outcome != LimitFirstOutcome::Replaced) {
        if (candidate_policies_for_tables(planner.registry, direct).empty()) {
            return make_err(refusal("limit-first policy rewrite found no applicable policy actions"));
        }
        // Nothing acts on the chosen rows: the policies filter the rows (or
        // groups) before the limit chooses among them, as the full rewrite
        // applies them.
        return full_rewrite(planner, context);
    }
    if (Result<void> ok = check_relation_udfs_resolved(walk); !ok) return make_err(std::move(ok).error());
    // The outer query checks the policies of the SELECT's tables (dominated
    // REMOVE ones hold with those that dominate them); the walk, the nested
    // scopes'.
    PolicyIds main_enforced = limited.value().enforced;
    for (const std::uint64_t id : covered_policies(planner, direct, {}))
        if (filters_rows(active_policy(planner, id)->record.on_fail)) main_enforced.insert(id);
    if (Result<void> ok = check_all_enforced(planner, candidates, main_enforced, limited.value().nested_enforced,
                                             outside);
        !ok) {
        return make_err(std::move(ok).error());
    }
    vsql::StatementPtr statement = query_statement(std::move(limited.value().replacement));
    keep_kill_checks_where_they_judge(statement, context.options.dialect.value_or(planner.default_dialect),
                                      kill_function_name);
    return statement;
}

// Whether a policy of the tables acts on the rows a query returns (KILL,
// UDF, RELATION UDF): under a limit it judges the rows the limit chose.
bool acts_on_chosen_rows(const Planner& planner, const NameKeySet& tables) {
    for (const std::uint64_t id : candidate_policies_for_tables(planner.registry, tables)) {
        const CompiledPolicy* policy = active_policy(planner, id);
        if (policy != nullptr && !filters_rows(policy->record.on_fail)) return true;
    }
    return false;
}

bool acts_by_relation_udf(const Planner& planner, const std::vector<std::uint64_t>& candidates) {
    for (const std::uint64_t id : candidates) {
        const CompiledPolicy* policy = active_policy(planner, id);
        if (policy != nullptr && judges_relation(policy->record.on_fail)) return true;
    }
    return false;
}

// A REMOVE policy over the rows of several tables, one of them read on the
// null-extended side of an outer join of the main SELECT: the full push
// judges each row by the conditions about its own table's rows, so that a
// null-extended row is kept; the policy query would drop it in its WHERE.
bool judges_null_extended_rows_apart(const Planner& planner, const vsql::Select& select,
                                     const std::vector<std::uint64_t>& candidates) {
    const RelationNameSet nullable = outer_join_nullable_relations(select);
    if (nullable.empty()) return false;
    for (const std::uint64_t id : candidates) {
        const CompiledPolicy& policy = *active_policy(planner, id);
        if (policy.record.sources.size() > 1 && policy.aggregate_analysis.aggregate_count == 0 &&
            filters_rows(policy.record.on_fail) && policy_reads_any(policy, nullable)) {
            return true;
        }
    }
    return false;
}

bool judges_rows_only(const Planner& planner, const std::vector<std::uint64_t>& candidates) {
    for (const std::uint64_t id : candidates)
        if (active_policy(planner, id)->aggregate_analysis.aggregate_count != 0) return false;
    return true;
}

bool has_row_limit(const TransformContext& context, const vsql::Query& query) {
    if (context.select_shape) return context.select_shape->has_row_limit;
    return query.limit || query.offset || query.fetch;
}

}  // namespace

namespace {

// The top-level conjuncts as split_subquery_predicates finds them, read in
// place.
template <class Visit>
void for_each_conjunct(const vsql::Expr& expr, Visit&& visit) {
    vsql::check_stack_room();
    if (const auto* binary = expr.as<vsql::BinaryExpr>(); binary && binary->op == vsql::BinaryOperator::And) {
        for_each_conjunct(*binary->left, visit);
        for_each_conjunct(*binary->right, visit);
        return;
    }
    visit(expr);
}

}  // namespace

std::vector<vsql::ExprPtr> split_subquery_predicates(const vsql::Expr& expr) {
    std::vector<vsql::ExprPtr> out;
    for_each_conjunct(expr, [&](const vsql::Expr& conjunct) { out.push_back(vsql::clone(conjunct)); });
    return out;
}

bool partial_push_eligible(const Planner& planner, const NameKeySet& direct_tables, const vsql::Select& select) {
    NameKeySet subquery_tables;
    if (select.where) {
        for_each_conjunct(*select.where, [&](const vsql::Expr& conjunct_expr) {
            const vsql::Expr* conjunct = &conjunct_expr;
            const vsql::Query* subquery = nullptr;
            if (const auto* in = conjunct->as<vsql::InSubqueryExpr>(); in && !in->negated) subquery = in->subquery.get();
            if (const auto* exists = conjunct->as<vsql::ExistsExpr>(); exists && !exists->negated) {
                subquery = exists->subquery.get();
            }
            const vsql::Select* inner =
                subquery && subquery->body ? subquery->body->as<vsql::Select>() : nullptr;
            if (inner == nullptr) return;
            for (const NameKey& name : collect_scope_tables(*inner).direct_tables) subquery_tables.insert(name);
        });
    }
    return policies_for_table_sets(planner.registry, direct_tables, subquery_tables);
}

namespace {

Result<std::optional<vsql::StatementPtr>> partial_push_tree(const Planner& planner, const TransformContext& context);

// A query written in a form that stands for another query (its CTEs reading
// tables whole, or the query wrapped whole) is rewritten as that query, so
// that the policy query judges the rows its SELECT reads in every form;
// nothing when it is in no such form or that rewrite declines.
Result<std::optional<vsql::StatementPtr>> rewrite_as_plain_form(const Planner& planner,
                                                                const TransformContext& context,
                                                                const vsql::Query& query) {
    using Outcome = std::optional<vsql::StatementPtr>;
    const auto rewrite = [&](vsql::QueryPtr plain) -> Result<Outcome> {
        const vsql::StatementPtr statement = query_statement(std::move(plain));
        const TransformContext plain_context = prepare_transform_context(
            context.sql, *statement, context.options, planner, planner.aggregate_registry, nullptr);
        return partial_push_tree(planner, plain_context);
    };
    if (vsql::QueryPtr inlined = table_ctes_inlined(query, context.options.dialect.value_or(planner.default_dialect)))
        return rewrite(std::move(inlined));
    const vsql::DerivedTable* wrapped = whole_query_wrapper(query);
    if (wrapped == nullptr) return Outcome();
    Result<Outcome> inner = rewrite(std::make_unique<vsql::Query>(vsql::clone(*wrapped->subquery)));
    if (!inner || !inner.value()) return inner;
    auto* rewritten = inner.value()->get()->as<vsql::QueryStatement>();
    if (rewritten == nullptr || !rewritten->query) return Outcome();
    // The wrapper, around the rewritten query.
    vsql::StatementPtr outer = vsql::clone(*context.statement);
    vsql::Select& select = *static_cast<vsql::QueryStatement&>(*outer).query->body->as<vsql::Select>();
    select.from.front().relation->as<vsql::DerivedTable>()->subquery = std::move(rewritten->query);
    return Outcome(std::move(outer));
}

Result<std::optional<vsql::StatementPtr>> partial_push_tree(const Planner& planner, const TransformContext& context) {
    using Outcome = std::optional<vsql::StatementPtr>;
    if (context.aggregate_summary.all_distributive && !context.options.use_partial_push) return Outcome();
    const vsql::Statement& statement = *context.statement;
    if (context.kind != StatementKind::Query) {
        // Statements other than queries get the full rewrite.
        Result<vsql::StatementPtr> tree = full_rewrite(planner, context);
        if (!tree) return make_err(std::move(tree).error());
        return Outcome(std::move(tree).value());
    }
    const auto& query = *static_cast<const vsql::QueryStatement&>(statement).query;
    {
        Result<Outcome> plain = rewrite_as_plain_form(planner, context, query);
        if (!plain || plain.value()) return plain;
    }
    const vsql::Select* select = query.body ? query.body->as<vsql::Select>() : nullptr;
    // Where the policy query has no SELECT to judge (a set operation, or a
    // SELECT whose policed tables are all read inside its CTEs, derived
    // tables and subqueries), the policies over aggregates that the full
    // push evaluates inline are applied where their tables are read, as the
    // full push applies them: each side of a set operation judged by
    // itself, a check of groups carried out of a derived table or CTE into
    // the SELECT that groups its rows.
    const auto full_push_judges = [&]() -> Result<Outcome> {
        Result<vsql::StatementPtr> tree = full_rewrite(planner, context);
        if (!tree) return make_err(std::move(tree).error());
        return Outcome(std::move(tree).value());
    };
    if (select == nullptr) {
        if (context.candidate_count > 0 && context.aggregate_summary.all_distributive) return full_push_judges();
        if (context.candidate_count > 0) return make_err(refusal("partial-push requires a SELECT body"));
        return Outcome();
    }
    const std::vector<std::uint64_t> candidates = statement_candidates(planner, context);
    if (judges_null_extended_rows_apart(planner, *select, candidates)) {
        // Under policies over rows alone the full push's rewrite is the
        // partial push's.
        if (judges_rows_only(planner, candidates)) return full_push_judges();
        return make_err(not_supported_yet("a policy over the rows of several tables, one of them null-extended by "
                                          "an outer join, beside a policy over aggregates in a partial-push rewrite,"));
    }
    Result<NameKeySet> direct = main_select_tables(planner, query, *select, candidates);
    if (!direct) return make_err(std::move(direct).error());
    if (!partial_push_eligible(planner, direct.value(), *select)) {
        if (context.candidate_count > 0 && context.aggregate_summary.all_distributive) return full_push_judges();
        if (context.candidate_count > 0) {
            return make_err(refusal("partial-push finds no policy over the tables named directly in the query's "
                                    "SELECT or in its IN and EXISTS subqueries"));
        }
        return Outcome();
    }
    if (Result<void> ok = check_carried_clauses(query); !ok) return make_err(std::move(ok).error());

    // The main SELECT decides, also when CTE bodies come first in the
    // analysis.
    const bool aggregates = analyze_select_scope(*select, planner.aggregate_registry).is_aggregation;
    // Windows (and a QUALIFY or ORDER BY over them) of a query that groups
    // read every group the input query makes, the failing ones included:
    // the full push checks the groups in HAVING, before the windows run. (A
    // RELATION UDF judges the groups a QUALIFY keeps: the partial push
    // refuses it.)
    if (aggregates && !(select->qualify && acts_by_relation_udf(planner, candidates)) &&
        (!select->windows.empty() || computes_windows(*select, query.order_by ? &*query.order_by : nullptr))) {
        Result<vsql::StatementPtr> tree = full_rewrite(planner, context);
        if (!tree) return make_err(std::move(tree).error());
        return Outcome(std::move(tree).value());
    }
    const bool limited = has_row_limit(context, query);
    const NameKeySet outside = tables_outside_main_select(query);
    // A query that does not aggregate, under REMOVE policies alone (over the
    // tables of its SELECT): they judge the rows it reads without its limit,
    // as they judge them without one, and the limit then chooses among the
    // rows they keep.
    const bool acts_on_chosen = limited && acts_on_chosen_rows(planner, direct.value());
    const bool scan_before_limit = limited && !aggregates && !acts_on_chosen;
    if (acts_on_chosen) {
        Result<vsql::StatementPtr> tree =
            limit_first_rewrite(planner, context, query, direct.value(), candidates, outside);
        if (!tree) return make_err(std::move(tree).error());
        return Outcome(std::move(tree).value());
    }
    if (Result<void> ok = check_rows_read_once(query, *select); !ok) return make_err(std::move(ok).error());
    // The queries inside this one are rewritten in their own scopes first, as
    // the walk rewrites any query; the input and the policy query then read
    // the same rewritten subqueries, derived tables and CTEs.
    // A query of one SELECT has none; the check of the reads outside the
    // main SELECT stands either way.
    vsql::StatementPtr unlimited;
    vsql::Query carried_limit;
    if (scan_before_limit) {
        unlimited = vsql::clone(statement);
        move_row_limit(*static_cast<vsql::QueryStatement&>(*unlimited).query, carried_limit);
    }
    const vsql::Statement& source = unlimited ? *unlimited : statement;
    const vsql::Query& source_query = *static_cast<const vsql::QueryStatement&>(source).query;
    RewriteContext walk = nested_walk_context(planner, context);
    ScopeWalkRecord record;
    vsql::StatementPtr walked_statement;
    if (source_query.with || context.lookup.scope_count > 1) {
        vsql::QueryPtr walked = std::make_unique<vsql::Query>(vsql::clone(source_query));
        if (Result<void> ok = rewrite_nested_queries(planner, *walked, walk, record); !ok) {
            return make_err(std::move(ok).error());
        }
        if (Result<void> ok = check_relation_udfs_resolved(walk); !ok) return make_err(std::move(ok).error());
        walked_statement = query_statement(std::move(walked));
    }
    const vsql::Statement& input = walked_statement ? *walked_statement : source;
    // The policy query is planned in a context of its own, with the walk's
    // copy of the aggregates, which the walk no longer needs.
    RewriteContext policy_context;
    policy_context.aggregate_registry = std::move(walk.aggregate_registry);
    policy_context.collect_stats = context.options.collect_stats;
    policy_context.dialect = walk.dialect;
    policy_context.spelled = walk.spelled;
    NameKeySet cte_names;
    if (source_query.with)
        for (const vsql::Cte& cte : source_query.with->ctes) cte_names.insert(cte_name_key(cte.name, walk.dialect));
    const PartialPushRequest request{planner, walk.dialect, context.options.collect_stats, policy_context,
                                     std::move(cte_names), partial_push_names(walk.spelled)};
    // An aggregating one with LIMIT, OFFSET or FETCH under REMOVE policies
    // alone has these applied after the policy join, among the passing
    // groups.
    Result<PartialPushOutput> output = limited && !scan_before_limit ? partial_push_limit_rewrite(request, input)
                                       : aggregates                  ? partial_push_aggregate_rewrite(request, input)
                                                                     : partial_push_scan_rewrite(request, input);
    if (!output) return make_err(std::move(output).error());
    if (scan_before_limit) move_row_limit(carried_limit, *static_cast<vsql::QueryStatement&>(*output->statement).query);
    if (Result<void> ok = check_all_enforced(planner, candidates, output->enforced, record.applied_policy_ids, outside);
        !ok) {
        return make_err(std::move(ok).error());
    }
    keep_kill_checks_where_they_judge(output->statement, request.dialect, kill_function_name);
    return Outcome(std::move(output->statement));
}

}  // namespace

Result<std::optional<std::string>> partial_push_rewrite(const Planner& planner, const TransformContext& context) {
    Result<std::optional<vsql::StatementPtr>> tree = partial_push_tree(planner, context);
    if (!tree) return make_err(std::move(tree).error());
    if (!tree.value()) return std::optional<std::string>();
    return std::optional<std::string>(vsql::to_sql(**tree.value()));
}

}  // namespace quorvel
