// The planning pass of one SELECT scope: where each applicable policy's
// predicate goes. Per-row REMOVE policies of one table are placed by the
// join shape (a filtered derived table where the table is null-supplied or
// matched only, the join's ON where that is exact, WHERE where the table's
// rows are preserved); what is left goes through the scope policy lookup to
// ON FAIL planning. The SELECT is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "base/id_set.h"
#include "base/result.h"
#include "planner/policy_plan.h"
#include "planner/scope_policy_lookup.h"
#include "rewriter/actions/resolution.h"
#include "sql/dialect.h"
#include "sql/statement_analysis.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;
struct Planner;
struct RewriteContext;
class RewriteStatsSlot;

// A FROM item's own relation, a joined relation of it, or a named table
// inside a parenthesised join of the SELECT's FROM list.
struct RelationTarget {
    enum class Kind : std::uint8_t { FromRelation = 0, JoinRelation = 1, NestedRelation = 2 };
    Kind kind = Kind::FromRelation;
    std::uint64_t from_index = 0;
    std::uint64_t join_index = 0;
    // For NestedRelation: the relation itself.
    const vsql::Relation* nested = nullptr;

    friend bool operator==(const RelationTarget&, const RelationTarget&) = default;
};

struct RelationFilter {
    RelationTarget target;
    vsql::ExprPtr predicate;
};

// A read whose policies with dimensions are checked where the table is read:
// the SELECT that replaces it as a derived table under the read's name. It
// reads a copy of the table under that name, joins the dimensions, checks
// the policies in its WHERE and projects the table's columns alone.
struct DimensionFilter {
    RelationTarget target;
    std::unique_ptr<vsql::Select> select;
    vsql::Ident alias;
};

struct JoinPredicate {
    vsql::ExprPtr predicate;
    std::uint64_t from_index = 0;
    std::uint64_t join_index = 0;
};

struct LastJoinPredicate {
    vsql::ExprPtr predicate;
    std::uint64_t from_index = 0;
    std::uint64_t policy_id = 0;
};

struct ScopePlan {
    PolicyPlan summary;
    std::vector<RelationFilter> relation_filters;
    std::vector<DimensionFilter> dimension_filters;
    std::vector<JoinPredicate> join_predicates;
    std::vector<vsql::ExprPtr> where_predicates;
    std::vector<LastJoinPredicate> last_join_predicates;
    PlannedResolutions resolutions;
    // The policies placed by join shape at every read of their table.
    IdSet pushed_down_policy_ids;
    // Those of them placed at some read where the join shape alone does not
    // place a policy (a table read without joins, a KILL check at a read):
    // the summary counts them as applicable policies and emitted actions.
    // Ascending, each once.
    std::vector<std::uint64_t> placed_as_actions;
    // Every policy the plan enforces somewhere in the scope.
    IdSet placed_policy_ids;
};

// In the main SELECT of an INSERT's source query under an output plan: the
// recorded output policies, found through the tables the aggregation CTE
// reads, added to the scope's candidates in id order (no other policy of
// those tables: the CTEs enforce them where the tables are read).
void add_insert_output_candidates(const Planner& planner, const NameKeySet& tables,
                                  std::optional<std::string_view> sink, const RewriteContext& context,
                                  ScopePolicies& found);

// The names (normalised) of the tables a FROM list reads where a filter in
// WHERE would not be exact: where a join may null-extend them, in a
// parenthesised join, and the like; in order, repeats kept.
std::vector<NameKey> tables_read_outside_where(const std::vector<const vsql::FromItem*>& from);

// The direct tables of the SELECT less the names that FROM reads as CTEs
// only (`cte_names` keyed by cte_name_key): a name also read as a table, or
// read in a way not told apart, stays a table.
NameKeySet tables_not_read_as_ctes(const vsql::Select& select, const NameKeySet& direct_tables,
                                   const NameKeySet& cte_names, SqlDialect dialect);

// The per-row REMOVE policies of single tables (a constraint without
// aggregates) placed by join shape in the SELECT, as plan_scope places them:
// a plan of relation filters, dimension filters, ON and WHERE predicates
// alone, no action planned. `pushed_down_policy_ids` are the policies placed
// at every read of their table; any other policy is the caller's to plan.
Result<ScopePlan> plan_row_filters(const Planner& planner, const CatalogIndex& catalog, RewriteStatsSlot* stats,
                                   const vsql::Select& select, const RewriteContext& context,
                                   const NameKeySet& cte_names);

// `cte_names`: the keys (cte_name_key) of the CTEs visible here; a FROM name
// that has one of them reads the CTE, not a table.
// A SELECT that groups the rows it reads, whose groups a SELECT above
// groups again (`context.rows_regrouped`): its check of each group stands
// in for a check of those larger groups only where every group of passing
// rows passes too (per_row.h). Refused otherwise, naming the relation the
// rows go up through. `judged` are host policy ids; under split policies
// (`branch_ids`) nothing is asked.
Result<void> check_checks_of_regrouped_groups(const Planner& planner, const RewriteContext& context,
                                              const IdSet& judged, bool branch_ids);

Result<ScopePlan> plan_scope(const Planner& planner, const CatalogIndex& catalog, RewriteStatsSlot* stats,
                             vsql::Select& select, const SelectScope& scope, const RewriteContext& context,
                             const ScopePolicyIds& exists_handled_policy_ids, const NameKeySet& cte_names);

}  // namespace quorvel
