// The catalog snapshot a host sends as JSON: dialect, tables with columns,
// types and row counts, unique columns and the engine's aggregate functions.
// Reading changes no text; normalisation happens when the catalog index and
// the aggregate registry are built from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "identifiers.h"
#include "result.h"
#include "vjson/error.h"

namespace quorvel {

struct CatalogTableInfo {
    std::vector<std::string> columns;  // required; table order, as written
    NameMap types;                     // column name to type name; checked, not used
    std::optional<std::uint64_t> row_count;
};

struct AggregateFunctionSnapshot {
    std::string name;  // required
    std::optional<std::string> schema;
    std::vector<std::string> aliases;
    std::optional<std::string> classification;
    std::optional<std::string> source;
};

// Table name, as the host writes it, to the table; a repeated name keeps its last entry.
using CatalogTableMap = std::unordered_map<std::string, CatalogTableInfo, SeededHash, TransparentEqual>;

struct CatalogSnapshot {
    std::optional<std::string> dialect;
    std::optional<std::string> default_schema;  // checked, not used
    std::vector<std::string> search_path;       // checked, not used
    CatalogTableMap tables;
    std::vector<std::pair<std::string, std::string>> unique_columns;  // (table, column)
    std::vector<AggregateFunctionSnapshot> aggregate_functions;
};

// Reads one CatalogSnapshot (every key may be missing; each of the three
// records may also be written as an array of its fields in declared order).
Result<CatalogSnapshot, vjson::Error> parse_catalog_snapshot_json(std::string_view text);

}  // namespace quorvel
