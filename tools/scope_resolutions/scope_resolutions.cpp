// Reads tab-separated requests, one a line:
//   policy <sources> <constraint> <on fail>
//     registers a policy (<sources> separated by ","), answers "ok\t<id>";
//   query <sql>
//     plans the query's top SELECT against the registered policies, applies
//     the planned ON FAIL actions to it, repairs the ORDER BY after a wrap,
//     resolves the RELATION UDF actions of the query and checks that none
//     was left unresolved; answers "ok\t<sql>";
//   reset
//     drops every policy.
// Failures answer "error\t<message>". The query's nested scopes are left as
// they are: only the top SELECT is planned.
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "policy/policy.h"
#include "registry/registration.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "tool_requests.h"
#include "vsql/printer.h"

namespace {

using namespace quorvel;
using tool_requests::split;

std::string register_policy(Planner& planner, const std::vector<std::string>& fields) {
    if (fields.size() != 4) return "error\tpolicy takes sources, a constraint and an ON FAIL text";
    Result<Resolution, PolicyParseError> on_fail = parse_resolution(fields[3]);
    if (!on_fail) return "error\t" + display_policy_parse_error(on_fail.error());
    PolicyRecord record;
    record.sources = split(fields[1], ',');
    record.constraint = fields[2];
    record.on_fail = std::move(on_fail).value();
    Result<std::uint64_t> id = register_policy_spec(
        RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, SqlDialect::DuckDb},
        std::move(record));
    if (!id) return "error\t" + display_rewrite_error(id.error());
    return "ok\t" + std::to_string(id.value());
}

Result<void> resolve_top_select(const Planner& planner, vsql::Query& query, const RewriteContext& context) {
    if (auto* select = query.body ? query.body->as<vsql::Select>() : nullptr) {
        const ScopeTables tables = collect_scope_tables(*select);
        const bool aggregates = select_is_aggregation(*select, context.aggregate_registry);
        ScopePolicies scope = policies_for_scope(planner, tables.direct_tables, std::nullopt, false, {}, {});
        Result<PlannedResolutions> planned = plan_policy_resolutions(
            planner, planner.catalog, nullptr, *select, context, aggregates, std::move(scope.applicable),
            scope.plan.warnings);
        if (!planned) return make_err(std::move(planned).error());
        if (Result<void> applied = apply_scope_resolutions(*select, std::move(planned).value(), aggregates, context,
                                                           planner, planner.catalog);
            !applied)
            return applied;
    }
    if (Result<void> rebound = rebind_order_by_after_kill_wrap(query, context); !rebound) return rebound;
    if (Result<void> resolved = resolve_relation_udfs(planner, query, context); !resolved) return resolved;
    return check_relation_udfs_resolved(context);
}

std::string rewrite_query(const Planner& planner, const std::string& sql) {
    Result<vsql::StatementPtr, SqlParseError> parsed = parse_single_statement(sql, SqlDialect::DuckDb);
    if (!parsed) return "error\t" + display_sql_parse_error(parsed.error());
    auto* statement = parsed.value()->as<vsql::QueryStatement>();
    if (statement == nullptr) return "error\tnot a query";
    const RewriteContext context = new_rewrite_context();
    if (Result<void> done = resolve_top_select(planner, *statement->query, context); !done)
        return "error\t" + display_rewrite_error(done.error());
    return "ok\t" + vsql::to_sql(*parsed.value());
}

}  // namespace

int main() {
    Planner planner = new_planner();
    std::vector<std::string> fields;
    while (tool_requests::next_request(fields)) {
        if (fields.empty()) continue;
        if (fields[0] == "policy") std::cout << register_policy(planner, fields) << "\n";
        else if (fields[0] == "query" && fields.size() == 2) std::cout << rewrite_query(planner, fields[1]) << "\n";
        else if (fields[0] == "reset") {
            planner = new_planner();
            std::cout << "ok\t\n";
        } else std::cout << "error\tunknown request\n";
        std::cout.flush();
    }
    return 0;
}
