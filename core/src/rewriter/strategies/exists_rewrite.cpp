// The EXISTS rewrite. It applies only where the derived table it builds reads
// what the subquery read, and nothing else:
// - the subquery is a plain SELECT of exactly one named table, the source of
//   a single-source REMOVE policy that no other policy covers, without
//   grouping, aggregates, LIMIT, OFFSET or FETCH;
// - one conjunct of its WHERE ties a column of that table to an expression of
//   the outer query by =, and every other conjunct reads that table alone;
// - the outer SELECT has no bare wildcard (the join would add columns to it)
//   and no relation aliased as the join partner is (exists_subquery, or the
//   first of exists_subquery_2, ... that the statement and the catalog
//   spell nowhere);
// - nothing the outer SELECT keeps (the EXISTS test aside) names a column
//   bare under a name the join partner adds to its scope, the key's or
//   agg_0: the engine would find such a name in two relations.
// Everything else is left to the ordinary walk.
//
//   ... WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id AND t_state = 'F')
//   ->
//   ... JOIN (SELECT t_acct AS t_acct, max(t_amount) AS agg_0 FROM trades
//             WHERE t_state = 'F' GROUP BY t_acct) AS exists_subquery
//        ON a_id = exists_subquery.t_acct
//       WHERE exists_subquery.agg_0 > 1000
//
// The join partner has one row per key, so the join keeps each outer row at
// most once, exactly where the EXISTS held over the rows the policy lets
// through (see subquery_strategy_support.h); the check stands in WHERE, in
// the EXISTS test's place, before any grouping of the outer SELECT.
#include <algorithm>
#include <string>

#include "base/errors.h"
#include "base/on_fail.h"
#include "catalog/aggregates.h"
#include "planner/planner.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/expression_walks.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/strategies/strategy_rewrites.h"
#include "rewriter/strategies/subquery_strategy_support.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/plain_forms.h"
#include "sql/relation_names.h"
#include "sql/statement_analysis.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "base/text_util.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// The join partner's usual name; it takes the first of exists_subquery,
// exists_subquery_2, ... that the statement and the catalog spell nowhere.
constexpr std::string_view kExistsAlias = "exists_subquery";
constexpr std::string_view kAggregateColumn = "agg_0";

struct ExistsPlan {
    std::uint64_t policy_id = 0;
    vsql::QueryPtr derived;
    vsql::ExprPtr join_condition;
    vsql::ExprPtr check;
    std::size_t from_index = 0;
};

// Finds a bare column reference under one of two names in a SELECT, outside
// the EXISTS test the rewrite replaces, that the SELECT's scope resolves: one
// in the SELECT's own clauses, or one in a nested query that none of the
// nested SELECTs around it has a table column for (an outer reference).
struct BareNameUse : vsql::Visitor<BareNameUse, EveryQuery> {
    const Planner* planner = nullptr;
    const vsql::QueryBody* scope = nullptr;
    const vsql::ExistsExpr* replaced = nullptr;
    std::string_view first;
    std::string_view second;
    std::vector<const vsql::Select*> nested;
    bool found = false;

    vsql::Walk visit_exists(const vsql::ExistsExpr& exists) {
        return &exists == replaced ? vsql::Walk::Skip : vsql::Walk::Continue;
    }
    vsql::Walk visit_select(const vsql::Select& select) {
        if (&select != scope) nested.push_back(&select);
        return vsql::Walk::Continue;
    }
    void leave_body(const vsql::QueryBody& body) {
        if (!nested.empty() && nested.back() == &body) nested.pop_back();
    }
    vsql::Walk visit_identifier(const vsql::Identifier& id) {
        const std::string name = normalize_identifier_part(ident_text(id.name));
        if (!ascii_iequals(name, first) && !ascii_iequals(name, second)) return vsql::Walk::Continue;
        for (const vsql::Select* select : nested)
            if (select_binds_column(*planner, *select, id)) return vsql::Walk::Continue;
        found = true;
        return vsql::Walk::Stop;
    }
};

template <class Node>
bool names_bare(const Planner& planner, const vsql::Select& scope, const Node& node,
                const vsql::ExistsExpr* replaced, std::string_view first, std::string_view second) {
    BareNameUse walk;
    walk.planner = &planner;
    walk.scope = &scope;
    walk.replaced = replaced;
    walk.first = first;
    walk.second = second;
    walk.traverse(node);
    return walk.found;
}

bool is_plain_subquery(const vsql::Query& query) {
    return !query.with && !query.limit && !query.offset && !query.fetch && !query.limit_by && query.locks.empty() &&
           query.settings.empty() && !query.format && query.body && query.body->is<vsql::Select>();
}

