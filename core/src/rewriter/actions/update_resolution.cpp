// ON FAIL actions on an UPDATE, each one condition ANDed into the UPDATE's
// WHERE on the right, in policy order:
//   REMOVE       P: only the rows whose update satisfies the policy change;
//   KILL         P OR CASE WHEN P IS NOT TRUE THEN quorvel_kill() ELSE TRUE END
//                (also a UDF named kill or quorvel_kill, in any case);
//   UI approval  CASE WHEN P THEN TRUE ELSE quorvel_ui_approve(...) END over the
//                policy's source columns, the assigned and the identity columns;
//   UI edited    the SELECT-scope UI condition over the identity and assigned
//                columns, and the follow-up UPDATE left in the planner's slot.
// In an UPDATE that reads other relations than its target, and in every
// ClickHouse UPDATE, the kill guard and the UI calls are asked only under the
// WHERE they are added to:
//   CASE WHEN <the WHERE so far> THEN <condition> ELSE FALSE END
// Any other UDF and RELATION UDF are refused: an UPDATE has no rows to hand
// to them.
#include <utility>

#include "base/text_util.h"
#include "catalog/catalog.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/actions/ui_resolution.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"

namespace quorvel {

namespace {

RewriteError update_refusal(std::string message) { return unsupported_statement_error(message); }

void and_into_where(vsql::ExprPtr& where, vsql::ExprPtr condition) {
    where = where ? and_expr(std::move(where), std::move(condition)) : std::move(condition);
}

// qualifier.column, each part written under the identifier rule.
vsql::ExprPtr target_column(const vsql::ObjectName& qualifier, std::string_view column) {
    auto reference = std::make_unique<vsql::CompoundIdentifier>();
    reference->parts = qualifier.parts;
    reference->parts.push_back(sql_ident(column));
    return reference;
}

bool has_output_name(const vsql::Select& select, std::string_view name) {
    for (const vsql::Ident& output : projection_output_names(select.projection))
        if (output.value == name) return true;
    return false;
}

// The SELECT without FROM whose items are `qualifier.column AS column` for
// the assigned columns (tuple targets passed over) and then the identity
// columns not yet named.
std::unique_ptr<vsql::Select> approval_projection(const std::vector<vsql::Assignment>& assignments,
                                                  const vsql::ObjectName& qualifier,
                                                  const std::vector<std::string>& identity) {
    std::vector<vsql::SelectItem> items;
    for (const vsql::Assignment& assignment : assignments) {
        if (assignment.tuple || assignment.targets.size() != 1 || assignment.targets.front().parts.empty()) continue;
        const std::string& column = assignment.targets.front().parts.back().value;
        items.push_back(expr_with_alias(target_column(qualifier, column), column));
    }
    auto select = build_select(std::move(items), {}, nullptr, {});
    for (const std::string& column : identity) {
        if (!has_output_name(*select, column)) {
            select->projection.push_back(expr_with_alias(target_column(qualifier, column), column));
        }
    }
    return select;
}

Result<vsql::ExprPtr> ui_update_condition(UpdateResolutionRequest& request, const RewriteContext& context,
                                          const Planner& planner, const CatalogIndex& catalog) {
    const UiResolutionTarget target{request.record.constraint, request.description, request.record.sink,
                                    request.policy_id};
    const std::vector<std::string> identity = unique_columns_of_table(catalog, *request.target);
    switch (context.ui_mode) {
        case UiMode::UpdateApproval: {
            const auto select = approval_projection(request.assignments, *request.target_reference, identity);
            Result<UiResolutionColumns> columns = collect_ui_resolution_columns(
                *select, planner, request.policy_id, request.record, request.tables, catalog);
            if (!columns) return make_err(std::move(columns).error());
            return build_ui_approve_predicate(std::move(request.predicate), columns.value().names,
                                              std::move(columns.value().values), target.constraint,
                                              target.description);
        }
        case UiMode::UpdateEditedRows: {
            // The follow-up reads the edited rows with DuckDB's read_csv
            // (`names=[...]`), which no other dialect's grammar takes: staging
            // rows there would report edits that nothing can apply.
            if (context.dialect != SqlDialect::DuckDb) {
                return make_err(update_refusal(
                    "UI edited UPDATE is served on DuckDB only (its follow-up UPDATE reads the edited rows "
                    "with DuckDB's read_csv); use the approval mode on this dialect"));
            }
            Result<std::vector<std::string>> staged = require_row_identity_columns(request.assignments, identity);
            if (!staged) return make_err(std::move(staged).error());
            std::vector<vsql::SelectItem> items;
            for (const std::string& column : staged.value())
                items.push_back(expr_with_alias(target_column(*request.target_reference, column), column));
            const auto select = build_select(std::move(items), {}, nullptr, {});
            return apply_ui_resolution(std::move(request.predicate), *select, target, planner, request.record,
                                       context, request.tables, catalog);
        }
        case UiMode::None:
        case UiMode::InsertTarget:
        case UiMode::Query:
            break;
    }
    return make_err(update_refusal("UI resolution for UPDATE requires update-specific rewrite mode"));
}

}  // namespace

Result<void> resolve_update_policy(UpdateResolutionRequest request, const RewriteContext& context,
                                   const Planner& planner, const CatalogIndex& catalog, UiFollowupSlot& followup) {
    const bool kill = kills(request.action);
    const bool ui = asks_user(request.action);
    switch (request.action.tag()) {
        case Resolution::Tag::Remove:
        case Resolution::Tag::Kill:
        case Resolution::Tag::Ui: break;
        case Resolution::Tag::Udf:
            if (!kill) {
                return make_err(update_refusal("tuple UDF resolution '" + request.action.function() +
                                        "' on UPDATE is not supported yet; use ON FAIL REMOVE or KILL"));
            }
            break;
        case Resolution::Tag::RelationUdf:
            return make_err(update_refusal("relation UDF resolution on UPDATE is not supported yet"));
    }
    // Without a plain target table there is no name to read the updated rows
    // by, nor a table for the follow-up.
    if ((kill || ui) && (!request.target || !request.target_reference)) {
        return make_err(update_refusal(std::string(kill ? "KILL" : "UI") +
                                " resolution on UPDATE requires a plain target table"));
    }
    if (filters_rows(request.action)) {
        and_into_where(request.where, std::move(request.predicate));
        return {};
    }
    vsql::ExprPtr condition;
    if (kill) {
        condition = build_kill_call(std::move(request.predicate));
    } else {
        Result<vsql::ExprPtr> ui = ui_update_condition(request, context, planner, catalog);
        if (!ui) return make_err(std::move(ui).error());
        condition = std::move(ui).value();
    }
    // An engine may evaluate a condition that reads one relation of a join
    // before the join, for rows the UPDATE never reaches: the kill call or
    // the person's approval then concerns rows that are not updated. Under
    // the WHERE as it stands the condition stays with the rows that are.
    // ClickHouse evaluates the conditions of a lightweight UPDATE together
    // over every row of the granules it reads, so there it is always asked so.
    const bool evaluated_apart = request.reads_other_relations || context.dialect == SqlDialect::ClickHouse;
    if (evaluated_apart && request.where) {
        condition = case_when(vsql::clone(*request.where), std::move(condition), bool_literal(false));
    }
    and_into_where(request.where, std::move(condition));
    if (ui && context.ui_mode == UiMode::UpdateEditedRows) {
        Result<std::string> sql =
            build_ui_followup_sql(*request.target, request.assignments,
                                  unique_columns_of_table(catalog, *request.target),
                                  context.ui_stream_endpoint.value_or(""));
        if (!sql) return make_err(std::move(sql).error());
        store_ui_followup_slot(followup, std::move(sql).value());
    }
    return {};
}

}  // namespace quorvel
