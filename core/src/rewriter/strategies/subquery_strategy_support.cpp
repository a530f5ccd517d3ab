/*
 * Decides whether a policy check can leave a subquery, and builds the tree pieces for the join
 * that carries it instead. A policy id and source picked from the table sets lead to a metric, an
 * operator and a threshold; the metric can then be respelled for the table as the subquery reads
 * it, and the check put on a join condition. Nearly every test rests on two steps: scanning an
 * expression for its column references, and matching a qualifier against the relations of a FROM
 * list. What cannot be settled gives false, null or nothing, which callers can take as a refusal.
 * No state is kept between calls, and of the trees passed in only the FROM item that receives a
 * join is changed.
 */
#include "rewriter/strategies/subquery_strategy_support.h"

#include <algorithm>

#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "catalog/per_row.h"
#include "planner/planner.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/expression_walks.h"
#include "sql/walk_rules.h"
#include "vsql/visitor.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/relation_names.h"
#include "sql/tree_names.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// The column references and subqueries of one scope's expression.
class ColumnsAndSubqueries : public ExpressionRead<ColumnsAndSubqueries> {
public:
    // Pointers into the scanned expression, not copies, so they are usable only while that tree is
    // alive and unchanged.
    std::vector<const vsql::Expr*> columns;
    bool subquery = false;

    vsql::Walk visit_identifier(const vsql::Identifier& e) { return note_column(e); }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& e) { return note_column(e); }
    vsql::Walk enter_expr(const vsql::Expr& e) {
        // Only the presence of a nested query is recorded here, and its columns are not collected.
        // A caller that must know every column read therefore has to test this flag as well as the
        // list.
        if (holds_query(e)) subquery = true;
        return vsql::Walk::Continue;
    }

private:
    vsql::Walk note_column(const vsql::Expr& e) {
        columns.push_back(&e);
        return vsql::Walk::Continue;
    }
};

ColumnsAndSubqueries scan(const vsql::Expr& expr) {
    ColumnsAndSubqueries walk;
    walk.traverse(expr);
    return walk;
}

std::optional<std::string> relation_alias(const vsql::Relation& relation) {
    const vsql::Ident* alias = relation_alias_ident(relation);
    return alias ? std::optional<std::string>(alias->value) : std::nullopt;
}

// The relation and each joined relation of a FROM item.
template <class F>
void for_each_relation(const vsql::FromItem& item, F&& f) {
    // A nested join is handed over as one relation and is not opened, so tables inside its
    // parentheses are not seen by the functions built on this helper.
    if (item.relation) f(*item.relation);
    for (const vsql::Join& join : item.joins)
        if (join.relation) f(*join.relation);
}

// Whether the relation is named or aliased `qualifier` (normalised).
bool relation_answers_to(const vsql::Relation& relation, std::string_view qualifier) {
    // An alias hides the table's own name: with FROM orders AS o, the qualifier o matches and
    // orders does not, so the function returns without looking at the name.
    if (const vsql::Ident* alias = relation_alias_ident(relation)) return normalize_identifier(ident_text(*alias)) == qualifier;
    if (const auto* table = relation.as<vsql::NamedTable>()) {
        // Without an alias a table answers both to its full name and to the last part of it, so
        // sales.orders is found by the qualifier orders too.
        const NameKey name = relation_name_of(table->name);
        return name.view() == qualifier || (!table->name.parts.empty() &&
                                            normalize_identifier_part(ident_text(table->name.parts.back())) == qualifier);
    }
    return false;
}

bool has_column(const std::vector<std::string>& columns, std::string_view column) {
    const std::string name = normalize_identifier_part(std::string(column));
    return std::any_of(columns.begin(), columns.end(),
                       [&](const std::string& c) { return normalize_identifier_part(c) == name; });
}

}  // namespace

