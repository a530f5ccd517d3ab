// The statement driver of the full-push rewrite. A query, INSERT, UPDATE or
// MERGE has every query inside it rewritten scope by scope (scope_walk.h);
// an INSERT first takes its target's catalog columns and plans its output
// policies; an UPDATE then gets its tables' predicates and ON FAIL actions
// applied to the UPDATE itself; a MERGE gets its named USING source wrapped
// in a filtered derived table. Every other form is left as it is.
//
// After the rewrite, every candidate policy of the statement must have been
// enforced somewhere; one that was not would be left unapplied, so the
// statement is refused.
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/scope/statement_rewrite.h"
#include "sql/tree_names.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "catalog/catalog.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "planner/analysis_timing.h"
#include "planner/transform.h"
#include "registry/coverage.h"
#include "registry/policy_registry.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/scope/scope_planning.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/policy_predicates.h"
#include "rewriter/scope/scope_walk.h"
#include "rewriter/scope/update_merge_predicates.h"
#include "rewriter/policy_inputs/insert_output_policies.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/query_settings.h"
#include "sql/relation_names.h"
#include "sql/statement_description.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/stack_room.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

std::string rendered_name(const vsql::ObjectName& name) { return object_name_text(name); }

RewriteContext statement_context(const Planner& planner, const TransformOptions& options) {
    RewriteContext context;
    context.aggregate_registry = clone_aggregate_registry(planner.aggregate_registry);
    context.ui_stream_endpoint = options.ui_stream_endpoint;
    context.collect_stats = options.collect_stats;
    context.dialect = options.dialect.value_or(planner.default_dialect);
    return context;
}

RewriteStatsSlot* stats_of(const Planner& planner, const RewriteContext& context) {
    return context.collect_stats ? &planner.stats : nullptr;
}

void log_plan(const Planner& planner, const RewriteContext& context, const PolicyPlan& summary) {
    push_policy_plan(planner.policy_plans, summary);
    if (RewriteStatsSlot* stats = stats_of(planner, context)) {
        add_policy_counts(*stats, summary.candidate_policies, summary.applicable_policies, summary.dominated_policies);
    }
}

const vsql::Select* plain_select(const vsql::Query* query) {
    if (query == nullptr || !query->body || query->body->kind != vsql::BodyKind::Select) return nullptr;
    return static_cast<const vsql::Select*>(query->body.get());
}

// The output name of a projection item: its alias, or the (last) name of a
// plain column reference.
std::optional<std::string> item_output_name(const vsql::SelectItem& item) {
    if (item.alias) return ascii_lower(item.alias->value);
    if (!item.expr) return std::nullopt;
    if (item.expr->kind == vsql::ExprKind::Identifier) {
        return ascii_lower(static_cast<const vsql::Identifier&>(*item.expr).name.value);
    }
    if (item.expr->kind == vsql::ExprKind::CompoundIdentifier) {
        const auto& parts = static_cast<const vsql::CompoundIdentifier&>(*item.expr).parts;
        if (!parts.empty()) return ascii_lower(parts.back().value);
    }
    return std::nullopt;
}

// The INSERT columns by position over the source's projection. After a
// wildcard (or COLUMNS(...), or an item that expands a value into columns)
// the positions of the later items are unknown, so no INSERT column is mapped
// from it or past it.
ProjectionAliases insert_projection_aliases(const vsql::Insert& insert) {
    ProjectionAliases aliases;
    const vsql::Select* select = plain_select(insert.source.get());
    if (select == nullptr) return aliases;
    bool past_wildcard = false;
    for (std::size_t position = 0; position < select->projection.size(); ++position) {
        const vsql::SelectItem& item = select->projection[position];
        const bool wildcard = item.expr && (item.expr->kind == vsql::ExprKind::Wildcard ||
                                            item.expr->kind == vsql::ExprKind::Columns ||
                                            expands_into_columns(*item.expr));
        past_wildcard = past_wildcard || wildcard;
        if (!past_wildcard && position < insert.columns.size() && item.expr) {
            resolve_output_alias(aliases, ascii_lower(insert.columns[position].value), vsql::clone(*item.expr));
        }
        if (wildcard) continue;
        if (const auto name = item_output_name(item); name && item.expr && !aliases.outputs.contains(*name)) {
            aliases.outputs.emplace(*name, vsql::clone(*item.expr));
        }
    }
    return aliases;
}

// What an output plan needs of the source query: the main SELECT reads the
// hidden columns of the aggregation CTE by name, so it must neither write
// them (a wildcard would) nor choose its rows after the check (a limit), and
// the CTE's SELECT must be the one that computes the terms.
Result<void> check_output_plan_source(const vsql::Query& source, const InsertOutputState& plan) {
    const auto refuse = [](const std::string& what) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement, what + " under INSERT output policies"));
    };
    const auto limits = [](const vsql::Query& query) {
        return query.limit || query.offset || query.fetch || query.limit_by;
    };
    if (limits(source)) return refuse("a source query with LIMIT, OFFSET or FETCH");
    if (const vsql::Select* main = plain_select(&source)) {
        for (const vsql::SelectItem& item : main->projection) {
            if (item.expr && item.expr->kind == vsql::ExprKind::Wildcard) {
                return refuse("a wildcard in the main SELECT of the source query");
            }
        }
    }
    if (source.with) {
        for (const vsql::Cte& cte : source.with->ctes) {
            if (cte.name.value != plan.output_cte_name) continue;
            if (cte.query && limits(*cte.query)) return refuse("an aggregation CTE with LIMIT, OFFSET or FETCH");
            break;
        }
    }
    return {};
}

// The CTE the rows an INSERT writes are named in for their check.
constexpr std::string_view kWrittenRows = "__quorvel_written";

RewriteError write_refused(const std::string& what) {
    return not_supported_yet(ErrorKind::UnsupportedStatement, what);
}

// The active policies without a sink whose sources include the written
// table: they hide rows of it, so a row they would hide is not written.
std::vector<std::uint64_t> written_table_policies(const Planner& planner, const NameKey& target) {
    const PolicyRegistry& registry = planner.registry;
    NameKeySet tables;
    tables.insert(target);
    PolicyIdMerge merge = policy_id_cursor(lookup_candidate_policy_sets(registry, tables, std::nullopt, true),
                                           registry.compiled_policies);
    std::vector<std::uint64_t> ids;
    while (const auto id = merge_active_policy_ids(merge)) {
        const CompiledPolicy& policy = *registry.compiled_policies[*id];
        if (policy.record.sink) continue;
        for (const std::string& source : policy.record.sources) {
            if (policy_table_matches(source, target.view())) {
                ids.push_back(*id);
                break;
            }
        }
    }
    return ids;
}

// DEFAULT, in parentheses or not.
bool is_default_value(const vsql::Expr& value) { return inside_parentheses(value).kind == vsql::ExprKind::Default; }

// What a write sets into a column, for the check of the row written.
vsql::ExprPtr written_value(const vsql::Ident& column, const vsql::Expr& value) {
    return is_default_value(value) ? default_written_value(column.value) : vsql::clone(value);
}

