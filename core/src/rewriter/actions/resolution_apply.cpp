// The planned ON FAIL actions of one SELECT scope applied to that SELECT:
// REMOVE narrows it and a UI action's condition narrows it like REMOVE, in
// plan order; then the wraps replace it, one around the other: each UDF's
// tuple resolution in plan order and, last, the KILL predicates, ANDed, as
// one kill wrap. RELATION UDF actions are recorded for the query-level
// resolution.
#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/identifiers.h"
#include "base/internal_failure.h"
#include "base/text_util.h"
#include "catalog/catalog.h"
#include "rewriter/predicates/expression_walks.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/actions/ui_resolution.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/relation_names.h"
#include "sql/statement_analysis.h"
#include "sql/tree_names.h"

namespace quorvel {

namespace {

void and_into(vsql::ExprPtr& slot, vsql::ExprPtr predicate) {
    slot = slot ? and_expr(std::move(slot), std::move(predicate)) : std::move(predicate);
}

// Every field of one SELECT moved into another, so that a SELECT held by
// reference can be replaced as a whole.
void move_select(vsql::Select& to, vsql::Select& from) {
    std::apply([&](auto... member) { ((to.*member = std::move(from.*member)), ...); }, vsql::Select::fields());
}

// The relations a SELECT defines at any depth, by alias and by a table's own
// name, and the qualifiers of the columns it reads, ASCII case aside.
struct QualifiedReads : vsql::Visitor<QualifiedReads> {
    std::set<std::string> relations;
    std::set<std::string> qualifiers;

