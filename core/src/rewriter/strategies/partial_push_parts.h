// The pieces the partial-push rewrites share: the grouping keys as they
// leave the SELECT (their quoting kept), the null-safe key join, the input's
// ORDER BY rebound to output names, and the assembly of the final WITH list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "base/id_set.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "policy/policy.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/predicates/row_windows.h"
#include "rewriter/strategies/partial_push.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/dialect.h"
#include "sql/statement_analysis.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// Whether some policy is worth evaluating for the query's main SELECT: one
// over its directly named tables (A), or one with a source read in a
// non-negated IN or EXISTS subquery of its WHERE conjuncts (B) and not in A.
bool partial_push_eligible(const Planner& planner, const NameKeySet& direct_tables, const vsql::Select& select);

// The top-level conjuncts as copies; a parenthesised AND is one conjunct.
std::vector<vsql::ExprPtr> split_subquery_predicates(const vsql::Expr& expr);

// One grouping key as it leaves the SELECT: its output name (quoting kept)
// and a copy of the projected expression.
struct PartialPushKey {
    vsql::Ident output_name;
    vsql::ExprPtr expression;
};

// What every partial-push rewrite needs of the transform.
// The CTEs of the rewrite (the query whole, the policy query, the limited
// join) and the constant key of a policy query without grouping keys.
struct PartialPushNames {
    std::string base = "base_query";
    std::string eval = "policy_eval";
    std::string limited = "cte";
    std::string key = "__quorvel_partial_push_key";
    // the measured side of the chosen policy, beside the LIMIT's joined rows
    std::string metric = "vek";
};
// Those names, each the first of its usual name, name_2, ... that `spelled`
// holds nowhere.
PartialPushNames partial_push_names(const SpelledNames& spelled);

struct PartialPushRequest {
    const Planner& planner;
    // The dialect of the statement: it spells the null-safe key comparison.
    SqlDialect dialect = SqlDialect::DuckDb;
    bool collect_stats = false;
    // The context the policy query is planned in: nothing set but the
    // planner's aggregates, the dialect and the statistics flag.
    const RewriteContext& context;
    // The input query's CTEs (cte_name_key): a FROM name among them reads the
    // CTE, not a table.
    NameKeySet cte_names = {};
    // The names of the relations and the key column the rewrite adds: each
    // spelled nowhere in the statement or the catalog (partial_push_names).
    PartialPushNames names = {};
};

using PolicyIds = IdSet;

// A RELATION UDF of the policy query: the condition that a group violates
// it, and the function that judges the batch.
struct RelationUdfCheck {
    vsql::ExprPtr violation;
    std::string function_name;
};

// What planning the policy query's actions gave.
struct PolicyActions {
    // The policies enforced by the policy query, dominated ones included.
    PolicyIds enforced;
    // The REMOVE policies over rows of one table placed by join shape in the
    // policy query, as the full push places them: the input query's reads
    // are filtered alike.
    PolicyIds placed_row_filters;
    // The other REMOVE predicates over rows, which the input query's WHERE
    // takes too: a group is aggregated over the rows that pass them.
    std::vector<vsql::ExprPtr> row_filters;
    // The policies with dimensions among those of the row filters: the input
    // query reads their dimensions too.
    std::vector<std::uint64_t> row_filter_dimensions;
    std::optional<RelationUdfCheck> relation_udf;
};

struct PartialPushQueries {
    vsql::QueryPtr policy_query;
    std::vector<vsql::Ident> join_keys;
    std::vector<InSemijoinFilter> in_filters;
    // The policies enforced by the policy query, dominated ones included.
    PolicyIds enforced;
    PolicyIds placed_row_filters;
    std::vector<vsql::ExprPtr> row_filters;
    std::vector<std::uint64_t> row_filter_dimensions;
};

// An extra `expr AS name` item of the policy query.
struct ExtraColumn {
    vsql::ExprPtr expr;
    std::string name;
};

Result<PartialPushQueries> build_partial_push_queries(const PartialPushRequest& request, const vsql::Select& select,
                                                      const std::vector<PartialPushKey>& keys,
                                                      std::optional<ExtraColumn> extra);