// The check of one written row under a policy of the written table: its
// per-row form over the written values, read as columns of the CTE that
// names them; a column of `defaulted` (lower-cased) is read as
// default_written_value.
Result<vsql::ExprPtr> written_row_check(const Planner& planner, std::uint64_t id, const std::string& target,
                                        const std::vector<vsql::Ident>& columns,
                                        const std::unordered_set<std::string>& defaulted, RewriteStatsSlot* stats) {
    const CompiledPolicy& policy = *planner.registry.compiled_policies[id];
    const PolicyRecord& record = policy.record;
    if (record.sources.size() != 1) {
        return make_err(write_refused("an INSERT into a table that a policy over several tables covers"));
    }
    if (policy.aggregate_analysis.aggregate_count > 0 && !policy.per_row_constraint) {
        return make_err(write_refused("an INSERT into a table whose aggregate policy has no per-row form"));
    }
    const PolicyHandle handle{planner, id, stats};
    Result<vsql::ExprPtr> chosen = policy_rewrite_constraint(handle, record.constraint);
    if (!chosen) return chosen;
    vsql::ExprPtr expr = expand_qualifier_aliases(std::move(chosen).value(), record.source_aliases);
    // The policy may name the table as its source is written, or as the
    // INSERT names it: both stand for the written row.
    NameMap to_target = single_identifier_map(trim_unicode_white_space(record.sources.front()), target);
    requalify_columns(expr, to_target);
    ProjectionAliases written;
    for (const vsql::Ident& column : columns) {
        if (defaulted.contains(ascii_lower(column.value))) {
            written.outputs.insert_or_assign(ascii_lower(column.value), default_written_value(column.value));
            continue;
        }
        auto reference = std::make_unique<vsql::CompoundIdentifier>();
        reference->parts.push_back(sql_ident(kWrittenRows));
        vsql::Ident part = column;
        part.pos = {};
        reference->parts.push_back(std::move(part));
        written.outputs.insert_or_assign(ascii_lower(column.value), std::move(reference));
    }
    // A column the INSERT does not write gets its default: not a value the
    // check can read, so the statement fails here (not projected).
    return replace_output_references(std::move(expr), target, written);
}

// A column reference inside a subquery of a constraint, qualified by one of
// the policy's sources (or their aliases), to a column a write sets: the
// check of the written row puts the written values in place of the
// constraint's own columns only, so such a subquery would judge the row by
// its old value (or by a name the write's check cannot read).
struct SubqueryReadsAssigned : vsql::Visitor<SubqueryReadsAssigned> {
    const NameKeySet* sources = nullptr;
    const std::unordered_set<std::string>* assigned = nullptr;
    int depth = 0;
    bool found = false;

    vsql::Walk enter_query(const vsql::Query&) {
        ++depth;
        return vsql::Walk::Continue;
    }
    void leave_query(const vsql::Query&) { --depth; }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& column) {
        if (depth == 0 || column.parts.size() < 2) return vsql::Walk::Continue;
        const vsql::Ident& qualifier = column.parts[column.parts.size() - 2];
        if (sources->contains(normalized_identifier_key(ident_text(qualifier))) &&
            assigned->contains(ascii_lower(column.parts.back().value))) {
            found = true;
            return vsql::Walk::Stop;
        }
        return vsql::Walk::Continue;
    }
};

// Whether a subquery of the policy's constraint reads one of the columns.
bool constraint_subquery_reads(const Planner& planner, std::uint64_t id,
                               const std::unordered_set<std::string>& columns) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    if (columns.empty() || id >= slots.size() || !slots[id]) return false;
    const CompiledPolicy& policy = *slots[id];
    Result<vsql::ExprPtr> constraint = policy_constraint_for_id(planner.registry, id, policy.record.constraint, nullptr);
    if (!constraint || !constraint.value()) return false;
    NameKeySet sources;
    for (const std::string& source : policy.record.sources) {
        const std::vector<std::string> parts = normalize_identifier_parts(source);
        if (!parts.empty()) sources.insert(NameKey(parts.back()));
    }
    for (const auto& [alias, table] : policy.record.source_aliases) sources.insert(normalized_identifier_key(alias));
    SubqueryReadsAssigned walk;
    walk.sources = &sources;
    walk.assigned = &columns;
    walk.traverse(*constraint.value());
    return walk.found;
}

RewriteError subquery_reads_written_column_refusal(std::string_view write) {
    return not_supported_yet(ErrorKind::UnsupportedStatement,
                             std::string(write) + " that writes a column a subquery of its policy's constraint reads");
}

// Whether a subquery of the policy's constraint reads its source's row from
// outside (by the source's name or an alias of the policy): the row an
// INSERT adds has no old values there, and the columns it does not write
// take defaults the check cannot know.
bool constraint_subquery_reads_row(const Planner& planner, std::uint64_t id) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    if (id >= slots.size() || !slots[id]) return false;
    const PolicyRecord& record = slots[id]->record;
    Result<vsql::ExprPtr> constraint = policy_constraint_for_id(planner.registry, id, record.constraint, nullptr);
    if (!constraint || !constraint.value()) return false;
    std::vector<std::string> names = record.sources;
    for (const auto& [alias, table] : record.source_aliases) names.push_back(alias);
    return subquery_reads_outer_columns(*constraint.value(), names);
}

RewriteError subquery_reads_inserted_row_refusal(std::string_view write) {
    return not_supported_yet(ErrorKind::UnsupportedStatement,
                             std::string(write) + " that inserts a row a subquery of its policy's constraint reads");
}

std::unordered_set<std::string> assigned_columns(const std::vector<vsql::Assignment>& assignments) {
    std::unordered_set<std::string> assigned;
    for (const vsql::Assignment& a : assignments)
        for (const vsql::ObjectName& column : a.targets)
            if (!column.parts.empty()) assigned.insert(ascii_lower(column.parts.back().value));
    return assigned;
}

// An INSERT into a table that policies without a sink cover writes only the
// rows they pass: its source becomes
//   WITH __quorvel_written (columns) AS (<source>) SELECT * FROM __quorvel_written WHERE <check>
// where the check is the policy's condition (REMOVE), or its kill guard
// (KILL, and a UDF named kill or quorvel_kill; the CTE then MATERIALIZED).
// A row written beside a hidden one of the same key fails on that key, and
// the failure tells the hidden row is there: a write of a key column the
// catalog declares for a policed table is refused. On SQLite every row of a
// table has a rowid, hidden rows included, named rowid, _rowid_ and oid
// (unless a column of the table takes the name) and unique whether or not
// the catalog declares a key: a write of it is refused too.
Result<void> refuse_written_keys(const Planner& planner, std::string_view target,
                                 const std::unordered_set<std::string>& written_columns, std::string_view what,
                                 SqlDialect dialect) {
    if (dialect == SqlDialect::Sqlite) {
        const std::vector<std::string>* columns = catalog_columns_named(planner.catalog, target);
        for (const std::string_view name : {"rowid", "_rowid_", "oid"}) {
            if (!written_columns.contains(std::string(name))) continue;
            if (columns && std::any_of(columns->begin(), columns->end(),
                                       [&](const std::string& column) { return ascii_iequals(column, name); })) {
                continue;
            }
            return make_err(write_refused(std::string(what) + " writing the rowid of a policed table by the name " +
                                          std::string(name) + " (a collision with a hidden row's rowid would tell " +
                                          "it is there)"));
        }
    }
    for (const std::string& key : unique_columns_any_naming(planner.catalog, target)) {
        if (!written_columns.contains(ascii_lower(key))) continue;
        return make_err(write_refused(std::string(what) + " writing the key column " + key +
                                      " of a policed table (a collision with a hidden row's key would tell it is "
                                      "there)"));
    }
    return {};
}

// The checks judge the rows the source gives; these forms have the engine
// write values of its own (defaults, a conflict's update), or act on the
// rows already there: into a policed table or a policy's sink they are
// refused.
Result<void> refuse_unchecked_insert_forms(const vsql::Insert& insert, std::string_view into) {
    const std::string target(into);
    if (!insert.source) return make_err(write_refused("an INSERT of DEFAULT VALUES into " + target));
    if (insert.on_conflict || insert.or_action != vsql::InsertOr::None) {
        return make_err(write_refused("an INSERT that may act on rows already there (ON CONFLICT, OR REPLACE, OR "
                                      "IGNORE) into " + target));
    }
    return {};
}

