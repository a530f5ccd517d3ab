/*
 * Checks how a dialect name given as text maps to the enum, with nullopt for a name that is not
 * known.
 */
#include "sql/dialect.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ParseDialectName, Table) {
    struct Case {
        std::string name;
        std::optional<SqlDialect> dialect;
    };
    // Case and surrounding whitespace are ignored, including the Unicode spaces U+3000 and U+00A0.
    // Whitespace inside a name is not removed, so "duck db" fails, and neither prefixes
    // ("postgre") nor a hyphen in place of the underscore are accepted.
    const std::vector<Case> cases = {
        {"duckdb", SqlDialect::DuckDb},
        {"DuckDB", SqlDialect::DuckDb},
        {"  PostgreSQL\n", SqlDialect::PostgreSql},
        {"postgres", SqlDialect::PostgreSql},
        {"sqlite", SqlDialect::Sqlite},
        {"ClickHouse", SqlDialect::ClickHouse},
        {"datafusion", SqlDialect::DataFusion},
        {"UMBRA", SqlDialect::Umbra},
        {"ansi", SqlDialect::Generic},
        {"generic", SqlDialect::Generic},
        {"GENERIC_ANSI", SqlDialect::Generic},
        {"\u3000sqlite\u00A0", SqlDialect::Sqlite},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"postgre", std::nullopt},
        {"generic-ansi", std::nullopt},
        {"duck db", std::nullopt},
        {"mysql", std::nullopt},
        {"\xC4\xB0sqlite", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_dialect_name(c.name), c.dialect) << c.name;
}

}  // namespace
}  // namespace quorvel
