// The kill check of the rows (or groups) a SELECT keeps, read so that no
// order in which an engine evaluates the SELECT's conditions fires it for a
// row or group the SELECT drops.
#pragma once

#include "vsql/ast.h"

namespace quorvel {

// The check, true for the rows that a condition of the SELECT's WHERE that
// reads a subquery drops (or, with `over_groups`, for the groups a
// condition of its HAVING drops): an engine may evaluate the check before
// such a condition (SQLite orders the conditions of a SELECT, the wrap's
// merged in, by their cost; ClickHouse checks the rows before the join it
// makes of a decorrelated EXISTS and moves a wrap's filter into the SELECT;
// a check in HAVING is evaluated beside the user's own conditions), and a
// row or group the statement drops must not stop it. Each condition is
// read again, its subqueries' kill wraps as the SELECTs they wrap (where no
// row they read fails it has the value of the condition, and its size stays
// that of the condition however deep the wraps nest); one that draws values
// anew or asks the user is left out. With `every_condition`, each condition
// of the WHERE is read so (ClickHouse checks the rows of a correlated
// subquery before the join that pairs them with the outer rows).
vsql::ExprPtr kept_rows_check(vsql::ExprPtr check, const vsql::Select& select, bool over_groups,
                              bool every_condition = false);

// The kill guard of that check: build_kill_call's where no condition is
// read again, else `check OR CASE WHEN (c1) IS NOT TRUE THEN TRUE ... ELSE
// quorvel_kill() END`, which holds each condition once and reads it only
// for a row (group) that fails the check: an engine that runs a subquery
// where the expression reaches it (PostgreSQL's subplans) then runs none of
// the copies while every row passes.
vsql::ExprPtr kept_rows_kill_guard(vsql::ExprPtr check, const vsql::Select& select, bool over_groups,
                                   bool every_condition = false);

// The pass column of a kill wrap whose input a row limit closes (no engine
// moves the wrap's check below a LIMIT, OFFSET or FETCH, so the check is read
// only for the rows the SELECT keeps): each part that kept_rows_check made
// of a check over `select` becomes the check alone again, the copies of the
// SELECT's conditions left out. A part not of that form is kept as it is.
void drop_kept_rows_copies(vsql::ExprPtr& pass, const vsql::Select& select);

// The pass column of a kill wrap's grouping SELECT without the copies of its
// HAVING that kept_rows_check made (each part of an AND of checks holding
// them); null where a part holds none or other copies.
vsql::ExprPtr pass_without_having_copies(const vsql::Expr& pass, const vsql::Select& select);

}  // namespace quorvel
