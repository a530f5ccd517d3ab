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
// aggregating query with LIMIT, OFFSET or FETCH has these applied once, after
// the join, in a third CTE `cte`. The query's own WITH list comes first.
//
// Whatever this strategy cannot evaluate soundly is refused: every candidate
// policy of the statement is applied in `policy_eval`, or the statement is
// refused; it never comes back with a policy unapplied.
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