    vsql::Walk enter_relation(const vsql::Relation& relation) {
        for (std::string& name : relation_names_lower(relation)) relations.insert(std::move(name));
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& column) {
        if (column.parts.size() >= 2) qualifiers.insert(ascii_lower(column.parts[column.parts.size() - 2].value));
        return vsql::Walk::Continue;
    }
};

// The bare column names of one scope.
struct BareColumns : ExpressionRead<BareColumns> {
    std::set<std::string> names;
    vsql::Walk visit_identifier(const vsql::Identifier& column) {
        names.insert(ascii_lower(column.name.value));
        return vsql::Walk::Continue;
    }
};

// Whether a SELECT may read a column of a query around it: through a
// qualifier that no relation inside it answers to, or as a bare column of its
// own scope that none of its tables has (any bare column but a projection
// alias, where the catalog does not list the columns of every relation of
// its FROM).
enum class OuterReads : std::uint8_t { None, May, Do };

OuterReads reads_outer_columns(const vsql::Select& select, const CatalogIndex& catalog) {
    QualifiedReads qualified;
    qualified.traverse(select);
    for (const std::string& qualifier : qualified.qualifiers)
        if (!qualified.relations.contains(qualifier)) return OuterReads::Do;
    std::set<std::string> columns;
    for (const vsql::SelectItem& item : select.projection)
        if (item.alias) columns.insert(ascii_lower(item.alias->value));
    BareColumns bare;
    bare.traverse(select);
    std::erase_if(bare.names, [&](const std::string& name) { return columns.contains(name); });
    if (bare.names.empty()) return OuterReads::None;
    for (const vsql::FromItem& from : select.from) {
        std::vector<const vsql::Relation*> relations{from.relation.get()};
        for (const vsql::Join& join : from.joins) relations.push_back(join.relation.get());
        for (const vsql::Relation* relation : relations) {
            const auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr;
            const std::vector<std::string>* known =
                table ? lookup_table_info(catalog, relation_name_of(table->name).view()) : nullptr;
            if (known == nullptr) return OuterReads::May;
            for (const std::string& column : *known) columns.insert(ascii_lower(column));
        }
    }
    for (const std::string& name : bare.names)
        if (!columns.contains(name)) return OuterReads::Do;
    return OuterReads::None;
}

// The SELECT replaced by the wrap that `function_name` makes of it under P.
// On ClickHouse the wrap names the SELECT's qualified columns itself: the
// engine may have named one `o.id`, which the wrap's `t1.id` would not read.
Result<void> replace_by_wrap(vsql::Select& select, vsql::ExprPtr predicate, std::string_view function_name,
                             std::size_t carried, SqlDialect dialect, const vsql::OrderBy* order_by) {
    // A UDF that repairs several columns returns one row value, whose fields
    // the resolution reads as `__quorvel_resolved_row.c`: SQLite has no row
    // values, and PostgreSQL reads that as a column of a relation.
    // An output without a name (count(x)) is one too: the wrap names it.
    const bool row_value_fields = dialect == SqlDialect::Sqlite || dialect == SqlDialect::PostgreSql;
    const std::size_t outputs = std::max(projection_output_names(select.projection).size(), select.projection.size());
    if (row_value_fields && function_name != kill_function_name && outputs > carried + 1) {
        return make_err(not_supported_yet(
            ErrorKind::UnsupportedStatement,
            std::string("UDF resolution of a SELECT with more than one output column, on ") +
                (dialect == SqlDialect::Sqlite ? "SQLite" : "PostgreSQL") +
                " (the fields of the row the function returns cannot be read by name there)"));
    }
    if (dialect == SqlDialect::ClickHouse) alias_qualified_columns(select, {predicate.get()});
    auto taken = std::make_unique<vsql::Select>();
    move_select(*taken, select);
    Result<std::unique_ptr<vsql::Select>> wrapped =
        rewrite_tuple_udf_resolution(std::move(taken), std::move(predicate), function_name, carried, order_by);
    if (!wrapped) return make_err(std::move(wrapped).error());
    move_select(select, *wrapped.value());
    return {};
}

// One wrap of a SELECT: a UDF's tuple resolution, or the kill wrap.
struct Wrap {
    vsql::ExprPtr predicate;
    std::string function;
};

// The hidden column that carries the predicate of the k-th wrap (k >= 1)
// through the wraps before it.
std::string carried_pass_column(std::size_t k) { return "__quorvel_policy_pass_" + std::to_string(k + 1); }

// The wraps applied one around the other, in order (UDFs in plan order, the
// kill wrap last). Each predicate reads the SELECT's own relations, which a
// wrap hides from the wraps around it: the SELECT computes the predicates of
// the later wraps as hidden columns, each wrap carries them through
// unjudged, and each later wrap reads its own as a column of the one inside.
// A DISTINCT SELECT would tell its rows apart by those columns too.
Result<void> apply_wraps(vsql::Select& select, std::vector<Wrap> wraps, const RewriteContext& context) {
    if (wraps.empty()) return {};
    if (wraps.size() == 1) {
        return replace_by_wrap(select, std::move(wraps.front().predicate), wraps.front().function,
                               context.wrap_carried_columns, context.dialect, context.query_order_by);
    }
    if (select.distinct || !select.distinct_on.empty()) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                          "several KILL or UDF policies over one DISTINCT SELECT scope"));
    }
    // (the items the hidden columns go after: the outputs and the carried
    // sort columns, named as the wrap names them)
    Result<std::vector<vsql::Ident>> named = wrap_output_names(select, "tuple UDF resolution", "__quorvel_policy_pass");
    if (!named) return make_err(std::move(named).error());
    std::vector<vsql::Ident> names = std::move(named).value();
    const std::size_t later = wraps.size() - 1;
    for (std::size_t k = 1; k < wraps.size(); ++k) {
        const std::string hidden = carried_pass_column(k);
        for (const vsql::Ident& name : names) {
            if (ascii_iequals(name.value, hidden))
                return make_err(unsupported_statement_error("the projection already has a column named " + hidden +
                                                            ", a name the policy check uses"));
        }
        select.projection.push_back(expr_with_alias(std::move(wraps[k].predicate), hidden));
        names.push_back(sql_ident(hidden));
    }
    for (std::size_t k = 0; k < wraps.size(); ++k) {
        vsql::ExprPtr predicate;
        if (k == 0) {
            predicate = std::move(wraps[k].predicate);
        } else {
            // The wrap inside is `SELECT * FROM (...) AS alias`: read its
            // columns by name, this wrap's hidden column as its predicate.
            const auto* derived = select.from.size() == 1 && select.from.front().relation
                                      ? select.from.front().relation->as<vsql::DerivedTable>()
                                      : nullptr;
            if (derived == nullptr || !derived->alias) internal_failure("a wrap should read the wrap inside it");
            const std::string alias = derived->alias->name.value;
            const std::string hidden = carried_pass_column(k);
            std::erase_if(names, [&](const vsql::Ident& name) { return name.value == hidden; });
            select.projection = qualified_output_columns(alias, names);
            predicate = compound_identifier(alias, hidden);
        }
        const std::size_t carried = context.wrap_carried_columns + (later - k);
        if (Result<void> done = replace_by_wrap(select, std::move(predicate), wraps[k].function, carried,
                                                context.dialect, k == 0 ? context.query_order_by : nullptr);
            !done) {
            return done;
        }
    }
    return {};
}

// The statement's target against the UI policy's sink: an INSERT must write
// the policy's sink; an UPDATE must have a target, and a policy with a sink
// must name it. Queries are not checked.
Result<void> check_ui_target(const UiResolutionTarget& target, const RewriteContext& context) {
    auto refuse = [](std::string message) { return make_err(unsupported_statement_error(message)); };
    const bool same = context.sink_table && target.sink &&
                      normalized_identifier_key(*target.sink) == normalized_identifier_key(*context.sink_table);
    switch (context.ui_mode) {
        case UiMode::InsertTarget:
            if (!context.sink_table) return refuse("UI resolution for INSERT ... SELECT requires an insert target");
            if (!target.sink) return refuse("UI resolution for INSERT ... SELECT requires a policy sink");
            if (!same) return refuse("UI policy sink " + *target.sink + " does not match insert target " + *context.sink_table);
            return {};
        case UiMode::UpdateApproval:
        case UiMode::UpdateEditedRows:
            if (!context.sink_table) return refuse("UI resolution for UPDATE requires an update target table");
            if (target.sink && !same)
                return refuse("UI policy sink " + *target.sink + " does not match update target " + *context.sink_table);
            return {};
        case UiMode::None:
        case UiMode::Query:
            return {};
    }
    return {};
}