// The value lists an INSERT's source gives its columns by position, where
// PostgreSQL types an untyped literal by the column written: the projection
// of its SELECT, each of its VALUES rows (in parentheses or not); nothing
// for a body of another kind (a set operation types its columns itself) or
// a wildcard.
bool written_value_lists(vsql::QueryBody& body, std::vector<std::vector<vsql::ExprPtr*>>& lists) {
    if (auto* nested = body.as<vsql::NestedQuery>()) {
        return nested->query && nested->query->body && written_value_lists(*nested->query->body, lists);
    }
    std::vector<vsql::ExprPtr*> list;
    if (auto* select = body.as<vsql::Select>()) {
        for (vsql::SelectItem& item : select->projection) {
            if (!item.expr || item.expr->is<vsql::Wildcard>() || item.expr->is<vsql::ColumnsExpr>() ||
                expands_into_columns(*item.expr))
                return false;
            list.push_back(&item.expr);
        }
        lists.push_back(std::move(list));
        return true;
    }
    if (auto* values = body.as<vsql::ValuesBody>()) {
        for (std::vector<vsql::ExprPtr>& row : values->rows) {
            std::vector<vsql::ExprPtr*> items;
            for (vsql::ExprPtr& value : row) items.push_back(&value);
            lists.push_back(std::move(items));
        }
        return true;
    }
    return false;
}

// coalesce(value, (NULL::table).column): the value with the type of the
// written column, as an INSERT gives it an untyped literal.
vsql::ExprPtr typed_as_written_column(vsql::ExprPtr value, const vsql::ObjectName& table, const vsql::Ident& column) {
    auto row = std::make_unique<vsql::CastExpr>();
    row->cast = vsql::CastKind::DoubleColon;
    row->operand = std::make_unique<vsql::Literal>();
    row->type.name = table;
    auto nested = std::make_unique<vsql::NestedExpr>();
    nested->inner = std::move(row);
    auto field = std::make_unique<vsql::FieldAccessExpr>();
    field->operand = std::move(nested);
    field->field = column;
    field->field.pos = {};
    std::vector<vsql::ExprPtr> args;
    args.push_back(std::move(value));
    args.push_back(std::move(field));
    return function_call("coalesce", std::move(args));
}

// PostgreSQL types an untyped literal (NULL, a string, a parameter) that an
// INSERT writes by the column it is written to, but as text where a CTE or
// subquery returns it. Where the written rows are named in a CTE, a column
// that the source gives untyped literals alone (in its SELECT, or in every
// VALUES row) has them typed as the column first; a column with a typed
// value in some row is typed by that value, as the rows' column.
void type_untyped_written_values(vsql::Insert& insert) {
    if (!insert.source || !insert.source->body) return;
    std::vector<std::vector<vsql::ExprPtr*>> lists;
    if (!written_value_lists(*insert.source->body, lists) || lists.empty()) return;
    for (std::size_t i = 0; i < insert.columns.size(); ++i) {
        const bool untyped = std::all_of(lists.begin(), lists.end(), [&](const std::vector<vsql::ExprPtr*>& list) {
            return i < list.size() && *list[i] && is_untyped_literal(**list[i]);
        });
        if (!untyped) continue;
        for (std::vector<vsql::ExprPtr*>& list : lists)
            *list[i] = typed_as_written_column(std::move(*list[i]), insert.table, insert.columns[i]);
    }
}

// The SELECTs whose rows an INSERT's source body writes column by column:
// the body, in parentheses or not, or each side of a set operation there.
void written_selects(vsql::QueryBody& body, std::vector<vsql::Select*>& selects) {
    vsql::check_stack_room();
    if (auto* operation = body.as<vsql::SetOperation>()) {
        if (operation->left) written_selects(*operation->left, selects);
        if (operation->right) written_selects(*operation->right, selects);
    } else if (auto* nested = body.as<vsql::NestedQuery>()) {
        if (nested->query && nested->query->body) written_selects(*nested->query->body, selects);
    } else if (auto* select = body.as<vsql::Select>()) {
        selects.push_back(select);
    }
}

// The kill wraps whose rows an INSERT writes (its source's SELECT, each
// side of a set operation there) write their untyped literals themselves,
// where PostgreSQL types them by the columns written.
void keep_written_literals_outside_kill_wraps(vsql::QueryBody& body) {
    std::vector<vsql::Select*> selects;
    written_selects(body, selects);
    for (vsql::Select* select : selects) keep_untyped_literals_outside_kill_wrap(*select);
}

// Which written columns a tuple UDF wrap must type (PostgreSQL): taken from
// the source before it is rewritten. One SELECT gives an untyped literal the
// type of its column; a set operation types a column by its typed values,
// and as text where every side gives an untyped one (left as it is).
struct WrittenLiteralTypes {
    bool set_operation = false;
    std::vector<vsql::Ident> columns;
    std::vector<bool> untyped_everywhere;
};

WrittenLiteralTypes written_literal_types(const Planner& planner, vsql::Insert& insert, const std::string& target) {
    WrittenLiteralTypes types;
    if (!insert.source || !insert.source->body) return types;
    types.columns = insert.columns;
    if (types.columns.empty() && insert.column_order != vsql::InsertColumnOrder::ByName) {
        if (const auto* columns = catalog_columns_named(planner.catalog, target)) {
            for (const std::string& column : *columns) types.columns.emplace_back(column);
        }
    }
    types.set_operation = insert.source->body->is<vsql::SetOperation>();
    std::vector<std::vector<vsql::ExprPtr*>> lists;
    if (!types.set_operation) {
        if (!written_value_lists(*insert.source->body, lists)) types.columns.clear();
        return types;
    }
    std::vector<vsql::Select*> selects;
    written_selects(*insert.source->body, selects);
    for (vsql::Select* select : selects) {
        vsql::QueryBody& body = *select;
        if (!written_value_lists(body, lists)) {
            types.columns.clear();
            return types;
        }
    }
    for (std::size_t i = 0; i < types.columns.size(); ++i) {
        types.untyped_everywhere.push_back(std::all_of(lists.begin(), lists.end(), [&](const auto& list) {
            return i < list.size() && *list[i] && is_untyped_literal(**list[i]);
        }));
    }
    return types;
}

// A tuple UDF wrap reads its SELECT in a CTE, where PostgreSQL makes an
// untyped literal text: in each wrap whose rows the INSERT writes, such a
// literal is typed as the column it is written to, as the INSERT typed it
// (in a set operation only a NULL beside typed values of its column, which
// are of that column's type once written).
void type_written_literals_in_tuple_wraps(vsql::Insert& insert, const WrittenLiteralTypes& types) {
    if (types.columns.empty() || !insert.source || !insert.source->body) return;
    std::vector<vsql::Select*> selects;
    written_selects(*insert.source->body, selects);
    for (vsql::Select* select : selects) {
        vsql::Select* input = tuple_resolution_input(*select);
        if (input == nullptr) continue;
        for (std::size_t i = 0; i < types.columns.size() && i + 1 < input->projection.size(); ++i) {
            vsql::SelectItem& item = input->projection[i];
            if (!item.expr || !item.alias || !is_untyped_literal(*item.expr)) continue;
            if (types.set_operation) {
                const auto* literal = inside_parentheses(*item.expr).as<vsql::Literal>();
                if (literal == nullptr || literal->literal_kind != vsql::LiteralKind::Null ||
                    types.untyped_everywhere[i])
                    continue;
            }
            item.expr = typed_as_written_column(std::move(item.expr), insert.table, types.columns[i]);
        }
    }
}

