// Parsing SQL text into syntax trees.
//
// Nesting limit: the parser counts one level for
//   - each statement;
//   - each query: the statement's own, every subquery, CTE body, derived
//     table and parenthesised query;
//   - each FROM relation (a table, derived table, parenthesised join, ...);
//   - each expression parsed as a whole: a projection item, a WHERE
//     condition, every argument of a call or keyword form, every element of
//     a list, tuple, IN list or VALUES row, the inside of a parenthesised
//     expression, every part of a CASE;
//   - each operand of a prefix operator (NOT, -, +, ~) and each INTERVAL value;
//   - each postfix operator applied to an operand (IS ..., ISNULL, ::, [ ],
//     .field, COLLATE, AT TIME ZONE, [NOT] BETWEEN / IN / LIKE / ILIKE /
//     GLOB / SIMILAR TO, op ANY/ALL (...)) and each lambda body;
//   - each type (STRUCT(a STRUCT(...)) nests) and each GROUPING SETS / CUBE /
//     ROLLUP group.
// A chain of left-associative binary operators (a OR b OR c, a + b - c) and
// of set operations (q1 UNION q2 UNION q3) is parsed in a loop and adds no
// level, nor does the number of list elements.  So `SELECT (((1)))` needs 6
// levels (statement, query, projection item, one per parenthesis), and with
// the default limit of 50, 47 nested parentheses parse and 48 fail.  More
// than `max_depth` levels fail with the message "recursion limit exceeded",
// and so does nesting that would leave too little of the running thread's
// stack for the walks of the tree (the printer, a copy, a visitor): each
// level may take the parser a few hundred bytes of stack and a walk several
// times that, so how deep a parse may go on a thread follows from the stack
// the thread has left.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vsql/ast.h"
#include "vsql/error.h"

namespace vsql {

// The deepest nesting any parse allows, whatever `max_depth` asks; the
// thread's stack usually ends a parse well before it.
constexpr std::uint32_t kMaxParseDepth = 100000;

struct ParseOptions {
    Dialect dialect = Dialect::DuckDb;
    std::uint32_t max_depth = 50;  // capped at kMaxParseDepth
    // A keyword before a dot and a name is the first part of a qualified
    // name (`default.orders.amount`, `select.from.x`), as a policy's text
    // names its tables, whatever the grammar reserves.
    bool keyword_qualifiers = false;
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
