#include "sql/statement_analysis.h"

#include <chrono>

#include "sql/expr_helpers.h"
#include "sql/tree_names.h"
#include "base/text_util.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

StatDuration elapsed_since(Clock::time_point start) {
    return StatDuration::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

bool is_unknown_test(const vsql::IsExpr& is) {
    return is.test == vsql::IsKind::Unknown || is.test == vsql::IsKind::NotUnknown;
}

const vsql::DerivedTable* as_derived(const vsql::RelationPtr& r) {
    return r ? r->as<vsql::DerivedTable>() : nullptr;
}

// ---- scope walk

// Appends one scope per SELECT block before descending into it. Queries:
// CTE queries (and expressions of ClickHouse's `WITH expr AS name`), then the
// body. SELECT: derived tables of the FROM list and the arrays of ARRAY JOIN,
// then subqueries of WHERE, HAVING and the projection. Expressions are searched
// only through operators, parentheses, IS tests and call arguments.
struct ScopeWalk : vsql::Visitor<ScopeWalk> {
    const AggregateRegistry* registry = nullptr;
    std::vector<SelectScope>* scopes = nullptr;

    vsql::Walk enter_query(const vsql::Query& q) {
        if (q.with)
            for (const auto& cte : q.with->ctes) {
                if (cte.query) traverse(*cte.query);
                if (cte.expr) traverse(*cte.expr);
            }
        if (q.body) traverse(*q.body);
        return vsql::Walk::Skip;
    }

    vsql::Walk enter_body(const vsql::QueryBody& b) {
        switch (b.kind) {
            case vsql::BodyKind::Select:
                walk_select(*b.as<vsql::Select>());
                return vsql::Walk::Skip;
            case vsql::BodyKind::SetOperation:
            case vsql::BodyKind::Nested:
                return vsql::Walk::Continue;
            default:
                return vsql::Walk::Skip;
        }
    }

    void walk_select(const vsql::Select& select) {
        scopes->push_back(analyze_select_scope(select, *registry));
        for (const auto& item : select.from) {
            if (const auto* d = as_derived(item.relation); d && d->subquery) traverse(*d->subquery);
            for (const auto& join : item.joins) {
                if (const auto* d = as_derived(join.relation); d && d->subquery) traverse(*d->subquery);
                if (const auto* arrays = join.relation ? join.relation->as<vsql::ArrayJoinList>() : nullptr)
                    for (const auto& array : arrays->items)
                        if (array.expr) traverse(*array.expr);
            }
        }
        if (select.where) traverse(*select.where);
        if (select.having) traverse(*select.having);
        for (const auto& item : select.projection)
            if (item.expr && !item.expr->is<vsql::Wildcard>()) traverse(*item.expr);
    }

    vsql::Walk enter_relation(const vsql::Relation&) { return vsql::Walk::Skip; }

    vsql::Walk enter_expr(const vsql::Expr& e) {
        using K = vsql::ExprKind;
        switch (e.kind) {
            case K::InSubquery:
                if (const auto& q = e.as<vsql::InSubqueryExpr>()->subquery) traverse(*q);
                return vsql::Walk::Skip;
            case K::Exists:
            case K::Subquery:
            case K::Unary:
            case K::Nested:
                return vsql::Walk::Continue;
            case K::Binary:
                return is_distinct_from_test(e) ? vsql::Walk::Skip : vsql::Walk::Continue;
            case K::Is:
                return is_unknown_test(*e.as<vsql::IsExpr>()) ? vsql::Walk::Skip : vsql::Walk::Continue;
            case K::Function: {
                const auto& call = *e.as<vsql::FunctionCall>();
                if (call.args_kind == vsql::FunctionArgs::List)
                    for (const auto& arg : call.args)
                        if (arg.value && !arg.value->is<vsql::Wildcard>()) traverse(*arg.value);
                if (call.filter) traverse(*call.filter);
                return vsql::Walk::Skip;
            }
            default:
                return vsql::Walk::Skip;
        }
    }
};

template <class Node>
void walk_scopes(const Node& node, const AggregateRegistry& registry, std::vector<SelectScope>& scopes) {
    ScopeWalk walk;
    walk.registry = &registry;
    walk.scopes = &scopes;
    walk.traverse(node);
}

// ---- scope tables

struct ScopeTableWalk : vsql::Visitor<ScopeTableWalk> {
    ScopeTables* tables = nullptr;
    bool direct = true;

    vsql::Walk enter_relation(const vsql::Relation& r) {
        if (const auto* t = r.as<vsql::NamedTable>()) {
            add_named(*t);
        } else if (const auto* d = r.as<vsql::DerivedTable>()) {
            add_derived(*d);
        }
        return vsql::Walk::Skip;
    }

    void add_named(const vsql::NamedTable& t) {
        NameKey key = relation_name_of(t.name);
        if (direct) tables->direct_tables.insert(key);
        tables->visible_relations.insert(key);
        if (t.alias) {
            const std::string& alias = t.alias->name.value;
            tables->table_alias.insert_or_assign(key.str(), alias);
            tables->table_aliases[key.str()].push_back(alias);
        }
    }

    void add_derived(const vsql::DerivedTable& d) {
        if (d.alias) tables->visible_relations.insert(normalized_identifier_key(vsql::to_sql(d.alias->name)));
        if (!d.subquery || !d.subquery->body) return;
        const auto* select = d.subquery->body->as<vsql::Select>();
        if (!select) return;
        bool saved = direct;
        direct = false;
        for (const auto& item : select->from) {
            if (item.relation) traverse(*item.relation);
            for (const auto& join : item.joins)
                if (join.relation) traverse(*join.relation);
        }
        direct = saved;
    }
};

void add_from_item_to_scope(ScopeTables& tables, const vsql::FromItem& item) {
    if (item.relation) add_relation_to_scope(tables, *item.relation, true);
    for (const auto& join : item.joins)
        if (join.relation) add_relation_to_scope(tables, *join.relation, true);
}

bool select_aggregates(const vsql::Select& select, const AggregateRegistry& registry) {
    if (select.group_by && (select.group_by->all || !select.group_by->exprs.empty())) return true;
    if (select.having) return true;
    for (const auto& item : select.projection)
        if (item.expr && !item.expr->is<vsql::Wildcard>() && contains_aggregate_call(registry, *item.expr))
            return true;
    return false;
}

RelationNameSet query_relation_names(const vsql::Query& query) {
    RelationNameSet out;
    if (query.body) out = set_expr_relation_names(*query.body);
    if (query.with) {
        for (const auto& cte : query.with->ctes) {
            if (!cte.query || !cte.query->body) continue;
            RelationNameSet names = set_expr_relation_names(*cte.query->body);
            out.insert(names.begin(), names.end());
        }
    }
    return out;
}

void add_names(RelationNameSet& into, const RelationNameSet& from) { into.insert(from.begin(), from.end()); }

// ---- node counting

// Counts the nodes the statistics know: every query, CTE, body, SELECT, FROM
// relation (joins weigh 2) and the expression children listed per kind.
struct NodeCountWalk : vsql::Visitor<NodeCountWalk> {
    std::uint64_t n = 0;

    vsql::Walk enter_query(const vsql::Query& q) {
        n += 1;
        if (q.with)
            for (const auto& cte : q.with->ctes) {
                n += 1;
                if (cte.query) traverse(*cte.query);
            }
        if (q.body) traverse(*q.body);
        return vsql::Walk::Skip;
    }

    void count_relation(const vsql::RelationPtr& r, std::uint64_t weight) {
        if (!r) return;
        n += weight;
        if (const auto* d = r->as<vsql::DerivedTable>(); d && d->subquery) traverse(*d->subquery);
    }

    void count_from_item(const vsql::FromItem& item) {
        count_relation(item.relation, 1);
        for (const auto& join : item.joins) count_relation(join.relation, 2);
    }

    vsql::Walk enter_body(const vsql::QueryBody& b) {
        switch (b.kind) {
            case vsql::BodyKind::SetOperation:
                n += 1;
                return vsql::Walk::Continue;
            case vsql::BodyKind::Nested:
                return vsql::Walk::Continue;
            case vsql::BodyKind::Select: {
                const auto& select = *b.as<vsql::Select>();
                n += 1;
                for (const auto& item : select.from) count_from_item(item);
                if (select.where) traverse(*select.where);
                if (select.having) traverse(*select.having);
                for (const auto& item : select.projection)
                    if (item.expr) traverse(*item.expr);
                return vsql::Walk::Skip;
            }
            default:
                n += 1;
                return vsql::Walk::Skip;
        }
    }

    vsql::Walk enter_relation(const vsql::Relation&) { return vsql::Walk::Skip; }

    vsql::Walk enter_expr(const vsql::Expr& e) {
        using K = vsql::ExprKind;
        n += 1;
        switch (e.kind) {
            case K::Unary:
            case K::Nested:
            case K::InList:
            case K::Between:
            case K::Case:
            case K::Exists:
            case K::Subquery:
                return vsql::Walk::Continue;
            case K::Binary:
                return is_distinct_from_test(e) ? vsql::Walk::Skip : vsql::Walk::Continue;
            case K::Is:
                return is_unknown_test(*e.as<vsql::IsExpr>()) ? vsql::Walk::Skip : vsql::Walk::Continue;
            case K::AtTimeZone:
                if (const auto& op = e.as<vsql::AtTimeZoneExpr>()->operand) traverse(*op);
                return vsql::Walk::Skip;
            case K::Cast:
                if (const auto& op = e.as<vsql::CastExpr>()->operand) traverse(*op);
                return vsql::Walk::Skip;
            case K::InSubquery:
                if (const auto& q = e.as<vsql::InSubqueryExpr>()->subquery) traverse(*q);
                return vsql::Walk::Skip;
            case K::Function: {
                const auto& call = *e.as<vsql::FunctionCall>();
                if (call.args_kind == vsql::FunctionArgs::List)
                    for (const auto& arg : call.args)
                        if (arg.value) traverse(*arg.value);
                if (call.filter) traverse(*call.filter);
                return vsql::Walk::Skip;
            }
            default:
                return vsql::Walk::Skip;
        }
    }
};

template <class Node>
std::uint64_t count_with_walk(const Node& node) {
    NodeCountWalk walk;
    walk.traverse(node);
    return walk.n;
}

}  // namespace

