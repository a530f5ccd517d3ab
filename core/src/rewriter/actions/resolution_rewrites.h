// The SQL forms of the ON FAIL actions that replace a SELECT or a whole
// query: the kill wrap, the tuple UDF resolution and the relation UDF
// resolution, the ORDER BY repair after a wrap, and the printing of the
// function names that policies give.
//
// Kill wrap of a SELECT S under the pass condition K:
//   SELECT * FROM (WITH t1 AS (S, K AS __quorvel_policy_pass)
//                  SELECT t1.c1, ... FROM t1
//                  WHERE t1.__quorvel_policy_pass OR CASE WHEN t1.__quorvel_policy_pass IS NOT TRUE
//                                                    THEN quorvel_kill() ELSE true END) AS __quorvel_kill
// Tuple UDF resolution of S under P with the function F: the passing rows of
// t1 and, for the others, what F makes of them, without the rows it maps to
// NULL, UNION ALL, in a derived table __quorvel_tuple_resolution.
// A row whose condition is NULL fails it: it reaches quorvel_kill, or F.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/on_fail.h"
#include "base/result.h"
#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct ProjectionAliases;

// How a UDF that repairs several columns hands back its row: DuckDB's struct
// and ClickHouse's named tuple are read as `__quorvel_resolved_row.c`;
// PostgreSQL's composite value as `(__quorvel_resolved_row).c`, kept when it
// is distinct from NULL (`IS NOT NULL` of a composite asks every field);
// SQLite has no row values, so the function takes the row as a JSON object
// (`json_object('c', t1.c, ...)`) and returns one, read with `json_extract`.
enum class RowValueForm : std::uint8_t { Struct, Composite, JsonObject };

RowValueForm row_value_form(SqlDialect dialect);

// The kill wrap when the function name is exactly "quorvel_kill", else the
// tuple UDF resolution. Refuses a SELECT without output names. The pass
// column and the wrap take names no output has (wrap_pass_column). The last
// `carried` columns of the projection go through unjudged: the UDF is not
// handed them, and a repaired row keeps them. A SELECT DISTINCT ON keeps `distinct_order` (its
// query's ORDER BY) inside the wrap, where it chooses each key's row.
Result<std::unique_ptr<vsql::Select>> rewrite_tuple_udf_resolution(std::unique_ptr<vsql::Select> select,
                                                                   vsql::ExprPtr predicate,
                                                                   std::string_view function_name,
                                                                   std::size_t carried = 0,
                                                                   const vsql::OrderBy* distinct_order = nullptr,
                                                                   RowValueForm form = RowValueForm::Struct);

// NULL, a string literal or a parameter, in parentheses or not: a value
// whose type PostgreSQL takes from where it stands (an INSERT's column),
// and makes text inside a subquery or CTE.
bool is_untyped_literal(const vsql::Expr& expr);

// When the SELECT is a kill wrap, the outputs that the wrapped SELECT
// projects as untyped literals are written in the wrap's own projection,
// each under its output name: there they take their type from where the
// SELECT stands (PostgreSQL), as they did before the wrap. The other outputs
// are read from the wrap as before. Anything else is left alone.
void keep_untyped_literals_outside_kill_wrap(vsql::Select& select);

// The pass column of a kill or tuple UDF wrap (the derived table marked so):
// the column the wrap computes beside the outputs of the SELECT it wraps,
// named as the wrap named it after them; nullopt when the wrap has not the
// form it was built in.
std::optional<std::string> wrap_pass_column(const vsql::DerivedTable& wrap);

// The SELECT that a tuple UDF wrap reads in its first CTE, when `select`
// is such a wrap; null otherwise. It projects the wrapped SELECT's outputs
// in order, then the pass column.
vsql::Select* tuple_resolution_input(vsql::Select& select);

// The condition that a row violates one of the policies: NOT over their
// disjunction, read so that an unknown (NULL) result is a violation too:
// (P1 OR (P2) ...) IS NOT TRUE. FALSE for no predicate.
vsql::ExprPtr violation_predicate(std::vector<vsql::ExprPtr> predicates);
// P1 OR (P2) OR (P3) ...
vsql::ExprPtr fold_or_predicates(vsql::ExprPtr first, std::vector<vsql::ExprPtr> rest);

// The query rebuilt around its SELECT:
//   WITH <the query's own CTEs>,
//        __quorvel_relation_input AS (S, V AS __quorvel_relation_violation),
//        __quorvel_relation_agg AS (SELECT bool_or(...) AS __quorvel_batch_violation FROM __quorvel_relation_input)
//   SELECT __quorvel_relation_input.c1, ... FROM __quorvel_relation_input CROSS JOIN __quorvel_relation_agg
//   WHERE F(__quorvel_relation_agg.__quorvel_batch_violation)
//   <the query's ORDER BY, rebound to the output names, LIMIT, OFFSET, FETCH>
// What cannot be carried (an ORDER BY that reads no output, locking clauses,
// a generated CTE name taken by the query) is refused.
// The two CTEs take other names (name_2, ...) where the query defines or
// reads the usual ones, or where `taken` holds them.
// On ClickHouse (which runs a CTE again at each reference,
// so that a query whose rows are not a function of the data, such as one
// ordered by rand() or limited without a total order, may give other rows
// each time), the input is read once, the batch flag a window over its rows:
//   __quorvel_relation_agg AS (SELECT __quorvel_relation_input.c1, ...,
//       bool_or(...) OVER () AS __quorvel_batch_violation FROM __quorvel_relation_input)
//   SELECT __quorvel_relation_agg.c1, ... FROM __quorvel_relation_agg
//   WHERE F(__quorvel_relation_agg.__quorvel_batch_violation) ...
Result<vsql::QueryPtr> rewrite_relation_udf_resolution(vsql::QueryPtr query, vsql::ExprPtr violation,
                                                       std::string_view function_name, SqlDialect dialect,
                                                       const std::set<std::string>& taken = {});

// When the query's body is a kill wrap or a tuple UDF resolution, its ORDER
// BY no longer sees the scope's relations: every qualified column becomes its
// last part, and a bare name that is no output name of the wrapped SELECT
// takes the one output name whose expression is that column. The output
// names come from `aliases` when given and not empty, else from the wrapped
// SELECT itself. A key whose subquery reads the wrapped SELECT's relations
// is refused: the wrap no longer shows them. So is a key without subquery
// that names no output: the wrap hides its column (`ORDER BY t.x` over a
// wrap that returns `t.y AS x` would even sort by another output).
Result<void> rebind_order_by_after_wrap(vsql::Query& query, const ProjectionAliases* aliases);

}  // namespace quorvel
