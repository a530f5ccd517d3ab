#include "sql/text_reading_functions.h"

#include <cstdint>
#include <string_view>

#include "base/text_util.h"
#include "sql/walk_policies.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// Where a listed name reads tables: as a table function in FROM, as a call
// in an expression, or both (PostgreSQL calls any function in FROM too).
enum Position : std::uint8_t { InFrom = 1, InExpr = 2, Anywhere = InFrom | InExpr };

constexpr std::uint8_t bit(SqlDialect d) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(d)); }
constexpr std::uint8_t DuckDb = bit(SqlDialect::DuckDb);
constexpr std::uint8_t Postgres = bit(SqlDialect::PostgreSql);
constexpr std::uint8_t ClickHouse = bit(SqlDialect::ClickHouse);

struct ListedFunction {
    std::string_view name;  // ASCII lower case
    std::uint8_t dialects;
    Position position;
    // Reads tables only when called with this many arguments; 0: always.
    std::size_t arguments = 0;
};

// SQLite has no built-in of this kind.
constexpr ListedFunction listed[] = {
    // DuckDB: SQL text, a table by name, or the stored statistics of a column
    // (min and max over every row, also those a filter removes).
    {"query", DuckDb, InFrom},
    {"query_table", DuckDb, InFrom},
    {"json_execute_serialized_sql", DuckDb, InFrom},
    {"pragma_storage_info", DuckDb, InFrom},
    {"duckdb_table_sample", DuckDb, InFrom},
    {"histogram", DuckDb, InFrom},
    {"histogram_values", DuckDb, InFrom},
    {"stats", DuckDb, InExpr},
    // PostgreSQL: the XML exports of a query, a table, a cursor, a schema or
    // the database, and the text-search statistics and rewrites whose
    // argument is a query.
    {"query_to_xml", Postgres, Anywhere},
    {"query_to_xmlschema", Postgres, Anywhere},
    {"query_to_xml_and_xmlschema", Postgres, Anywhere},
    {"table_to_xml", Postgres, Anywhere},
    {"table_to_xmlschema", Postgres, Anywhere},
    {"table_to_xml_and_xmlschema", Postgres, Anywhere},
    {"cursor_to_xml", Postgres, Anywhere},
    {"cursor_to_xmlschema", Postgres, Anywhere},
    {"schema_to_xml", Postgres, Anywhere},
    {"schema_to_xmlschema", Postgres, Anywhere},
    {"schema_to_xml_and_xmlschema", Postgres, Anywhere},
    {"database_to_xml", Postgres, Anywhere},
    {"database_to_xmlschema", Postgres, Anywhere},
    {"database_to_xml_and_xmlschema", Postgres, Anywhere},
    {"ts_stat", Postgres, Anywhere},
    {"ts_rewrite", Postgres, Anywhere, 2},
    // ClickHouse: tables matched by a pattern or reached through a cluster,
    // a table read in a loop, the index and projection data of a MergeTree
    // table, and a Join table's rows by key.
    {"merge", ClickHouse, InFrom},
    {"remote", ClickHouse, InFrom},
    {"remotesecure", ClickHouse, InFrom},
    {"cluster", ClickHouse, InFrom},
    {"clusterallreplicas", ClickHouse, InFrom},
    {"loop", ClickHouse, InFrom},
    {"mergetreeindex", ClickHouse, InFrom},
    {"mergetreeprojection", ClickHouse, InFrom},
    {"mergetreetextindex", ClickHouse, InFrom},
    {"mergetreeanalyzeindexes", ClickHouse, InFrom},
    {"mergetreeanalyzeindexesuuid", ClickHouse, InFrom},
    {"joinget", ClickHouse, InExpr},
    {"joingetornull", ClickHouse, InExpr},
};

bool has_own_list(SqlDialect dialect) {
    return dialect == SqlDialect::DuckDb || dialect == SqlDialect::PostgreSql || dialect == SqlDialect::ClickHouse ||
           dialect == SqlDialect::Sqlite;
}

bool is_listed(const vsql::ObjectName& name, std::size_t arguments, Position at, SqlDialect dialect) {
    if (name.parts.empty()) return false;
    const std::string lower = ascii_lower(name.parts.back().value);
    const bool every_list = !has_own_list(dialect);
    for (const ListedFunction& f : listed) {
        if (f.name != lower || !(f.position & at)) continue;
        if (!every_list && !(f.dialects & bit(dialect))) continue;
        if (f.arguments == 0 || f.arguments == arguments) return true;
    }
    return false;
}

struct TextReadingWalk : vsql::Visitor<TextReadingWalk, EveryQuery> {
    SqlDialect dialect = SqlDialect::Generic;
    std::optional<TextReadingCall> found;

    vsql::Walk seen(const vsql::ObjectName& name, bool relation) {
        found = TextReadingCall{vsql::to_sql(name), relation};
        return vsql::Walk::Stop;
    }
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        if (table.has_args && is_listed(table.name, table.args.size(), InFrom, dialect)) return seen(table.name, true);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_table_function(const vsql::TableFunction& table) {
        const auto* call = table.expr ? table.expr->as<vsql::FunctionCall>() : nullptr;
        if (call && is_listed(call->name, call->args.size(), InFrom, dialect)) return seen(call->name, true);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (is_listed(call.name, call.args.size(), InExpr, dialect)) return seen(call.name, false);
        return vsql::Walk::Continue;
    }
};

}  // namespace

std::optional<TextReadingCall> find_text_reading_call(const vsql::Statement& statement, SqlDialect dialect) {
    TextReadingWalk walk;
    walk.dialect = dialect;
    walk.traverse(statement);
    return std::move(walk.found);
}

}  // namespace quorvel