// ---- analysis

StatementAnalysis analyze_statement(const vsql::Statement& statement, const AggregateRegistry& registry,
                                    RewriteStatsSlot* stats) {
    StatementAnalysis analysis;
    auto start = Clock::now();
    analysis.relation_names = statement_relation_names(statement);
    analysis.target_table = statement_target_table(statement);
    if (stats) add_statement_tables_time(*stats, elapsed_since(start));

    start = Clock::now();
    switch (statement.kind) {
        case vsql::StatementKind::Query:
            if (const auto& q = statement.as<vsql::QueryStatement>()->query)
                analyze_query_scopes(*q, registry, analysis.scopes);
            break;
        case vsql::StatementKind::Insert:
            if (const auto& q = statement.as<vsql::Insert>()->source) analyze_query_scopes(*q, registry, analysis.scopes);
            break;
        case vsql::StatementKind::Update: {
            const auto& update = *statement.as<vsql::Update>();
            SelectScope scope;
            add_from_item_to_scope(scope.tables, update.target);
            for (const auto& item : update.from) add_from_item_to_scope(scope.tables, item);
            analysis.scopes.push_back(std::move(scope));
            break;
        }
        case vsql::StatementKind::Merge:
            if (const auto* d = as_derived(statement.as<vsql::Merge>()->source); d && d->subquery)
                analyze_query_scopes(*d->subquery, registry, analysis.scopes);
            break;
        default:
            break;
    }
    if (stats) {
        add_scope_analysis_time(*stats, elapsed_since(start));
        add_analysis_ast_nodes(*stats, count_statement_ast_nodes(statement));
    }
    return analysis;
}