bool is_single_source_remove(const CompiledPolicy& policy) {
    const PolicyRecord& record = policy.record;
    return filters_rows(record.on_fail) && record.sources.size() == 1 && !record.sink &&
           record.required_sources.empty() && record.dimension_tables.empty() && record.dimension_queries.empty();
}

bool subquery_source_decides(const CompiledPolicy& policy, const NameKey& source, const NameKeySet& outer,
                             const NameKeySet& inner, const vsql::Expr& metric) {
    // For a single-source policy the metric is not examined; the column test below matters only
    // when several sources are involved.
    if (is_single_source_remove(policy)) return true;
    const PolicyRecord& record = policy.record;
    // A policy with one source gets this far only if it failed the test above, for instance
    // because it has a sink, so fewer than two sources is a refusal here.
    if (!filters_rows(record.on_fail) || record.sources.size() < 2 || record.sink ||
        !record.required_sources.empty() || !record.dimension_tables.empty() || !record.dimension_queries.empty()) {
        return false;
    }
    for (const std::string& other : record.sources) {
        const NameKey key = normalized_identifier_key(other);
        // The chosen source is skipped and each other source must be read outside and not inside.
        // For a policy over orders and customers with orders chosen, an outer query on customers
        // and a subquery on orders pass; if the subquery reads customers as well, its rows of that
        // table would also count and the answer is false.
        if (policy_table_matches(key.view(), source.view())) continue;
        if (!policy_table_in(outer, key.view()) || policy_table_in(inner, key.view())) return false;
    }
    // The metric may use the policy's own aliases. They are expanded first, on a copy, because the
    // comparison below is against table names.
    const vsql::ExprPtr expanded = expand_qualifier_aliases(vsql::clone(metric), record.source_aliases);
    const ColumnsAndSubqueries found = scan(*expanded);
    if (found.subquery) return false;
    return std::all_of(found.columns.begin(), found.columns.end(), [&](const vsql::Expr* column) {
        const auto* reference = column->as<vsql::CompoundIdentifier>();
        // A bare column is refused because nothing in it says which of the policy's sources it
        // belongs to.
        if (reference == nullptr) return false;
        const auto split = split_qualified_name(reference->parts);
        return split && policy_table_matches(source.view(), normalized_identifier_key(split->first).view());
    });
}

bool is_row_independent(const Planner& planner, const vsql::Expr& expr) {
    const ColumnsAndSubqueries found = scan(expr);
    return found.columns.empty() && !found.subquery && !contains_aggregate_call(planner.aggregate_registry, expr);
}

std::optional<ExactMetric> exact_metric_of(const Planner& planner, std::uint64_t id) {
    const CompiledPolicy* policy = active_compiled_policy(planner, id);
    if (policy == nullptr || !policy->parsed_constraint) return std::nullopt;
    // The work is done on a copy, so the compiled policy stays intact and the operands can be
    // moved out at the end. An aggregate call that survives the inlining means the constraint has
    // no per-row form, and the policy is declined.
    vsql::ExprPtr per_row = inline_policy_aggregates(vsql::clone(*policy->parsed_constraint), planner.aggregate_registry);
    if (!per_row || contains_aggregate_call(planner.aggregate_registry, *per_row)) return std::nullopt;
    // Only a comparison at the top of the expression counts. With amount > 100 as the per-row
    // form, the metric is amount, the operator ">" and the threshold 100. Two comparisons joined
    // by AND are declined, and so is 100 < amount, since the operands are not swapped to fit.
    auto* comparison = per_row->as<vsql::BinaryExpr>();
    if (comparison == nullptr) return std::nullopt;
    std::string op;
    if (comparison->op == vsql::BinaryOperator::Gt) op = ">";
    else if (comparison->op == vsql::BinaryOperator::GtEq) op = ">=";
    else return std::nullopt;
    // The threshold is compared with one maximum per key, so it must not vary from row to row
    // within that key.
    if (!comparison->left || !comparison->right || !is_row_independent(planner, *comparison->right)) {
        return std::nullopt;
    }
    // A metric that reads no column (count(*)'s 1) is the same for every
    // key: the check asks nothing of the rows, and the subquery is left to
    // the ordinary walk, whose per-row form beside its conditions keeps it a
    // semi join the engine runs from the outer rows (PostgreSQL computed the
    // grouped join partner over every key of the table).
    if (is_row_independent(planner, *comparison->left)) return std::nullopt;
    return ExactMetric{std::move(comparison->left), std::move(op), std::move(comparison->right)};
}

