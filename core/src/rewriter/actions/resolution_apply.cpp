// The planned ON FAIL actions of one SELECT scope applied to that SELECT:
// REMOVE narrows it and a UI action's condition narrows it like REMOVE, in
// plan order; then the wraps replace it, one around the other: each UDF's
// tuple resolution in plan order and, last, the KILL predicates, ANDed, as
// one kill wrap. RELATION UDF actions are recorded for the query-level
// resolution.
#include <algorithm>
#include <optional>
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
#include "rewriter/predicates/kept_rows.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/predicates/row_windows.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/actions/ui_resolution.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/relation_names.h"
#include "sql/statement_analysis.h"
#include "sql/tree_names.h"
#include "vsql/visitor.h"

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
    if (reads_outer_qualifiers(select)) return OuterReads::Do;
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
    // A UDF that repairs several columns returns one row value, read by
    // field name; on SQLite a JSON object, whose path quotes each name.
    const std::vector<vsql::Ident> names = projection_output_names(select.projection);
    if (dialect == SqlDialect::Sqlite && function_name != kill_function_name && names.size() > carried + 1) {
        for (const vsql::Ident& name : names) {
            if (name.value.find('"') == std::string::npos) continue;
            return make_err(not_supported_yet(
                ErrorKind::UnsupportedStatement,
                "UDF resolution on SQLite of an output column whose name holds a double quote "
                "(the JSON path of the repaired row cannot name it)"));
        }
    }
    if (dialect == SqlDialect::ClickHouse) alias_qualified_columns(select, {predicate.get()});
    auto taken = std::make_unique<vsql::Select>();
    move_select(*taken, select);
    Result<std::unique_ptr<vsql::Select>> wrapped =
        rewrite_tuple_udf_resolution(std::move(taken), std::move(predicate), function_name, carried, order_by,
                                     row_value_form(dialect));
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
// through the wraps before it, under a name no column of the SELECT has.
std::string carried_pass_column(std::size_t k, const std::vector<vsql::Ident>& taken) {
    return fresh_column_name("__quorvel_policy_pass_" + std::to_string(k + 1), taken);
}

// How many of the last columns of the SELECT carry a value, a verdict or
// a sort key out of it for a SELECT around it (the marked columns the
// rewrite adds: a policy's carried out of a body, the limit-first rewrite's
// sort columns): a wrap hands them on beside the outputs, never to its
// function. Nothing when such a column stands among the outputs, where no
// wrap can carry it beside them.
std::optional<std::size_t> columns_carried_out(const vsql::Select& select) {
    const std::size_t end = select.projection.size();
    std::size_t first = end;
    while (first > 0 && is_carried_column(select.projection[first - 1])) --first;
    for (std::size_t i = 0; i < first; ++i)
        if (is_carried_column(select.projection[i])) return std::nullopt;
    return end - first;
}

