// The rewrites that replace a whole subquery or query with a form that
// enforces its policies another way: EXISTS and IN subqueries (with the
// semijoin filters the IN rewrite leaves for its scope) and limit-first.
// Each reports which policies it enforced, so that planning leaves them out.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "base/id_set.h"
#include "base/result.h"
#include "rewriter/scope/rewrite_context.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct Planner;
struct ScopeWalkRecord;

using EnforcedPolicyIds = IdSet;

// The relations the rewrite itself created in one statement, which the walk
// does not enter again. A node is recognised by its address, never by an
// alias a user could also write.
using GeneratedRelations = std::unordered_set<const vsql::Relation*>;

// `owner`, when given, is the query the SELECT is the body of: its ORDER BY
// and LIMIT BY read the SELECT's columns too. The join partner and its
// columns take names that `spelled` holds nowhere.
Result<EnforcedPolicyIds> rewrite_exists_subqueries(const Planner& planner, vsql::Select& select,
                                                    GeneratedRelations& generated, const SpelledNames& spelled,
                                                    const vsql::Query* owner = nullptr);

// EXISTS and NOT EXISTS over plain rows of a table a KILL policy checks row
// by row, in the SELECT's own clauses, made to group those rows (HAVING
// count(1) > 0), so that the check travels with them to the subquery's
// result.
void count_rows_of_killed_exists(const Planner& planner, vsql::Select& select, SqlDialect dialect);

struct InRewrite {
    std::vector<InSemijoinFilter> filters;
    EnforcedPolicyIds enforced;
    // The derived tables it added: the join partner and the relation
    // inside it, which no check is carried out of.
    std::vector<const vsql::Relation*> made;
};
// The join partner it adds is walked like any derived table; it and its
// columns take names that `spelled` holds nowhere.
Result<InRewrite> rewrite_in_subqueries(const Planner& planner, vsql::Select& select, const SpelledNames& spelled);

// Applies the filters to the SELECT; while the context suppresses scope
// planning it appends them to the context's deferred filters instead.
Result<void> apply_in_semijoin_filters(vsql::Select& select, std::vector<InSemijoinFilter> filters,
                                       bool is_aggregation, RewriteContext& context);

enum class LimitFirstOutcome : std::uint8_t { Declined, Replaced };
struct LimitFirst {
    LimitFirstOutcome outcome = LimitFirstOutcome::Declined;
    // The query that takes the old one's place, for Replaced.
    vsql::QueryPtr replacement;
    // The policies whose actions the replacement applies.
    EnforcedPolicyIds enforced;
    // Those of them that the queries inside the limited one enforce.
    EnforcedPolicyIds nested_enforced;
    // Declined for a limited query inside another one: its KILL checks go
    // where its tables are read, before the limit chooses.
    bool kill_checks_at_reads = false;
};
Result<LimitFirst> rewrite_limit_first(const Planner& planner, const vsql::Query& query, RewriteContext& context);
// The same for the query in its slot: where the rewrite cannot decline it
// works on the query itself, not a copy, so the slot is empty after a
// refusal and holds the replacement after the rewrite.
Result<LimitFirst> rewrite_limit_first_in_place(const Planner& planner, vsql::QueryPtr& query,
                                                RewriteContext& context);
// The queries inside a query whose body is a plain SELECT, each rewritten in
// its own scope as the walk rewrites any query: its CTEs, its SELECT's
// derived tables and the subqueries of any clause of the query or of its
// SELECT. The SELECT itself is not planned.
Result<void> rewrite_nested_queries(const Planner& planner, vsql::Query& query, RewriteContext& context,
                                    ScopeWalkRecord& record);

// The same with the limited CTE under another name.
Result<LimitFirst> rewrite_limit_first_as(const Planner& planner, const vsql::Query& query, RewriteContext& context,
                                          std::string_view cte_name);

}  // namespace quorvel
