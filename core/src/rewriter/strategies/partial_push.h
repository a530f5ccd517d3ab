// The partial-push strategy, for policies whose aggregates cannot be pushed
// inline into a query (median, string_agg, ...) and for callers that ask for
// it. The query stays whole as the CTE `base_query`; a second query over the
// same FROM, WHERE and GROUP BY, the CTE `policy_eval`, evaluates the
// policies per group (REMOVE predicates in its HAVING); the result is the
// rows of `base_query` whose grouping keys join a row of `policy_eval`:
//
//   WITH base_query AS (SELECT region, median(amount) AS median_amount
//                       FROM sales GROUP BY region),
//        policy_eval AS (SELECT region AS region FROM sales GROUP BY region
//                        HAVING <policy predicate>)
//   SELECT base_query.* FROM base_query
//   JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM policy_eval.region
//
// Keys are joined null-safely (SQLite spells it IS), so a group with a NULL
// key is kept or removed like any other. A query that does not group has no
// keys: `policy_eval` is one row or none, attached with a CROSS JOIN. The
// input's ORDER BY is repeated on the final query over its output names; an
// aggregating query with LIMIT, OFFSET or FETCH under REMOVE policies alone
// has these applied once, among the passing groups, after
// the join, in a third CTE `cte`. The query's own WITH list comes first.
//
// The policy query carries out every ON FAIL action as an aggregating scope
// would: REMOVE predicates over groups in its HAVING (over rows in the WHERE
// of both queries), KILL and UDF as wraps of its SELECT, a RELATION UDF over
// its groups. The queries inside the input (CTEs, subqueries, derived tables)
// are rewritten first in their own scopes, as the ordinary walk rewrites any
// query, and both CTEs read them so rewritten. A query with LIMIT, OFFSET
// or FETCH that does not aggregate, or whose policies KILL or call a UDF or
// a RELATION UDF, goes through the limit-first rewrite under the CTE name
// `__quorvel_partial` instead: REMOVE policies before the limit, the other
// actions on the rows it chose.
//
// Whatever this strategy cannot evaluate soundly is refused: every candidate
// policy of the statement is enforced by the policy query or in the nested
// scopes that read its tables, or the statement is refused; it never comes
// back with a policy unapplied.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel {

struct Planner;
struct TransformContext;

// The rewritten statement as text, no text when the strategy declines, or an
// error.
Result<std::optional<std::string>> partial_push_rewrite(const Planner& planner, const TransformContext& context);

}  // namespace quorvel
