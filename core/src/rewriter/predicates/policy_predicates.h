// The predicate one registered policy contributes to one place of a
// statement. Every builder prepares the constraint in one fixed order: the
// constraint form (cached forms preferred), the policy's own aliases expanded,
// sink and `_OUTPUT_` references mapped, qualifiers requalified to the scope's
// names, the push into the scope. Bound predicates are built apart, for the
// HAVING of aggregating scopes only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "sql/statement_analysis.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct Planner;
struct PolicyRecord;
struct RewriteContext;
class RewriteStatsSlot;

// A policy of the planner's registry, with the statistics of the running
// transform when it collects them.
struct PolicyHandle {
    const Planner& planner;
    std::uint64_t policy_id = 0;
    RewriteStatsSlot* stats = nullptr;
};

// The cached parsed constraint, or the text parsed now (and counted).
Result<vsql::ExprPtr> policy_constraint_expr(const PolicyHandle& handle, std::string_view constraint);
// The stored per-row form, else as policy_constraint_expr.
Result<vsql::ExprPtr> policy_rewrite_constraint(const PolicyHandle& handle, std::string_view constraint);

// The per-row predicate of a single-source policy for one relation of a
// scope, the policy's table qualifiers turned into `alias` (an SQL name text:
// a quoted alias keeps its quotes) when one is given. No bound predicates: a
// row-level place takes none.
Result<vsql::ExprPtr> build_scope_policy_predicate(const PolicyRecord& record, const PolicyHandle& handle,
                                                   std::string_view table, std::optional<std::string> alias,
                                                   const RewriteContext& context);
// The same with the qualifier map given: single_identifier_map of the
// trimmed table and the alias, or an empty map for no alias. `read_table`,
// when given, is the statement's read of the table (of the policy's first
// source): a check over the whole table reads it by that read's name.
Result<vsql::ExprPtr> build_scope_policy_predicate_under(const PolicyRecord& record, const PolicyHandle& handle,
                                                         const NameMap& qualifiers, const RewriteContext& context,
                                                         const vsql::NamedTable* read_table = nullptr);

struct PolicyPredicateRequest {
    const std::vector<std::string>& sources;
    std::string_view constraint;
    const std::optional<std::string>& sink_alias;
    const NameMap& source_aliases;
    bool required_source_missing = false;
    bool is_aggregation = false;
    // Whether the policy names a sink: only then do references by the
    // written table's name stand for the values written.
    bool has_sink = false;
};

// The predicate that decides whether a row (or, in an aggregating scope, a
// group) passes the policy: false when a required source is missing; one
// predicate per occurrence of a single source, ANDed; otherwise the
// constraint over the scope's aliases.
Result<vsql::ExprPtr> build_insert_policy_predicate(const PolicyPredicateRequest& request,
                                                    const RewriteContext& context, const ScopeTables& tables,
                                                    const PolicyHandle& handle);
Result<vsql::ExprPtr> build_table_policy_predicate(const PolicyPredicateRequest& request,
                                                   const RewriteContext& context, std::string_view table,
                                                   std::string_view alias, const PolicyHandle& handle);
Result<std::vector<vsql::ExprPtr>> collect_alias_policy_predicates(const PolicyPredicateRequest& request,
                                                                   const RewriteContext& context,
                                                                   std::string_view table,
                                                                   const std::vector<std::string>& aliases,
                                                                   const PolicyHandle& handle);

// The scope's tables with the aliases of every table the policy's sources
// match (a schema-qualified `main.orders` for a source `orders`) also filed
// under the source's own name, where the predicate builders look. Reads as
// the scope's own tables, copied only where a name is added.
class PolicyScopeTables {
public:
    PolicyScopeTables(const ScopeTables& tables, std::optional<ScopeTables> extended)
        : tables_(&tables), extended_(std::move(extended)) {}
    operator const ScopeTables&() const { return extended_ ? *extended_ : *tables_; }

private:
    const ScopeTables* tables_;
    std::optional<ScopeTables> extended_;
};
PolicyScopeTables scope_tables_for_policy(const ScopeTables& tables, const PolicyRecord& record);

// For a constraint `source.column op expr` (either side): count(DISTINCT
// source.column) = 1 AND min(source.column) op expr AND max(source.column) op
// expr; nothing for any other form.
vsql::ExprPtr build_aggregate_bound_predicates(std::string_view constraint, const std::vector<std::string>& sources,
                                               const PolicyHandle& handle);

}  // namespace quorvel