// The subquery reads one table, filters its rows and projects anything that
// aggregates nothing: EXISTS asks only whether a row is left.
bool is_row_filter_of_one_table(const Planner& planner, const vsql::Select& inner) {
    if (inner.from.size() != 1 || !inner.from.front().joins.empty() || inner.prewhere || inner.group_by ||
        inner.having || !inner.windows.empty() || inner.qualify || inner.sample || !inner.distinct_on.empty()) {
        return false;
    }
    const auto* table = inner.from.front().relation ? inner.from.front().relation->as<vsql::NamedTable>() : nullptr;
    if (table == nullptr || table->has_args || table->sample || table->name.parts.empty()) return false;
    for (const vsql::SelectItem& item : inner.projection) {
        if (item.expr && contains_aggregate_call(planner.aggregate_registry, *item.expr)) return false;
    }
    return true;
}

struct Correlation {
    std::size_t conjunct = 0;
    vsql::ExprPtr inner_key;  // a column of the source
    vsql::ExprPtr outer_key;
};

// The first `a = b` conjunct with exactly one side a column of the source and
// the other side reading none of its columns.
std::optional<Correlation> find_correlation(const std::vector<vsql::ExprPtr>& conjuncts, const SourceTable& source) {
    for (std::size_t i = 0; i < conjuncts.size(); ++i) {
        const auto* eq = conjuncts[i]->as<vsql::BinaryExpr>();
        if (eq == nullptr || eq->op != vsql::BinaryOperator::Eq || !eq->left || !eq->right) continue;
        const bool left_is_source = column_of_source(*eq->left, source);
        const bool right_is_source = column_of_source(*eq->right, source);
        if (left_is_source == right_is_source) continue;
        const vsql::Expr& inner = left_is_source ? *eq->left : *eq->right;
        const vsql::Expr& outer = left_is_source ? *eq->right : *eq->left;
        // The outer side moves into the outer SELECT's join condition: it
        // reads outer columns only and holds no subquery.
        if (reads_source(outer, source) || holds_subquery(outer)) continue;
        return Correlation{i, vsql::clone(inner), vsql::clone(outer)};
    }
    return std::nullopt;
}

// True when the SELECT (the EXISTS test aside), the ORDER BY and LIMIT BY of
// the query it is the body of, or the outer key name a column bare under the
// key's name or agg_0.
bool outer_names_bare(const Planner& planner, const vsql::Select& select, const vsql::Query* owner,
                      const vsql::ExistsExpr& exists, const vsql::Expr& outer_key, std::string_view key) {
    if (names_bare(planner, select, select, &exists, key, kAggregateColumn) ||
        names_bare(planner, select, outer_key, nullptr, key, kAggregateColumn)) {
        return true;
    }
    if (owner == nullptr) return false;
    std::vector<const vsql::Expr*> sorting;
    if (owner->order_by)
        for (const vsql::OrderByItem& item : owner->order_by->items) sorting.push_back(item.expr.get());
    if (owner->limit_by)
        for (const vsql::ExprPtr& by : owner->limit_by->by) sorting.push_back(by.get());
    return std::any_of(sorting.begin(), sorting.end(), [&](const vsql::Expr* expr) {
        return expr != nullptr && names_bare(planner, select, *expr, nullptr, key, kAggregateColumn);
    });
}