// The wraps applied one around the other, in order (UDFs in plan order, the
// kill wrap last). Each predicate reads the SELECT's own relations, which a
// wrap hides from the wraps around it: the SELECT computes the predicates of
// the later wraps as hidden columns, each wrap carries them through
// unjudged, and each later wrap reads its own as a column of the one inside.
// A DISTINCT SELECT would tell its rows apart by those columns too.
Result<void> apply_wraps(vsql::Select& select, std::vector<Wrap> wraps, const RewriteContext& context) {
    if (wraps.empty()) return {};
    const std::optional<std::size_t> carried_out = columns_carried_out(select);
    if (!carried_out &&
        std::any_of(wraps.begin(), wraps.end(), [](const Wrap& w) { return w.function != kill_function_name; })) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                          "a UDF policy over a SELECT that carries another policy's column "
                                          "among its outputs"));
    }
    // (the kill wrap passes every column on: it needs no count)
    const std::size_t beside = carried_out.value_or(0);
    if (wraps.size() == 1) {
        return replace_by_wrap(select, std::move(wraps.front().predicate), wraps.front().function, beside,
                               context.dialect, context.query_order_by);
    }
    if (select.distinct || !select.distinct_on.empty()) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                          "several KILL or UDF policies over one DISTINCT SELECT scope"));
    }
    // (the items the hidden columns go after: the outputs and the carried
    // sort columns, named as the wrap names them)
    Result<std::vector<vsql::Ident>> named = wrap_output_names(select, "the KILL and UDF check");
    if (!named) return make_err(std::move(named).error());
    std::vector<vsql::Ident> names = std::move(named).value();
    const std::size_t later = wraps.size() - 1;
    std::vector<std::string> carried(wraps.size());
    for (std::size_t k = 1; k < wraps.size(); ++k) {
        carried[k] = carried_pass_column(k, names);
        select.projection.push_back(expr_with_alias(std::move(wraps[k].predicate), carried[k]));
        names.push_back(sql_ident(carried[k]));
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
            const std::string& hidden = carried[k];
            std::erase_if(names, [&](const vsql::Ident& name) { return name.value == hidden; });
            select.projection = qualified_output_columns(alias, names);
            predicate = compound_identifier(alias, hidden);
        }
        const std::size_t carried = beside + (later - k);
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
    fold_row_checks_of_groups(resolutions);
    // The relation UDF reads the scope's own SELECT, which a wrap would hide.
    if (replaces && judged)
        return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                          "RELATION UDF together with KILL or UDF policies in one SELECT scope"));
    std::vector<vsql::ExprPtr> kill_predicates;
    std::vector<vsql::ExprPtr> formed_group_kills;
    std::vector<Wrap> wraps;
    // ClickHouse joins a correlated subquery's rows to the outer ones after
    // checking them.
    const bool correlated = context.dialect == SqlDialect::ClickHouse && context.query_depth > 1 &&
                            reads_outer_columns(select, catalog) == OuterReads::Do;
    for (PlannedResolution& planned : resolutions) {
        switch (planned.action.tag()) {
            case Resolution::Tag::Remove:
                if (context.dialect == SqlDialect::ClickHouse && !planned.over_groups)
                    planned.predicate = materialize_constant_conjuncts(std::move(planned.predicate));
                and_into(planned.over_groups ? select.having : select.where, std::move(planned.predicate));
                break;
            case Resolution::Tag::Kill:
            case Resolution::Tag::Udf:
                if (kills(planned.action) && planned.over_groups &&
                    (select.qualify || computes_windows(select, nullptr))) {
                    // A window reads the other groups, and QUALIFY drops
                    // groups after the windows read them: each group is
                    // checked where it is formed, before the windows, and
                    // kept (all such checks in one, below).
                    formed_group_kills.push_back(std::move(planned.predicate));
                } else if (kills(planned.action) && correlated) {
                    // ClickHouse checks the rows of a wrap over a correlated
                    // subquery before it pairs them with the outer rows, and
                    // the subquery's conditions with them: the check stands
                    // beside those conditions, true for the rows they drop.
                    vsql::ExprPtr check =
                        build_kill_call(kept_rows_check(std::move(planned.predicate), select, planned.over_groups, true));
                    and_into(planned.over_groups ? select.having : select.where, std::move(check));
                } else if (kills(planned.action)) {
                    kill_predicates.push_back(kept_rows_check(std::move(planned.predicate), select, planned.over_groups));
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
    if (!formed_group_kills.empty())
        and_into(select.having, build_kill_call(kept_rows_check(and_all(std::move(formed_group_kills)), select, true)));
    if (!kill_predicates.empty())
        wraps.push_back(Wrap{and_all(std::move(kill_predicates)), std::string(kill_function_name)});
    return apply_wraps(select, std::move(wraps), context);
}

namespace {

// The query the kill wrap of the query's SELECT reads (its `t1`), when the
// query's body is that wrap, and the name of the wrap's pass column.
vsql::Query* kill_wrap_input(vsql::Query& query, std::string& pass) {
    auto* select = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (select == nullptr || select->projection.size() != 1 || select->from.size() != 1 ||
        !select->from.front().joins.empty()) {
        return nullptr;
    }
    if (!is_marked_wrap(select->from.front().relation.get(), WrapMark::Kill)) return nullptr;
    auto* wrap = select->from.front().relation->as<vsql::DerivedTable>();
    if (!wrap->subquery || !wrap->subquery->with || wrap->subquery->with->ctes.size() != 1) return nullptr;
    pass = wrap_pass_column(*wrap).value_or(std::string());
    return wrap->subquery->with->ctes.front().query.get();
}

// A kill wrap under the query's ORDER BY and row limit judges the rows the
// limit chooses, and those its offset skips, which choose the window: its
// input keeps the first OFFSET + LIMIT rows (ClickHouse's LIMIT BY: per
// key) in the query's order, and the query sorts and limits them again as it
// did. (The limited-query rewrite judges the rows of a SELECT that names
// its policed tables itself; this one those of a SELECT whose groups a check
// carried out of a derived table or CTE judges, and the LIMIT BY queries.)
// A limit that keeps a share of the rows counts them all, and a SELECT
// DISTINCT, whose rows the check's column would part, keeps every row
// judged.
// The references to a relation name of one part in a query, at any depth.
struct NameReads : vsql::Visitor<NameReads, vsql::EveryChild> {
    std::string name;
    int reads = 0;
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        if (table.name.parts.size() == 1 && ascii_lower(table.name.parts.front().value) == name) ++reads;
        return vsql::Walk::Continue;
    }
};

// The output a reader's ORDER BY key names: the column of the relation the
// reader reads, by its name, as a bare reference.
std::optional<vsql::Ident> read_column(const vsql::Expr& key, const vsql::Select& reader) {
    const vsql::Expr* named = &key;
    if (const auto* literal = key.as<vsql::Literal>(); literal && literal->literal_kind == vsql::LiteralKind::Number) {
        const std::size_t n = std::strtoul(literal->value.c_str(), nullptr, 10);
        if (n < 1 || n > reader.projection.size() || !reader.projection[n - 1].expr) return std::nullopt;
        named = reader.projection[n - 1].expr.get();
    } else if (const auto* id = key.as<vsql::Identifier>()) {
        for (const vsql::SelectItem& item : reader.projection)
            if (item.alias && item.expr && ascii_lower(item.alias->value) == ascii_lower(id->name.value)) {
                named = item.expr.get();
            }
    }
    if (const auto* id = named->as<vsql::Identifier>()) return id->name;
    if (const auto* c = named->as<vsql::CompoundIdentifier>(); c && c->parts.size() == 2) return c->parts.back();
    return std::nullopt;
}

// The input of the kill wrap of a CTE or derived table that the query's
// SELECT reads alone and hands on as it is (no condition, grouping,
// DISTINCT, window or join; columns read by name), with the query's ORDER
// BY over that relation's output names: the query's limit then chooses
// among the rows (groups) the wrap judges.
vsql::Query* handed_on_input(vsql::Query& query, std::optional<vsql::OrderBy>& order, std::string& pass) {
    auto* reader = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (reader == nullptr || reader->from.size() != 1 || !reader->from.front().joins.empty() || reader->where ||
        reader->having || reader->qualify || reader->distinct || !reader->distinct_on.empty() || reader->group_by ||
        !reader->windows.empty() || query.limit_by ||
        computes_windows(*reader, query.order_by ? &*query.order_by : nullptr)) {
        return nullptr;
    }
    vsql::Relation* relation = reader->from.front().relation.get();
    vsql::Query* read = nullptr;
    if (auto* derived = relation ? relation->as<vsql::DerivedTable>() : nullptr) {
        if (derived->lateral || derived->sample || (derived->alias && !derived->alias->columns.empty())) return nullptr;
        read = derived->subquery.get();
    } else if (auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr) {
        if (table->has_args || table->name.parts.size() != 1 || !query.with || query.with->recursive) return nullptr;
        NameReads reads;
        reads.name = ascii_lower(table->name.parts.front().value);
        reads.traverse(query);
        if (reads.reads != 1) return nullptr;
        for (vsql::Cte& cte : query.with->ctes)
            if (ascii_lower(cte.name.value) == reads.name && cte.columns.empty()) read = cte.query.get();
    }
    if (read == nullptr || read->order_by || read->limit || read->offset || read->fetch || read->limit_by) return nullptr;
    for (const vsql::SelectItem& item : reader->projection) {
        if (!item.expr || !(item.expr->is<vsql::Identifier>() || item.expr->is<vsql::CompoundIdentifier>() ||
                            (item.expr->is<vsql::Wildcard>() && reader->projection.size() == 1))) {
            return nullptr;
        }
    }
    if (query.order_by) {
        vsql::OrderBy over = vsql::clone(*query.order_by);
        if (over.all) return nullptr;
        for (vsql::OrderByItem& item : over.items) {
            std::optional<vsql::Ident> column = item.expr ? read_column(*item.expr, *reader) : std::nullopt;
            if (!column || item.with_fill) return nullptr;
            auto id = std::make_unique<vsql::Identifier>();
            id->name = *column;
            item.expr = std::move(id);
        }
        order = std::move(over);
    }
    return kill_wrap_input(*read, pass);
}

Result<void> judge_the_limit_window(vsql::Query& query, SqlDialect dialect) {
    const bool limited = query.limit || query.offset || query.fetch;
    if ((!limited && !query.limit_by) || row_limit_takes_share(query, dialect) || chooses_no_rows(query)) return {};
    std::optional<vsql::OrderBy> order;
    std::string pass;
    vsql::Query* input = kill_wrap_input(query, pass);
    if (input == nullptr) {
        input = handed_on_input(query, order, pass);
    } else if (query.order_by) {
        order.emplace(vsql::clone(*query.order_by));
    }
    auto* select = input && input->body ? input->body->as<vsql::Select>() : nullptr;
    if (select == nullptr || !select->distinct_on.empty() || input->order_by || input->limit || input->offset ||
        input->fetch || input->limit_by) {
        return {};
    }
    // A SELECT DISTINCT keeps a row of each output apart by its check: the
    // failing one is sorted before its passing twin, so the window holds it
    // wherever it holds the output, and where no row of the chosen outputs
    // fails the window holds the rows the query chooses.
    if (select->distinct) {
        const bool checked = !pass.empty() && std::any_of(select->projection.begin(), select->projection.end(),
                                                         [&](const vsql::SelectItem& i) {
                                                             return i.alias && i.alias->value == pass;
                                                         });
        if (!checked || query.limit_by || (query.fetch && query.fetch->with_ties) || (order && order->all)) return {};
        if (!order) order.emplace();
        vsql::OrderByItem failing_first;
        auto pass_column = std::make_unique<vsql::Identifier>();
        pass_column->name = sql_ident(pass);
        failing_first.expr = std::move(pass_column);
        failing_first.direction = vsql::SortDirection::Asc;
        failing_first.nulls = vsql::NullsOrder::First;
        order->items.push_back(std::move(failing_first));
    }
    if (query.limit_by) {
        const vsql::LimitBy& by = *query.limit_by;
        // (-1: not a count that can be read)
        const std::int64_t count = by.count ? constant_row_count(*by.count).value_or(-1) : -1;
        const std::int64_t skipped = by.offset ? constant_row_count(*by.offset).value_or(-1) : 0;
        std::int64_t window = 0;
        if (count < 0 || skipped < 0 || __builtin_add_overflow(count, skipped, &window)) return {};
        vsql::LimitBy per_key;
        per_key.count = number_literal(window);
        for (const vsql::ExprPtr& key : by.by) per_key.by.push_back(vsql::clone(*key));
        input->limit_by = std::move(per_key);
        // (the rows the keys' offsets skip before a LIMIT are all judged)
        if (by.offset && limited) {
            input->order_by.swap(order);
            return {};
        }
    }
    input->order_by.swap(order);
    if (!limited) return {};
    input->limit = query.limit ? vsql::clone(*query.limit) : nullptr;
    input->limit_all = query.limit_all;
    input->offset = query.offset ? vsql::clone(*query.offset) : nullptr;
    input->offset_rows = query.offset_rows;
    input->limit_comma = query.limit_comma;
    if (query.fetch) {
        input->fetch = vsql::Fetch{};
        input->fetch->next = query.fetch->next;
        input->fetch->count = query.fetch->count ? vsql::clone(*query.fetch->count) : nullptr;
        input->fetch->percent = query.fetch->percent;
        input->fetch->rows_plural = query.fetch->rows_plural;
        input->fetch->with_ties = query.fetch->with_ties;
        input->fetch->limit_words = query.fetch->limit_words;
    }
    // Closed by the limit, the input keeps its check to the rows it keeps.
    for (vsql::SelectItem& item : select->projection)
        if (!pass.empty() && item.alias && item.alias->value == pass) drop_kept_rows_copies(item.expr, *select);
    if (!input->offset) return {};
    vsql::Query skipped;
    return widen_to_the_window(*input, skipped, dialect, "KILL");
}

// The parts of a query that is a kill wrap read whole, `SELECT * FROM (WITH
// t1 AS (S) SELECT t1.c1, ... FROM t1 WHERE <guard>) AS __quorvel_kill`, with
// no row limit of its own: the wrap's SELECT (reading t1), S and its SELECT
// and the name of the pass column.
struct WholeKillWrap {
    vsql::Select* checked = nullptr;
    vsql::Select* input = nullptr;
    const vsql::Query* input_query = nullptr;
    std::string pass;
};

std::optional<WholeKillWrap> whole_kill_wrap(vsql::Query& query) {
    if (query.limit || query.offset || query.fetch || query.limit_by) return std::nullopt;
    WholeKillWrap parts;
    vsql::Query* input = kill_wrap_input(query, parts.pass);
    auto* reader = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (input == nullptr || parts.pass.empty() || reader->distinct || reader->where || reader->group_by ||
        reader->having || reader->qualify) {
        return std::nullopt;
    }
    parts.input_query = input;
    const vsql::ExprPtr& all = reader->projection.front().expr;
    const auto* star = all ? all->as<vsql::Wildcard>() : nullptr;
    vsql::Query& inner = *reader->from.front().relation->as<vsql::DerivedTable>()->subquery;
    parts.checked = inner.body ? inner.body->as<vsql::Select>() : nullptr;
    parts.input = input->body ? input->body->as<vsql::Select>() : nullptr;
    if (star == nullptr || !star->qualifier.empty() || parts.checked == nullptr || parts.input == nullptr ||
        !parts.checked->where || parts.checked->projection.empty() || inner.order_by || inner.limit ||
        inner.offset || inner.fetch || inner.limit_by) {
        return std::nullopt;
    }
    return parts;
}

// The SELECT (a kill wrap's input, whose last column is its pass check)
// judges its rows in its first column: the check, without the copies of
// conditions its rows already meet, goes into `CASE WHEN <kill guard> THEN
// <first column> END`.
void judge_in_the_first_column(vsql::Select& select) {
    drop_kept_rows_copies(select.projection.back().expr, select);
    vsql::ExprPtr check = std::move(select.projection.back().expr);
    select.projection.pop_back();
    vsql::SelectItem& first = select.projection.front();
    auto judged = std::make_unique<vsql::CaseExpr>();
    judged->whens.push_back(vsql::WhenClause{build_kill_call(std::move(check)), std::move(first.expr)});
    first.expr = std::move(judged);
}

// Whether the kill wrap's input S can stand in the wrap's place with its own
// first column judged: S hands its rows on one by one (no grouping, window,
// DISTINCT or clause after its FROM and WHERE that reads its outputs), its
// first column is a column read under its own name (so that no clause of S
// reading that name reads the judged value instead), its outputs are the
// wrap's and the pass column, and the query sorts by output names or
// positions only.
bool input_stands_for_the_wrap(const vsql::Query& query, const WholeKillWrap& wrap) {
    const vsql::Select& select = *wrap.input;
    const vsql::Query& input = *wrap.input_query;
    if (input.with || input.order_by || input.limit || input.offset || input.fetch || input.limit_by ||
        select.distinct || !select.distinct_on.empty() || select.group_by || select.having || select.qualify ||
        !select.windows.empty() || computes_windows(select, nullptr) || select.projection.empty()) {
        return false;
    }
    const std::vector<vsql::Ident> outputs = projection_output_names(select.projection);
    const std::vector<vsql::SelectItem>& returned = wrap.checked->projection;
    if (outputs.size() != returned.size() + 1 || outputs.back().value != wrap.pass) return false;
    for (std::size_t i = 0; i < returned.size(); ++i) {
        const auto* column = returned[i].expr ? returned[i].expr->as<vsql::CompoundIdentifier>() : nullptr;
        if (column == nullptr || column->parts.size() != 2 || returned[i].alias ||
            column->parts.back().value != outputs[i].value) {
            return false;
        }
    }
    const vsql::Expr* first = select.projection.front().expr.get();
    const vsql::Ident* read = nullptr;
    if (const auto* id = first ? first->as<vsql::Identifier>() : nullptr) read = &id->name;
    if (const auto* c = first ? first->as<vsql::CompoundIdentifier>() : nullptr; c && !c->parts.empty())
        read = &c->parts.back();
    if (read == nullptr || ascii_lower(read->value) != ascii_lower(outputs.front().value)) return false;
    if (!query.order_by) return true;
    if (query.order_by->all) return false;
    for (const vsql::OrderByItem& item : query.order_by->items) {
        if (item.with_fill || !item.expr) return false;
        const auto* literal = item.expr->as<vsql::Literal>();
        if (literal != nullptr && literal->literal_kind == vsql::LiteralKind::Number) continue;
        const auto* id = item.expr->as<vsql::Identifier>();
        if (id == nullptr || std::none_of(outputs.begin(), outputs.end() - 1, [&](const vsql::Ident& output) {
                return ascii_lower(output.value) == ascii_lower(id->name.value);
            })) {
            return false;
        }
    }
    return true;
}

// The kill wrap of a query statement's own SELECT, which no row limit
// closes: its rows are the statement's result, every column of them read,
// so the wrap judges each row as it computes the row's first column,
// `SELECT CASE WHEN <kill guard of t1.pass> THEN t1.c1 END AS c1, t1.c2, ...
// FROM t1`, in place of its WHERE. No engine computes a SELECT's columns
// for a row before the joins and conditions that keep it (PostgreSQL also
// keeps a subquery whose columns call a volatile function apart from the
// query around it), where a filter over t1's pass column may be moved below
// them, to the scan of the policed table: the pass column then needs no
// copy of the SELECT's conditions over queries (those copies, a second
// subquery to plan and run, are dropped). On ClickHouse, where a CASE
// without ELSE makes a column Nullable (and if() drops LowCardinality), the
// column is judged as `tupleElement(tuple(t1.c1, <kill guard>), 1)`, which
// has the column's own type; the wrap stays there (a SELECT of joins and
// conditions reads an alias before a column in them, so its judged first
// column could be read in its WHERE).
void judge_in_the_result(vsql::Query& query, SqlDialect dialect) {
    std::optional<WholeKillWrap> wrap = whole_kill_wrap(query);
    if (!wrap) return;
    // A wrap over a SELECT that hands its rows on one by one (the limited
    // rows a row limit chose, a SELECT with joins and conditions) gives way
    // to that SELECT, its first column judged: one SELECT fewer to plan.
    if (dialect != SqlDialect::ClickHouse && input_stands_for_the_wrap(query, *wrap)) {
        vsql::Select& select = *wrap->input;
        const vsql::Ident name = projection_output_names(select.projection).front();
        judge_in_the_first_column(select);
        select.projection.front().alias = name;
        vsql::Query& read = *query.body->as<vsql::Select>()->from.front().relation->as<vsql::DerivedTable>()->subquery;
        vsql::QueryBodyPtr body = std::move(read.with->ctes.front().query->body);
        query.body = std::move(body);
        return;
    }
    vsql::SelectItem& first = wrap->checked->projection.front();
    const auto* column = first.expr ? first.expr->as<vsql::CompoundIdentifier>() : nullptr;
    if (column == nullptr || column->parts.size() != 2 || first.alias) return;
    const vsql::Ident name = column->parts.back();
    if (dialect == SqlDialect::ClickHouse) {
        std::vector<vsql::ExprPtr> both;
        both.push_back(std::move(first.expr));
        both.push_back(std::move(wrap->checked->where));
        std::vector<vsql::ExprPtr> element;
        element.push_back(function_call("tuple", std::move(both)));
        element.push_back(number_literal(1));
        first.expr = function_call("tupleElement", std::move(element));
    } else {
        auto judged = std::make_unique<vsql::CaseExpr>();
        judged->whens.push_back(vsql::WhenClause{std::move(wrap->checked->where), std::move(first.expr)});
        first.expr = std::move(judged);
    }
    first.alias = name;
    for (vsql::SelectItem& item : wrap->input->projection)
        if (item.alias && item.alias->value == wrap->pass) drop_kept_rows_copies(item.expr, *wrap->input);
}

// A scalar subquery under a KILL policy judges its rows (its group) in the
// one value it returns, `(SELECT CASE WHEN <kill guard of the pass check>
// THEN v END AS c FROM ... WHERE ...)`, in place of a wrap of its own: the
// value is computed over the rows the subquery's conditions keep (the group
// its HAVING keeps), so the check needs no copy of those conditions, and an
// engine plans one SELECT where the wrap gave it three (DuckDB spends
// milliseconds on each wrap of TPC-DS 09's fifteen subqueries). ClickHouse
// keeps the wrap: a CASE without ELSE makes the value Nullable there.
struct ScalarSubqueriesJudgedInTheirValue
    : vsql::MutatingVisitor<ScalarSubqueriesJudgedInTheirValue, vsql::EveryChild> {
    void leave_expr(vsql::ExprPtr& slot) {
        auto* scalar = slot ? slot->as<vsql::SubqueryExpr>() : nullptr;
        std::optional<WholeKillWrap> wrap =
            scalar && scalar->subquery ? whole_kill_wrap(*scalar->subquery) : std::nullopt;
        // (the SELECT returns the value and the pass column, and hands its
        // rows to nothing but the value)
        vsql::Select* select = wrap ? wrap->input : nullptr;
        const vsql::Query* input = wrap ? wrap->input_query : nullptr;
        if (select == nullptr || scalar->subquery->with || input->with || input->order_by || input->limit ||
            input->offset || input->fetch || input->limit_by || wrap->checked->projection.size() != 1 ||
            select->distinct || !select->distinct_on.empty() || select->qualify || !select->windows.empty() ||
            computes_windows(*select, nullptr) || select->projection.size() != 2 || !select->projection.back().alias ||
            select->projection.back().alias->value != wrap->pass || !select->projection.back().expr ||
            !select->projection.front().expr) {
            return;
        }
        vsql::Query& read =
            *scalar->subquery->body->as<vsql::Select>()->from.front().relation->as<vsql::DerivedTable>()->subquery;
        vsql::QueryPtr judged_query = std::move(read.with->ctes.front().query);
        judge_in_the_first_column(*select);
        scalar->subquery = std::move(judged_query);
    }
};

// A kill wrap that judges in its WHERE (a CTE's, a derived table's or an
// expression's subquery's) over a SELECT that groups under a HAVING: the
// HAVING becomes a hidden column of that SELECT, `<having> AS kept`, which
// the wrap reads to keep the groups the HAVING kept and to judge those
// alone, `WHERE t1.kept AND <kill guard of t1.pass OR (t1.kept) IS NOT
// TRUE>`, in whatever order the engine reads the two; the pass column held
// a copy of each HAVING condition before (over a subquery, a second one to
// plan and run: TPC-DS 44). A SELECT whose windows, QUALIFY or DISTINCT read
// its groups after the HAVING keeps it. DuckDB only, which moves the wrap's
// filter on `kept` back above the groups as it would the HAVING.
struct GroupWrapsReadTheirHavingOnce : vsql::MutatingVisitor<GroupWrapsReadTheirHavingOnce, vsql::EveryChild> {
    void leave_query(vsql::QueryPtr& slot) {
        std::optional<WholeKillWrap> wrap = slot ? whole_kill_wrap(*slot) : std::nullopt;
        vsql::Select* select = wrap ? wrap->input : nullptr;
        const vsql::Query* input = wrap ? wrap->input_query : nullptr;
        if (select == nullptr || !select->having || input->with || input->order_by || input->limit ||
            input->offset || input->fetch || input->limit_by || select->distinct || !select->distinct_on.empty() ||
            select->qualify || !select->windows.empty() || computes_windows(*select, nullptr) ||
            select->projection.empty() || !select->projection.back().alias ||
            select->projection.back().alias->value != wrap->pass || !select->projection.back().expr) {
            return;
        }
        const vsql::Query& read =
            *slot->body->as<vsql::Select>()->from.front().relation->as<vsql::DerivedTable>()->subquery;
        const std::string input_name = read.with->ctes.front().name.value;
        if (!vsql::equal(*wrap->checked->where, *build_kill_call(compound_identifier(input_name, wrap->pass)))) return;
        vsql::ExprPtr pass = pass_without_having_copies(*select->projection.back().expr, *select);
        if (!pass) return;
        const std::string kept = fresh_column_name("__quorvel_group_kept", projection_output_names(select->projection));
        select->projection.back().expr = std::move(pass);
        select->projection.insert(select->projection.end() - 1,
                                  expr_with_alias(std::move(select->having), kept));
        select->having = nullptr;
        auto dropped = std::make_unique<vsql::IsExpr>();
        dropped->operand = compound_identifier(input_name, kept);
        dropped->test = vsql::IsKind::NotTrue;
        vsql::ExprPtr judged = build_kill_call(binary_op(compound_identifier(input_name, wrap->pass),
                                                         vsql::BinaryOperator::Or, std::move(dropped)));
        auto grouped = std::make_unique<vsql::NestedExpr>();
        grouped->inner = std::move(judged);
        wrap->checked->where =
            binary_op(compound_identifier(input_name, kept), vsql::BinaryOperator::And, std::move(grouped));
    }
};

}  // namespace

void judge_scalar_subqueries_in_their_value(vsql::StatementPtr& statement, SqlDialect dialect) {
    if (dialect == SqlDialect::ClickHouse || !statement) return;
    ScalarSubqueriesJudgedInTheirValue judge;
    judge.traverse_statement(statement);
}

void read_group_wraps_having_once(vsql::StatementPtr& statement, SqlDialect dialect) {
    if (dialect != SqlDialect::DuckDb || !statement) return;
    GroupWrapsReadTheirHavingOnce read;
    read.traverse_statement(statement);
}

Result<void> rebind_order_by_after_kill_wrap(vsql::Query& query, const RewriteContext& context) {
    if (Result<void> ok = judge_the_limit_window(query, context.dialect); !ok) return ok;
    if (Result<void> ok = rebind_order_by_after_wrap(query, &context.output_aliases); !ok) return ok;
    if (context.query_depth == 0 && !context.in_expression_subquery && context.insert_source == nullptr &&
        !context.in_write_queries) {
        judge_in_the_result(query, context.dialect);
    }
    return {};
}

}  // namespace quorvel
