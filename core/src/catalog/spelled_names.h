// The names a statement and the catalog may spell. The rewrite names the
// relations and columns it adds beside a statement's own (the joins of EXISTS
// and IN and their columns, the partial push's CTEs and key) after none of
// them: a name of the statement's own then never reads one of them, and none
// of them stands for a name of the statement's. The test reads the
// statement's text, a superset of the names its tree holds: a name is spelled
// where its letters stand anywhere in the text, ASCII case aside (in a string
// or a comment too). A text that may spell a name through escapes (a
// PostgreSQL U& identifier, a backslash in a quoted name) is read as its tree
// prints too. Every table of the catalog and every listed column counts as
// spelled: a relation the statement reads by a star may bring them in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;

struct SpelledNames {
    // The statement's text (empty: nothing is spelled there).
    std::string_view text;
    // The statement as printed, where the text may spell a name with escapes
    // (none otherwise), and the text and that print ASCII lower-cased, apart
    // by a NUL, searched for a name at once: made once, shared by the copies
    // of the rewrite's contexts.
    std::shared_ptr<const std::string> printed;
    std::shared_ptr<const std::string> lowered;
    const CatalogIndex* catalog = nullptr;
};

// The names of the text, the statement's tree where its text may hide names
// behind escapes, and the catalog's.
SpelledNames spelled_names_of(std::string_view text, const vsql::Statement& statement, const CatalogIndex* catalog);

// Fills the catalog's spelled_names and prefixed_names from its tables, once
// for each snapshot: a question then reads none of its tables.
void gather_catalog_spellings(CatalogIndex& index);

// Whether the statement or the catalog may spell the name, ASCII case aside.
bool spells(const SpelledNames& spelled, std::string_view name);

// `usual` unless it is spelled; then the first of usual_2, usual_3, ... that
// is not.
std::string fresh_unspelled_name(const SpelledNames& spelled, std::string_view usual);

// The names of the statement a thread transforms, for the hidden columns
// and wraps the rewrite names deep in its walks (fresh_column_name, a
// body's carried argument): while a scope lives, `transformed_statement_spells`
// answers for its names, which the scope reads once, on the first question;
// outside any scope it answers no. The scopes nest: the innermost answers.
class SpelledNamesScope {
public:
    explicit SpelledNamesScope(const SpelledNames& spelled);
    ~SpelledNamesScope();
    SpelledNamesScope(const SpelledNamesScope&) = delete;
    SpelledNamesScope& operator=(const SpelledNamesScope&) = delete;

    bool spells(std::string_view name) const;
    const SpelledNames& names() const { return spelled_; }

private:
    const SpelledNames& spelled_;
    SpelledNamesScope* outer_;
    // The runs of name characters of the text, its printed tree and the
    // catalog's names that hold the rewrite's prefix, ASCII lower-cased.
    mutable std::optional<std::vector<std::string>> prefixed_;
};

// The names of the statement this thread transforms (the innermost scope's),
// or null outside any scope.
const SpelledNames* transformed_statement_names();

// Whether the statement this thread transforms may spell the name (a name
// beginning with the rewrite's prefix, `__quorvel_`; any other name only as
// `spells` tells it).
bool transformed_statement_spells(std::string_view name);

}  // namespace quorvel