// Plans and applies the ON FAIL actions of the policies over the policy
// SELECT's directly named tables, as in an aggregating scope (REMOVE into
// HAVING, or WHERE for a predicate over rows; KILL and UDF wrap the policy
// SELECT); `handled` are skipped. `input` is the query's own SELECT.
Result<PolicyActions> plan_partial_push_actions(const PartialPushRequest& request, vsql::Select& policy_select,
                                                const vsql::Select& input, const PolicyIds& handled);

// The rewrites of a query whose body is a plain SELECT without LIMIT, OFFSET
// or FETCH (scan: the SELECT does not aggregate), and of an aggregating one
// with them. Each gives the rewritten query and the policies it enforced.
struct PartialPushOutput {
    vsql::StatementPtr statement;
    PolicyIds enforced;
};
Result<PartialPushOutput> partial_push_scan_rewrite(const PartialPushRequest& request,
                                                    const vsql::Statement& statement);
Result<PartialPushOutput> partial_push_aggregate_rewrite(const PartialPushRequest& request,
                                                         const vsql::Statement& statement);
Result<PartialPushOutput> partial_push_limit_rewrite(const PartialPushRequest& request,
                                                     const vsql::Statement& statement);

}  // namespace quorvel

namespace quorvel::partial_push_parts {

// An Unsupported error of kind UnsupportedStatement.
RewriteError refusal(std::string message);
// The same, "{what} is not supported yet".
RewriteError not_supported_yet(std::string what);

// The alias of an aliased item, the name of a plain column, the last part of
// a qualified one; nothing for other items and wildcards.
std::optional<vsql::Ident> output_name(const vsql::SelectItem& item);

// The grouping keys in GROUP BY order, each matched to the projected item it
// leaves the SELECT under: the item of the same text, else for a bare key
// the item of that output name, each name's quoting kept; an empty list
// without GROUP BY expressions or for GROUP BY ALL. A key no item yields is
// refused, and so is a bare key matched only by an output's name where an
// input column of that name may exist and the dialect groups by it instead.
Result<std::vector<PartialPushKey>> partial_push_keys(const vsql::Select& select, const CatalogIndex& catalog,
                                                      SqlDialect dialect);

// The constraint expression itself (a copy): the registry's parsed
// constraint preferred.
Result<vsql::ExprPtr> policy_constraint(const PartialPushRequest& request, std::uint64_t policy_id,
                                        std::string_view constraint);

// left JOIN right ON left.k IS NOT DISTINCT FROM right.k AND ... (SQLite:
// IS), or left CROSS JOIN right without keys.
vsql::FromItem null_safe_key_join(SqlDialect dialect, std::string_view left, std::string_view right,
                                  const std::vector<vsql::Ident>& keys);

// The input's ORDER BY over the output names of `select` (its computed items
// aliased): an item naming an output, or equal to a projected expression,
// becomes that output name, qualified with `qualifier` when one is given;
// ordinals and ORDER BY ALL stay. Anything else is refused.
Result<vsql::OrderBy> rebind_order_by(const vsql::OrderBy& order_by, const vsql::Select& select,
                                      std::optional<std::string_view> qualifier);

// Refuses the clauses that the rewrites cannot carry across the join:
// ClickHouse's LIMIT BY and FORMAT, row locks, query settings.
Result<void> check_carried_clauses(const vsql::Query& query);

// WITH [RECURSIVE] <the input's CTEs>, <generated> body.
vsql::QueryPtr query_after_input_ctes(const std::optional<vsql::With>& input_with, std::vector<vsql::Cte> generated,
                                      vsql::QueryBodyPtr body);

// The policies that apply over the tables, as the scope lookup finds them
// before dominated REMOVE policies are left out (a dominated one holds
// wherever the one dominating it does); `handled` are left out.
PolicyIds covered_policies(const Planner& planner, const NameKeySet& tables, const PolicyIds& handled);

// Filters the reads of the query's SELECT as the policy query's are: the
// policies `placed_row_filters` by join shape (refused where the same
// policies cannot be placed there), then the row filters ANDed into WHERE,
// after joining into it the dimensions of `row_filter_dimensions` (those
// of the filters that read dimensions), as the policy query joins them.
Result<void> filter_base_rows(const PartialPushRequest& request, vsql::Query& base, PartialPushQueries& queries);

// The input query without its WITH list (moved ahead of the generated CTEs).
vsql::QueryPtr copy_without_with(const vsql::Query& query);

}  // namespace quorvel::partial_push_parts
