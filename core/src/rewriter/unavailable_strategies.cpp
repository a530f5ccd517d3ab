// The EXISTS, IN and limit-first rewrites are not built yet. Until they are,
// the EXISTS and IN subqueries stay as written and enforce nothing of their
// own: the walk rewrites each of them as its own scope, so their tables get
// their policies there. Limit-first declines, so a query with a row limit is
// filtered first and limited after.
#include "rewriter/strategy_rewrites.h"

namespace quorvel {

Result<EnforcedPolicyIds> rewrite_exists_subqueries(const Planner&, vsql::Select&, GeneratedRelations&) {
    return EnforcedPolicyIds{};
}

Result<InRewrite> rewrite_in_subqueries(const Planner&, vsql::Select&, GeneratedRelations&) { return InRewrite{}; }

Result<void> apply_in_semijoin_filters(vsql::Select&, std::vector<InSemijoinFilter> filters, bool,
                                       RewriteContext&) {
    if (!filters.empty()) return make_err(not_supported_yet(ErrorKind::RewriteStrategyUnavailable, "IN-semijoin filters"));
    return {};
}

Result<LimitFirst> rewrite_limit_first(const Planner&, const vsql::Query&, RewriteContext&) { return LimitFirst{}; }

}  // namespace quorvel