Result<void> check_written_rows(const Planner& planner, vsql::Insert& insert, const std::string& target,
                                const RewriteContext& context, ScopeWalkRecord& record) {
    const std::vector<std::uint64_t> ids = written_table_policies(planner, relation_name_of(insert.table));
    if (ids.empty()) return {};
    if (Result<void> ok = refuse_unchecked_insert_forms(insert, "a policed table"); !ok) return ok;
    if (insert.column_order != vsql::InsertColumnOrder::None) {
        return make_err(write_refused("an INSERT BY NAME or BY POSITION into a policed table"));
    }
    if (insert.columns.empty()) {
        // The table the name reads, found as policy lookup found it; names
        // that may read tables of different columns give no list.
        if (const auto* columns = catalog_columns_named(planner.catalog, target))
            for (const std::string& column : *columns) insert.columns.emplace_back(column);
    }
    if (insert.columns.empty()) {
        return make_err(write_refused("an INSERT without a column list into a policed table the catalog does not list"));
    }
    std::unordered_set<std::string> written_columns;
    for (const vsql::Ident& column : insert.columns) written_columns.insert(ascii_lower(column.value));
    if (Result<void> ok = refuse_written_keys(planner, target, written_columns, "an INSERT", context.dialect); !ok) {
        return ok;
    }
    // The columns a VALUES row sets to DEFAULT: the rows are checked in a
    // CTE, where DEFAULT does not stand.
    std::unordered_set<std::string> defaulted;
    if (const auto* values = insert.source->body ? insert.source->body->as<vsql::ValuesBody>() : nullptr) {
        for (const std::vector<vsql::ExprPtr>& row : values->rows)
            for (std::size_t i = 0; i < row.size() && i < insert.columns.size(); ++i)
                if (row[i] && is_default_value(*row[i])) defaulted.insert(ascii_lower(insert.columns[i].value));
    }
    std::vector<vsql::ExprPtr> checks;
    bool any_kill = false;
    for (const std::uint64_t id : ids) {
        if (constraint_subquery_reads(planner, id, written_columns)) {
            return make_err(subquery_reads_written_column_refusal("an INSERT"));
        }
        if (constraint_subquery_reads_row(planner, id)) {
            return make_err(subquery_reads_inserted_row_refusal("an INSERT"));
        }
        const PolicyRecord& policy = planner.registry.compiled_policies[id]->record;
        const bool kill = kills(policy.on_fail);
        if (!filters_rows(policy.on_fail) && !kill) {
            return make_err(write_refused("ON FAIL " + resolution_text(policy.on_fail) +
                                          " of the rows an INSERT writes into a policed table"));
        }
        Result<vsql::ExprPtr> check =
            written_row_check(planner, id, target, insert.columns, defaulted, stats_of(planner, context));
        if (!check) return make_err(std::move(check).error());
        if (const std::optional<std::string> column = reads_default_value(*check.value())) {
            return make_err(default_value_refusal("an INSERT", *column));
        }
        checks.push_back(kill ? build_kill_call(std::move(check).value()) : std::move(check).value());
        any_kill = any_kill || kill;
        record.applied_policy_ids.insert(id);
    }
    if (!defaulted.empty()) {
        return make_err(write_refused("an INSERT whose VALUES set a column to DEFAULT, into a policed table"));
    }
    // An engine that merged the CTE into its reading SELECT could evaluate a
    // kill guard on a row that SELECT's own conditions drop, or draw a
    // volatile value (random(), a sequence) once for the check and again for
    // the row written: the rows are made first.
    const bool draws = volatile_call(*insert.source) != nullptr;
    if (context.dialect == SqlDialect::PostgreSql) type_untyped_written_values(insert);
    vsql::Cte cte = build_cte(kWrittenRows, std::move(insert.source));
    if (any_kill || draws) cte.materialized = vsql::Materialized::Materialized;
    for (const vsql::Ident& column : insert.columns) {
        vsql::Ident name = column;
        name.pos = {};
        cte.columns.push_back(std::move(name));
    }
    std::vector<vsql::Cte> ctes;
    ctes.push_back(std::move(cte));
    insert.source = query_with_ctes(std::move(ctes), select_star_from(table_factor(kWrittenRows),
                                                                      conjoin_all(std::move(checks))));
    return {};
}

// True when an active policy names the table as its sink.
bool is_policy_sink(const Planner& planner, const NameKey& table) {
    const PolicyRegistry& registry = planner.registry;
    PolicyIdMerge merge = policy_id_cursor(lookup_candidate_policy_sets(registry, NameKeySet{}, table, false),
                                           registry.compiled_policies);
    while (const auto id = merge_active_policy_ids(merge)) {
        const std::optional<std::string>& sink = registry.compiled_policies[*id]->record.sink;
        if (sink && policy_table_matches(*sink, table.view())) return true;
    }
    return false;
}

// The policies of the target judge the values the source gives. OVERRIDING
// USER VALUE has the engine write generated values in their place, and the
// settings of a ClickHouse INSERT may change what it writes (NULL as the
// column's default, and the like): under such policies both are refused.
Result<void> refuse_changed_written_values(const Planner& planner, const vsql::Insert& insert) {
    const bool changes = insert.overriding == vsql::InsertOverriding::UserValue || !insert.settings.empty();
    if (!changes && refuse_unchecked_insert_forms(insert, {})) return {};
    const NameKey target = relation_name_of(insert.table);
    const bool sink = is_policy_sink(planner, target);
    if (sink) {
        if (Result<void> ok = refuse_unchecked_insert_forms(insert, "a policy's sink"); !ok) return ok;
    }
    if (!changes) return {};
    if (!sink && written_table_policies(planner, target).empty()) return {};
    return make_err(write_refused(insert.settings.empty()
                                      ? "an INSERT OVERRIDING USER VALUE into a policed table"
                                      : "an INSERT with SETTINGS into a policed table"));
}

