// What the statement driver (statement_rewrite.cpp) and the rewrites of the
// write statements share: each of INSERT (insert_rewrite.cpp), UPDATE
// (update_rewrite.cpp) and MERGE (merge_rewrite.cpp) is rewritten in a file
// of its own, and the checks of the rows they write into a policed table
// are built from the helpers of write_checks.cpp. Internal to this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/identifiers.h"
#include "base/result.h"
#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct Planner;
struct PolicyPlan;
struct RewriteContext;
class RewriteStatsSlot;
struct ScopeWalkRecord;
struct TransformOptions;

// (statement_rewrite.cpp)
std::string rendered_name(const vsql::ObjectName& name);
RewriteStatsSlot* stats_of(const Planner& planner, const RewriteContext& context);
void log_plan(const Planner& planner, const RewriteContext& context, const PolicyPlan& summary);

// The rewrite of each write statement, as the driver dispatches it.
Result<void> rewrite_insert(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                            ScopeWalkRecord& record);
Result<void> rewrite_update(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                            ScopeWalkRecord& record, const TransformOptions& options);
Result<void> rewrite_merge(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                           ScopeWalkRecord& record);

// (write_checks.cpp)
RewriteError write_refused(const std::string& what);
std::vector<std::uint64_t> written_table_policies(const Planner& planner, const NameKey& target);
bool is_default_value(const vsql::Expr& value);
vsql::ExprPtr written_value(const vsql::Ident& column, const vsql::Expr& value);
bool constraint_subquery_reads(const Planner& planner, std::uint64_t id,
                               const std::unordered_set<std::string>& columns);
RewriteError subquery_reads_written_column_refusal(std::string_view write);
bool constraint_subquery_reads_row(const Planner& planner, std::uint64_t id);
RewriteError subquery_reads_inserted_row_refusal(std::string_view write);
std::unordered_set<std::string> assigned_columns(const std::vector<vsql::Assignment>& assignments);
Result<void> refuse_written_keys(const Planner& planner, std::string_view target,
                                 const std::unordered_set<std::string>& written_columns, std::string_view what,
                                 SqlDialect dialect);

}  // namespace quorvel
