/*
 * Answers questions about tables, row counts and unique columns from a catalog index without
 * changing it. Names are normalised before each lookup, so callers may pass them as written. A
 * table that is not found gives a null pointer, no value, false or an empty list, depending on the
 * question.
 */
#include "catalog.h"

#include <algorithm>

namespace quorvel {

CatalogIndex new_catalog_index() { return CatalogIndex{}; }

CatalogIndex clone_catalog(const CatalogIndex& index) { return index; }

const std::vector<std::string>* lookup_table_info(const CatalogIndex& index, std::string_view table) {
    const auto it = index.tables.find(normalize_identifier(table));
    return it == index.tables.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> catalog_row_count(const CatalogIndex& index, std::string_view table) {
    const auto it = index.row_counts.find(normalize_identifier(table));
    if (it == index.row_counts.end()) return std::nullopt;
    return it->second;
}

bool is_unique_column(const CatalogIndex& index, std::string_view table, std::string_view column) {
    return index.unique_columns.contains({normalized_identifier_key(table), normalize_identifier(column)});
}

std::vector<std::string> unique_columns_of_table(const CatalogIndex& index, std::string_view table) {
    const std::string key = normalize_identifier(table);
    std::vector<std::string> columns;
    for (const auto& [t, c] : index.unique_columns) {
        if (t.view() == key) columns.push_back(c);
    }
    // Sorting makes the result independent of the set's order and brings equal names together,
    // which std::unique needs.
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return columns;
}

}  // namespace quorvel
