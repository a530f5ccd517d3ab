// Reads tab-separated requests, one a line:
//   scope  <sources> <aliases> <constraint> <select>
//     the scope predicate of the single source for each FROM relation that
//     names it, ANDed into WHERE;
//   insert <sources> <aliases> <constraint> <select>
//     the predicate that decides whether a row (a group, when the SELECT
//     aggregates) passes, ANDed into WHERE (HAVING), with the SELECT's own
//     output names for `_OUTPUT_`;
//   bounds <sources> <constraint>
//     the bound predicates.
// <sources> are separated by ",", <aliases> are "alias=table" pairs separated
// by ",". Answers "ok\t<sql>" or "error\t<message>". Every predicate printed
// must parse back into the same tree; one that does not is an error.
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "catalog/scope_analysis.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/predicates/policy_predicates.h"
#include "rewriter/predicates/projection_aliases.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "tool_requests.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace {

using namespace quorvel;
using tool_requests::Answer;
using tool_requests::error;
using tool_requests::split;

// The predicate must print as SQL that parses back into an equal tree.
std::optional<std::string> round_trip_fault(const vsql::Expr& predicate) {
    const std::string text = vsql::to_sql(predicate);
    Result<vsql::ExprPtr> reparsed = parse_constraint_expression(text);
    if (!reparsed) return "predicate does not parse back: " + text;
    if (!vsql::equal(*reparsed.value(), predicate)) return "predicate parses back differently: " + text;
    return std::nullopt;
}

Answer place(vsql::Statement& statement, vsql::Select& select, Result<vsql::ExprPtr> predicate, bool having) {
    if (!predicate) return error(display_rewrite_error(predicate.error()));
    if (auto fault = round_trip_fault(*predicate.value())) return error(*fault);
    add_select_conjunct(select, std::move(predicate).value(), having);
    return {vsql::to_sql(statement), true};
}

Answer answer(const std::vector<std::string>& fields) {
    const Planner planner = new_planner();
    const PolicyHandle handle{planner, 0, nullptr};
    PolicyRecord record;
    record.sources = split(fields.size() > 1 ? fields[1] : "", ',');
    if (fields[0] == "bounds") {
        if (fields.size() != 3) return error("bounds takes sources and a constraint");
        vsql::ExprPtr bounds = build_aggregate_bound_predicates(fields[2], record.sources, handle);
        if (!bounds) return {"", true};
        if (auto fault = round_trip_fault(*bounds)) return error(*fault);
        return {vsql::to_sql(*bounds), true};
    }
    if (fields.size() != 5) return error("scope and insert take sources, aliases, a constraint and a SELECT");
    for (const std::string& pair : split(fields[2], ',')) {
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos) return error("alias without '=': " + pair);
        record.source_aliases.emplace(ascii_lower(pair.substr(0, eq)), pair.substr(eq + 1));
    }
    record.constraint = fields[3];
    auto parsed = parse_single_statement(fields[4], SqlDialect::DuckDb);
    if (!parsed) return error(display_sql_parse_error(parsed.error()));
    vsql::Statement& statement = *parsed.value();
    auto* query = statement.as<vsql::QueryStatement>();
    auto* select = query && query->query && query->query->body ? query->query->body->as<vsql::Select>() : nullptr;
    if (select == nullptr) return error("not a plain SELECT");
    RewriteContext context = new_rewrite_context();

    if (fields[0] == "scope") {
        if (record.sources.size() != 1) return error("scope takes one source");
        std::vector<vsql::ExprPtr> predicates;
        for (const vsql::FromItem& item : select->from) {
            std::vector<const vsql::Relation*> relations{item.relation.get()};
            for (const vsql::Join& join : item.joins) relations.push_back(join.relation.get());
            for (const vsql::Relation* relation : relations) {
                const auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr;
                if (table == nullptr || !identifiers_equal(vsql::to_sql(table->name), record.sources.front())) continue;
                std::optional<std::string> alias;
                if (table->alias) alias = vsql::to_sql(table->alias->name);
                Result<vsql::ExprPtr> predicate =
                    build_scope_policy_predicate(record, handle, vsql::to_sql(table->name), alias, context);
                if (!predicate) return error(display_rewrite_error(predicate.error()));
                predicates.push_back(std::move(predicate).value());
            }
        }
        if (predicates.empty()) return error("the SELECT does not read the source");
        return place(statement, *select, conjoin_flat(std::move(predicates)), false);
    }
    if (fields[0] == "insert") {
        const SelectScope scope = analyze_select_scope_default(*select);
        context.output_aliases = collect_projection_aliases(*select, planner.catalog);
        const PolicyPredicateRequest request{record.sources, record.constraint, record.sink_alias,
                                             record.source_aliases, false, scope.is_aggregation};
        return place(statement, *select, build_insert_policy_predicate(request, context, scope.tables, handle),
                     scope.is_aggregation);
    }
    return error("unknown request " + fields[0]);
}

}  // namespace

int main() { return tool_requests::serve_answers(answer); }
