// UI resolution: a row that fails a UI policy's predicate P is handed to the
// host's `address_violating_rows` with its values, and the function's result
// decides whether the row stays:
//
//   CASE WHEN P THEN TRUE ELSE address_violating_rows(v1, ..., vn, 'constraint',
//                                'description', '["name1",...]', 'endpoint') END
//
// The values are the policy's source columns as the scope reads them, then
// the scope's output columns (their projected expressions). On an UPDATE the
// approval form calls `quorvel_ui_approve` (the same arguments without the
// endpoint); the edited-rows form uses the SELECT form over the assigned and
// identity columns and leaves a follow-up UPDATE that reads the person's
// edited rows back as tab-separated text:
//
//   UPDATE t SET c = staged.c, ... FROM (SELECT * FROM read_csv('endpoint',
//     delim='\t', header=false, names=['id', 'c', ...])) staged
//   WHERE t.id = staged.id AND ...
//
// The follow-up writes the rows as the person edited them; it does not check
// the policy again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;
struct Planner;
struct PolicyRecord;
struct RewriteContext;
struct ScopeTables;
struct UiResolutionTarget;

// The values handed to the UI function and the names it receives them under,
// in the same order.
struct UiResolutionColumns {
    std::vector<std::string> names;
    std::vector<vsql::ExprPtr> values;
};

// The policy's source columns (table.column, qualified as the scope reads the
// table), then every output column of the SELECT that is not already one of
// them. Refuses a SELECT whose output columns cannot be named.
Result<UiResolutionColumns> collect_ui_resolution_columns(const vsql::Select& select, const Planner& planner,
                                                          std::uint64_t policy_id, const PolicyRecord& record,
                                                          const ScopeTables& tables, const CatalogIndex& catalog);

// The UI condition of the SELECT under P. Gives the SELECT's computed items
// aliases first; they stay also when the call fails.
Result<vsql::ExprPtr> apply_ui_resolution(vsql::ExprPtr predicate, vsql::Select& select,
                                          const UiResolutionTarget& target, const Planner& planner,
                                          const PolicyRecord& record, const RewriteContext& context,
                                          const ScopeTables& tables, const CatalogIndex& catalog);

// CASE WHEN P THEN TRUE ELSE quorvel_ui_approve(values..., 'constraint',
// 'description', 'names') END
Result<vsql::ExprPtr> build_ui_approve_predicate(vsql::ExprPtr predicate, const std::vector<std::string>& names,
                                                 std::vector<vsql::ExprPtr> values, std::string_view constraint,
                                                 const std::optional<std::string>& description);

// The names as one compact JSON array of strings.
Result<std::string> ui_column_names_json(const std::vector<std::string>& names);

// The column an assignment sets: the last part of a simple target, as
// written and without quotes. A tuple target is refused.
Result<std::string> require_simple_assignment_target(const vsql::Assignment& assignment);

// The identity columns, then each assigned column not yet listed. Refuses a
// target without identity columns, and any assignment that is not simple.
Result<std::vector<std::string>> require_row_identity_columns(const std::vector<vsql::Assignment>& assignments,
                                                              const std::vector<std::string>& identity);

// The follow-up UPDATE of the edited rows. `target` is the target table as
// the printer renders the statement's name. Refuses an empty endpoint.
Result<std::string> build_ui_followup_sql(std::string_view target, const std::vector<vsql::Assignment>& assignments,
                                          const std::vector<std::string>& identity, std::string_view endpoint);

}  // namespace quorvel
