/*
 * Builds the catalog index from a snapshot and answers lookups against it. Building turns table
 * and column names into normalised keys, gathers the spellings and marks the index synced; lookups
 * normalise what they are given before probing. A search for a table tries the exact key first and
 * then names that share trailing parts, and both the column lookup and the respelling walk rest on
 * that search.
 */
#include "catalog/catalog.h"

#include <algorithm>

#include "catalog/table_naming.h"
#include "catalog/catalog_snapshot.h"
#include "catalog/spelled_names.h"
#include "base/text_util.h"
#include "sql/tree_names.h"
#include "vsql/visitor.h"

namespace quorvel {

CatalogIndex new_catalog_index() { return CatalogIndex{}; }

CatalogIndex clone_catalog(const CatalogIndex& index) { return index; }

CatalogIndex build_catalog_from_snapshot(CatalogSnapshot snapshot) {
    CatalogIndex index;
    // In the snapshot's order: of two tables whose names normalise alike, the
    // later one stands whole, row count included.
    for (auto& [name, info] : snapshot.tables) {
        const NameKey key = normalized_identifier_key(name);
        if (info.row_count) {
            index.row_counts.insert_or_assign(key, *info.row_count);
        } else {
            // A replaced table must not leave its count behind: if Orders comes with 10 rows and a
            // later orders with none, the 10 stored first is dropped and the count reads as
            // unknown.
            index.row_counts.erase(key);
        }
        index.tables.insert_or_assign(key, std::move(info.columns));
    }
    for (const auto& [table, column] : snapshot.unique_columns) {
        index.unique_columns.emplace(normalized_identifier_key(table), normalize_identifier(column));
    }
    // Runs after the tables are filled, since the spellings come from their names and columns.
    gather_catalog_spellings(index);
    index.synced = true;
    return index;
}

void install_catalog(CatalogIndex& index, CatalogSnapshot snapshot) {
    index = build_catalog_from_snapshot(std::move(snapshot));
}

// The result points into the index, so it holds only while that table's entry stays in place;
// installing another snapshot ends it.
const std::vector<std::string>* lookup_table_info(const CatalogIndex& index, std::string_view table) {
    const auto it = index.tables.find(normalize_identifier(table));
    return it == index.tables.end() ? nullptr : &it->second;
}

std::vector<const std::vector<std::string>*> catalog_tables_named(const CatalogIndex& index,
                                                                  std::string_view normalised) {
    // An exact key ends the search, so a table that merely shares trailing parts never competes
    // with it.
    if (const std::vector<std::string>* list = lookup_table_info(index, normalised)) return {list};
    std::vector<const std::vector<std::string>*> found;
    for (const auto& [name, columns] : index.tables)
        if (table_names_may_match(name.view(), normalised)) found.push_back(&columns);
    return found;
}

const std::vector<std::string>* catalog_columns_named(const CatalogIndex& index, std::string_view name) {
    const auto lists = catalog_tables_named(index, normalize_identifier(name));
    if (lists.empty()) return nullptr;
    // The lists must agree in spelling and order too: (id, name) against (name, id) gives null.
    for (const auto* list : lists)
        if (*list != *lists.front()) return nullptr;
    return lists.front();
}

namespace {

struct CatalogSpelling : vsql::MutatingVisitor<CatalogSpelling, vsql::EveryChild> {
    const CatalogIndex* index = nullptr;
    bool unquoted_too = false;

    vsql::Walk visit_compound_identifier(vsql::CompoundIdentifier& reference) {
        if (reference.parts.size() < 2) return vsql::Walk::Continue;
        // Unless asked otherwise, only a quoted column is respelled; the quoting of the qualifier
        // does not matter.
        if (!unquoted_too && reference.parts.back().quote == vsql::QuoteStyle::None) return vsql::Walk::Continue;
        const vsql::Ident* first = reference.parts.data();
        // Everything before the last part is the table: main.orders.ID looks up main.orders.
        const std::vector<std::string>* columns =
            catalog_columns_named(*index, normalized_name_text(first, first + reference.parts.size() - 1));
        if (columns == nullptr) return vsql::Walk::Continue;
        vsql::Ident& column = reference.parts.back();
        const std::string* spelled = nullptr;
        // One pass looks for an exact spelling and for a single case variant. With columns Id and
        // ID, a reference iD meets two variants and stays as written; with Id alone it becomes Id.
        for (const std::string& name : *columns) {
            if (name == column.value) return vsql::Walk::Continue;
            if (!ascii_iequals(name, column.value)) continue;
            if (spelled != nullptr) return vsql::Walk::Continue;
            spelled = &name;
        }
        if (spelled != nullptr) column.value = *spelled;
        return vsql::Walk::Continue;
    }
};

}  // namespace

void spell_columns_as_catalog(vsql::ExprPtr& expr, const CatalogIndex& index, bool unquoted_too) {
    if (!expr) return;
    CatalogSpelling walk;
    walk.index = &index;
    walk.unquoted_too = unquoted_too;
    walk.traverse_expr(expr);
}

std::optional<std::uint64_t> catalog_row_count(const CatalogIndex& index, std::string_view table) {
    const auto it = index.row_counts.find(normalize_identifier(table));
    if (it == index.row_counts.end()) return std::nullopt;
    return it->second;
}

bool is_unique_column(const CatalogIndex& index, std::string_view table, std::string_view column) {
    return index.unique_columns.contains({normalized_identifier_key(table), normalize_identifier(column)});
}

namespace {

// The unique columns of the tables `names` accepts by their normalised
// name, sorted by bytes, without duplicates.
template <class Names>
std::vector<std::string> unique_columns_where(const CatalogIndex& index, Names names) {
    std::vector<std::string> columns;
    for (const auto& [t, c] : index.unique_columns)
        if (names(t.view())) columns.push_back(c);
    // Two accepted tables may share a column name, and std::unique drops only neighbours, so the
    // sort must come first.
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return columns;
}

}  // namespace

std::vector<std::string> unique_columns_of_table(const CatalogIndex& index, std::string_view table) {
    const std::string key = normalize_identifier(table);
    // The table the name reads, as `catalog_tables_named` finds it.
    const bool listed = lookup_table_info(index, key) != nullptr;
    // For a listed table only the exact key counts; otherwise any name sharing trailing parts
    // does, so an unlisted orders can pick up the pairs of main.orders.
    return unique_columns_where(
        index, [&](std::string_view t) { return t == key || (!listed && table_names_may_match(t, key)); });
}

std::vector<std::string> unique_columns_any_naming(const CatalogIndex& index, std::string_view table) {
    const std::string key = normalize_identifier(table);
    return unique_columns_where(index, [&](std::string_view t) { return table_names_may_match(t, key); });
}

std::optional<std::string> qualified_column_in_set(const vsql::Expr& expr, const NameKeySet& table_keys) {
    const auto* compound = expr.as<vsql::CompoundIdentifier>();
    if (compound == nullptr) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> split = split_qualified_name(compound->parts);
    // The set is probed with the normalised qualifier, while the result keeps the text the split
    // gave.
    if (!split || !table_keys.contains(normalize_identifier(split->first))) return std::nullopt;
    return split->first + "." + split->second;
}

}  // namespace quorvel
