// The rows a query's LIMIT, OFFSET or FETCH chooses, read as each engine
// reads them, and the window a check of the chosen rows judges: under an
// OFFSET the rows it skips are read and choose the window, so they are
// judged with the rows it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"
#include "sql/dialect.h"
#include "vsql/ast.h"

namespace quorvel {

// The value of integer arithmetic (+, -, *, unary signs, parentheses) on
// integer literals, as a LIMIT or OFFSET may be written; nothing for any
// other expression or on overflow.
std::optional<std::int64_t> constant_row_count(const vsql::Expr& expr);

// LIMIT 0 or FETCH FIRST 0 ROWS: the query returns no row, whatever it reads.
bool chooses_no_rows(const vsql::Query& query);

// On ClickHouse, a LIMIT or OFFSET that is not arithmetic (+, -, *) on
// number literals: it may be a count or a share, and which rows it chooses
// cannot be told.
bool row_limit_is_unknown(const vsql::Query& query, SqlDialect dialect);

// LIMIT, OFFSET and FETCH move from one query to another, leaving none.
void move_row_limit(vsql::Query& from, vsql::Query& to);

// Under an OFFSET, `limited` keeps the rows the check judges: the first
// OFFSET + LIMIT rows (all of them without a count) in the query's order;
// `outer`, which repeats the order over them, receives the query's LIMIT,
// OFFSET and FETCH and skips and counts as the query did. SQLite reads a
// negative LIMIT as none and a negative OFFSET as 0; where an engine counts
// a negative one from the end (ClickHouse) the skipped rows are no window
// and the statement is refused, as it is where the engines reject it.
// `action` names the action judging the window in the refusals.
Result<void> widen_to_the_window(vsql::Query& limited, vsql::Query& outer, SqlDialect dialect,
                                 std::string_view action);

}  // namespace quorvel
