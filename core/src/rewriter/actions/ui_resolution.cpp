/*
 * Builds the conditions that hand rows failing a policy to a UI function, and the UPDATE text that
 * later writes edited rows back. For a SELECT, the projection's items are named first, then names
 * and value expressions are collected in step and flattened into call arguments, the names as one
 * JSON string. The approval form takes columns its caller has already collected and wraps them the
 * same way around another function. The follow-up is assembled as text from the assignments and
 * identity columns. Failures return through Result, and nothing is kept between calls.
 */
#include "rewriter/actions/ui_resolution.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/text_util.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/predicates/projection_aliases.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/builders.h"
#include "sql/statement_analysis.h"
#include "vjson/writer.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// A name as generated SQL writes an identifier: unchanged when it is a plain
// name, else quoted with inner quotes doubled.
std::string printed_identifier(std::string_view name) { return vsql::to_sql(sql_ident(name)); }

// 'text' with every single quote inside doubled.
std::string printed_literal(std::string_view text) { return vsql::to_sql(*string_literal(text)); }

}  // namespace

Result<std::string> ui_column_names_json(const std::vector<std::string>& names) {
    vjson::Writer writer(vjson::Writer::Layout::Compact);
    writer.string_array(names);
    // The writer records a failure instead of throwing, so its state must be checked before take()
    // hands out the text.
    if (!writer.ok()) {
        return make_err(unsupported_statement_error("UI resolution could not serialize column names: " + writer.error()));
    }
    return writer.take();
}

// Names and values are pushed in pairs, so index i means the same column in both. A projection
// with ambiguous output names is refused as a whole, even when the policy's own columns resolved.
Result<UiResolutionColumns> collect_ui_resolution_columns(const vsql::Select& select, const Planner& planner,
                                                          std::uint64_t policy_id, const PolicyRecord& record,
                                                          const ScopeTables& tables, const CatalogIndex& catalog) {
    std::unordered_set<std::string> sources;
    for (const std::string& source : record.sources) sources.insert(normalize_identifier(source));
    const CompiledPolicy* policy = active_compiled_policy(planner, policy_id);
    if (policy == nullptr) return make_err(unsupported_statement_error("UI resolution requires a compiled policy"));

    UiResolutionColumns columns;
    std::unordered_set<std::string> source_names;
    for (const PolicyColumnRef& ref : policy->column_refs) {
        const std::string table = ref.table.str();
        // A policy may also reference tables that are not its sources; those columns are not
        // passed. The set holds normalized names, so this lookup relies on the compiled table name
        // having that same form.
        if (!sources.contains(table)) continue;
        std::string name = table + "." + ref.column.str();
        // A column the predicate reads twice, as in orders.amount > 0 AND orders.amount < 9, is
        // passed once, at its first position.
        if (!source_names.insert(name).second) continue;
        // The policy record's alias wins over the scope's alias, and the table name is the
        // fallback. With orders aliased as o, the reported name stays orders.amount while the
        // value reads o.amount, which is the name the scope can resolve.
        std::string qualifier = table;
        if (const auto alias = record.source_aliases.find(table); alias != record.source_aliases.end()) {
            qualifier = alias->second;
        } else if (const std::string* scope_alias = lookup_by_identifier(tables.table_alias, table)) {
            qualifier = *scope_alias;
        }
        columns.names.push_back(std::move(name));
        columns.values.push_back(compound_identifier(qualifier, ref.column.str()));
    }

    const ProjectionAliases aliases = collect_projection_aliases(select, catalog);
    if (aliases.outputs.empty() && aliases.ambiguous.empty()) {
        return make_err(unsupported_statement_error(
            "UI resolution requires a named SELECT projection (SELECT * without catalog expansion is not supported)"));
    }
    if (!aliases.ambiguous.empty()) {
        return make_err(unsupported_statement_error("UI resolution requires unambiguous output column names"));
    }
    for (const vsql::Ident& output : projection_output_names(select.projection)) {
        if (source_names.contains(output.value)) continue;
        // Aliases are keyed in lower case, but the reported name keeps its spelling: Total is
        // found under total and passed on as Total.
        const auto found = aliases.outputs.find(ascii_lower(output.value));
        if (found == aliases.outputs.end()) {
            return make_err(unsupported_statement_error("UI resolution could not resolve output column " + output.value));
        }
        // A window's value exists only once the scope's rows are chosen, and
        // the call is part of that choice: the call is not passed it.
        if (computes_window(*found->second)) continue;
        columns.names.push_back(output.value);
        // The projection still needs its own expression, so the call gets a copy.
        columns.values.push_back(vsql::clone(*found->second));
    }
    // Reached when the policy reads no source column and every output computes a window, as in
    // SELECT row_number() OVER () AS n.
    if (columns.names.empty()) {
        return make_err(unsupported_statement_error("UI resolution requires at least one source or output column"));
    }
    return columns;
}