vsql::ExprPtr metric_check(vsql::ExprPtr value, const ExactMetric& metric) {
    // Anything other than ">" is taken as ">=", which holds because exact_metric_of produces just
    // these two spellings. The threshold is cloned so that one metric can serve several checks.
    const vsql::BinaryOperator op = metric.op == ">" ? vsql::BinaryOperator::Gt : vsql::BinaryOperator::GtEq;
    return binary_op(std::move(value), op, vsql::clone(*metric.threshold));
}

std::vector<std::uint64_t> candidate_ids(const Planner& planner, const NameKeySet& tables) {
    return candidate_policies_for_tables(planner.registry, tables);
}

std::optional<ChosenPolicy> choose_subquery_policy(const Planner& planner, const NameKeySet& outer,
                                                   const NameKeySet& inner, bool source_outside_outer) {
    // Candidates are looked up for both queries' tables together, while the loop below accepts
    // only a source that the subquery reads.
    NameKeySet both = outer;
    both.insert(inner.begin(), inner.end());
    for (const std::uint64_t id : candidate_ids(planner, both)) {
        const CompiledPolicy* policy = active_compiled_policy(planner, id);
        if (policy == nullptr || !filters_rows(policy->record.on_fail)) continue;
        for (const std::string& source : policy->record.sources) {
            const NameKey key = normalized_identifier_key(source);
            if (!policy_table_in(inner, key.view())) continue;
            // This moves on to the policy's next source, not to the next policy. With orders
            // outside, orders and items inside, and a policy listing orders then items, the flag
            // makes items the choice; without the flag it is orders.
            if (source_outside_outer && policy_table_in(outer, key.view())) continue;
            return ChosenPolicy{id, key};
        }
    }
    return std::nullopt;
}

bool column_of_source(const vsql::Expr& expr, const SourceTable& source) {
    if (const auto* compound = expr.as<vsql::CompoundIdentifier>()) {
        const auto split = split_qualified_name(compound->parts);
        if (!split) return false;
        const std::string qualifier = normalize_identifier(split->first);
        // When an alias was written only the alias is accepted, as in relation_answers_to; the
        // table name is compared only in its absence.
        if (source.alias ? qualifier != *source.alias : !policy_table_matches(source.name.view(), qualifier)) {
            return false;
        }
        // A name the table does not have is read from an enclosing query
        // that has a relation of the same name.
        if (source.columns != nullptr) return has_column(*source.columns, split->second);
        return true;
    }
    const auto* bare = expr.as<vsql::Identifier>();
    if (bare == nullptr) return false;
    const std::string column = normalize_identifier_part(ident_text(bare->name));
    if (source.columns != nullptr) return has_column(*source.columns, column);
    // Without catalog columns a bare name is judged by its prefix alone: for a table named orders
    // the prefix is o_, so o_total is taken as its column and total is not. An empty prefix
    // accepts nothing, since every name would start with it.
    const std::string prefix = alias_prefix_for_name(source.name.view());
    return !prefix.empty() && column.starts_with(prefix);
}

bool select_answers_to(const vsql::Select& select, std::string_view qualifier) {
    const std::string name = normalize_identifier(qualifier);
    bool found = false;
    for (const vsql::FromItem& item : select.from) {
        for_each_relation(item, [&](const vsql::Relation& relation) { found = found || relation_answers_to(relation, name); });
    }
    return found;
}