Result<void> rewrite_insert(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                            ScopeWalkRecord& record) {
    auto& insert = static_cast<vsql::Insert&>(*statement);
    const std::string target = rendered_name(insert.table);
    // (BY NAME takes no column list: the source's output names say what each
    // column is set to, as the aliases below read them.)
    if (insert.columns.empty() && insert.column_order != vsql::InsertColumnOrder::ByName &&
        plain_select(insert.source.get()) != nullptr) {
        if (const auto* columns = catalog_columns_named(planner.catalog, target)) {
            for (const std::string& column : *columns) insert.columns.emplace_back(column);
        }
    }
    ProjectionAliases aliases = insert_projection_aliases(insert);
    std::optional<InsertOutputState> output;
    if (insert.source) {
        Result<std::optional<InsertOutputState>> planned =
            rewrite_insert_output_policies(planner, *insert.source, aliases, planner.aggregate_registry, target);
        if (!planned) return make_err(std::move(planned).error());
        output = std::move(planned).value();
    }
    if (output) {
        if (Result<void> ok = check_output_plan_source(*insert.source, *output); !ok) return ok;
    }
    if (Result<void> ok = refuse_changed_written_values(planner, insert); !ok) return ok;
    context.insert_source = insert.source.get();
    for (const vsql::Ident& column : insert.columns) context.insert_columns.push_back(ascii_lower(column.value));
    // Without a column list, a source of another form (VALUES, a set
    // operation, a query in parentheses) writes the target's columns by
    // position too; the statement keeps its text.
    if (insert.columns.empty() && insert.column_order != vsql::InsertColumnOrder::ByName && insert.source) {
        if (const auto* columns = catalog_columns_named(planner.catalog, target)) {
            for (const std::string& column : *columns) context.insert_columns.push_back(ascii_lower(column));
        }
    }
    context.sink_table = target;
    context.insert_output = std::move(output);
    context.output_aliases = std::move(aliases);
    context.ui_mode = UiMode::InsertTarget;
    const WrittenLiteralTypes literal_types = context.dialect == SqlDialect::PostgreSql
                                                  ? written_literal_types(planner, insert, target)
                                                  : WrittenLiteralTypes{};
    if (Result<void> ok = rewrite_statement_queries(planner, statement, context, record); !ok) return ok;
    if (!insert.source) return check_written_rows(planner, insert, target, context, record);
    if (context.dialect == SqlDialect::PostgreSql && insert.source->body) {
        keep_written_literals_outside_kill_wraps(*insert.source->body);
        type_written_literals_in_tuple_wraps(insert, literal_types);
    }
    if (Result<void> ok = resolve_relation_udfs(planner, *insert.source, context); !ok) return ok;
    // The statement stays an INSERT whatever its output policies: only its
    // source query was rewritten. Each recorded output policy must now be
    // judged in the main SELECT over the terms its aggregation CTE carries.
    if (context.insert_output) {
        if (!record.output_terms_added) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "an INSERT whose aggregation CTE '" +
                                                  context.insert_output->output_cte_name +
                                                  "' could not carry its output policies' terms"));
        }
        std::vector<std::uint64_t> ids(context.insert_output->output_policy_ids.begin(),
                                       context.insert_output->output_policy_ids.end());
        std::sort(ids.begin(), ids.end());
        for (const std::uint64_t id : ids) {
            if (!record.applied_policy_ids.contains(id)) {
                return make_err(unsupported_statement_error(
                    "output policy " + std::to_string(id) +
                    " of this INSERT was not applied to the rows it writes; the statement is refused"));
            }
        }
    }
    return check_written_rows(planner, insert, target, context, record);
}

// Each assigned column (last part, lower-cased) to its new value. A tuple
// assignment maps element by element when the value is a row constructor of
// the same arity; a one-column tuple takes the value whole, (5) and (SELECT 5)
// giving the column what a scalar does. Any other tuple's columns (a row
// subquery's, a row-valued expression's) take kUnnamedWrittenValue, and a
// column set to DEFAULT takes default_written_value.
// Unassigned catalog columns of the target read as they are, under the name
// the UPDATE reads the target by (its alias, else its name).
// With `current_row`, every column, assigned or not, reads the row as it is
// before the UPDATE: the output of the check of the old row.
ProjectionAliases update_output_aliases(const Planner& planner, const vsql::Update& update,
                                        const std::optional<std::string>& target,
                                        const std::optional<std::string>& reference, bool current_row) {
    ProjectionAliases aliases;
    auto assign = [&](const vsql::ObjectName& column, const vsql::Expr& value) {
        if (column.parts.empty()) return;
        vsql::ExprPtr read;
        if (current_row && (reference || target)) {
            auto own = std::make_unique<vsql::CompoundIdentifier>();
            own->parts.push_back(sql_ident(reference ? *reference : *target));
            own->parts.push_back(column.parts.back());
            own->parts.back().pos = {};
            read = std::move(own);
        } else {
            read = written_value(column.parts.back(), value);
        }
        aliases.outputs.insert_or_assign(ascii_lower(column.parts.back().value), std::move(read));
    };
    vsql::Identifier unnamed;
    unnamed.name.value = std::string(kUnnamedWrittenValue);
    for (const vsql::Assignment& a : update.assignments) {
        if (!a.value) {
            for (const vsql::ObjectName& column : a.targets) assign(column, unnamed);
            continue;
        }
        if (a.targets.size() == 1 && (!a.tuple || a.value->kind != vsql::ExprKind::Tuple)) {
            assign(a.targets.front(), *a.value);
            continue;
        }
        const auto* row = a.value->as<vsql::TupleExpr>();
        const bool named = row != nullptr && row->items.size() == a.targets.size() &&
                           std::all_of(row->items.begin(), row->items.end(), [](const auto& item) { return item != nullptr; });
        for (std::size_t i = 0; i < a.targets.size(); ++i) assign(a.targets[i], named ? *row->items[i] : unnamed);
    }
    if (target) {
        if (const auto* columns = catalog_columns_named(planner.catalog, *target)) {
            for (const std::string& column : *columns) {
                const std::string key = ascii_lower(column);
                if (!aliases.outputs.contains(key))
                    aliases.outputs.emplace(key, compound_identifier(reference ? *reference : *target, column));
            }
        }
    }
    return aliases;
}

Result<void> refuse_subqueries_reading_assigned_columns(const Planner& planner, const vsql::Update& update,
                                                         const UpdatePolicyPlan& plan) {
    const std::unordered_set<std::string> assigned = assigned_columns(update.assignments);
    const PolicySlots& slots = planner.registry.compiled_policies;
    for (const UpdatePolicyPredicate& p : plan.predicates) {
        if (p.policy_id >= slots.size() || !slots[p.policy_id] || slots[p.policy_id]->record.sink) continue;
        if (constraint_subquery_reads(planner, p.policy_id, assigned)) {
            return make_err(subquery_reads_written_column_refusal("an UPDATE"));
        }
    }
    return {};
}

