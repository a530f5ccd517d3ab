#include "source_sets/derived_policy.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "base/internal_failure.h"
#include "base/text_util.h"
#include "catalog/catalog.h"
#include "catalog/semiring.h"
#include "base/rewrite_stats.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/predicates/projection_helpers.h"
#include "sql/builders.h"
#include "sql/relation_names.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "sql/walk_policies.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "sql/tree_names.h"

namespace quorvel {

namespace {

RewriteError unsupported(std::string message) {
    return RewriteError(UnsupportedError{ErrorKind::UnsupportedStatement, std::move(message)});
}

// How a derived table exposes a policy's aggregate argument.
struct DerivedPolicyColumn {
    vsql::ExprPtr argument;
    std::string argument_text;
    vsql::Ident column;
};

bool select_aggregates(const vsql::Select& select, const AggregateRegistry& aggregates) {
    if (select.group_by && (select.group_by->all || !select.group_by->exprs.empty())) return true;
    if (select.having) return true;
    for (const vsql::SelectItem& item : select.projection) {
        if (item.expr && item.expr->kind != vsql::ExprKind::Wildcard && contains_aggregate_call(aggregates, *item.expr)) {
            return true;
        }
    }
    return false;
}

// Whether a derived table's column list leaves every output of its body
// named: one name per item from the first on, over items that are no
// wildcard (whose columns could not be counted). Outputs past the list, the
// hidden columns among them, keep their own names.
bool alias_columns_name_outputs(const vsql::DerivedTable& derived, const vsql::Select& body) {
    const std::vector<vsql::Ident>& columns = derived.alias->columns;
    if (columns.empty()) return true;
    if (columns.size() > body.projection.size()) return false;
    return std::none_of(body.projection.begin(), body.projection.end(), [](const vsql::SelectItem& item) {
        return !item.expr || item.expr->kind == vsql::ExprKind::Wildcard || expands_into_columns(*item.expr);
    });
}

// Every FROM relation of the SELECT and of its joins, in order (nested joins
// are not entered: their relations are not the SELECT's own derived tables).
template <class Select, class Visit>
void for_each_from_relation(Select& select, Visit&& visit) {
    for (auto& item : select.from) {
        visit(item.relation);
        for (auto& join : item.joins) visit(join.relation);
    }
}

// Names (lower case) of the functions that return a set of rows where a
// projection calls them: each input row comes out once per element.
bool set_returning_function_name(std::string_view name) {
    static constexpr std::string_view names[] = {
        "unnest", "arrayjoin", "generate_series", "generate_subscripts", "range", "regexp_matches",
        "regexp_split_to_table", "string_to_table", "json_array_elements", "json_array_elements_text",
        "jsonb_array_elements", "jsonb_array_elements_text", "json_each", "json_each_text", "jsonb_each",
        "jsonb_each_text", "json_object_keys", "jsonb_object_keys", "json_populate_recordset",
        "jsonb_populate_recordset", "json_to_recordset", "jsonb_to_recordset", "jsonb_path_query",
        "aclexplode", "pg_options_to_table", "ts_parse", "ts_token_type", "ts_debug"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Whether a SELECT's own clauses call a set-returning function (ClickHouse
// evaluates arrayJoin in WHERE too) or its FROM has an ARRAY JOIN: either
// repeats the rows it reads.
struct RowRepeats : vsql::Visitor<RowRepeats, ScopeExpressions> {
    bool found = false;
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (call.name.parts.empty() || !set_returning_function_name(ascii_lower(call.name.parts.back().value)))
            return vsql::Walk::Continue;
        found = true;
        return vsql::Walk::Stop;
    }
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        if (!relation.as<vsql::ArrayJoinList>()) return vsql::Walk::Continue;
        found = true;
        return vsql::Walk::Stop;
    }
};

bool repeats_rows(const vsql::Select& body) {
    RowRepeats search;
    search.traverse(body);
    return search.found;
}

// Whether a derived table's query hands its outer query each row it reads
// once and by itself, so that an aggregate over the outer groups sees the
// rows the policy would judge: no DISTINCT, window (in its projection,
// QUALIFY, ORDER BY or WINDOW clause), row limit (LIMIT, OFFSET, FETCH,
// ClickHouse's LIMIT BY), QUALIFY, sample, nor a call or join that repeats
// rows. Otherwise its rows depend on those of the failing groups, and the
// derived table's own scope keeps the policy where its table is read.
bool passes_rows_through(const vsql::DerivedTable& derived, const vsql::Query& query, const vsql::Select& body) {
    if (body.distinct || !body.distinct_on.empty() || body.qualify || !body.windows.empty()) return false;
    if (query.limit || query.offset || query.fetch || query.limit_by) return false;
    if (computes_windows(body, query.order_by ? &*query.order_by : nullptr)) return false;
    if (derived.sample.has_value() || body.sample.has_value()) return false;
    bool sampled = false;
    for_each_from_relation(body, [&](const vsql::RelationPtr& relation) {
        const auto* table = relation ? relation->template as<vsql::NamedTable>() : nullptr;
        if (table != nullptr && table->sample.has_value()) sampled = true;
    });
    return !sampled && !repeats_rows(body);
}

// The body SELECT of a derived table the pass may carry policies through: an
// alias whose column list, if any, names the outputs by position (the outer
// predicate names the outputs as the outer query sees them), a plain SELECT
// body that does not aggregate and passes its rows through (a hidden column
// must not change its rows, and the outer groups must see the rows the
// policy judges), not made by the rewrite. The IN rewrite's join partner
// (`in_subquery`, and the query inside it of that name) checks its policy by
// its own metric: a check carried out of it would judge its keys' groups.
template <class Relation>
auto* carrying_body(Relation* relation, const AggregateRegistry& aggregates, const GeneratedRelationTest& generated) {
    using Select = std::conditional_t<std::is_const_v<Relation>, const vsql::Select, vsql::Select>;
    auto* derived = relation ? relation->template as<vsql::DerivedTable>() : nullptr;
    Select* none = nullptr;
    if (derived == nullptr || !derived->alias || !derived->subquery) return none;
    if (generated && generated(*derived)) return none;
    if (ascii_iequals(derived->alias->name.value, "in_subquery")) return none;
    auto& query = *derived->subquery;
    Select* body = query.body ? query.body->template as<vsql::Select>() : nullptr;
    if (body == nullptr || !passes_rows_through(*derived, query, *body)) return none;
    if (!alias_columns_name_outputs(*derived, *body)) return none;
    if (select_aggregates(*body, aggregates)) return none;
    return body;
}

bool all_sources_in(const CompiledPolicy& policy, const RelationNameSet& tables) {
    return std::all_of(policy.record.sources.begin(), policy.record.sources.end(),
                       [&](const std::string& s) { return policy_table_in(tables, s); });
}
bool no_source_in(const CompiledPolicy& policy, const RelationNameSet& tables) {
    return std::none_of(policy.record.sources.begin(), policy.record.sources.end(),
                        [&](const std::string& s) { return policy_table_in(tables, s); });
}

// A policy that may be carried: REMOVE, no required sources, sink or
// dimensions (a dimension join belongs to the scope that reads the source).
bool carriable_policy(const CompiledPolicy& policy) {
    const PolicyRecord& r = policy.record;
    return policy.active && filters_rows(r.on_fail) && r.required_sources.empty() && !r.sink &&
           r.dimension_tables.empty() && r.dimension_queries.empty();
}

// The call a carried constraint compares, when it is one the outer HAVING can
// recompute over a single column: one plain argument, no FILTER, ordering,
// WITHIN GROUP, window or parameters (a rebuilt call would drop them).
bool call_carries_exactly(const vsql::FunctionCall& call) {
    return call.args_kind == vsql::FunctionArgs::List && call.args.size() == 1 && !call.filter &&
           call.order_by.empty() && !call.limit && !call.has_within_group && call.over == vsql::OverKind::None &&
           !call.has_params && call.null_treatment == vsql::NullTreatment::None &&
           call.outer_null_treatment == vsql::NullTreatment::None;
}

std::optional<vsql::BinaryOperator> comparison_operator(vsql::BinaryOperator op) {
    if (vsql::is_comparison(op)) return op;
    return std::nullopt;
}

// The hidden column name of a policy's argument text.
std::string hidden_column_name(std::uint64_t id, std::string_view argument) {
    std::string text;
    for (char c : argument) {
        if (c == '.' || c == ' ' || c == '(' || c == ')' || c == '*' || c == '+' || c == '-' || c == '/') c = '_';
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) text.push_back(c);
    }
    return "__quorvel_filter_policy_" + std::to_string(id) + "_" + text;
}

// The output name of a projection item: its alias, a plain column's name,
// the last part of a qualified column; nothing for other items.
std::optional<vsql::Ident> output_name(const vsql::SelectItem& item) {
    if (!item.expr || expands_into_columns(*item.expr)) return std::nullopt;
    if (item.alias) return item.alias;
    if (const auto* id = item.expr->as<vsql::Identifier>()) return id->name;
    if (const auto* c = item.expr->as<vsql::CompoundIdentifier>(); c && !c->parts.empty()) return c->parts.back();
    return std::nullopt;
}

// The left operand's call of `agg(arg) op value`, or the error that says what
// is missing.
Result<const vsql::FunctionCall*> aggregate_call_of(const vsql::Expr& constraint, const AggregateRegistry& aggregates) {
    const auto* binary = constraint.as<vsql::BinaryExpr>();
    if (binary == nullptr || !binary->left) {
        return make_err(unsupported("derived policy propagation requires a comparison constraint"));
    }
    const auto* call = binary->left->as<vsql::FunctionCall>();
    if (call == nullptr || !is_aggregate_name(aggregates, vsql::to_sql(call->name))) {
        return make_err(unsupported("derived policy propagation requires an aggregate constraint"));
    }
    return call;
}

// Whether the item is a bare column that reads the argument `text`, a column
// qualified with the name of the one table the SELECT reads: no other
// relation can hold it, and no alias of the projection is named like it (an
// engine may read the alias there).
bool projects_bare_argument(const vsql::SelectItem& item, const vsql::Select& inner, std::string_view text) {
    const auto* column = item.expr->as<vsql::Identifier>();
    if (column == nullptr || inner.from.size() != 1 || !inner.from.front().joins.empty()) return false;
    const auto* table = inner.from.front().relation ? inner.from.front().relation->as<vsql::NamedTable>() : nullptr;
    if (table == nullptr || table->has_args || table->name.parts.empty()) return false;
    for (const vsql::SelectItem& other : inner.projection)
        if (other.alias && other.alias->value == column->name.value) return false;
    vsql::CompoundIdentifier qualified;
    qualified.parts = {table->alias ? table->alias->name : table->name.parts.back(), column->name};
    return vsql::to_sql(static_cast<const vsql::Expr&>(qualified)) == text;
}

// Whether the item projects the argument `text`: that expression, or the bare
// column standing for it.
bool projects_argument(const vsql::SelectItem& item, const vsql::Select& inner, std::string_view text) {
    return vsql::to_sql(*item.expr) == text || projects_bare_argument(item, inner, text);
}

// The wildcards of a projection: stars (but count(*)'s) and COLUMNS(...),
// anywhere in its items; COLUMNS(...) as an unqualified star.
struct ProjectionWildcards : vsql::Visitor<ProjectionWildcards, ScopeExpressions> {
    std::vector<std::vector<vsql::Ident>> qualifiers;
    const vsql::Wildcard* counted_rows = nullptr;
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (const vsql::Wildcard* star = counted_rows_star(call)) counted_rows = star;
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_wildcard(const vsql::Wildcard& star) {
        if (&star != counted_rows) qualifiers.push_back(star.qualifier);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_columns(const vsql::ColumnsExpr&) {
        qualifiers.emplace_back();
        return vsql::Walk::Continue;
    }
};

// Whether an item of the projection holds a wildcard, or expands a value
// into columns whose names the statement does not spell.
bool projection_has_wildcard(const vsql::Select& inner) {
    return std::any_of(inner.projection.begin(), inner.projection.end(), [](const vsql::SelectItem& item) {
        if (!item.expr) return false;
        if (expands_into_columns(*item.expr)) return true;
        ProjectionWildcards stars;
        stars.traverse(*item.expr);
        return !stars.qualifiers.empty();
    });
}

// How the inner projection exposes the policy's argument: the first item that
// projects exactly that expression under an output name, else a hidden name.
// Beside a wildcard no item's name is taken: the wildcard may bring in a
// column of that name that the engine reads in the item's place.
Result<DerivedPolicyColumn> propagate_derived_policy(std::uint64_t id, const vsql::Expr& constraint,
                                                     const vsql::Select& inner, const AggregateRegistry& aggregates) {
    Result<const vsql::FunctionCall*> call = aggregate_call_of(constraint, aggregates);
    if (!call) return make_err(std::move(call).error());
    vsql::ExprPtr argument = first_function_arg(*call.value());
    if (!argument) return make_err(unsupported("policy aggregate is missing an argument"));
    std::string text = vsql::to_sql(*argument);
    const bool beside_wildcard = projection_has_wildcard(inner);
    for (const vsql::SelectItem& item : inner.projection) {
        if (beside_wildcard) break;
        if (!item.expr || item.expr->kind == vsql::ExprKind::Wildcard) continue;
        std::optional<vsql::Ident> name = output_name(item);
        if (name && projects_argument(item, inner, text)) {
            name->pos = {};
            return DerivedPolicyColumn{std::move(argument), std::move(text), std::move(*name)};
        }
    }
    vsql::Ident hidden(hidden_column_name(id, text));
    return DerivedPolicyColumn{std::move(argument), std::move(text), std::move(hidden)};
}

// The name the outer query reads a carried column by: the derived table's
// column list renames the output at the same position; a hidden column,
// appended past the list, keeps its own. Nothing when that name is not the
// carried column's alone among the names the outer query sees (`d(amount)`
// over `region, amount` names the region `amount`).
std::optional<vsql::Ident> outer_column_name(const vsql::DerivedTable& derived, const vsql::Select& inner,
                                             const DerivedPolicyColumn& column) {
    const std::vector<vsql::Ident>& renamed = derived.alias->columns;
    if (renamed.empty()) return column.column;
    std::vector<std::optional<vsql::Ident>> seen;
    std::optional<std::size_t> carried;
    for (std::size_t position = 0; position < inner.projection.size(); ++position) {
        const vsql::SelectItem& item = inner.projection[position];
        const std::optional<vsql::Ident> name = output_name(item);
        seen.push_back(position < renamed.size() ? std::optional<vsql::Ident>(renamed[position]) : name);
        if (!carried && name && name->value == column.column.value && projects_argument(item, inner, column.argument_text))
            carried = position;
    }
    vsql::Ident outer = carried ? *seen[*carried] : column.column;
    outer.pos = {};
    const auto same = [&](const std::optional<vsql::Ident>& name) {
        return name && ascii_iequals(name->value, outer.value);
    };
    if (std::count_if(seen.begin(), seen.end(), same) != (carried ? 1 : 0)) return std::nullopt;
    return outer;
}

// agg(alias.column) op value, with the policy's DISTINCT.
Result<vsql::ExprPtr> check_derived_constraint(const vsql::Expr& constraint, const vsql::Ident& alias,
                                               const vsql::Ident& column) {
    const auto& binary = *constraint.as<vsql::BinaryExpr>();
    const auto op = comparison_operator(binary.op);
    if (!op) return make_err(unsupported("partial-push policy constraint uses unsupported comparison operator"));
    if (!binary.right) return make_err(unsupported("partial-push policy constraint must be a comparison"));
    const auto& call = *binary.left->as<vsql::FunctionCall>();
    auto rebuilt = std::make_unique<vsql::FunctionCall>();
    rebuilt->name = call.name;
    rebuilt->distinct = call.distinct;
    auto reference = std::make_unique<vsql::CompoundIdentifier>();
    vsql::Ident qualifier = alias;
    qualifier.pos = {};
    reference->parts = {std::move(qualifier), column};
    vsql::FunctionArg arg;
    arg.value = std::move(reference);
    rebuilt->args.push_back(std::move(arg));
    return binary_op(std::move(rebuilt), *op, vsql::clone(*binary.right));
}

// The constraint as written (a compiled form with averages decomposed into
// sum / count is no single aggregate call to carry), its policy aliases
// expanded and each source's qualifier renamed to the name the derived
// table's SELECT reads it under. Nothing when that SELECT does not read each
// source exactly once in its own FROM list: the derived table's scope then
// keeps the policy. The compiled form is copied when it is the text as
// written; otherwise the text is parsed, the parse counted in the statistics
// when they are given.
Result<vsql::ExprPtr> constraint_as_written(const CompiledPolicy& policy, RewriteStatsSlot* stats) {
    if (policy.parsed_constraint_as_written && policy.parsed_constraint) return vsql::clone(*policy.parsed_constraint);
    if (stats != nullptr) count_constraint_parse(*stats);
    return parse_constraint_expression(policy.record.constraint);
}

Result<std::optional<vsql::ExprPtr>> carried_constraint(const CompiledPolicy& policy, const vsql::Select& inner,
                                                        RewriteStatsSlot* stats) {
    Result<vsql::ExprPtr> parsed = constraint_as_written(policy, stats);
    if (!parsed) return make_err(std::move(parsed).error());
    vsql::ExprPtr expr = expand_qualifier_aliases(std::move(parsed).value(), policy.record.source_aliases);
    NameMap renames;
    for (const std::string& source : policy.record.sources) {
        const vsql::NamedTable* read = nullptr;
        int reads = 0;
        for_each_from_relation(inner, [&](const vsql::RelationPtr& relation) {
            const auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr;
            if (table != nullptr && policy_table_matches(source, relation_name_of(table->name).view())) {
                read = table;
                ++reads;
            }
        });
        if (reads != 1) return std::optional<vsql::ExprPtr>();
        vsql::Ident name = read->alias ? read->alias->name : read->name.parts.back();
        name.pos = {};
        vsql::Identifier reference;
        reference.name = std::move(name);
        renames[normalize_identifier(source)] = ident_text(reference.name);
    }
    requalify_columns(expr, renames);
    return std::optional<vsql::ExprPtr>(std::move(expr));
}

const PolicyIdSet64& empty_ids() {
    static const PolicyIdSet64 none;
    return none;
}

// Collection for one FROM relation.
Result<void> derive_table_factor_policies(const PolicyRegistry& registry, const vsql::Relation* relation,
                                          const RelationNameSet& outer_tables, const AggregateRegistry& aggregates,
                                          const GeneratedRelationTest& generated, RewriteStatsSlot* stats,
                                          DerivedPolicies& out) {
    const vsql::Select* inner = carrying_body(relation, aggregates, generated);
    if (inner == nullptr) return {};
    const vsql::Ident& alias = relation->as<vsql::DerivedTable>()->alias->name;
    const RelationNameSet inner_tables = collect_scope_tables(*inner).direct_tables;
    CarriedPolicies carried{inner, {}};
    for (const std::uint64_t id : candidate_policies_for_tables(registry, inner_tables)) {
        if (out.derived_policy_ids.contains(id)) continue;
        const CompiledPolicy& policy = *registry.compiled_policies[id];
        if (!carriable_policy(policy) || !all_sources_in(policy, inner_tables) || !no_source_in(policy, outer_tables)) {
            continue;
        }
        // A constraint that calls no function is per row: the derived
        // table's own scope filters its rows (as below, without the parse).
        if (!policy.constraint_calls_functions) continue;
        Result<std::optional<vsql::ExprPtr>> constraint = carried_constraint(policy, *inner, stats);
        if (!constraint) return make_err(std::move(constraint).error());
        if (!constraint.value()) continue;
        const vsql::Expr& expr = **constraint.value();
        // A per-row constraint needs no carrying: the derived table's own
        // scope filters its rows.
        if (!contains_aggregate_call(aggregates, expr)) continue;
        if (!non_distributive_aggregates(expr, aggregates).empty()) continue;
        Result<const vsql::FunctionCall*> call = aggregate_call_of(expr, aggregates);
        if (!call) return make_err(std::move(call).error());
        if (!call.value()->args.empty() && !call_carries_exactly(*call.value())) continue;
        Result<DerivedPolicyColumn> column = propagate_derived_policy(id, expr, *inner, aggregates);
        if (!column) return make_err(std::move(column).error());
        // (A name the outer query cannot read the column by leaves the
        // policy to the derived table's own scope.)
        const std::optional<vsql::Ident> outer =
            outer_column_name(*relation->as<vsql::DerivedTable>(), *inner, column.value());
        if (!outer) continue;
        Result<vsql::ExprPtr> predicate = check_derived_constraint(expr, alias, *outer);
        if (!predicate) return make_err(std::move(predicate).error());
        out.derived_policy_ids.insert(id);
        carried.policy_ids.insert(id);
        out.derived_predicates.push_back(std::move(predicate).value());
    }
    if (!carried.policy_ids.empty()) out.carried.push_back(std::move(carried));
    return {};
}

// The output names a FROM relation gives a wildcard, when they can be told:
// a table's column aliases or catalog columns, a derived table's named
// items. `source_unlisted` is set for a source of the policy that the
// catalog does not list: a table, whose columns, whatever their names, the
// wildcard yields after every item written before it.
std::optional<std::vector<std::string>> wildcard_columns(const vsql::Relation& relation, const PolicyRecord& record,
                                                         const CatalogIndex* catalog, bool& source_unlisted) {
    if (const auto* table = relation.as<vsql::NamedTable>(); table && !table->has_args && !table->name.parts.empty()) {
        if (table->alias && !table->alias->columns.empty()) {
            std::vector<std::string> names;
            for (const vsql::Ident& column : table->alias->columns) names.push_back(column.value);
            return names;
        }
        const std::string name = object_name_text(table->name);
        if (catalog != nullptr) {
            if (const std::vector<std::string>* listed = lookup_table_info(*catalog, name)) return *listed;
        }
        for (const std::string& source : record.sources) {
            if (!policy_table_matches(source, relation_name_of(table->name).view())) continue;
            source_unlisted = true;
            return std::vector<std::string>{};
        }
        return std::nullopt;
    }
    if (const auto* derived = relation.as<vsql::DerivedTable>(); derived && derived->subquery) {
        std::vector<std::string> names;
        if (derived->alias && !derived->alias->columns.empty()) {
            for (const vsql::Ident& column : derived->alias->columns) names.push_back(column.value);
            return names;
        }
        const auto* body = derived->subquery->body ? derived->subquery->body->as<vsql::Select>() : nullptr;
        if (body == nullptr) return std::nullopt;
        for (const vsql::SelectItem& item : body->projection) {
            ProjectionWildcards stars;
            if (item.expr) stars.traverse(*item.expr);
            if (!stars.qualifiers.empty()) return std::nullopt;
            if (std::optional<vsql::Ident> name = output_name(item)) names.push_back(name->value);
        }
        return names;
    }
    return std::nullopt;
}

// The FROM relations a wildcard with `qualifier` (empty: every one) reads,
// nested joins entered.
void wildcard_relations(const vsql::FromItem& item, const std::vector<vsql::Ident>& qualifier,
                        std::vector<const vsql::Relation*>& into) {
    const auto one = [&](const vsql::Relation* relation) {
        if (relation == nullptr) return;
        if (const auto* nested = relation->as<vsql::NestedJoin>(); nested && !nested->alias) {
            wildcard_relations(nested->item, qualifier, into);
            return;
        }
        if (qualifier.empty()) {
            into.push_back(relation);
            return;
        }
        const vsql::Ident* alias = relation_alias_ident(*relation);
        const auto* table = relation->as<vsql::NamedTable>();
        const vsql::Ident* name = alias != nullptr ? alias
                                  : table != nullptr && !table->name.parts.empty() ? &table->name.parts.back()
                                                                                   : nullptr;
        if (name == nullptr || ascii_iequals(name->value, qualifier.back().value)) into.push_back(relation);
    };
    one(item.relation.get());
    for (const vsql::Join& join : item.joins) one(join.relation.get());
}

// Whether a wildcard of the derived table's projection may bring in a column
// named `reserved` (ASCII case-insensitively, as DuckDB and SQLite match
// names): one of the relations it reads has it, or its columns cannot be
// told. `source_unlisted` is set when a wildcard reads a policy source that
// the catalog does not list, which may have a column of that name too.
bool wildcard_may_yield(const vsql::Select& inner, const std::string& reserved, const PolicyRecord& record,
                        const CatalogIndex* catalog, bool& source_unlisted) {
    for (const vsql::SelectItem& item : inner.projection) {
        if (!item.expr) continue;
        if (expands_into_columns(*item.expr)) return true;
        ProjectionWildcards stars;
        stars.traverse(*item.expr);
        for (const std::vector<vsql::Ident>& qualifier : stars.qualifiers) {
            std::vector<const vsql::Relation*> relations;
            for (const vsql::FromItem& from : inner.from) wildcard_relations(from, qualifier, relations);
            // A qualifier that names no relation of the FROM is a struct or
            // composite value's: its fields' names are not told.
            if (relations.empty()) return true;
            for (const vsql::Relation* relation : relations) {
                const std::optional<std::vector<std::string>> columns = wildcard_columns(*relation, record, catalog, source_unlisted);
                if (!columns) return true;
                for (const std::string& column : *columns)
                    if (ascii_iequals(column, reserved)) return true;
            }
        }
    }
    return false;
}

// Projection step for one carrying derived table: answers whether it added
// a column. A name the check reserves that the projection already has, under
// any letter case or through a wildcard, would be read in place of the added
// column: refused. A policy source that the catalog does not list, read
// through a wildcard, may have a column of that name too: the column then
// goes before every item, where the name reads it whatever the table holds
// (DuckDB and SQLite read the first output of a name, PostgreSQL refuses a
// name that two outputs have, ClickHouse reads an alias before a column).
Result<bool> add_deferred_policy_projection(vsql::Select& inner, const PolicyIdSet64& ids,
                                            const PolicyRegistry& registry, const AggregateRegistry& aggregates,
                                            RewriteStatsSlot* stats, const CatalogIndex* catalog) {
    bool appended = false;
    std::vector<std::uint64_t> ordered(ids.begin(), ids.end());
    std::sort(ordered.begin(), ordered.end());
    // Each policy's column as the outer check names it: read off the
    // projection as it was when the check was built, before any policy's
    // hidden column joined it (two policies over one argument each name
    // their own).
    std::vector<std::pair<const CompiledPolicy*, DerivedPolicyColumn>> columns;
    for (const std::uint64_t id : ordered) {
        const CompiledPolicy* policy =
            id < registry.compiled_policies.size() ? registry.compiled_policies[id].get() : nullptr;
        if (policy == nullptr || !policy->active) continue;
        Result<std::optional<vsql::ExprPtr>> constraint = carried_constraint(*policy, inner, stats);
        if (!constraint || !constraint.value()) internal_failure("hidden projection should succeed for deferred policy");
        Result<DerivedPolicyColumn> column = propagate_derived_policy(id, **constraint.value(), inner, aggregates);
        if (!column) internal_failure("hidden projection should succeed for deferred policy");
        columns.emplace_back(policy, std::move(column).value());
    }
    for (auto& [policy, c] : columns) {
        bool present = false;
        for (const vsql::SelectItem& item : inner.projection) {
            std::optional<vsql::Ident> name = output_name(item);
            if (!name || !ascii_iequals(name->value, c.column.value)) continue;
            if (name->value != c.column.value || !projects_argument(item, inner, c.argument_text)) {
                return make_err(unsupported("the derived table projects '" + c.column.value +
                                            "', a name the policy check reserves, as another expression"));
            }
            present = true;
            break;
        }
        if (present) continue;
        bool source_unlisted = false;
        if (wildcard_may_yield(inner, c.column.value, policy->record, catalog, source_unlisted)) {
            return make_err(unsupported("a wildcard of the derived table may project '" + c.column.value +
                                        "', a name the policy check reserves"));
        }
        vsql::SelectItem added = expr_with_alias(std::move(c.argument), c.column.value);
        if (source_unlisted) {
            inner.projection.insert(inner.projection.begin(), std::move(added));
        } else {
            inner.projection.push_back(std::move(added));
        }
        appended = true;
    }
    return appended;
}

// A derived table that was given hidden columns: its alias, and the output
// names of the columns its statement asked for, when every item of its
// projection has one (no wildcard, no unnamed computed item).
struct WidenedTable {
    const vsql::Ident* alias = nullptr;
    std::optional<std::vector<vsql::Ident>> names;
};

std::optional<std::vector<vsql::Ident>> stated_output_names(const vsql::DerivedTable& derived,
                                                            const vsql::Select& inner) {
    const std::vector<vsql::Ident>& renamed = derived.alias->columns;
    std::vector<vsql::Ident> names;
    for (const vsql::SelectItem& item : inner.projection) {
        if (!item.expr || item.expr->is<vsql::Wildcard>()) return std::nullopt;
        std::optional<vsql::Ident> name =
            names.size() < renamed.size() ? std::optional<vsql::Ident>(renamed[names.size()]) : output_name(item);
        if (!name) return std::nullopt;
        name->pos = {};
        names.push_back(std::move(*name));
    }
    return names;
}

bool names_relation(const vsql::Ident& name, const vsql::Ident& alias) { return ascii_iequals(name.value, alias.value); }

const WidenedTable* widened_named(const std::vector<vsql::Ident>& qualifier, const std::vector<WidenedTable>& widened) {
    if (qualifier.size() != 1) return nullptr;
    for (const WidenedTable& w : widened)
        if (names_relation(qualifier.front(), *w.alias)) return &w;
    return nullptr;
}

RewriteError wildcard_refusal(const vsql::Ident& alias) {
    return unsupported("a wildcard over the derived table " + vsql::to_sql(alias) +
                       ", to which a policy check adds a column, where its columns cannot be listed");
}

// Whether an expression reads a widened derived table whole, other than as
// a projection item of its own: a star or COLUMNS(...) anywhere in it, a
// qualified star of the table, or the table's alias as a row value.
struct WholeRowWalk : vsql::Visitor<WholeRowWalk, ScopeExpressions> {
    const std::vector<WidenedTable>* widened = nullptr;
    const WidenedTable* found = nullptr;
    const vsql::Wildcard* counted_rows = nullptr;  // the star of count(*), which no added column changes

