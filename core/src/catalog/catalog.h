// The planner's in-memory catalog: column lists, unique (table, column)
// pairs and row counts, keyed by normalised identifiers. An index is built
// whole from a snapshot and never changed afterwards; every lookup normalises
// the names it is given, so any spelling, quoting or case finds a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/identifiers.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogSnapshot;

struct UniqueColumnHash {
    std::size_t operator()(const std::pair<NameKey, std::string>& p) const noexcept {
        const std::size_t h = NameKeyHash{}(p.first);
        return h ^ (SeededHash{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

struct CatalogIndex {
    // Table key to the column list exactly as the snapshot gave it.
    NameKeyMap<std::vector<std::string>> tables;
    // (table key, normalised column name).
    std::unordered_set<std::pair<NameKey, std::string>, UniqueColumnHash> unique_columns;
    NameKeyMap<std::uint64_t> row_counts;
    // The names the catalog may spell (spelled_names.h): each run of name
    // characters of a table's name and each listed column, ASCII lower-cased,
    // and apart those that hold the rewrite's prefix.
    std::unordered_set<std::string> spelled_names;
    std::vector<std::string> prefixed_names;
    bool synced = false;
};

CatalogIndex new_catalog_index();
// Later tables of the snapshot replace earlier ones whose names normalise alike.
CatalogIndex build_catalog_from_snapshot(CatalogSnapshot snapshot);
void install_catalog(CatalogIndex& index, CatalogSnapshot snapshot);
CatalogIndex clone_catalog(const CatalogIndex& index);

// The column list of the table, or null for an unknown table.
const std::vector<std::string>* lookup_table_info(const CatalogIndex& index, std::string_view table);
// The column lists of the tables a normalised name reads, as policy lookup
// matches reads: the table of that name, else those whose names share its
// trailing parts (main.orders is the catalog's orders, orders its main.orders).
std::vector<const std::vector<std::string>*> catalog_tables_named(const CatalogIndex& index,
                                                                  std::string_view normalised);
// The columns of the table a name reads, found as `catalog_tables_named`
// finds them; none when no table or tables of different columns match.
const std::vector<std::string>* catalog_columns_named(const CatalogIndex& index, std::string_view name);
std::optional<std::uint64_t> catalog_row_count(const CatalogIndex& index, std::string_view table);
bool is_unique_column(const CatalogIndex& index, std::string_view table, std::string_view column);
// Sorted by bytes, without duplicates.
std::vector<std::string> unique_columns_of_table(const CatalogIndex& index, std::string_view table);
// The unique columns declared for any table the name may stand for, or that
// may stand for it (one matching the other's trailing parts): for refusing a
// write that a hidden row's key could collide with, however the catalog
// names the table. Sorted by bytes, without duplicates.
std::vector<std::string> unique_columns_any_naming(const CatalogIndex& index, std::string_view table);

// Gives each qualified column of the expression (its subqueries included)
// whose qualifier names a catalog table the table's spelling of that column,
// where the catalog lists none spelled as written and one equal to it in
// ASCII case: for an engine that reads names case-sensitively (quoted names
// only, unless `unquoted_too`).
void spell_columns_as_catalog(vsql::ExprPtr& expr, const CatalogIndex& index, bool unquoted_too);

// For a compound identifier whose qualifier normalises to a key of the set:
// "qualifier.column" as printed; otherwise nothing.
std::optional<std::string> qualified_column_in_set(const vsql::Expr& expr, const NameKeySet& table_keys);

}  // namespace quorvel
