// The walk of a statement's queries, scope by scope: every query wherever it
// stands (CTEs, set-operation sides, derived tables, and subqueries in any
// expression, ON condition, GROUP BY, ORDER BY, VALUES row or clause) is found
// through the one visitor and each SELECT in it is planned and rewritten as
// its own scope, innermost first.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "base/errors.h"
#include "base/id_set.h"
#include "base/result.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/strategies/strategy_rewrites.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct Planner;

// What one statement's walk records across its scopes.
struct ScopeWalkRecord {
    // The policies enforced in some scope.
    IdSet applied_policy_ids;
    GeneratedRelations generated;
    // The relations the IN rewrite added, which the walk enters as any
    // derived table but which carry no check out.
    GeneratedRelations made_partners;
    // Whether the aggregation CTE of an INSERT's output plan received the
    // terms of the recorded policies.
    bool output_terms_added = false;
    // The names of the named relations the walk met, normalised: those read
    // as tables, and those that read a CTE in scope there.
    NameKeySet table_reads;
    NameKeySet cte_reads;
};

// Rewrites every query of the statement (of any kind) in place.
Result<void> rewrite_statement_queries(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                                       ScopeWalkRecord& record);
// The same for one query and the queries inside it.
Result<void> rewrite_query(const Planner& planner, vsql::QueryPtr& query, RewriteContext& context,
                           ScopeWalkRecord& record);

}  // namespace quorvel