bool reads_only_source(const vsql::Expr& expr, const SourceTable& source) {
    const ColumnsAndSubqueries found = scan(expr);
    if (found.subquery) return false;
    // An expression that reads no column passes, as the test over an empty list is true. A caller
    // that needs at least one column of the source must ask reads_source too.
    return std::all_of(found.columns.begin(), found.columns.end(),
                       [&](const vsql::Expr* c) { return column_of_source(*c, source); });
}

bool has_unqualified_wildcard(const vsql::Select& select) {
    for (const vsql::SelectItem& item : select.projection) {
        if (!item.expr) continue;
        // A qualified star such as t.* is left out because it expands to the columns of t alone,
        // whatever else is joined.
        if (const auto* star = item.expr->as<vsql::Wildcard>(); star != nullptr && star->qualifier.empty()) return true;
        if (item.expr->is<vsql::ColumnsExpr>()) return true;
    }
    return false;
}

bool select_has_relation_alias(const vsql::Select& select, std::string_view alias) {
    bool found = false;
    for (const vsql::FromItem& item : select.from) {
        for_each_relation(item, [&](const vsql::Relation& relation) {
            // Only written aliases are compared here, so a table without one does not count even
            // if its name equals the alias sought. Use select_answers_to where table names matter
            // as well.
            if (const auto a = relation_alias(relation)) found = found || ascii_iequals(*a, alias);
        });
    }
    return found;
}

bool has_unaliased_computed_relation(const vsql::Select& select) {
    bool found = false;
    for (const vsql::FromItem& item : select.from) {
        for_each_relation(item, [&](const vsql::Relation& relation) {
            const auto* table = relation.as<vsql::NamedTable>();
            // A named table with arguments is a table function and counts as computed. Nested
            // joins and array join lists are exempt, so a missing alias on them does not block a
            // rewrite.
            const bool computed = table != nullptr ? table->has_args
                                                   : !relation.is<vsql::NestedJoin>() && !relation.is<vsql::ArrayJoinList>();
            if (computed && relation_alias_ident(relation) == nullptr) found = true;
        });
    }
    return found;
}

std::optional<std::size_t> from_item_for_column(const vsql::Select& select, const vsql::Expr& column) {
    if (select.from.empty()) return std::nullopt;
    const auto* compound = column.as<vsql::CompoundIdentifier>();
    if (compound == nullptr) {
        // With a single FROM item a bare column can have no other place, so index 0 is returned
        // without checking that a table there has it. With several items a bare column stays
        // undecided.
        if (select.from.size() == 1 && column.is<vsql::Identifier>()) return 0;
        return std::nullopt;
    }
    // A qualifier is checked even when there is just one item, so a reference to an enclosing
    // query gives nothing. For FROM a JOIN b, c the column b.x gives 0 and c.y gives 1.
    const auto split = split_qualified_name(compound->parts);
    if (!split) return std::nullopt;
    const std::string qualifier = normalize_identifier(split->first);
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < select.from.size(); ++i) {
        bool answers = false;
        // Matches are gathered per item: two relations of the same item answering to the qualifier
        // still give one index, while matches in two items end the search.
        for_each_relation(select.from[i],
                          [&](const vsql::Relation& r) { answers = answers || relation_answers_to(r, qualifier); });
        if (!answers) continue;
        if (chosen) return std::nullopt;  // two items answer to it: not certain
        chosen = i;
    }
    return chosen;
}

std::optional<std::size_t> from_item_for_expr(const vsql::Select& select, const vsql::Expr& expr) {
    const ColumnsAndSubqueries found = scan(expr);
    // References are counted, not distinct names, so a.x + a.x is declined although both would
    // lead to the same item.
    if (found.subquery || found.columns.size() > 1) return std::nullopt;
    if (found.columns.empty()) return select.from.size() == 1 ? std::optional<std::size_t>(0) : std::nullopt;
    return from_item_for_column(select, *found.columns.front());
}

