// Reads tab-separated requests, one a line:
//   <sources> <constraint> <select>
// registers one REMOVE policy over the sources (separated by ",") with the
// constraint, runs the derived-policy pass on the SELECT (collection, hidden
// columns, HAVING) and answers "ok\t<sql>" with the statement after the pass,
// "skip\t<sql>" with the statement unchanged when nothing is carried, or
// "error\t<message>".
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "catalog/aggregates.h"
#include "registry/registration.h"
#include "source_sets/derived_policy.h"
#include "sql/parsing.h"
#include "tool_requests.h"
#include "vsql/printer.h"

namespace {

using namespace quorvel;
using tool_requests::split;

std::string answer(const std::vector<std::string>& fields) {
    if (fields.size() != 3) return "error\ta request takes sources, a constraint and a SELECT";
    const AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    PolicyRegistry registry = new_policy_registry();
    PolicyRecord record;
    record.sources = split(fields[0], ',');
    record.constraint = fields[1];
    register_policy_spec_unchecked(registry, aggregates, std::move(record));
    auto parsed = parse_single_statement(fields[2], SqlDialect::DuckDb);
    if (!parsed) return "error\t" + display_sql_parse_error(parsed.error());
    vsql::Statement& statement = *parsed.value();
    auto* query = statement.as<vsql::QueryStatement>();
    auto* select = query && query->query && query->query->body ? query->query->body->as<vsql::Select>() : nullptr;
    if (select == nullptr) return "error\tnot a plain SELECT";
    auto collected = collect_derived_policies(registry, *select, aggregates);
    if (!collected) return "error\t" + display_rewrite_error(collected.error());
    if (!collected.value()) return "skip\t" + vsql::to_sql(statement);
    if (auto done = apply_deferred_derived_policies(*select, *collected.value(), registry, aggregates); !done) {
        return "error\t" + display_rewrite_error(done.error());
    }
    fold_derived_predicates(*select, *collected.value());
    return "ok\t" + vsql::to_sql(statement);
}

}  // namespace

int main() {
    std::vector<std::string> fields;
    while (tool_requests::next_request(fields)) std::cout << answer(fields) << "\n";
    return 0;
}