SelectScope analyze_select_scope(const vsql::Select& select, const AggregateRegistry& registry) {
    SelectScope scope;
    scope.tables = collect_scope_tables(select);
    scope.is_aggregation = select_aggregates(select, registry);
    scope.table_name_counts = collect_scope_table_aliases(select);
    return scope;
}

SelectScope analyze_select_scope_default(const vsql::Select& select) {
    AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    return analyze_select_scope(select, registry);
}

void analyze_query_scopes(const vsql::Query& query, const AggregateRegistry& registry,
                          std::vector<SelectScope>& scopes) {
    walk_scopes(query, registry, scopes);
}

void analyze_set_expr_scopes(const vsql::QueryBody& body, const AggregateRegistry& registry,
                             std::vector<SelectScope>& scopes) {
    walk_scopes(body, registry, scopes);
}

void analyze_expr_subqueries(const vsql::Expr& expr, const AggregateRegistry& registry,
                             std::vector<SelectScope>& scopes) {
    walk_scopes(expr, registry, scopes);
}

ScopeTables collect_scope_tables(const vsql::Select& select) {
    ScopeTables tables;
    for (const auto& item : select.from) add_from_item_to_scope(tables, item);
    return tables;
}

void add_relation_to_scope(ScopeTables& tables, const vsql::Relation& relation, bool direct) {
    ScopeTableWalk walk;
    walk.tables = &tables;
    walk.direct = direct;
    walk.traverse(relation);
}