Result<void> rewrite_update(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                            ScopeWalkRecord& record, const TransformOptions& options) {
    auto& update = static_cast<vsql::Update&>(*statement);
    std::optional<std::string> target;
    std::optional<vsql::ObjectName> target_reference;
    std::optional<std::string> reference_text;
    if (update.target.relation && update.target.relation->kind == vsql::RelationKind::Named) {
        const auto& named = static_cast<const vsql::NamedTable&>(*update.target.relation);
        target = rendered_name(named.name);
        reference_text = named.alias ? ident_text(named.alias->name) : *target;
        target_reference = named.alias ? vsql::ObjectName{{named.alias->name}} : named.name;
        for (vsql::Ident& part : target_reference->parts) part.pos = {};
    }
    // The queries of SET and WHERE feed what is written into the target: a
    // sink policy of the target holds over the sources they read, in their
    // own scopes, as in the queries of an INSERT.
    context.sink_table = target;
    context.in_write_queries = true;
    if (Result<void> ok = rewrite_statement_queries(planner, statement, context, record); !ok) return ok;
    context.in_write_queries = false;
    ScopeTables tables;
    // A table the UPDATE names twice (target and FROM, or twice in FROM):
    // a REMOVE policy gets its predicate for each read (and its check of the
    // written row for the target's); a sink policy, or one that acts
    // otherwise on the rows, has no sound form for the second read yet.
    NameKeySet named;
    bool named_twice = false;
    // Column aliases rename what a policy's columns would read.
    bool column_aliases = false;
    auto add_relation = [&](const vsql::Relation& relation) {
        add_relation_to_scope(tables, relation);
        if (relation.kind != vsql::RelationKind::Named) return;
        const auto& table = static_cast<const vsql::NamedTable&>(relation);
        column_aliases = column_aliases || (table.alias && !table.alias->columns.empty());
        if (!insert_relation_name(named, table.name)) named_twice = true;
    };
    auto add_item = [&](const vsql::FromItem& item) {
        if (item.relation) add_relation(*item.relation);
        for (const vsql::Join& join : item.joins)
            if (join.relation) add_relation(*join.relation);
    };
    add_item(update.target);
    for (const vsql::FromItem& item : update.from) add_item(item);
    context.sink_table = target;
    context.output_aliases = update_output_aliases(planner, update, target, reference_text, false);
    const ProjectionAliases current_row = update_output_aliases(planner, update, target, reference_text, true);
    if (planner.registry.ui_policy_count > 0) {
        context.ui_mode = options.ui_update_mode == UiUpdateMode::EditedRows ? UiMode::UpdateEditedRows
                                                                            : UiMode::UpdateApproval;
    }
    Result<UpdatePolicyPlan> planned = rewrite_update_policy_predicates(planner, planner.catalog,
                                                                        stats_of(planner, context), tables, target,
                                                                        context, current_row);
    if (!planned) return make_err(std::move(planned).error());
    UpdatePolicyPlan plan = std::move(planned).value();
    log_plan(planner, context, plan.summary);
    if (Result<void> ok = refuse_subqueries_reading_assigned_columns(planner, update, plan); !ok) return ok;
    // (A UI policy hides no row: it hands the rows it judges to a person,
    // who approves the write as it stands, keys included.)
    const auto hides_rows = [&](std::uint64_t id) {
        return !asks_user(planner.registry.compiled_policies[id]->record.on_fail);
    };
    const std::vector<std::uint64_t> target_policies =
        target ? written_table_policies(planner, normalized_identifier_key(*target)) : std::vector<std::uint64_t>{};
    // SQLite's OR REPLACE writes a column's default where the value set is
    // NULL and deletes the rows whose key the updated row takes: neither is
    // what the checks judge.
    if (!target_policies.empty() && update.or_action == vsql::InsertOr::Replace) {
        return make_err(write_refused("an UPDATE OR REPLACE of a policed table"));
    }
    if (std::any_of(target_policies.begin(), target_policies.end(), hides_rows)) {
        if (Result<void> ok = refuse_written_keys(planner, *target, assigned_columns(update.assignments), "an UPDATE",
                                                context.dialect);
            !ok) {
            return ok;
        }
    }
    if (column_aliases && !plan.predicates.empty()) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "an UPDATE that reads a table under column aliases under policies"));
    }
    const PolicySlots& slots = planner.registry.compiled_policies;
    // The predicates judge the joined rows in WHERE: a table that a join of
    // the UPDATE may null-extend would have its null-extended rows judged as
    // failing ones.
    if (!plan.predicates.empty()) {
        std::vector<const vsql::FromItem*> items{&update.target};
        for (const vsql::FromItem& item : update.from) items.push_back(&item);
        const std::vector<NameKey> outer = tables_read_outside_where(items);
        for (const UpdatePolicyPredicate& p : plan.predicates) {
            if (p.policy_id >= slots.size() || !slots[p.policy_id]) continue;
            for (const std::string& source : slots[p.policy_id]->record.sources) {
                for (const NameKey& table : outer) {
                    if (!policy_table_matches(source, table.view())) continue;
                    return make_err(not_supported_yet(
                        ErrorKind::UnsupportedStatement,
                        "an UPDATE that reads a policed table where one of its joins may null-extend it"));
                }
            }
        }
    }
    for (const UpdatePolicyPredicate& p : plan.predicates) {
        if (!named_twice || p.policy_id >= slots.size() || !slots[p.policy_id]) continue;
        const PolicyRecord& policy = slots[p.policy_id]->record;
        if (policy.sink || !filters_rows(policy.on_fail)) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "an UPDATE that names one table twice under policies"));
        }
    }
    for (UpdatePolicyPredicate& p : plan.predicates) {
        if (p.policy_id >= slots.size() || !slots[p.policy_id] || !slots[p.policy_id]->active) continue;
        const PolicyRecord& policy = slots[p.policy_id]->record;
        UpdateResolutionRequest request{update.assignments, update.where, std::move(p.predicate), policy.on_fail,
                                        policy.description, p.policy_id, policy, tables, target,
                                        target_reference, !update.from.empty() || !update.target.joins.empty()};
        if (Result<void> ok = resolve_update_policy(std::move(request), context, planner, planner.catalog,
                                                    planner.ui_followup_sql);
            !ok) {
            return ok;
        }
        record.applied_policy_ids.insert(p.policy_id);
    }
    return {};
}

// (check) IS NOT TRUE
vsql::ExprPtr not_true(vsql::ExprPtr check) {
    auto inner = std::make_unique<vsql::NestedExpr>();
    inner->inner = std::move(check);
    auto test = std::make_unique<vsql::IsExpr>();
    test->operand = std::move(inner);
    test->test = vsql::IsKind::NotTrue;
    return test;
}

// The per-row condition of a policy of the MERGE target over the target's
// reference (its alias, or its name).
Result<vsql::ExprPtr> merge_target_condition(const Planner& planner, std::uint64_t id, const std::string& reference,
                                             RewriteStatsSlot* stats, SqlDialect dialect) {
    const CompiledPolicy& policy = *planner.registry.compiled_policies[id];
    const PolicyRecord& record = policy.record;
    if (!filters_rows(record.on_fail)) {
        return make_err(write_refused("a MERGE into a table with ON FAIL " + resolution_text(record.on_fail) +
                                      " policies"));
    }
    if (record.sources.size() != 1) {
        return make_err(write_refused("a MERGE into a table that a policy over several tables covers"));
    }
    if (policy.aggregate_analysis.aggregate_count > 0 && !policy.per_row_constraint) {
        return make_err(write_refused("a MERGE into a table whose aggregate policy has no per-row form"));
    }
    const PolicyHandle handle{planner, id, stats};
    Result<vsql::ExprPtr> chosen = policy_rewrite_constraint(handle, record.constraint);
    if (!chosen) return chosen;
    if (Result<void> checked = check_subquery_columns(*chosen.value(), record.sources); !checked) {
        return make_err(std::move(checked).error());
    }
    vsql::ExprPtr expr = expand_qualifier_aliases(std::move(chosen).value(), record.source_aliases);
    // The target's columns under the name the MERGE gives it, in the
    // constraint's subqueries too. `_OUTPUT_` names the target's row as the
    // statement leaves it, as in an UPDATE: the row as it stands in the ON
    // condition, and in a clause's check the values the clause writes (its
    // SET values or its INSERT values), as the target's own columns are.
    NameMap to_reference = single_identifier_map(trim_unicode_white_space(record.sources.front()), reference);
    insert_by_identifier(to_reference, kOutputQualifier, reference);
    requalify_columns(expr, to_reference);
    if (Result<void> ok = requalify_outer_references(expr, to_reference, dialect); !ok)
        return make_err(std::move(ok).error());
    return expr;
}

