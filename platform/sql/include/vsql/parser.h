// Parsing SQL text into syntax trees.
//
// Nesting limit: the parser counts one level for each statement, each query
// (also every subquery, CTE body and derived table), each parenthesised
// expression, tuple or bracket literal, each function-call or keyword-form
// argument list (CAST, EXTRACT, CASE, ...), each operand of a prefix operator
// (NOT, -, +, ~), each postfix operator applied to an operand (IS ..., ::,
// [ ], COLLATE, AT TIME ZONE, BETWEEN, IN, LIKE, field access) and each
// lambda body.  A chain of left-associative binary operators (a OR b OR c,
// a + b - c, q1 UNION q2 UNION q3) is parsed in a loop and adds no level, nor
// do list elements.  A text that needs more than `max_depth` levels fails with
// the message "recursion limit exceeded".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vsql/ast.h"
#include "vsql/error.h"

namespace vsql {

struct ParseOptions {
    Dialect dialect = Dialect::DuckDb;
    std::uint32_t max_depth = 50;
};

struct ParseResult {
    std::vector<StatementPtr> statements;
    std::optional<ParseError> error;
    bool ok() const { return !error.has_value(); }
};

// Parses zero or more statements separated by semicolons.  Empty text, white
// space, comments and lone semicolons give zero statements, not an error.
ParseResult parse(std::string_view sql, Dialect dialect = Dialect::DuckDb);
ParseResult parse(std::string_view sql, const ParseOptions& options);

struct ExprResult {
    ExprPtr expr;
    std::optional<ParseError> error;
    bool ok() const { return !error.has_value(); }
};

// Parses one expression (the whole text, an optional trailing semicolon).
ExprResult parse_expression(std::string_view sql, Dialect dialect = Dialect::DuckDb);
ExprResult parse_expression(std::string_view sql, const ParseOptions& options);

}  // namespace vsql
