// The output policies of one INSERT whose source query computes its rows in
// an aggregating CTE: KILL, UDF and RELATION UDF policies whose constraint
// holds an aggregate that is not distributive and speaks about the written
// rows (`_OUTPUT_`, or the policy's sink with a written column). Their
// aggregate terms are computed in that CTE as hidden columns and tested in
// the main SELECT by name.
//
//   INSERT INTO region_report
//   WITH base AS (SELECT * FROM orders),
//        agg AS (SELECT orders.region AS region, sum(orders.amount) AS total,
//                       count(DISTINCT orders.customer_id) = 1 AS __quorvel_count_distinct_one
//                FROM base AS orders GROUP BY orders.region)
//   SELECT region, total FROM agg WHERE <the kill guard over __quorvel_count_distinct_one>
//
// The statement stays an INSERT: only its source query is rewritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "planner/planner.h"
#include "rewriter/predicates/projection_aliases.h"
#include "rewriter/scope/rewrite_context.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct AggregateRegistry;
struct Planner;
struct ProjectionAliases;

using CteNameSet = std::unordered_set<std::string, SeededHash, TransparentEqual>;

// The INSERT's output plan, or nothing when no
// policy is an output policy of the statement; policies that would need
// different aggregation CTEs refuse the statement, as one plan computes the
// terms of one CTE. Appending to a SELECT of the plan's CTE: each term of
// the recorded policies under its hidden column, unless an item already
// computes it under that name; an item under a hidden name (in any letter
// case) that computes something else refuses the statement.
Result<std::optional<InsertOutputState>> rewrite_insert_output_policies(const Planner& planner,
                                                                        const vsql::Query& source,
                                                                        const ProjectionAliases& aliases,
                                                                        const AggregateRegistry& registry,
                                                                        const std::string& target);
Result<void> rewrite_insert_select_output_policies(vsql::Select& select, InsertOutputState state,
                                                   const Planner& planner, const AggregateRegistry& registry);

// For callers that enforce a policy without planning its dimension joins:
// refuses a policy with dimensions, succeeds for any other.
Result<void> check_policy_dimensions(const Planner& planner, std::uint64_t policy_id);

// `_OUTPUT_` or `_OUTPUT_.column` (any case), through IN lists, BETWEEN,
// operators, parentheses, call arguments and CASE.
bool mentions_output_table(const vsql::Expr& expr);

// The tables the CTE reads, through the CTEs and derived tables it reads;
// a CTE whose body is not a plain SELECT counts as a table of its own name.
void collect_cte_source_tables(const vsql::With& with, std::string_view name, CteNameSet& visited,
                               NameKeySet& out);
void collect_relation_source_tables(const vsql::With& with, const vsql::Relation& relation, CteNameSet& visited,
                                    NameKeySet& out);

// Whether some non-aggregating CTE that the CTE reads, directly or through
// further CTEs, names one of the sources in its own FROM.
bool cte_reaches_policy_source(const vsql::With& with, std::string_view name,
                               const std::vector<std::string>& sources, const AggregateRegistry& registry,
                               CteNameSet& visited);

}  // namespace quorvel