Result<vsql::ExprPtr> ui_condition(vsql::Select& select, const PlannedResolution& planned,
                                   const RewriteContext& context, const Planner& planner, const CatalogIndex& catalog) {
    if (!planned.ui_target || !planned.ui_record) internal_failure("a UI action should carry its policy");
    if (Result<void> ok = check_ui_target(*planned.ui_target, context); !ok) return make_err(std::move(ok).error());
    const ScopeTables tables = collect_scope_tables(select);
    return apply_ui_resolution(vsql::clone(*planned.predicate), select, *planned.ui_target, planner,
                               *planned.ui_record, context, tables, catalog);
}

}  // namespace

Result<void> check_clickhouse_subquery_resolution(const vsql::Select& select, const RewriteContext& context,
                                                  const CatalogIndex& catalog, std::string_view what, bool nested) {
    // The UDF resolution reads the SELECT's rows in both branches of a UNION
    // ALL, the relation UDF resolution joins them with their batch flag:
    // ClickHouse runs neither for a subquery that reads the query around it.
    if (context.dialect != SqlDialect::ClickHouse || !nested) return {};
    const OuterReads reads = reads_outer_columns(select, catalog);
    if (reads == OuterReads::None || (reads == OuterReads::May && !context.in_expression_subquery)) return {};
    return make_err(not_supported_yet(
        ErrorKind::UnsupportedStatement,
        std::string(what) + (reads == OuterReads::Do ? " of a subquery that reads columns of the query around it"
                                                     : " of a subquery with bare columns that the catalog does not "
                                                       "list, which may read the query around it") +
            ", on ClickHouse"));
}

Result<void> apply_scope_resolutions(vsql::Select& select, PlannedResolutions resolutions, bool,
                                     const RewriteContext& context, const Planner& planner,
                                     const CatalogIndex& catalog) {
    bool replaces = false;
    bool judged = false;
    std::size_t ui_actions = 0;
    for (const PlannedResolution& planned : resolutions) {
        if (asks_user(planned.action) && ++ui_actions > 1) {
            return make_err(unsupported_statement_error(
                "multiple UI resolution policies in one SELECT scope are not supported yet"));
        }
        replaces = replaces || wraps_select(planned.action);
        judged = judged || judges_relation(planned.action);
    }
    // The relation UDF reads the scope's own SELECT, which a wrap would hide.
    if (replaces && judged)
        return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                          "RELATION UDF together with KILL or UDF policies in one SELECT scope"));
    std::vector<vsql::ExprPtr> kill_predicates;
    std::vector<Wrap> wraps;
    for (PlannedResolution& planned : resolutions) {
        switch (planned.action.tag()) {
            case Resolution::Tag::Remove:
                and_into(planned.over_groups ? select.having : select.where, std::move(planned.predicate));
                break;
            case Resolution::Tag::Kill:
            case Resolution::Tag::Udf:
                if (kills(planned.action) && planned.over_groups &&
                    (select.qualify || computes_windows(select, nullptr))) {
                    // A window reads the other groups, and QUALIFY drops
                    // groups after the windows read them: each group is
                    // checked where it is formed, before the windows, and
                    // kept.
                    and_into(select.having, build_kill_call(std::move(planned.predicate)));
                } else if (kills(planned.action)) {
                    kill_predicates.push_back(std::move(planned.predicate));
                } else if (Result<void> ok = check_clickhouse_subquery_resolution(
                               select, context, catalog, "UDF resolution", context.query_depth > 1);
                           !ok) {
                    return ok;
                } else {
                    wraps.push_back(Wrap{std::move(planned.predicate), planned.action.function()});
                }
                break;
            case Resolution::Tag::RelationUdf:
                context.relation_udfs->planned.insert(planned.policy_id);
                break;
            case Resolution::Tag::Ui: {
                Result<vsql::ExprPtr> condition = ui_condition(select, planned, context, planner, catalog);
                if (!condition) return make_err(std::move(condition).error());
                and_into(planned.over_groups ? select.having : select.where, std::move(condition).value());
                break;
            }
        }
    }
    if (!kill_predicates.empty())
        wraps.push_back(Wrap{and_all(std::move(kill_predicates)), std::string(kill_function_name)});
    return apply_wraps(select, std::move(wraps), context);
}

Result<void> rebind_order_by_after_kill_wrap(vsql::Query& query, const RewriteContext& context) {
    return rebind_order_by_after_wrap(query, &context.output_aliases);
}

}  // namespace quorvel