Result<std::optional<ExistsPlan>> plan_exists(const Planner& planner, const vsql::Select& outer_select,
                                              const vsql::Query* owner, const NameKeySet& outer,
                                              const vsql::ExistsExpr& exists, std::string_view alias) {
    if (exists.negated || !exists.subquery || !is_plain_subquery(*exists.subquery)) return std::optional<ExistsPlan>();
    const auto& inner = *exists.subquery->body->as<vsql::Select>();
    if (!is_row_filter_of_one_table(planner, inner) || !inner.where) return std::optional<ExistsPlan>();

    const NameKeySet inner_tables = scope_direct_tables(inner);
    const auto chosen = choose_subquery_policy(planner, outer, inner_tables, true);
    if (!chosen) return std::optional<ExistsPlan>();
    const CompiledPolicy* policy = active_compiled_policy(planner, chosen->id);
    if (policy == nullptr) return std::optional<ExistsPlan>();
    // Another policy on the table would go unapplied inside the derived
    // table, which the walk does not enter.
    for (const std::uint64_t id : candidate_ids(planner, inner_tables))
        if (id != chosen->id) return std::optional<ExistsPlan>();
    const auto metric = exact_metric_of(planner, chosen->id);
    if (!metric || !subquery_source_decides(*policy, chosen->source, outer, inner_tables, *metric->metric))
        return std::optional<ExistsPlan>();

    const auto& table = *inner.from.front().relation->as<vsql::NamedTable>();
    const SourceTable source = source_table_of(planner, table);
    // Without the table's columns, a column qualified by a name the outer
    // SELECT also answers to may be the outer relation's.
    if (source.columns == nullptr &&
        select_answers_to(outer_select, source.alias ? *source.alias : table.name.parts.back().value)) {
        return std::optional<ExistsPlan>();
    }
    std::vector<vsql::ExprPtr> conjuncts = split_conjuncts(*inner.where);
    auto correlation = find_correlation(conjuncts, source);
    if (!correlation) return std::optional<ExistsPlan>();
    const std::optional<std::string> key_name = expr_column_name(*correlation->inner_key);
    if (!key_name || ascii_iequals(*key_name, kAggregateColumn)) return std::optional<ExistsPlan>();
    // The join partner's columns join the outer scope: a bare outer name
    // equal to one of them would become ambiguous (or the partner's).
    if (outer_names_bare(planner, outer_select, owner, exists, *correlation->outer_key,
                         normalize_identifier_part(*key_name)) ||
        outer_names_bare(planner, outer_select, owner, exists, *correlation->outer_key,
                         std::string(kAggregateColumn))) {
        return std::optional<ExistsPlan>();
    }
    const std::optional<std::size_t> from_index = from_item_for_expr(outer_select, *correlation->outer_key);

    std::vector<vsql::ExprPtr> rest;
    const std::string inner_text = vsql::to_sql(*correlation->inner_key);
    const std::string outer_text = vsql::to_sql(*correlation->outer_key);
    for (vsql::ExprPtr& conjunct : conjuncts) {
        if (const auto* eq = conjunct->as<vsql::BinaryExpr>(); eq && eq->op == vsql::BinaryOperator::Eq) {
            const std::string l = vsql::to_sql(*eq->left);
            const std::string r = vsql::to_sql(*eq->right);
            if ((l == inner_text && r == outer_text) || (l == outer_text && r == inner_text)) continue;
        }
        // A conjunct that reads the outer query, or holds a subquery, would
        // not mean the same inside a derived table.
        if (!reads_only_source(*conjunct, source)) return std::optional<ExistsPlan>();
        rest.push_back(std::move(conjunct));
    }

    if (outer_select.from.empty()) return make_err(unsupported_statement_error("EXISTS rewrite requires a FROM clause"));
    if (!from_index || has_unaliased_computed_relation(outer_select)) return std::optional<ExistsPlan>();

    std::vector<vsql::SelectItem> projection;
    projection.push_back(expr_with_alias(vsql::clone(*correlation->inner_key), *key_name));
    std::vector<vsql::ExprPtr> max_args;
    max_args.push_back(metric_for_relation(*policy, *metric->metric, table));
    projection.push_back(expr_with_alias(function_call("max", std::move(max_args)), kAggregateColumn));
    std::vector<vsql::FromItem> from;
    from.push_back(vsql::FromItem{vsql::clone(*inner.from.front().relation), {}});
    std::vector<vsql::ExprPtr> group_by;
    group_by.push_back(vsql::clone(*correlation->inner_key));
    auto derived_select = build_select(std::move(projection), std::move(from), combine_conjuncts(std::move(rest)),
                                       std::move(group_by));

    ExistsPlan plan;
    plan.policy_id = chosen->id;
    plan.derived = select_query(std::move(derived_select));
    plan.join_condition = binary_op(std::move(correlation->outer_key), vsql::BinaryOperator::Eq,
                                    compound_identifier(alias, *key_name));
    plan.check = metric_check(compound_identifier(alias, kAggregateColumn), *metric);
    plan.from_index = *from_index;
    return std::optional<ExistsPlan>(std::move(plan));
}

// Whether a table the SELECT's FROM reads directly is checked row by row by
// a KILL policy.
bool reads_row_killed_table(const PolicyRegistry& registry, const vsql::Select& select) {
    const auto killed = [&](const vsql::Relation* relation) {
        const auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr;
        if (table == nullptr || table->has_args || table->name.parts.empty()) return false;
        const NameKey key = relation_name_of(table->name);
        const auto sets = single_source_policy_sets(registry, key);
        PolicyIdMerge merge = policy_id_cursor(sets, registry.compiled_policies);
        while (const auto id = merge_active_policy_ids(merge)) {
            const CompiledPolicy& policy = *registry.compiled_policies[*id];
            if (policy.active && kills(policy.record.on_fail) && policy.record.sources.size() == 1 &&
                policy.aggregate_analysis.aggregate_count == 0 &&
                normalized_table_matches(policy.source_names.front().view(), key.view()))
                return true;
        }
        return false;
    };
    for (const vsql::FromItem& item : select.from) {
        if (killed(item.relation.get())) return true;
        for (const vsql::Join& join : item.joins)
            if (killed(join.relation.get())) return true;
    }
    return false;
}