RelationNameSet statement_relation_names(const vsql::Statement& statement) {
    RelationNameSet out;
    switch (statement.kind) {
        case vsql::StatementKind::Query:
            if (const auto& q = statement.as<vsql::QueryStatement>()->query) out = query_relation_names(*q);
            break;
        case vsql::StatementKind::Insert: {
            const auto& insert = *statement.as<vsql::Insert>();
            if (insert.source) out = query_relation_names(*insert.source);
            out.insert(relation_name_of(insert.table));
            break;
        }
        case vsql::StatementKind::Update: {
            const auto& update = *statement.as<vsql::Update>();
            out = from_item_relation_names(update.target);
            for (const auto& item : update.from) add_names(out, from_item_relation_names(item));
            break;
        }
        case vsql::StatementKind::Merge: {
            const auto& merge = *statement.as<vsql::Merge>();
            if (merge.target) out = table_factor_relation_names(*merge.target);
            if (merge.source) add_names(out, table_factor_relation_names(*merge.source));
            break;
        }
        default:
            break;
    }
    return out;
}

std::optional<NameKey> statement_target_table(const vsql::Statement& statement) {
    switch (statement.kind) {
        case vsql::StatementKind::Insert:
            return relation_name_of(statement.as<vsql::Insert>()->table);
        case vsql::StatementKind::Update: {
            const auto& target = statement.as<vsql::Update>()->target;
            if (!target.relation) return std::nullopt;
            return first_relation_name(*target.relation);
        }
        case vsql::StatementKind::Merge: {
            const auto& target = statement.as<vsql::Merge>()->target;
            if (!target) return std::nullopt;
            return first_relation_name(*target);
        }
        default:
            return std::nullopt;
    }
}

TableNameCounts collect_scope_table_aliases(const vsql::Select& select) {
    TableNameCounts counts;
    auto add = [&](const vsql::RelationPtr& r) {
        if (const auto* t = r ? r->as<vsql::NamedTable>() : nullptr) ++counts[ascii_lower(object_name_text(t->name))];
    };
    for (const auto& item : select.from) {
        add(item.relation);
        for (const auto& join : item.joins) add(join.relation);
    }
    return counts;
}

bool is_count_comparison(const vsql::Expr& expr) {
    const vsql::Expr* e = &expr;
    while (const auto* n = e->as<vsql::NestedExpr>()) {
        if (!n->inner) return false;
        e = n->inner.get();
    }
    const auto* b = e->as<vsql::BinaryExpr>();
    if (!b || !b->left || !b->right) return false;
    using O = vsql::BinaryOperator;
    switch (b->op) {
        case O::Gt:
        case O::Lt:
        case O::GtEq:
        case O::LtEq:
        case O::Eq:
        case O::NotEq:
            break;
        default:
            return false;
    }
    const auto* call = b->left->as<vsql::FunctionCall>();
    if (!call || !call->distinct || ascii_lower(vsql::to_sql(call->name)) != "count") return false;
    const auto* lit = b->right->as<vsql::Literal>();
    return lit && lit->literal_kind == vsql::LiteralKind::Number && lit->value == "1";
}

// ---- node counting

std::uint64_t count_statement_ast_nodes(const vsql::Statement& statement) {
    switch (statement.kind) {
        case vsql::StatementKind::Query: {
            const auto& q = statement.as<vsql::QueryStatement>()->query;
            return q ? count_query_ast_nodes(*q) : 1;
        }
        case vsql::StatementKind::Insert: {
            const auto& q = statement.as<vsql::Insert>()->source;
            return 1 + (q ? count_query_ast_nodes(*q) : 0);
        }
        case vsql::StatementKind::Update: {
            const auto& update = *statement.as<vsql::Update>();
            NodeCountWalk walk;
            walk.n = 1;
            walk.count_from_item(update.target);
            for (const auto& item : update.from) walk.count_from_item(item);
            if (update.where) walk.traverse(*update.where);
            return walk.n;
        }
        case vsql::StatementKind::Merge: {
            const auto* d = as_derived(statement.as<vsql::Merge>()->source);
            return 1 + (d && d->subquery ? count_query_ast_nodes(*d->subquery) : 0);
        }
        default:
            return 1;
    }
}

std::uint64_t count_query_ast_nodes(const vsql::Query& query) { return count_with_walk(query); }
std::uint64_t count_set_expr_ast_nodes(const vsql::QueryBody& body) { return count_with_walk(body); }
std::uint64_t count_select_ast_nodes(const vsql::Select& select) {
    return count_with_walk(static_cast<const vsql::QueryBody&>(select));
}
std::uint64_t count_expr_ast_nodes(const vsql::Expr& expr) { return count_with_walk(expr); }

}  // namespace quorvel
