// Reserved words of the DuckDB grammar: the words that cannot stand as a bare
// column name (its reserved and type/function-name keyword categories).
#include <algorithm>
#include <string_view>

#include "vsql/printer.h"

namespace vsql {

namespace {

// Sorted, lower case.
constexpr std::string_view kReserved[] = {
    "all", "analyse", "analyze", "and", "anti", "any", "array", "as", "asc", "asof", "asymmetric", "at",
    "authorization", "binary", "both", "by", "case", "cast", "check", "collate", "collation", "column",
    "columns", "concurrently", "constraint", "create", "cross", "default", "deferrable", "desc", "describe",
    "distinct", "do", "else", "end", "except", "false", "fetch", "for", "foreign", "freeze", "from", "full",
    "generated", "glob", "group", "having", "ilike", "in", "initially", "inner", "intersect", "into", "is",
    "isnull", "join", "lambda", "lateral", "leading", "left", "like", "limit", "map", "natural", "not",
    "notnull", "null", "offset", "on", "only", "or", "order", "outer", "overlaps", "pivot", "pivot_longer",
    "pivot_wider", "placing", "positional", "primary", "qualify", "references", "returning", "right",
    "select", "semi", "show", "similar", "some", "struct", "summarize", "symmetric", "table", "tablesample",
    "then", "to", "trailing", "true", "try_cast", "tuple", "union", "unique", "unpack", "unpivot", "using",
    "variadic", "verbose", "when", "where", "window", "with",
};

}  // namespace

// Folds the word to lower case in a stack buffer and looks that up in kReserved, so "Select" and
// "SELECT" both match "select" without allocating.
bool is_reserved_keyword(std::string_view word) {
    // This test must come before the copy, since buf holds 16 bytes. The longest entry,
    // "authorization", has 13, so no match is lost; an entry over 16 would need both sizes raised.
    if (word.empty() || word.size() > 16) return false;
    char buf[16];
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        // Only A-Z change, whatever the locale: 'S' (83) becomes 's' (115), while '_' and bytes
        // beyond ASCII pass through.
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    // The length is given because buf has no terminator and its remaining bytes are unset.
    std::string_view low(buf, word.size());
    // Binary search needs kReserved in byte order; a misplaced entry could be missed.
    return std::binary_search(std::begin(kReserved), std::end(kReserved), low);
}

}  // namespace vsql
