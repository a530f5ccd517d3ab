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

namespace {

constexpr std::string_view kRewritePrefix = "__quorvel";

thread_local SpelledNamesScope* innermost = nullptr;

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Each run of name characters of the text that holds the prefix.
void add_prefixed_runs(std::string_view text, std::vector<std::string>& runs) {
    for (std::size_t at = 0; at < text.size();) {
        if (!name_character(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && name_character(text[end])) ++end;
        if (holds(text.substr(at, end - at), kRewritePrefix)) runs.push_back(ascii_lower(text.substr(at, end - at)));
        at = end;
    }
}

}  // namespace

SpelledNamesScope::SpelledNamesScope(const SpelledNames& spelled) : spelled_(spelled), outer_(innermost) {
    innermost = this;
}

SpelledNamesScope::~SpelledNamesScope() { innermost = outer_; }

bool SpelledNamesScope::spells(std::string_view name) const {
    if (!holds(name, kRewritePrefix)) return quorvel::spells(spelled_, name);
    if (!prefixed_) {
        std::vector<std::string> runs;
        add_prefixed_runs(spelled_.text, runs);
        add_prefixed_runs(spelled_.printed, runs);
        if (spelled_.catalog != nullptr) {
            for (const auto& [table, columns] : spelled_.catalog->tables) {
                add_prefixed_runs(table.view(), runs);
                for (const std::string& column : columns)
                    if (holds(column, kRewritePrefix)) runs.push_back(ascii_lower(column));
            }
        }
        prefixed_ = std::move(runs);
    }
    const std::string lower = ascii_lower(name);
    for (const std::string& run : *prefixed_)
        if (run.find(lower) != std::string::npos) return true;
    return false;
}

bool transformed_statement_spells(std::string_view name) { return innermost != nullptr && innermost->spells(name); }

std::string fresh_unspelled_name(const SpelledNames& spelled, std::string_view usual) {
    std::string name(usual);
    for (int suffix = 2; spells(spelled, name); ++suffix) name = std::string(usual) + "_" + std::to_string(suffix);
    return name;
}

}  // namespace quorvel