bool holds_subquery(const vsql::Expr& expr) { return scan(expr).subquery; }

bool reads_source(const vsql::Expr& expr, const SourceTable& source) {
    const ColumnsAndSubqueries found = scan(expr);
    // Unlike reads_only_source this ignores subqueries: a source column read only inside a nested
    // query does not make it true, so holds_subquery has to be asked separately.
    return std::any_of(found.columns.begin(), found.columns.end(),
                       [&](const vsql::Expr* c) { return column_of_source(*c, source); });
}

const vsql::NamedTable* single_source_relation(const vsql::Select& select, const NameKey& source) {
    const vsql::NamedTable* found = nullptr;
    int count = 0;
    for (const vsql::FromItem& item : select.from) {
        for_each_relation(item, [&](const vsql::Relation& relation) {
            const auto* table = relation.as<vsql::NamedTable>();
            if (table == nullptr || table->has_args) return;
            // Tables are matched by name whatever their alias, so a self join of the source counts
            // twice.
            if (!policy_table_matches(source.view(), relation_name_of(table->name).view())) return;
            found = table;
            ++count;
        });
    }
    // With two occurrences it would be unclear which one the metric's columns should be read from,
    // so null is returned just as for no occurrence.
    return count == 1 ? found : nullptr;
}

vsql::ExprPtr metric_for_relation(const CompiledPolicy& policy, const vsql::Expr& metric,
                                  const vsql::NamedTable& table) {
    vsql::ExprPtr expr = expand_qualifier_aliases(vsql::clone(metric), policy.record.source_aliases);
    // An unaliased table must have at least one name part, because the last one is read without a
    // check.
    const vsql::Ident& name = table.alias ? table.alias->name : table.name.parts.back();
    vsql::Ident written = name;
    written.pos = {};
    NameMap qualifiers;
    // Every source of the policy is mapped to this one table, so the metric must read columns of
    // that table's source only, which is what subquery_source_decides establishes for policies
    // over several sources. For FROM orders AS o, orders.amount becomes o.amount.
    for (const std::string& source : policy.record.sources) {
        insert_by_identifier(qualifiers, source, ident_text(written));
        const auto parts = normalize_identifier_parts(source);
        // A source recorded as sales.orders is entered under orders too, since the metric may
        // qualify its columns with the short name.
        if (parts.size() > 1) insert_by_identifier(qualifiers, parts.back(), ident_text(written));
    }
    requalify_columns(expr, qualifiers);
    return expr;
}

namespace {
// Every column reference of one query's own scope, subqueries not entered.
class ScopeColumns : public ExpressionRead<ScopeColumns> {
public:
    std::vector<const vsql::Expr*> columns;
    vsql::Walk visit_identifier(const vsql::Identifier& e) { return note(e); }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& e) { return note(e); }

private:
    vsql::Walk note(const vsql::Expr& e) {
        columns.push_back(&e);
        return vsql::Walk::Continue;
    }
};
}  // namespace

