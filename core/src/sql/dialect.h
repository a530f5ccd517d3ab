// SQL dialects: which grammar parses a statement and which aggregate
// functions are built in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

enum class SqlDialect : std::uint8_t {
    DuckDb = 0,
    PostgreSql = 1,
    Sqlite = 2,
    ClickHouse = 3,
    DataFusion = 4,
    Umbra = 5,
    Generic = 6,
};

// Reads a dialect name: trimmed of Unicode white space, ASCII case-insensitive,
// whole names only. Empty or unknown names give nothing.
std::optional<SqlDialect> parse_dialect_name(std::string_view name);

}  // namespace quorvel