    vsql::Walk hit(const WidenedTable& w) {
        found = &w;
        return vsql::Walk::Stop;
    }
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (const vsql::Wildcard* star = counted_rows_star(call)) counted_rows = star;
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_wildcard(const vsql::Wildcard& w) {
        if (&w == counted_rows) return vsql::Walk::Continue;
        if (w.qualifier.empty()) return hit(widened->front());
        if (const WidenedTable* t = widened_named(w.qualifier, *widened)) return hit(*t);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_columns(const vsql::ColumnsExpr&) { return hit(widened->front()); }
    vsql::Walk visit_identifier(const vsql::Identifier& id) {
        for (const WidenedTable& w : *widened)
            if (names_relation(id.name, *w.alias)) return hit(w);
        return vsql::Walk::Continue;
    }
};

// The columns a wildcard item of the outer SELECT gives of a widened table:
// the names the derived table's statement asked for, less those it excludes,
// each under the name it renames it to.
Result<void> list_columns(const vsql::Wildcard& star, const WidenedTable& table,
                          std::vector<vsql::SelectItem>& into) {
    if (!table.names || !star.replace.empty()) return make_err(wildcard_refusal(*table.alias));
    for (const vsql::Ident& name : *table.names) {
        const bool excluded = std::any_of(star.exclude.begin(), star.exclude.end(), [&](const vsql::ObjectName& e) {
            return !e.parts.empty() && ascii_iequals(e.parts.back().value, name.value);
        });
        if (excluded) continue;
        auto column = std::make_unique<vsql::CompoundIdentifier>();
        vsql::Ident qualifier = *table.alias;
        qualifier.pos = {};
        column->parts.push_back(std::move(qualifier));
        column->parts.push_back(name);
        vsql::SelectItem item = unnamed_item(std::move(column));
        for (const vsql::WildcardRename& r : star.rename) {
            if (!r.column.parts.empty() && ascii_iequals(r.column.parts.back().value, name.value)) item.alias = r.name;
        }
        into.push_back(std::move(item));
    }
    return {};
}

// No column a policy check adds reaches the result: every wildcard of the
// outer SELECT over a widened derived table becomes the list of the columns
// the statement asked for, or the statement is refused. A bare star is
// listed only when the widened table is the SELECT's one relation.
Result<void> list_wildcards_over(vsql::Select& select, const std::vector<WidenedTable>& widened) {
    if (widened.empty()) return {};
    const bool single = select.from.size() == 1 && select.from.front().joins.empty();
    std::vector<vsql::SelectItem> projection;
    for (vsql::SelectItem& item : select.projection) {
        const auto* star = item.expr ? item.expr->as<vsql::Wildcard>() : nullptr;
        if (star != nullptr) {
            const WidenedTable* table = star->qualifier.empty() ? (single ? &widened.front() : nullptr)
                                                                : widened_named(star->qualifier, widened);
            if (star->qualifier.empty() && table == nullptr) return make_err(wildcard_refusal(*widened.front().alias));
            if (table != nullptr) {
                if (Result<void> listed = list_columns(*star, *table, projection); !listed) return listed;
                continue;
            }
        } else if (item.expr) {
            WholeRowWalk walk;
            walk.widened = &widened;
            walk.traverse(*item.expr);
            if (walk.found) return make_err(wildcard_refusal(*walk.found->alias));
        }
        projection.push_back(std::move(item));
    }
    // The table read as a row value where rows are grouped, partitioned or
    // told apart would take the added column in: GROUP BY x, DISTINCT ON (x),
    // PARTITION BY x of a named window.
    std::vector<const vsql::Expr*> clauses = {select.having.get(), select.qualify.get()};
    if (select.group_by)
        for (const vsql::ExprPtr& e : select.group_by->exprs) clauses.push_back(e.get());
    for (const vsql::ExprPtr& e : select.distinct_on) clauses.push_back(e.get());
    for (const vsql::NamedWindow& window : select.windows) {
        for (const vsql::ExprPtr& e : window.spec.partition_by) clauses.push_back(e.get());
        for (const vsql::OrderByItem& order : window.spec.order_by) clauses.push_back(order.expr.get());
    }
    for (const vsql::Expr* clause : clauses) {
        if (clause == nullptr) continue;
        WholeRowWalk walk;
        walk.widened = &widened;
        walk.traverse(*clause);
        if (walk.found) return make_err(wildcard_refusal(*walk.found->alias));
    }
    select.projection = std::move(projection);
    return {};
}

}  // namespace

Result<std::optional<DerivedPolicies>> collect_derived_policies(const PolicyRegistry& registry,
                                                                        const vsql::Select& select,
                                                                        const AggregateRegistry& aggregates,
                                                                        const GeneratedRelationTest& generated,
                                                                        RewriteStatsSlot* stats) {
    if (!select_aggregates(select, aggregates)) return std::optional<DerivedPolicies>();
    // Only a constraint that calls a function can aggregate and be carried.
    if (registry.function_policy_count == 0) return std::optional<DerivedPolicies>();
    const RelationNameSet outer_tables = collect_scope_tables(select).direct_tables;
    DerivedPolicies out;
    std::optional<RewriteError> failure;
    for_each_from_relation(select, [&](const vsql::RelationPtr& relation) {
        if (failure) return;
        Result<void> done = derive_table_factor_policies(registry, relation.get(), outer_tables, aggregates, generated,
                                                         stats, out);
        if (!done) failure.emplace(std::move(done).error());
    });
    if (failure) return make_err(std::move(*failure));
    if (out.derived_predicates.empty()) return std::optional<DerivedPolicies>();
    if (Result<void> ok = check_single_grouping(select); !ok) return make_err(std::move(ok).error());
    return std::optional<DerivedPolicies>(std::move(out));
}

Result<void> apply_deferred_derived_policies(vsql::Select& select, const DerivedPolicies& derived,
                                             const PolicyRegistry& registry, const AggregateRegistry& aggregates,
                                             const GeneratedRelationTest& generated, RewriteStatsSlot* stats,
                                             const CatalogIndex* catalog) {
    std::optional<RewriteError> failure;
    std::vector<WidenedTable> widened;
    for_each_from_relation(select, [&](vsql::RelationPtr& relation) {
        if (failure) return;
        vsql::Select* body = carrying_body(relation.get(), aggregates, generated);
        if (body == nullptr) return;
        const PolicyIdSet64& ids = carried_policy_ids_for(derived, *body);
        if (ids.empty()) return;
        auto& derived_table = *relation->as<vsql::DerivedTable>();
        std::optional<std::vector<vsql::Ident>> names = stated_output_names(derived_table, *body);
        const std::size_t stated = body->projection.size();
        const vsql::Expr* first = stated > 0 ? body->projection.front().expr.get() : nullptr;
        Result<bool> done = add_deferred_policy_projection(*body, ids, registry, aggregates, stats, catalog);
        if (!done) {
            failure.emplace(std::move(done).error());
            return;
        }
        if (!done.value()) return;
        // A column list that names every stated column names the hidden ones
        // too, appended after them: ClickHouse wants one name per column.
        std::vector<vsql::Ident>& listed = derived_table.alias->columns;
        if (listed.size() == stated && stated > 0 && body->projection.front().expr.get() == first) {
            for (std::size_t i = stated; i < body->projection.size() && body->projection[i].alias; ++i)
                listed.push_back(*body->projection[i].alias);
        }
        widened.push_back({&derived_table.alias->name, std::move(names)});
    });
    if (failure) return make_err(std::move(*failure));
    return list_wildcards_over(select, widened);
}

void fold_derived_predicates(vsql::Select& select, const DerivedPolicies& derived) {
    for (const vsql::ExprPtr& predicate : derived.derived_predicates) {
        select.having = select.having ? and_expr(std::move(select.having), vsql::clone(*predicate))
                                      : vsql::clone(*predicate);
    }
}

const PolicyIdSet64& carried_policy_ids_for(const DerivedPolicies& derived, const vsql::Select& body) {
    for (const CarriedPolicies& c : derived.carried)
        if (c.derived_body == &body) return c.policy_ids;
    return empty_ids();
}

}  // namespace quorvel
