// The rewrite of an INSERT: its target's catalog columns are taken where it
// lists none, its output policies planned (policy_inputs) and its source
// query rewritten scope by scope; then the rows it writes into a policed
// table are named in a CTE and checked (REMOVE keeps the passing rows, KILL
// guards them), with the forms a check cannot judge refused, and on
// PostgreSQL its untyped literals kept typed as the columns they are written
// to.
#include "rewriter/scope/write_statements.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "catalog/catalog.h"
#include "planner/planner.h"
#include "registry/policy_registry.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "rewriter/policy_inputs/insert_output_policies.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/policy_predicates.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/scope/scope_walk.h"
#include "rewriter/scope/update_merge_predicates.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/relation_names.h"
#include "sql/tree_names.h"
#include "vsql/stack_room.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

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

}  // namespace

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

}  // namespace quorvel
