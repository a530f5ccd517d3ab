/*
 * Tests whether a name may already be in use by a statement or the catalog, and picks one that is
 * not. spelled_names_of prepares the lower-cased text once, and spells searches it and then the
 * catalog's set, which gather_catalog_spellings must have filled before. A SpelledNamesScope makes
 * one statement's names reachable on its thread without passing them along, and answers for
 * prefixed names from a shorter list of its own.
 */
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

// Errs towards yes: an expression such as menu&1 also matches, which costs one extra print of the
// tree and may only add spelled names.
bool may_escape_names(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\\') return true;
        if (text[at] == '&' && at > 0 && (text[at - 1] == 'u' || text[at - 1] == 'U')) return true;
    }
    return false;
}

constexpr std::string_view kRewritePrefix = "__quorvel";

// Top of this thread's stack of scopes, linked through outer_; null outside any scope.
thread_local SpelledNamesScope* innermost = nullptr;

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Each run of name characters of the text, handed to `take`.
template <class Take>
void for_each_name_run(std::string_view text, Take&& take) {
    for (std::size_t at = 0; at < text.size();) {
        if (!name_character(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && name_character(text[end])) ++end;
        take(text.substr(at, end - at));
        at = end;
    }
}

// Each run of name characters of the text that holds the prefix.
void add_prefixed_runs(std::string_view text, std::vector<std::string>& runs) {
    for_each_name_run(text, [&](std::string_view run) {
        if (holds(run, kRewritePrefix)) runs.push_back(ascii_lower(run));
    });
}

}  // namespace

void gather_catalog_spellings(CatalogIndex& index) {
    // Cleared first so that a second call neither keeps names of dropped tables nor doubles the
    // prefixed list.
    index.spelled_names.clear();
    index.prefixed_names.clear();
    for (const auto& [table, columns] : index.tables) {
        // A table name is split into its parts, so main.Orders adds main and orders; a column goes
        // in whole.
        for_each_name_run(table.view(), [&](std::string_view run) { index.spelled_names.insert(ascii_lower(run)); });
        add_prefixed_runs(table.view(), index.prefixed_names);
        for (const std::string& column : columns) {
            index.spelled_names.insert(ascii_lower(column));
            if (holds(column, kRewritePrefix)) index.prefixed_names.push_back(ascii_lower(column));
        }
    }
}

SpelledNames spelled_names_of(std::string_view text, const vsql::Statement& statement, const CatalogIndex* catalog) {
    // Only a view of the text is kept, so the caller's text must outlive the result and its
    // copies.
    SpelledNames spelled{text, {}, {}, catalog};
    std::string lowered = ascii_lower(text);
    if (may_escape_names(text)) {
        std::string printed = vsql::to_sql(statement);
        // The NUL keeps a match from starting at the end of the text and finishing in the print.
        lowered += '\0';
        lowered += ascii_lower(printed);
        spelled.printed = std::make_shared<const std::string>(std::move(printed));
    }
    spelled.lowered = std::make_shared<const std::string>(std::move(lowered));
    return spelled;
}

bool spells(const SpelledNames& spelled, std::string_view name) {
    if (name.empty()) return false;
    const std::string lower = ascii_lower(name);
    // Text matches anywhere, so width spells id, whereas the catalog's set needs the whole name.
    if (spelled.lowered && spelled.lowered->find(lower) != std::string::npos) return true;
    return spelled.catalog != nullptr && spelled.catalog->spelled_names.contains(lower);
}

// Keeps a reference, so the names must outlive the scope. Scopes must end in reverse order on the
// thread that made them, or innermost would point to a dead one.
SpelledNamesScope::SpelledNamesScope(const SpelledNames& spelled) : spelled_(spelled), outer_(innermost) {
    innermost = this;
}

SpelledNamesScope::~SpelledNamesScope() { innermost = outer_; }

bool SpelledNamesScope::spells(std::string_view name) const {
    if (!holds(name, kRewritePrefix)) return quorvel::spells(spelled_, name);
    // Filled on the first prefixed question and reused after that; an empty list still counts as
    // filled, so the text is not read again.
    if (!prefixed_) {
        std::vector<std::string> runs;
        add_prefixed_runs(spelled_.text, runs);
        if (spelled_.printed) add_prefixed_runs(*spelled_.printed, runs);
        if (spelled_.catalog != nullptr)
            runs.insert(runs.end(), spelled_.catalog->prefixed_names.begin(), spelled_.catalog->prefixed_names.end());
        prefixed_ = std::move(runs);
    }
    const std::string lower = ascii_lower(name);
    // A part of a run is enough: the run __quorvel_key_2 also spells __quorvel_key.
    for (const std::string& run : *prefixed_)
        if (run.find(lower) != std::string::npos) return true;
    return false;
}

bool transformed_statement_spells(std::string_view name) { return innermost != nullptr && innermost->spells(name); }

const SpelledNames* transformed_statement_names() { return innermost != nullptr ? &innermost->names() : nullptr; }

// With k and k_2 both in the text, k gives k_3. The loop ends because the text and the catalog are
// finite.
std::string fresh_unspelled_name(const SpelledNames& spelled, std::string_view usual) {
    std::string name(usual);
    for (int suffix = 2; spells(spelled, name); ++suffix) name = std::string(usual) + "_" + std::to_string(suffix);
    return name;
}

}  // namespace quorvel
