/*
 * Splits a dotted name into identifiers in one pass that tracks whether it is inside double
 * quotes, handing each piece to a local helper for trimming and unquoting.
 */
#include "registry/name_parts.h"

#include <string>

#include "base/text_util.h"
#include "vsql/ast.h"

namespace quorvel {

std::vector<vsql::Ident> identifier_parts_of_name(std::string_view name) {
    std::vector<vsql::Ident> parts;
    if (is_unicode_white_space_only(name)) return parts;
    std::size_t start = 0;
    bool quoted = false;
    auto add = [&](std::string_view piece) {
        piece = trim_unicode_white_space(piece);
        // The length test keeps a lone quote character from counting as both opening and closing
        // quote.
        if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') {
            std::string value;
            for (std::size_t i = 1; i + 1 < piece.size(); ++i) {
                value += piece[i];
                // Skips the second quote of a doubled pair, so "a""b" yields a"b. The bound keeps
                // the closing quote out of the pair.
                if (piece[i] == '"' && i + 2 < piece.size() && piece[i + 1] == '"') ++i;
            }
            parts.emplace_back(std::move(value), vsql::QuoteStyle::Double);
        } else {
            parts.emplace_back(std::string(piece));
        }
    };
    // A "." inside double quotes belongs to the part.
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A doubled quote flips the state twice and so leaves it unchanged.
        if (name[i] == '"') quoted = !quoted;
        if (name[i] == '.' && !quoted) {
            add(name.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece has no dot after it; a name ending in a dot gets an empty final part.
    add(name.substr(start));
    return parts;
}

}  // namespace quorvel
