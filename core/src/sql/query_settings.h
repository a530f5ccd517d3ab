// ClickHouse's SETTINGS of a query change how the engine runs the whole
// statement, the policies' checks included: `transform_null_in` makes a
// check's `NOT IN` true for NULL, and the limits on what a read, a GROUP BY,
// a join or a set takes in (`max_rows_to_read`, `max_partitions_to_read`,
// `max_rows_to_group_by`, `max_rows_in_join`, …) count rows and groups
// before the checks drop the hidden ones, so whether a statement fails tells
// where hidden rows are. In a statement that policies apply to, a SETTINGS
// clause may hold only the settings known to change neither: the value
// parameters (`param_…`, whose `Identifier` form is refused on its own),
// `max_threads` and `join_use_nulls` (a policy's dimension is joined with its
// columns made Nullable either way).
#pragma once

#include <optional>
#include <string>

#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// The first setting of a SETTINGS clause of the statement, at any depth, that
// is not one of those, as written; nothing for dialects other than ClickHouse
// and the generic one, which stands for every engine.
std::optional<std::string> find_unvetted_setting(const vsql::Statement& statement, SqlDialect dialect);

// ClickHouse moves the conditions of a read, those of the queries around it
// included, into PREWHERE, where they are evaluated together over every row
// of the granules read: a kill guard there fires over rows the query's own
// conditions drop. Where the statement calls the kill function, its query
// (a query's, an INSERT's source; an INSERT of VALUES itself, before its
// rows) gets `optimize_move_to_prewhere = 0`, so that each condition is a
// filter over the rows the one before it kept. An INSERT's source that ends
// with a query in parentheses, which ClickHouse takes no SETTINGS after, is
// read as a derived table first.
// Where it calls the kill function inside an expression's subquery that
// reads a column of the query around it, also
// `correlated_subqueries_substitute_equivalent_expressions = 0`: ClickHouse
// would read an outer column that the subquery's WHERE equates with one of
// its own as that column in the check too, which then no longer tells the
// rows the subquery reads for an outer row from the others. Other dialects
// and statements are left as they are.
//
// A kill wrap that judges its rows in a WHERE (one inside a derived table,
// or a wrap over groups) judges the rows of the SELECT it wraps, as that
// SELECT forms them. PostgreSQL pulls such a wrap's SELECT up into the query
// around it and moves a condition that reads one relation (the pass column
// of a check of that relation's rows) into that relation's scan, below the
// joins and conditions that drop rows. Where the wrapped SELECT does not
// group, its query is closed by a row limit no statement reaches (`LIMIT
// 9223372036854775807`), across which PostgreSQL moves no condition. Other
// dialects, and a query with a limit of its own, are left as they are.
//
// Both are done here, once the statement is rewritten, for the dialect it
// is written in.
void keep_kill_checks_where_they_judge(vsql::StatementPtr& statement, SqlDialect dialect,
                                       std::string_view kill_function);

}  // namespace quorvel