bool reads_only_own_relations(const Planner& planner, const vsql::Query& query, const vsql::Select& outer) {
    // Only a plain SELECT body is considered; a query with no body or with another kind, such as a
    // UNION, is refused.
    const auto* select = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (select == nullptr) return false;
    std::vector<const vsql::Relation*> relations;
    for (const vsql::FromItem& item : select->from) for_each_relation(item, [&](const vsql::Relation& r) {
        relations.push_back(&r);
    });
    // The catalog's columns of every table read, when it knows them all.
    std::vector<const std::vector<std::string>*> known;
    for (const vsql::Relation* relation : relations) {
        const auto* table = relation->as<vsql::NamedTable>();
        const auto* columns = table ? source_table_of(planner, *table).columns : nullptr;
        if (columns == nullptr) {
            // One relation with unknown columns empties the whole list, because a bare name
            // missing from the other tables could still belong to it. Bare names are then not
            // tested at all.
            known.clear();
            break;
        }
        known.push_back(columns);
    }
    ScopeColumns walk;
    walk.traverse(query);
    for (const vsql::Expr* column : walk.columns) {
        if (const auto* compound = column->as<vsql::CompoundIdentifier>()) {
            const auto split = split_qualified_name(compound->parts);
            if (!split) return false;
            const std::string qualifier = normalize_identifier(split->first);
            const auto it = std::find_if(relations.begin(), relations.end(),
                                         [&](const vsql::Relation* r) { return relation_answers_to(*r, qualifier); });
            if (it == relations.end()) return false;
            // A name the table does not have is read from the outer query
            // when a relation there answers to the same qualifier; without
            // the table's columns that cannot be told.
            const auto* table = (*it)->as<vsql::NamedTable>();
            const auto* columns = table ? source_table_of(planner, *table).columns : nullptr;
            // With the columns known, the column must be among them. Without them, the qualifier
            // is trusted only if the outer SELECT has no relation answering to it: when both
            // queries read a table as o, o.x could belong to either, and the query is refused.
            if (columns != nullptr ? !has_column(*columns, split->second) : select_answers_to(outer, qualifier)) {
                return false;
            }
            continue;
        }
        const auto* bare = column->as<vsql::Identifier>();
        if (bare == nullptr || known.empty()) continue;
        // A bare name none of the tables has is an outer column. (Without
        // the catalog a bare outer name is left to the engine, which cannot
        // bind it inside the derived table and refuses the query.)
        if (std::none_of(known.begin(), known.end(), [&](const std::vector<std::string>* columns) {
                return has_column(*columns, bare->name.value);
            })) {
            return false;
        }
    }
    return true;
}

SourceTable source_table_of(const Planner& planner, const vsql::NamedTable& table) {
    SourceTable source;
    source.name = relation_name_of(table.name);
    if (table.alias) source.alias = normalize_identifier_part(ident_text(table.alias->name));
    // Until the catalog is synced the columns stay null, which makes column_of_source fall back to
    // the name prefix. The member is a plain pointer and owns nothing, so a SourceTable should not
    // be kept longer than the column list it points to.
    if (planner.catalog.synced) source.columns = lookup_table_info(planner.catalog, source.name.view());
    return source;
}

bool select_binds_column(const Planner& planner, const vsql::Select& select, const vsql::Identifier& column) {
    bool bound = false;
    for (const vsql::FromItem& item : select.from) {
        for_each_relation(item, [&](const vsql::Relation& relation) {
            const auto* table = relation.as<vsql::NamedTable>();
            // Derived tables and table functions are passed over, so a bare column that only one
            // of them supplies is reported as not bound. Once a table has matched, the rest are
            // skipped.
            if (bound || table == nullptr || table->has_args || table->name.parts.empty()) return;
            bound = column_of_source(column, source_table_of(planner, *table));
        });
    }
    return bound;
}

const vsql::Relation* append_inner_join(vsql::FromItem& item, vsql::QueryPtr query, std::string_view alias,
                       vsql::ExprPtr condition) {
    auto derived = std::make_unique<vsql::DerivedTable>();
    derived->subquery = std::move(query);
    // The column list of the alias is left empty, so the joined columns keep the names that the
    // query's own projection gives them.
    derived->alias = vsql::TableAlias{vsql::Ident(std::string(alias)), {}};
    vsql::Join join;
    join.op = vsql::JoinOperator::Inner;
    join.relation = std::move(derived);
    join.constraint = vsql::JoinConstraintKind::On;
    join.on = std::move(condition);
    item.joins.push_back(std::move(join));
    // The item owns the derived table on the heap, so this address stays the same when more joins
    // are appended and the list reallocates. That makes it usable as the node's identity for as
    // long as the join remains in the tree.
    return item.joins.back().relation.get();
}

}  // namespace quorvel