// EXISTS (SELECT <columns> FROM ... WHERE ...) over a table a KILL policy
// checks row by row is written EXISTS (SELECT count(1) FROM ... WHERE ...
// HAVING count(1) > 0), which is true for the same rows: the subquery then forms one
// group of the rows its WHERE keeps, which carries their check out to its
// kill wrap like the groups of any SELECT. Each row is judged after every
// condition of the subquery, in whatever order the engine evaluates them,
// and none is repeated in a guard. (PostgreSQL keeps its semi and anti joins
// with the check at the table's scan; a projection that may repeat or drop
// rows, or a clause the count would change, keeps the subquery as written.)
struct ExistsOverCountedRows : vsql::MutatingVisitor<ExistsOverCountedRows, vsql::EveryChild> {
    const PolicyRegistry& registry;
    explicit ExistsOverCountedRows(const PolicyRegistry& r) : registry(r) {}

    vsql::Walk enter_query(vsql::QueryPtr&) { return vsql::Walk::Skip; }
    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        auto* exists = slot ? slot->as<vsql::ExistsExpr>() : nullptr;
        if (exists == nullptr || !exists->subquery) return vsql::Walk::Continue;
        vsql::Query& query = *exists->subquery;
        auto* select = query.body ? query.body->as<vsql::Select>() : nullptr;
        if (select == nullptr || query.with || has_trailing_clauses(query) || select->distinct ||
            !select->distinct_on.empty() || select->group_by || select->having || !select->windows.empty() ||
            select->qualify || select->sample || select->from.empty())
            return vsql::Walk::Continue;
        for (const vsql::SelectItem& item : select->projection) {
            if (!item.expr || !(item.expr->is<vsql::Wildcard>() || item.expr->is<vsql::Identifier>() ||
                                item.expr->is<vsql::CompoundIdentifier>() || item.expr->is<vsql::Literal>()))
                return vsql::Walk::Continue;
        }
        if (!reads_row_killed_table(registry, *select)) return vsql::Walk::Continue;
        // (SQLite takes HAVING without GROUP BY only where the projection
        // aggregates.)
        const auto count_rows = [] {
            std::vector<vsql::ExprPtr> args;
            args.push_back(number_literal(1));
            return function_call("count", std::move(args));
        };
        select->projection.clear();
        select->projection.push_back(unnamed_item(count_rows()));
        select->having = binary_op(count_rows(), vsql::BinaryOperator::Gt, number_literal(0));
        return vsql::Walk::Continue;
    }
};

}  // namespace

Result<EnforcedPolicyIds> rewrite_exists_subqueries(const Planner& planner, vsql::Select& select,
                                                    GeneratedRelations& generated, const SpelledNames& spelled,
                                                    const vsql::Query* owner) {
    EnforcedPolicyIds handled;
    if (!select.where) return handled;
    if (!any_conjunct_part(*select.where, [](const vsql::Expr& part) { return part.is<vsql::ExistsExpr>(); }))
        return handled;
    const std::vector<const vsql::Expr*> parts = conjunct_parts(*select.where);
    if (has_unqualified_wildcard(select)) return handled;
    const std::string alias = fresh_unspelled_name(spelled, kExistsAlias);
    if (select_has_relation_alias(select, alias)) return handled;
    const NameKeySet outer = scope_direct_tables(select);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto* exists = parts[i]->as<vsql::ExistsExpr>();
        if (exists == nullptr) continue;
        Result<std::optional<ExistsPlan>> planned = plan_exists(planner, select, owner, outer, *exists, alias);
        if (!planned) return make_err(std::move(planned).error());
        std::optional<ExistsPlan> plan = std::move(planned).value();
        if (!plan) continue;
        // The plan holds copies of what it read: WHERE is rebuilt with the
        // check in the EXISTS's place.
        std::vector<vsql::ExprPtr> conjuncts = split_conjuncts(*select.where);
        // The walk does not enter the join partner: it reads only the policy's
        // source, whose one policy the check enforces.
        generated.insert(append_inner_join(select.from[plan->from_index], std::move(plan->derived), alias,
                                           std::move(plan->join_condition)));
        conjuncts[i] = std::move(plan->check);
        handled.insert(plan->policy_id);
        select.where = combine_conjuncts(std::move(conjuncts));
        // One derived table per SELECT: a second EXISTS stays a subquery.
        break;
    }
    return handled;
}

void count_rows_of_killed_exists(const Planner& planner, vsql::Select& select, SqlDialect dialect) {
    // (Only a KILL policy's check is carried this way: without one there is
    // nothing to look for.)
    if (dialect == SqlDialect::PostgreSql || planner.registry.kill_udf_policy_count == 0) return;
    ExistsOverCountedRows counted(planner.registry);
    counted.traverse_fields<vsql::Select>(select);
}


}  // namespace quorvel