// A MERGE into a table that policies without a sink cover acts on its
// visible rows only, as if the hidden ones were not there: the target's
// condition joins the ON condition (a hidden row matches no source row), a
// MATCHED UPDATE whose new row would fail is preceded by a DO NOTHING clause
// for that row, and so is a NOT MATCHED INSERT of a row that would fail.
Result<void> guard_merge_target(const Planner& planner, vsql::Merge& merge, const RewriteContext& context,
                                ScopeWalkRecord& record) {
    if (!merge.target || merge.target->kind != vsql::RelationKind::Named) return {};
    const auto& table = static_cast<const vsql::NamedTable&>(*merge.target);
    const std::vector<std::uint64_t> ids = written_table_policies(planner, relation_name_of(table.name));
    if (ids.empty()) return {};
    const std::string target = rendered_name(table.name);
    vsql::ObjectName name;
    if (table.alias) {
        if (!table.alias->columns.empty()) return make_err(write_refused("a MERGE target under column aliases"));
        name.parts.push_back(table.alias->name);
    } else {
        name = table.name;
    }
    for (vsql::Ident& part : name.parts) part.pos = {};
    const std::string reference = rendered_name(name);
    const std::vector<std::string> unique = unique_columns_any_naming(planner.catalog, target);
    std::vector<vsql::MergeClause> clauses;
    for (vsql::MergeClause& clause : merge.clauses) {
        if (clause.match == vsql::MergeMatch::NotMatchedBySource) {
            return make_err(write_refused("a WHEN NOT MATCHED BY SOURCE clause of a MERGE into a policed table"));
        }
        const bool inserts = clause.action == vsql::MergeActionKind::Insert;
        const bool updates = clause.action == vsql::MergeActionKind::Update;
        if (!inserts && !updates) {
            clauses.push_back(std::move(clause));
            continue;
        }
        // The values the clause writes, by column.
        ProjectionAliases written;
        if (updates) {
            if (clause.update_by_name) return make_err(write_refused("a MERGE UPDATE without SET into a policed table"));
            for (const vsql::Assignment& a : clause.assignments) {
                if (a.tuple || a.targets.size() != 1 || a.targets.front().parts.empty() || !a.value) {
                    return make_err(write_refused("a tuple assignment of a MERGE into a policed table"));
                }
                written.outputs.insert_or_assign(ascii_lower(a.targets.front().parts.back().value),
                                                 written_value(a.targets.front().parts.back(), *a.value));
            }
            if (Result<void> ok = refuse_written_keys(planner, target, assigned_columns(clause.assignments),
                                                      "a MERGE UPDATE", context.dialect);
                !ok) {
                return ok;
            }
        } else {
            // A row inserted beside a hidden one of the same key would fail
            // on that key, and the failure would tell the hidden row is there.
            if (!unique.empty()) {
                return make_err(write_refused("a WHEN NOT MATCHED INSERT of a MERGE into a policed table with key "
                                              "columns"));
            }
            if (clause.insert_star || clause.insert_default_values) {
                return make_err(write_refused("a MERGE INSERT * or DEFAULT VALUES into a policed table"));
            }
            std::vector<vsql::Ident> columns = clause.insert_columns;
            if (columns.empty()) {
                if (const auto* listed = catalog_columns_named(planner.catalog, target)) {
                    for (const std::string& column : *listed) columns.emplace_back(column);
                }
            }
            if (columns.size() != clause.insert_values.size()) {
                return make_err(write_refused("a MERGE INSERT into a policed table whose columns are not known"));
            }
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (!clause.insert_values[i]) continue;
                written.outputs.insert_or_assign(ascii_lower(columns[i].value),
                                                 written_value(columns[i], *clause.insert_values[i]));
            }
        }
        std::unordered_set<std::string> written_columns;
        for (const auto& [column, value] : written.outputs) written_columns.insert(column);
        std::vector<vsql::ExprPtr> checks;
        for (const std::uint64_t id : ids) {
            // (the check of the written row maps the constraint's own columns)
            if (constraint_subquery_reads(planner, id, written_columns)) {
                return make_err(subquery_reads_written_column_refusal("a MERGE"));
            }
            if (inserts && constraint_subquery_reads_row(planner, id)) {
                return make_err(subquery_reads_inserted_row_refusal("a MERGE"));
            }
            Result<vsql::ExprPtr> condition =
                merge_target_condition(planner, id, reference, stats_of(planner, context), context.dialect);
            if (!condition) return make_err(std::move(condition).error());
            const std::string before = vsql::to_sql(*condition.value());
            Result<vsql::ExprPtr> mapped =
                updates ? map_sink_table_references(std::move(condition).value(), reference, written)
                        : replace_output_references(std::move(condition).value(), reference, written);
            if (!mapped) return make_err(std::move(mapped).error());
            if (const std::optional<std::string> column = reads_default_value(*mapped.value())) {
                return make_err(default_value_refusal("a MERGE", *column));
            }
            if (updates && vsql::to_sql(*mapped.value()) == before) continue;
            checks.push_back(std::move(mapped).value());
        }
        if (!checks.empty()) {
            vsql::MergeClause skip;
            skip.match = clause.match;
            skip.action = vsql::MergeActionKind::DoNothing;
            vsql::ExprPtr failing = not_true(conjoin_all(std::move(checks)));
            skip.condition = clause.condition ? and_expr(vsql::clone(*clause.condition), std::move(failing))
                                              : std::move(failing);
            clauses.push_back(std::move(skip));
        }
        clauses.push_back(std::move(clause));
    }
    merge.clauses = std::move(clauses);
    std::vector<vsql::ExprPtr> visible;
    for (const std::uint64_t id : ids) {
        Result<vsql::ExprPtr> condition =
            merge_target_condition(planner, id, reference, stats_of(planner, context), context.dialect);
        if (!condition) return make_err(std::move(condition).error());
        visible.push_back(std::move(condition).value());
        record.applied_policy_ids.insert(id);
    }
    vsql::ExprPtr on = conjoin_all(std::move(visible));
    merge.on = merge.on ? and_expr(std::move(merge.on), std::move(on)) : std::move(on);
    return {};
}

// A constraint's `_OUTPUT_` column that a query of the MERGE (its USING
// query, a clause's subquery) does not project, told as such: the policy
// reads that query's outputs there, not the row the MERGE writes.
RewriteError in_merge_queries(RewriteError error) {
    const CatalogErrorDetails* details = error.catalog();
    if (details == nullptr || details->kind != ErrorKind::InvalidSinkColumn) return error;
    return catalog_error(details->kind,
                         details->message + " of the query inside this MERGE that reads the policy's table (its "
                                            "USING query or a clause's subquery), whose outputs a constraint that "
                                            "names _OUTPUT_ reads there",
                         details->table, details->column, details->constraint, details->validation_phase);
}

Result<void> rewrite_merge(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                           ScopeWalkRecord& record) {
    auto& merge = static_cast<vsql::Merge&>(*statement);
    // As in an UPDATE, the queries of USING and of the clauses feed what is
    // written: a sink policy of the target holds in their scopes.
    if (merge.target && merge.target->kind == vsql::RelationKind::Named) {
        context.sink_table = rendered_name(static_cast<const vsql::NamedTable&>(*merge.target).name);
    }
    context.in_write_queries = true;
    if (Result<void> ok = rewrite_statement_queries(planner, statement, context, record); !ok)
        return make_err(in_merge_queries(std::move(ok).error()));
    context.in_write_queries = false;
    context.sink_table.reset();
    if (Result<void> ok = guard_merge_target(planner, merge, context, record); !ok) return ok;
    if (!merge.source) return {};
    if (merge.source->kind != vsql::RelationKind::Named) {
        // The queries of a derived source applied their policies in their
        // own scopes; the statement's step over the source is logged as well,
        // with nothing of its own to add.
        ScopePolicies found =
            policies_for_scope(planner, table_factor_relation_names(*merge.source), std::nullopt, false, {}, {});
        log_plan(planner, context, found.plan);
        return {};
    }
    const auto& source = static_cast<const vsql::NamedTable&>(*merge.source);
    std::optional<NameKey> target;
    if (merge.target && merge.target->kind == vsql::RelationKind::Named) {
        target = relation_name_of(static_cast<const vsql::NamedTable&>(*merge.target).name);
    }
    vsql::Ident name = source.alias ? source.alias->name : source.name.parts.back();
    name.pos = {};
    vsql::ObjectName reference;
    reference.parts.push_back(std::move(name));
    Result<TablePolicyPredicates> collected = collect_table_policy_predicates(
        planner, stats_of(planner, context), table_factor_relation_names(*merge.source), rendered_name(reference),
        target);
    if (!collected) return make_err(std::move(collected).error());
    TablePolicyPredicates predicates = std::move(collected).value();
    log_plan(planner, context, predicates.summary);
    if (predicates.predicates.empty()) return {};
    Result<FilterWrap> wrap = wrap_table_with_filter(merge.source, conjoin_all(std::move(predicates.predicates)));
    if (!wrap) return make_err(std::move(wrap).error());
    if (!wrap.value().applied) return make_err(unsupported_statement_error("the MERGE source could not be filtered"));
    record.applied_policy_ids.insert(predicates.policy_ids.begin(), predicates.policy_ids.end());
    return {};
}

