#include "sql/identifier_parameters.h"

#include "base/text_util.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// ClickHouse reads `{name:Type}` as a query parameter wherever a value may
// stand; the parser holds it as a one-entry struct literal. The type is
// matched without regard to case or wrapping, which refuses no more than
// ClickHouse would run.
bool names_identifier_type(const vsql::StructExpr& literal) {
    if (literal.entries.size() != 1) return false;
    const vsql::StructEntry& entry = literal.entries.front();
    if (entry.key_is_string || !entry.value) return false;
    return ascii_lower(vsql::to_sql(*entry.value)).find("identifier") != std::string::npos;
}

struct IdentifierParameterWalk : vsql::Visitor<IdentifierParameterWalk, EveryQuery> {
    std::optional<std::string> found;

    vsql::Walk visit_struct_literal(const vsql::StructExpr& literal) {
        if (!names_identifier_type(literal)) return vsql::Walk::Continue;
        found = vsql::to_sql(literal);
        return vsql::Walk::Stop;
    }
};

}  // namespace

std::optional<std::string> find_identifier_parameter(const vsql::Statement& statement, SqlDialect dialect) {
    if (dialect != SqlDialect::ClickHouse && dialect != SqlDialect::Generic) return std::nullopt;
    IdentifierParameterWalk walk;
    walk.traverse(statement);
    return std::move(walk.found);
}

}  // namespace quorvel