Result<vsql::ExprPtr> apply_ui_resolution(vsql::ExprPtr predicate, vsql::Select& select,
                                          const UiResolutionTarget& target, const Planner& planner,
                                          const PolicyRecord& record, const RewriteContext& context,
                                          const ScopeTables& tables, const CatalogIndex& catalog) {
    // Must run before the collection, which finds output columns by name.
    alias_projection_items(select);
    Result<UiResolutionColumns> collected =
        collect_ui_resolution_columns(select, planner, target.policy_id, record, tables, catalog);
    if (!collected) return make_err(std::move(collected).error());
    UiResolutionColumns columns = std::move(collected).value();
    Result<std::string> names = ui_column_names_json(columns.names);
    if (!names) return make_err(std::move(names).error());
    std::vector<vsql::ExprPtr> args = std::move(columns.values);
    // The fixed arguments follow the values, so their position depends on the column count: two
    // columns give six arguments, with the constraint third and the endpoint last.
    args.push_back(string_literal(target.constraint));
    // An absent description still fills its place, which keeps the later arguments from shifting.
    args.push_back(string_literal(target.description.value_or("")));
    args.push_back(string_literal(names.value()));
    args.push_back(string_literal(context.ui_stream_endpoint.value_or("")));
    // CASE takes the ELSE branch for NULL as well as FALSE, so a row whose predicate is unknown
    // also goes to the function. Rows that pass never reach the call.
    return case_when(std::move(predicate), bool_literal(true), function_call("address_violating_rows", std::move(args)));
}

// The caller must give names and values of equal length and order; they are not compared here.
Result<vsql::ExprPtr> build_ui_approve_predicate(vsql::ExprPtr predicate, const std::vector<std::string>& names,
                                                 std::vector<vsql::ExprPtr> values, std::string_view constraint,
                                                 const std::optional<std::string>& description) {
    Result<std::string> json = ui_column_names_json(names);
    if (!json) return make_err(std::move(json).error());
    std::vector<vsql::ExprPtr> args = std::move(values);
    args.push_back(string_literal(constraint));
    args.push_back(string_literal(description.value_or("")));
    args.push_back(string_literal(json.value()));
    return case_when(std::move(predicate), bool_literal(true), function_call("quorvel_ui_approve", std::move(args)));
}

Result<std::string> require_simple_assignment_target(const vsql::Assignment& assignment) {
    // The test for empty parts guards the back() call below. A qualified target such as t.price
    // yields price.
    if (assignment.tuple || assignment.targets.size() != 1 || assignment.targets.front().parts.empty()) {
        return make_err(unsupported_statement_error("UI edited UPDATE requires simple column assignment targets"));
    }
    return assignment.targets.front().parts.back().value;
}

Result<std::vector<std::string>> require_row_identity_columns(const std::vector<vsql::Assignment>& assignments,
                                                              const std::vector<std::string>& identity) {
    if (identity.empty()) {
        return make_err(unsupported_statement_error(
            "UI edited UPDATE requires target row identity columns (primary key or register unique columns in "
            "catalog)"));
    }
    std::vector<std::string> staged = identity;
    for (const vsql::Assignment& assignment : assignments) {
        Result<std::string> column = require_simple_assignment_target(assignment);
        if (!column) return make_err(std::move(column).error());
        // A linear search keeps first-seen order: identity [id] with assignments to price, id and
        // qty gives [id, price, qty]. The edited-rows projection and the follow-up's CSV column
        // names both come from this list, so reordering it affects both.
        if (std::find(staged.begin(), staged.end(), column.value()) == staged.end()) staged.push_back(column.value());
    }
    return staged;
}

// The target is inserted verbatim and must already be valid SQL, while column names and the
// endpoint are quoted here.
Result<std::string> build_ui_followup_sql(std::string_view target, const std::vector<vsql::Assignment>& assignments,
                                          const std::vector<std::string>& identity, std::string_view endpoint) {
    if (endpoint.empty()) {
        return make_err(unsupported_statement_error("UI edited UPDATE requires a configured stream endpoint"));
    }
    Result<std::vector<std::string>> staged = require_row_identity_columns(assignments, identity);
    if (!staged) return make_err(std::move(staged).error());
    std::vector<std::string> sets;
    for (const vsql::Assignment& assignment : assignments) {
        Result<std::string> column = require_simple_assignment_target(assignment);
        if (!column) return make_err(std::move(column).error());
        const std::string name = printed_identifier(column.value());
        // Both relations have a column of this name, so the right side must say which one is read.
        sets.push_back(name + " = staged." + name);
    }
    std::vector<std::string> matches;
    for (const std::string& column : identity) {
        const std::string name = printed_identifier(column);
        // Every identity column must match, so a composite key (a, b) joins on both. Equality with
        // NULL is never true, so a row with a NULL identity value is not updated.
        matches.push_back(std::string(target) + "." + name + " = staged." + name);
    }
    std::vector<std::string> names;
    // In read_csv the names are string values, not identifiers, hence literal quoting here: o'k
    // becomes 'o''k'.
    for (const std::string& column : staged.value()) names.push_back(printed_literal(column));
    // With header=false the first line is read as data and fields are matched to names by
    // position, so the text must follow the staged order. The doubled backslash leaves the two
    // characters \t in the SQL for the CSV reader to interpret.
    return "UPDATE " + std::string(target) + " SET " + join_texts(sets, ", ") + " FROM (SELECT * FROM read_csv(" +
           printed_literal(endpoint) + ", delim='\\t', header=false, names=[" + join_texts(names, ", ") +
           "])) staged WHERE " + join_texts(matches, " AND ");
}

}  // namespace quorvel
