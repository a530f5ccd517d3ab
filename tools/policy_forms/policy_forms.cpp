// Reads lines "decompose\t<constraint>" or "per_row\t<constraint>" and
// answers each with "ok\t<sql>" or "error\t<message>". The constraint is
// compiled with DuckDB's built-in aggregates, as registration does; per_row
// then derives the per-row form of the compiled expression. "decompose:NAME"
// compiles for the dialect NAME (how averages divide depends on it).
#include <iostream>
#include <string>

#include "catalog/aggregates.h"
#include "catalog/constraints.h"
#include "base/errors.h"
#include "catalog/per_row.h"
#include "sql/dialect.h"
#include "vsql/printer.h"

int main() {
    using namespace quorvel;
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::size_t tab = line.find('\t');
        const std::string op = line.substr(0, tab);
        const std::string text = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        const std::size_t colon = op.find(':');
        SqlDialect dialect = SqlDialect::DuckDb;
        if (colon != std::string::npos) dialect = parse_dialect_name(op.substr(colon + 1)).value_or(SqlDialect::DuckDb);
        Result<CompiledConstraint> compiled = compile_constraint(text, registry, dialect);
        if (!compiled) {
            std::cout << "error\t" << display_rewrite_error(compiled.error()) << "\n";
            continue;
        }
        vsql::ExprPtr expr = std::move(compiled->expr);
        if (op == "per_row") {
            expr = inline_policy_aggregates(std::move(expr), registry);
        } else if (op.substr(0, colon) != "decompose") {
            std::cout << "error\tunknown request " << op << "\n";
            continue;
        }
        std::cout << "ok\t" << vsql::to_sql(*expr) << "\n";
    }
    return 0;
}
