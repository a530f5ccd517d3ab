// Forms of a query that stand for another query of the same rows, as model
// tools and people write them: the query wrapped whole in `SELECT * FROM
// (...) AS w`, and CTEs that read one table whole, `WITH c AS (SELECT *
// FROM t)`. A rewrite that judges a query by the SELECT that reads its
// tables reads these forms as the query they stand for.
#pragma once

#include <string_view>

#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// Whether clauses follow the query's body that order, limit, lock, set or
// format its rows (ORDER BY, LIMIT, OFFSET, FETCH, LIMIT BY, FOR UPDATE,
// SETTINGS, FORMAT).
bool has_trailing_clauses(const vsql::Query& query);

// The query a SELECT wraps whole: `SELECT <columns> FROM (inner) AS w` with
// no other clause, each output a column or a wildcard, one of them the
// inner query's first column (the rewrite of the inner query may judge its
// rows there); null otherwise.
const vsql::DerivedTable* whole_query_wrapper(const vsql::Query& query);

// The query with the CTEs of its WITH that read one table whole (`c AS
// (SELECT * FROM t)`, no column list, clause or modifier) read as that table
// where they are read, under the name the read gives (`FROM c AS x` is
// `FROM t AS x`, `FROM c` is `FROM t AS c`), and left out; null when none
// is. A CTE whose name, or whose table's name, another CTE of the statement
// has stays, and so does one still read by its name otherwise (`TABLE c`).
vsql::QueryPtr table_ctes_inlined(const vsql::Query& query, SqlDialect dialect);

// Whether a WITH of the statement, at any depth, has a CTE that reads a
// table whole.
bool has_table_ctes(const vsql::Statement& statement);
// The statement with table_ctes_inlined made of each of its queries, inner
// ones first; null when none changes.
vsql::StatementPtr statement_table_ctes_inlined(const vsql::Statement& statement, SqlDialect dialect);

// PostgreSQL plans a CTE that its statement reads once as a derived table at
// that read, unless the CTE's body calls a volatile function; it then runs
// the body apart and estimates its rows blind. On PostgreSQL, each CTE of
// the query statement's own WITH whose body calls `function` (a volatile
// function whose only effect is to stop the statement) and no function
// outside the built-ins known to give one value per row, read once, is put
// as a derived table in place of that read, under the read's name, so that
// PostgreSQL plans it as it plans the CTE without that call. A CTE stays
// when the WITH is RECURSIVE, the CTE is MATERIALIZED, holds a statement
// or a lock, or its name is another CTE's too, or when its read stands
// under a WITH that names a table its body reads.
void ctes_read_once_inlined_for_volatile_call(vsql::Statement& statement, SqlDialect dialect,
                                              std::string_view function);

}  // namespace quorvel
