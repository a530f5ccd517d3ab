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

#include "base/identifiers.h"
#include "base/result.h"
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

// Table name, as the host writes it, to the table, in document order, so that
// of several names that normalise alike the one written last stands. A
// repeated name keeps its last entry.
class CatalogTableMap {
public:
    using key_type = std::string;
    using mapped_type = CatalogTableInfo;
    using value_type = std::pair<std::string, CatalogTableInfo>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    // A name already present is moved to the end with its new table: it is
    // the one written last.
    void insert_or_assign(std::string name, CatalogTableInfo info) {
        if (const auto it = positions_.find(name); it != positions_.end()) {
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
            reindex();
        }
        positions_.emplace(name, entries_.size());
        entries_.emplace_back(std::move(name), std::move(info));
    }
    iterator insert(const_iterator, value_type entry) {
        insert_or_assign(std::move(entry.first), std::move(entry.second));
        return entries_.end() - 1;
    }
    const_iterator find(std::string_view name) const {
        const auto it = positions_.find(name);
        return it == positions_.end() ? entries_.end()
                                      : entries_.begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    const CatalogTableInfo& at(std::string_view name) const {
        const auto it = find(name);
        if (it == entries_.end()) internal_failure("no such table in the snapshot");
        return it->second;
    }
    void clear() {
        entries_.clear();
        positions_.clear();
    }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    value_type& front() { return entries_.front(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

private:
    void reindex() {
        positions_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) positions_.emplace(entries_[i].first, i);
    }

    std::vector<value_type> entries_;
    std::unordered_map<std::string, std::size_t, SeededHash, TransparentEqual> positions_;
};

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
