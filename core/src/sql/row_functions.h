// Functions known to give one value for each row they are called on, per
// dialect: the scalar built-ins (string, number, date, JSON and array
// functions; DuckDB's generate_series and range return one list per row),
// the aggregates and the window functions. A call of any other name in a
// query's clauses (PostgreSQL's set-returning built-ins, DuckDB's unnest,
// ClickHouse's arrayJoin, a user's function, one the list does not know) may
// hand each row on several times, or not at all: the answer is no unless the
// name is listed. SQLite has no set-returning call in an expression (its
// table-valued functions are read in FROM only), so every call there gives
// one value per row.
#pragma once

#include <string_view>
#include <vector>

#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// Whether the call gives one value for each row, as far as the dialect's list
// knows. A name qualified by a schema other than the dialect's built-in one,
// or quoted in another letter case than the built-in's, is not the built-in.
bool yields_one_value_per_row(const vsql::FunctionCall& call, SqlDialect dialect);

// The listed names (lower case) of a dialect, for the tests that check them
// against the engine.
std::vector<std::string_view> one_value_function_names(SqlDialect dialect);

}  // namespace quorvel
