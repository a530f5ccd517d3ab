// A policy's check names tables beyond its sources: the tables its
// constraint's subqueries read, its dimension tables, the tables of its
// dimension subqueries. They are printed into the statement by their one-part
// names, and FROM reads such a name as a CTE wherever a CTE of that name is
// visible. A statement in which a policy's check would land where a CTE hides
// one of those tables is refused: the check would judge rows against the
// statement's own data.
#pragma once

#include "base/result.h"
#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct PolicyRegistry;

// Where a CTE is visible follows the dialect: the main part of a query sees
// every CTE of its WITH and of the WITHs around it; the body of one CTE sees
// the CTEs before it in DuckDB and PostgreSQL (every CTE of a PostgreSQL WITH
// RECURSIVE), and every CTE of its WITH in SQLite, ClickHouse and the generic
// dialect. CTE names match table names by the dialect's case rule (the
// generic dialect folds every name). The policies judged at a query are those
// of every table it reads at any depth (and, for an INSERT's source, of its
// target); at a write's WITH, those of every table the statement names.
Result<void> refuse_shadowed_check_tables(const PolicyRegistry& registry, const vsql::Statement& statement,
                                          SqlDialect dialect);

}  // namespace quorvel
