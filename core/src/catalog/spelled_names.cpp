#include "catalog/spelled_names.h"

#include "base/text_util.h"
#include "catalog/catalog.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

bool holds(std::string_view text, std::string_view name) {
    if (name.empty() || text.size() < name.size()) return false;
    for (std::size_t at = 0; at + name.size() <= text.size(); ++at)
        if (ascii_iequals(text.substr(at, name.size()), name)) return true;
    return false;
}

bool may_escape_names(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\\') return true;
        if (text[at] == '&' && at > 0 && (text[at - 1] == 'u' || text[at - 1] == 'U')) return true;
    }
    return false;
}

}  // namespace

SpelledNames spelled_names_of(std::string_view text, const vsql::Statement& statement, const CatalogIndex* catalog) {
    SpelledNames spelled{text, {}, catalog};
    if (may_escape_names(text)) spelled.printed = vsql::to_sql(statement);
    return spelled;
}

bool spells(const SpelledNames& spelled, std::string_view name) {
    if (holds(spelled.text, name) || holds(spelled.printed, name)) return true;
    if (spelled.catalog == nullptr) return false;
    for (const auto& [table, columns] : spelled.catalog->tables) {
        if (holds(table.view(), name)) return true;
        for (const std::string& column : columns)
            if (ascii_iequals(column, name)) return true;
    }
    return false;
}

std::string fresh_unspelled_name(const SpelledNames& spelled, std::string_view usual) {
    std::string name(usual);
    for (int suffix = 2; spells(spelled, name); ++suffix) name = std::string(usual) + "_" + std::to_string(suffix);
    return name;
}

}  // namespace quorvel