// The table an INSERT or UPDATE writes, as written; nothing for other
// statements or a target that is not a plain table.
std::optional<std::string> written_target(const vsql::Statement& statement, StatementKind kind) {
    if (kind == StatementKind::Insert) return rendered_name(static_cast<const vsql::Insert&>(statement).table);
    if (kind != StatementKind::Update) return std::nullopt;
    const vsql::FromItem& target = static_cast<const vsql::Update&>(statement).target;
    if (!target.relation || target.relation->kind != vsql::RelationKind::Named) return std::nullopt;
    return rendered_name(static_cast<const vsql::NamedTable&>(*target.relation).name);
}

// A policy with a sink governs what is written into its sink from its
// sources: a statement that writes another table, or none, only reads the
// policy's sources, and one that writes the sink without reading them (its
// required sources aside) is not the policy's; it leaves both aside. A UI policy of this kind asks its host about
// the rows an INSERT or UPDATE writes, which go elsewhere: that statement is
// refused.
Result<void> drop_policies_of_other_sinks(const Planner& planner, const vsql::Statement& statement,
                                          StatementKind kind, const NameKeySet& tables,
                                          const std::optional<NameKey>& target,
                                          std::vector<std::uint64_t>& candidates) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    std::optional<std::string> written;
    std::vector<std::uint64_t> kept;
    for (const std::uint64_t id : candidates) {
        const CompiledPolicy& policy = *slots[id];
        if (!policy.sink_name) {
            kept.push_back(id);
            continue;
        }
        if (target && policy_table_matches(policy.sink_name->view(), target->view())) {
            // A write into the sink that reads none of the policy's sources
            // (those that are not required) is not the policy's.
            if (policy_sources_covered(policy, tables, target, false) != Coverage::DoesNotApply) kept.push_back(id);
            continue;
        }
        if (!asks_user(policy.record.on_fail)) continue;
        if (!written) written = written_target(statement, kind);
        if (!written) continue;
        const std::string& sink = *policy.record.sink;
        return make_err(unsupported_statement_error(
            "UI policy sink " + sink + " does not match " +
            (kind == StatementKind::Insert ? "insert target " : "update target ") + *written));
    }
    candidates = std::move(kept);
    return {};
}

// Whether the statement holds a set operation or a WITH RECURSIVE anywhere.
bool has_set_operation_or_recursion(const vsql::Statement& statement) {
    struct Finder : vsql::Visitor<Finder, EveryQuery> {
        bool found = false;
        vsql::Walk enter_query(const vsql::Query& query) {
            found = found || (query.with && query.with->recursive);
            return found ? vsql::Walk::Stop : vsql::Walk::Continue;
        }
        vsql::Walk visit_set_operation(const vsql::SetOperation&) {
            found = true;
            return vsql::Walk::Stop;
        }
    };
    Finder finder;
    finder.traverse(statement);
    return finder.found;
}

// Whether a query names the policy's tables only where a CTE of that name
// is in scope: the tables are not read at all, so nothing is left unapplied.
// ClickHouse's WITH does not reach every SELECT of a set operation on every
// server, so there, in a statement with a set operation (or a WITH
// RECURSIVE, whose terms are one), such a name may be the table. (Its names
// keep their case: `WITH ORDERS AS (...)` is read by `FROM ORDERS` only, and
// `FROM orders` beside it reads the table, which the walk records so.)
bool reads_only_ctes_named_like_sources(const Planner& planner, std::uint64_t id, const ScopeWalkRecord& record,
                                        const vsql::Statement& statement, SqlDialect dialect) {
    if (record.cte_reads.empty()) return false;
    if (dialect == SqlDialect::ClickHouse && has_set_operation_or_recursion(statement)) return false;
    const PolicyRecord& policy = planner.registry.compiled_policies[id]->record;
    bool named = false;
    for (const std::string& source : policy.sources) {
        if (policy_table_in(record.table_reads, source)) return false;
        named = named || policy_table_in(record.cte_reads, source);
    }
    return named;
}

}  // namespace

bool may_have_output_policies(const Planner& planner, StatementKind kind) {
    return kind == StatementKind::Insert &&
           (planner.registry.kill_udf_policy_count > 0 || planner.registry.relation_udf_policy_count > 0);
}

Result<void> rewrite_statement(const Planner& planner, vsql::StatementPtr& statement,
                               const TransformOptions& options, const StatementLookup* given) {
    const StatementKind kind = statement_kind_of(*statement);
    if (kind == StatementKind::Delete || kind == StatementKind::Other) return {};
    std::optional<StatementLookup> own;
    if (given == nullptr) own = statement_lookup(*statement);
    const StatementLookup& lookup = given != nullptr ? *given : *own;
    const auto sets = lookup_candidate_policy_sets(planner.registry, lookup.tables, lookup.target_table, false);
    PolicyIdMerge merge = policy_id_cursor(sets, planner.registry.compiled_policies);
    std::vector<std::uint64_t> candidates;
    while (const auto id = merge_active_policy_ids(merge)) candidates.push_back(*id);
    if (Result<void> ok = drop_policies_of_other_sinks(planner, *statement, kind, lookup.tables, lookup.target_table,
                                                   candidates);
        !ok) {
        return ok;
    }
    if (candidates.empty() && !may_have_output_policies(planner, kind)) return {};

    RewriteContext context = statement_context(planner, options);
    ScopeWalkRecord record;
    Result<void> done;
    switch (kind) {
        case StatementKind::Query:
            if (planner.registry.ui_policy_count > 0) context.ui_mode = UiMode::Query;
            done = rewrite_statement_queries(planner, statement, context, record);
            break;
        case StatementKind::Insert:
            done = rewrite_insert(planner, statement, context, record);
            break;
        case StatementKind::Update:
            done = rewrite_update(planner, statement, context, record, options);
            break;
        case StatementKind::Merge:
            done = rewrite_merge(planner, statement, context, record);
            break;
        case StatementKind::Delete:
        case StatementKind::Other:
            return {};
    }
    if (!done) return done;
    // A RELATION UDF action is planned in a scope but carried out over its
    // whole query; one that no query-level resolution reached is refused.
    if (Result<void> resolved = check_relation_udfs_resolved(context); !resolved) return resolved;
    keep_kill_guards_out_of_prewhere(*statement, context.dialect, kill_function_name);
    // Every candidate policy must now hold somewhere; one that does not
    // would be left unapplied, so the statement is refused.
    for (const std::uint64_t id : candidates) {
        if (kind == StatementKind::Query && reads_only_ctes_named_like_sources(planner, id, record, *statement, context.dialect))
            continue;
        if (!record.applied_policy_ids.contains(id) &&
            !enforced_through_stricter_policy(planner.registry, id, record.applied_policy_ids)) {
            return make_err(unsupported_statement_error(
                "policy " + std::to_string(id) +
                " covers a table this statement reads where the rewrite cannot enforce it; the statement is "
                "refused"));
        }
    }
    return {};
}

}  // namespace quorvel
