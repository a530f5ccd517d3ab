/*
 * Turns a dialect name into its enum value by trimming and lower-casing the text, then scanning a
 * constant table in which several spellings may lead to one dialect.
 */
#include "sql/dialect.h"

#include <string>

#include "base/text_util.h"

namespace quorvel {

std::optional<SqlDialect> parse_dialect_name(std::string_view name) {
    const std::string_view trimmed = trim_unicode_white_space(name);
    if (trimmed.empty()) return std::nullopt;
    const std::string lowered = ascii_lower(trimmed);
    struct Entry {
        std::string_view name;
        SqlDialect dialect;
    };
    // Entries must be lower case, since the lowered input is compared with them exactly: "ANSI" is
    // found as "ansi" and gives Generic.
    static constexpr Entry kNames[] = {
        {"duckdb", SqlDialect::DuckDb},         {"postgres", SqlDialect::PostgreSql},
        {"postgresql", SqlDialect::PostgreSql}, {"sqlite", SqlDialect::Sqlite},
        {"clickhouse", SqlDialect::ClickHouse}, {"datafusion", SqlDialect::DataFusion},
        {"umbra", SqlDialect::Umbra},           {"ansi", SqlDialect::Generic},
        {"generic", SqlDialect::Generic},       {"generic_ansi", SqlDialect::Generic},
    };
    for (const Entry& entry : kNames) {
        if (entry.name == lowered) return entry.dialect;
    }
    return std::nullopt;
}

}  // namespace quorvel
