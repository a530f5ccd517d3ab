// The EXISTS and IN subquery rewrites of one SELECT scope and the IN-semijoin
// filters they leave (see subquery_strategy_support.h for what makes such a
// rewrite exact, and when it is declined).
//
//   ... WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id AND t_state = 'F')
//   ->
//   ... JOIN (SELECT t_acct AS t_acct, max(t_amount) AS agg_0 FROM trades
//             WHERE t_state = 'F' GROUP BY t_acct) AS exists_subquery
//        ON a_id = exists_subquery.t_acct
//       WHERE exists_subquery.agg_0 > 1000
//
//   ... WHERE a_id IN (SELECT t_acct FROM trades WHERE t_state = 'F')
//   ->
//   ... JOIN (SELECT in_subquery.t_acct AS __quorvel_filter_in_key_4,
//                    max(in_subquery.__quorvel_filter_in_row_4) AS __quorvel_filter_in_metric_4
//             FROM (SELECT t_acct, trades.t_amount AS __quorvel_filter_in_row_4 FROM trades
//                   WHERE t_state = 'F') AS in_subquery
//             GROUP BY in_subquery.t_acct) AS in_subquery
//        ON a_id = in_subquery.__quorvel_filter_in_key_4
//   and, once the nested queries are rewritten, WHERE ... AND
//   in_subquery.__quorvel_filter_in_metric_4 > 1000.
//
// The join partner has one row per key, so the join keeps each outer row at
// most once, exactly where the EXISTS or IN held over the rows the policy
// lets through; the check stands in WHERE, before any grouping of the outer
// SELECT. The rewrite walk does not enter a derived table aliased
// exists_subquery (it reads only the policy's source, which no other policy
// covers), and it rewrites the inner query of in_subquery in its own scope,
// as it would have rewritten the IN subquery.
#pragma once

#include <vector>

#include "base/result.h"
#include "rewriter/rewrite_context.h"
#include "vsql/ast.h"

namespace quorvel {

struct Planner;

// Rewrites the first top-level WHERE conjunct of the SELECT that is an EXISTS
// the rewrite can make exact; returns the id of the policy it enforced (or
// an empty set).
Result<PolicyIdSet64> rewrite_exists_subqueries(const Planner& planner, vsql::Select& select);

struct InRewrite {
    std::vector<InSemijoinFilter> filters;
    // Policies enforced wholly by the rewrite: the outer scope's planning
    // leaves them out.
    PolicyIdSet64 handled;
};

// The same for the first top-level `x IN (SELECT ...)` conjunct; the metric
// check comes back as a filter for apply_in_semijoin_filters.
Result<InRewrite> rewrite_in_subqueries(const Planner& planner, vsql::Select& select);

// ANDs each filter's comparison of its metric column with its threshold into
// the SELECT's WHERE, in list order. The comparison is a row filter in every
// SELECT, aggregating or not and also while the limit-first rewrite defers its
// own checks: the IN it replaces filtered rows there.
Result<void> apply_in_semijoin_filters(vsql::Select& select, const std::vector<InSemijoinFilter>& filters,
                                       bool is_aggregation, RewriteContext& context);

}  // namespace quorvel
