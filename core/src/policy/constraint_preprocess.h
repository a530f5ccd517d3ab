// Rewriting of UNIQUE and NOT UNIQUE over a qualified column in policy
// constraints into count(DISTINCT ...) comparisons the SQL parser accepts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// UNIQUE t.c becomes (COUNT(DISTINCT t.c) = 1) and NOT UNIQUE t.c becomes
// (COUNT(DISTINCT t.c) != 1), outside parentheses and single-quoted literals;
// everything else is kept as written. Never fails.
std::string preprocess_constraint(std::string_view text);

struct UniqueOperand {
    std::string rendered;  // the dotted name, quoted parts re-quoted
    std::size_t end;       // byte offset just after the last part
};

// Just past the closing quote of the single-quoted literal that opens at
// `open` (doubled quotes inside stand for one), or none when the text ends first.
std::optional<std::size_t> single_quoted_literal_end(std::string_view text, std::size_t open);

// The qualified name (two or more parts) starting at `start` after optional
// ASCII white space, or none.
std::optional<UniqueOperand> read_unique_operand(std::string_view text, std::size_t start);

}  // namespace quorvel
