#include "catalog/table_naming.h"

#include <optional>
#include <string>

#include "base/trailing_parts.h"
#include "catalog/catalog.h"

namespace quorvel {

namespace {

thread_local TableNaming current_naming = TableNaming::Parts;
thread_local const CatalogIndex* current_catalog = nullptr;

// The schema a DuckDB catalog's tables are in when a name gives none.
constexpr std::string_view kDefaultSchema = "main";

// `x.main.t` for a two-part `x.t`; nothing for any other name.
std::optional<std::string> catalog_reading(std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
    std::string reading(name.substr(0, dot + 1));
    reading += kDefaultSchema;
    reading += name.substr(dot);
    return reading;
}

// Whether the synced catalog lists `name` itself and another table that
// `other` denotes: the host's own listing then says they are two tables.
bool listed_apart(std::string_view name, std::string_view other) {
    if (current_catalog == nullptr || !current_catalog->synced) return false;
    if (current_catalog->tables.find(name) == current_catalog->tables.end()) return false;
    for (const auto& entry : current_catalog->tables) {
        const std::string_view listed = entry.first.view();
        if (listed != name && same_trailing_parts(listed, other)) return true;
    }
    return false;
}

std::string_view last_part(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

TableNaming table_naming_of(SqlDialect dialect) {
    return dialect == SqlDialect::DuckDb ? TableNaming::CatalogOrSchema : TableNaming::Parts;
}

TableNamingScope::TableNamingScope(SqlDialect dialect, const CatalogIndex* catalog)
    : previous_naming_(current_naming), previous_catalog_(current_catalog) {
    current_naming = table_naming_of(dialect);
    current_catalog = catalog;
}

TableNamingScope::~TableNamingScope() {
    current_naming = previous_naming_;
    current_catalog = previous_catalog_;
}

bool table_names_may_match(std::string_view a, std::string_view b) {
    if (same_trailing_parts(a, b)) return true;
    // Every reading keeps the last part.
    if (current_naming != TableNaming::CatalogOrSchema || last_part(a) != last_part(b)) return false;
    const std::optional<std::string> ra = catalog_reading(a);
    const std::optional<std::string> rb = catalog_reading(b);
    const bool a_open = ra && !listed_apart(a, b);
    const bool b_open = rb && !listed_apart(b, a);
    if (a_open && same_trailing_parts(*ra, b)) return true;
    if (b_open && same_trailing_parts(a, *rb)) return true;
    return a_open && b_open && same_trailing_parts(*ra, *rb);
}

}  // namespace quorvel
