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

// A dialect's bit in a set of dialects, as tables of names that hold in some
// dialects write them (`Postgres | Sqlite`).
constexpr std::uint8_t dialect_bit(SqlDialect d) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(d)); }
namespace dialect_bits {
constexpr std::uint8_t DuckDb = dialect_bit(SqlDialect::DuckDb);
constexpr std::uint8_t Postgres = dialect_bit(SqlDialect::PostgreSql);
constexpr std::uint8_t ClickHouse = dialect_bit(SqlDialect::ClickHouse);
constexpr std::uint8_t Sqlite = dialect_bit(SqlDialect::Sqlite);
}  // namespace dialect_bits

// Reads a dialect name: trimmed of Unicode white space, ASCII case-insensitive,
// whole names only. Empty or unknown names give nothing.
std::optional<SqlDialect> parse_dialect_name(std::string_view name);

}  // namespace quorvel
