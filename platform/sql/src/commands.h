// Statements the parser holds coarsely (DDL, session and utility commands).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "vsql/ast.h"
#include "vsql/lexer.h"

namespace vsql::detail {

// When the tokens at `pos` begin a statement that is held coarsely, returns
// it and leaves `pos` on the token that ends it (a semicolon or the end);
// otherwise returns null and leaves `pos` alone.
StatementPtr parse_command(std::string_view src, const std::vector<Token>& toks, std::size_t& pos, Dialect dialect);

}  // namespace vsql::detail
