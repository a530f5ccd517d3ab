/*
 * Builds a JSON explain report for one statement in three steps: describe the query, explain the
 * description, render the report. The plain variant stops at the default registry and ignores the
 * planner. The registered variant adds the planner's aggregates and policies, then parses the
 * query a second time to attach per-scope plans. A failure in parsing or rendering surfaces as
 * ValueError, not as the rewrite exception.
 */
#include "bindings/explain_methods.h"

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "planner/explain_report.h"
#include "registry/registration.h"
#include "sql/statement_description.h"
#include "vpy/convert.h"
#include "vpy/errors.h"

namespace quorvel::bindings {

namespace {

StatementDescription describe_or_raise(std::string_view query) {
    auto described = describe_statement_sql(query);
    if (!described) vpy::raise_value_error(display_sql_parse_error(described.error()));
    return std::move(described).value();
}

vpy::Ref report_json(const ExplainReport& report) {
    auto json = render_explain_json(report);
    if (!json) vpy::raise_value_error(json.error());
    return vpy::str(json.value());
}

}  // namespace

vpy::Ref explain_rewrite(Planner&, const vpy::Args& args) {
    return report_json(explain_with_default_registry(describe_or_raise(args.text(0))));
}

vpy::Ref explain_rewrite_registered(Planner& planner, const vpy::Args& args) {
    const std::string_view query = args.text(0);
    const StatementDescription description = describe_or_raise(query);
    // A local copy, so the explanation works on its own registry and not on the planner's.
    const AggregateRegistry registry = planner.aggregate_registry;
    std::vector<PolicyRecord> policies;
    // With no active policies the list stays empty and the statement is still explained.
    if (planner.registry.active_policy_count != 0) policies = registered_policy_specs(planner.registry);
    ExplainReport report = explain_statement(description, policies, registry);
    auto statement = parse_duckdb_statement(query);
    if (!statement) vpy::raise_value_error(display_sql_parse_error(statement.error()));
    // Has to come before rendering, since it changes the report that report_json reads.
    set_statement_plan(report, explain_scope_plans(planner, *statement.value()));
    return report_json(report);
}

}  // namespace quorvel::bindings
