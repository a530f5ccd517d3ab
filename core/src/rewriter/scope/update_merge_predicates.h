// The policy predicates of the tables an UPDATE or a MERGE reads outside its
// queries: the UPDATE's target and FROM tables, and a MERGE's named source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/on_fail.h"
#include "base/result.h"
#include "planner/policy_plan.h"
#include "sql/statement_analysis.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;
struct Planner;
struct ProjectionAliases;
struct RewriteContext;
class RewriteStatsSlot;

// The value an UPDATE's output aliases give a column assigned from a tuple
// whose elements cannot be named one by one (a row subquery, a row-valued
// expression): a policy whose check of the written row reads such a column
// refuses the UPDATE.
inline constexpr std::string_view kUnnamedWrittenValue = "__quorvel_unnamed_value";

// The value the output aliases of an UPDATE or a MERGE give a column set to
// DEFAULT: the table's default is not known here, so a check of the written
// row that reads such a column cannot be written, and the statement is
// refused (default_value_refusal).
vsql::ExprPtr default_written_value(std::string_view column);
// The column, as assigned, of the first DEFAULT value the expression reads.
std::optional<std::string> reads_default_value(const vsql::Expr& expr);
// The refusal of a write that sets `column` to DEFAULT under a policy whose
// check of the written row reads it.
RewriteError default_value_refusal(std::string_view write, std::string_view column);

struct UpdatePolicyPredicate {
    std::uint64_t policy_id = 0;
    vsql::ExprPtr predicate;
    // Whether the predicate reads the values the UPDATE writes.
    bool judges_written = false;
};

struct UpdatePolicyPlan {
    PolicyPlan summary;
    std::vector<UpdatePolicyPredicate> predicates;
};

// The predicate of every policy that applies to the UPDATE's tables: for a
// sink policy over the values written (`_OUTPUT_` and sink references mapped
// through the context's output aliases); for any other, over the rows as
// they are before the UPDATE AND as the UPDATE leaves them. `current_row`
// gives the output columns of the check of the row before the UPDATE (its
// own columns): an `_OUTPUT_` reference of a policy without a sink reads the
// old value there and the value written in the other check.
Result<UpdatePolicyPlan> rewrite_update_policy_predicates(const Planner& planner, const CatalogIndex& catalog,
                                                          RewriteStatsSlot* stats, const ScopeTables& tables,
                                                          const std::optional<std::string>& target,
                                                          const RewriteContext& context,
                                                          const ProjectionAliases& current_row);

struct TablePolicyPredicates {
    PolicyPlan summary;
    std::vector<vsql::ExprPtr> predicates;
    std::vector<std::uint64_t> policy_ids;
};

// The REMOVE predicates of the policies of one MERGE source table, read
// under `reference` (the source's alias, or its name). Any other action on
// the source, and a policy whose sink is the MERGE target, is refused.
Result<TablePolicyPredicates> collect_table_policy_predicates(const Planner& planner, RewriteStatsSlot* stats,
                                                              const NameKeySet& names, const std::string& reference,
                                                              const std::optional<NameKey>& merge_target);

}  // namespace quorvel
