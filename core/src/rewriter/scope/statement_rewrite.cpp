// The statement driver of the full-push rewrite. A query, INSERT, UPDATE or
// MERGE has every query inside it rewritten scope by scope (scope_walk.h);
// an INSERT first takes its target's catalog columns and plans its output
// policies; an UPDATE then gets its tables' predicates and ON FAIL actions
// applied to the UPDATE itself; a MERGE gets its named USING source wrapped
// in a filtered derived table. Every other form is left as it is. Each write
// statement is rewritten in a file of its own (insert_rewrite.cpp,
// update_rewrite.cpp, merge_rewrite.cpp; write_statements.h).
//
// After the rewrite, every candidate policy of the statement must have been
// enforced somewhere; one that was not would be left unapplied, so the
// statement is refused.
#include "rewriter/scope/statement_rewrite.h"
#include "rewriter/scope/write_statements.h"
#include "sql/tree_names.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/identifiers.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "planner/transform.h"
#include "registry/coverage.h"
#include "registry/policy_registry.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/scope/scope_walk.h"
#include "sql/builders.h"
#include "sql/plain_forms.h"
#include "sql/query_settings.h"
#include "sql/statement_analysis.h"
#include "sql/walk_rules.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

std::string rendered_name(const vsql::ObjectName& name) { return object_name_text(name); }

RewriteStatsSlot* stats_of(const Planner& planner, const RewriteContext& context) {
    return context.collect_stats ? &planner.stats : nullptr;
}

void log_plan(const Planner& planner, const RewriteContext& context, const PolicyPlan& summary) {
    push_policy_plan(planner.policy_plans, summary);
    if (RewriteStatsSlot* stats = stats_of(planner, context)) {
        add_policy_counts(*stats, summary.candidate_policies, summary.applicable_policies, summary.dominated_policies);
    }
}

namespace {

RewriteContext statement_context(const Planner& planner, const TransformOptions& options) {
    RewriteContext context;
    context.aggregate_registry = clone_aggregate_registry(planner.aggregate_registry);
    context.ui_stream_endpoint = options.ui_stream_endpoint;
    context.collect_stats = options.collect_stats;
    context.dialect = options.dialect.value_or(planner.default_dialect);
    return context;
}

// The table an INSERT or UPDATE writes, as written; nothing for other
// statements or a target that is not a plain table.
std::optional<std::string> written_target(const vsql::Statement& statement, StatementKind kind) {
    if (kind == StatementKind::Insert) return rendered_name(static_cast<const vsql::Insert&>(statement).table);
    if (kind != StatementKind::Update) return std::nullopt;
    const vsql::FromItem& target = static_cast<const vsql::Update&>(statement).target;
    if (!target.relation || target.relation->kind != vsql::RelationKind::Named) return std::nullopt;
    return rendered_name(static_cast<const vsql::NamedTable&>(*target.relation).name);
}

// A policy with a sink governs what is written into its sink from its
// sources: a statement that writes another table, or none, only reads the
// policy's sources, and one that writes the sink without reading them (its
// required sources aside) is not the policy's; it leaves both aside. A UI policy of this kind asks its host about
// the rows an INSERT or UPDATE writes, which go elsewhere: that statement is
// refused.
Result<void> drop_policies_of_other_sinks(const Planner& planner, const vsql::Statement& statement,
                                          StatementKind kind, const NameKeySet& tables,
                                          const std::optional<NameKey>& target,
                                          std::vector<std::uint64_t>& candidates) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    std::optional<std::string> written;
    std::vector<std::uint64_t> kept;
    for (const std::uint64_t id : candidates) {
        const CompiledPolicy& policy = *slots[id];
        if (!policy.sink_name) {
            kept.push_back(id);
            continue;
        }
        if (target && policy_table_matches(policy.sink_name->view(), target->view())) {
            // A write into the sink that reads none of the policy's sources
            // (those that are not required) is not the policy's.
            if (policy_sources_covered(policy, tables, target, false) != Coverage::DoesNotApply) kept.push_back(id);
            continue;
        }
        if (!asks_user(policy.record.on_fail)) continue;
        if (!written) written = written_target(statement, kind);
        if (!written) continue;
        const std::string& sink = *policy.record.sink;
        return make_err(unsupported_statement_error(
            "UI policy sink " + sink + " does not match " +
            (kind == StatementKind::Insert ? "insert target " : "update target ") + *written));
    }
    candidates = std::move(kept);
    return {};
}

// Whether the statement holds a set operation or a WITH RECURSIVE anywhere.
bool has_set_operation_or_recursion(const vsql::Statement& statement) {
    struct Finder : vsql::Visitor<Finder, EveryQuery> {
        bool found = false;
        vsql::Walk enter_query(const vsql::Query& query) {
            found = found || (query.with && query.with->recursive);
            return found ? vsql::Walk::Stop : vsql::Walk::Continue;
        }
        vsql::Walk visit_set_operation(const vsql::SetOperation&) {
            found = true;
            return vsql::Walk::Stop;
        }
    };
    Finder finder;
    finder.traverse(statement);
    return finder.found;
}

// Whether a query names the policy's tables only where a CTE of that name
// is in scope: the tables are not read at all, so nothing is left unapplied.
// ClickHouse's WITH does not reach every SELECT of a set operation on every
// server, so there, in a statement with a set operation (or a WITH
// RECURSIVE, whose terms are one), such a name may be the table. (Its names
// keep their case: `WITH ORDERS AS (...)` is read by `FROM ORDERS` only, and
// `FROM orders` beside it reads the table, which the walk records so.)
bool reads_only_ctes_named_like_sources(const Planner& planner, std::uint64_t id, const ScopeWalkRecord& record,
                                        const vsql::Statement& statement, SqlDialect dialect) {
    if (record.cte_reads.empty()) return false;
    if (dialect == SqlDialect::ClickHouse && has_set_operation_or_recursion(statement)) return false;
    const PolicyRecord& policy = planner.registry.compiled_policies[id]->record;
    bool named = false;
    for (const std::string& source : policy.sources) {
        if (policy_table_in(record.table_reads, source)) return false;
        named = named || policy_table_in(record.cte_reads, source);
    }
    return named;
}

}  // namespace

bool may_have_output_policies(const Planner& planner, StatementKind kind) {
    return kind == StatementKind::Insert &&
           (planner.registry.kill_udf_policy_count > 0 || planner.registry.relation_udf_policy_count > 0);
}

namespace {

// The query a query statement wraps whole (`SELECT * FROM (inner) AS w`),
// when the statement's policies KILL or REMOVE, one at least KILL: the
// wrapper adds no condition, group or limit, so the inner query's rows are
// the result, and its own SELECT judges them as the statement's would (its
// KILL checks travel to the rows it returns). Null otherwise.
vsql::QueryPtr* killed_query_wrapped_whole(const Planner& planner, vsql::Statement& statement,
                                           const std::vector<std::uint64_t>& candidates) {
    auto* query = statement.as<vsql::QueryStatement>();
    if (query == nullptr || !query->query) return nullptr;
    bool killing = false;
    for (const std::uint64_t id : candidates) {
        const auto& policy = planner.registry.compiled_policies[id];
        if (policy == nullptr) return nullptr;
        if (kills(policy->record.on_fail)) killing = true;
        else if (!filters_rows(policy->record.on_fail)) return nullptr;
    }
    if (!killing) return nullptr;
    if (whole_query_wrapper(*query->query) == nullptr) return nullptr;
    return &query->query->body->as<vsql::Select>()->from.front().relation->as<vsql::DerivedTable>()->subquery;
}

}  // namespace

Result<void> rewrite_statement(const Planner& planner, vsql::StatementPtr& statement,
                               const TransformOptions& options, const StatementLookup* given,
                               const std::vector<std::uint64_t>* found_candidates) {
    const StatementKind kind = statement_kind_of(*statement);
    if (kind == StatementKind::Delete || kind == StatementKind::Other) return {};
    std::optional<StatementLookup> own;
    if (given == nullptr) own = statement_lookup(*statement);
    const StatementLookup& lookup = given != nullptr ? *given : *own;
    std::vector<std::uint64_t> candidates;
    if (given != nullptr && found_candidates != nullptr) {
        candidates = *found_candidates;
    } else {
        const auto sets = lookup_candidate_policy_sets(planner.registry, lookup.tables, lookup.target_table, false);
        PolicyIdMerge merge = policy_id_cursor(sets, planner.registry.compiled_policies);
        while (const auto id = merge_active_policy_ids(merge)) candidates.push_back(*id);
    }
    if (Result<void> ok = drop_policies_of_other_sinks(planner, *statement, kind, lookup.tables, lookup.target_table,
                                                   candidates);
        !ok) {
        return ok;
    }
    if (candidates.empty() && !may_have_output_policies(planner, kind)) return {};

    RewriteContext context = statement_context(planner, options);
    // (the transform's names, where it made them for this statement)
    const SpelledNames* names = transformed_statement_names();
    context.spelled = names != nullptr ? *names : spelled_names_of(options.source_sql, *statement, &planner.catalog);
    ScopeWalkRecord record;
    Result<void> done;
    switch (kind) {
        case StatementKind::Query:
            if (planner.registry.ui_policy_count > 0) context.ui_mode = UiMode::Query;
            if (vsql::QueryPtr* inner = killed_query_wrapped_whole(planner, *statement, candidates)) {
                vsql::StatementPtr wrapped = query_statement(std::move(*inner));
                done = rewrite_statement_queries(planner, wrapped, context, record);
                *inner = std::move(static_cast<vsql::QueryStatement&>(*wrapped).query);
                break;
            }
            done = rewrite_statement_queries(planner, statement, context, record);
            break;
        case StatementKind::Insert:
            done = rewrite_insert(planner, statement, context, record);
            break;
        case StatementKind::Update:
            done = rewrite_update(planner, statement, context, record, options);
            break;
        case StatementKind::Merge:
            done = rewrite_merge(planner, statement, context, record);
            break;
        case StatementKind::Delete:
        case StatementKind::Other:
            return {};
    }
    if (!done) return done;
    // A RELATION UDF action is planned in a scope but carried out over its
    // whole query; one that no query-level resolution reached is refused.
    if (Result<void> resolved = check_relation_udfs_resolved(context); !resolved) return resolved;
    keep_kill_checks_where_they_judge(statement, context.dialect, kill_function_name);
    // Every candidate policy must now hold somewhere; one that does not
    // would be left unapplied, so the statement is refused.
    for (const std::uint64_t id : candidates) {
        if (kind == StatementKind::Query && reads_only_ctes_named_like_sources(planner, id, record, *statement, context.dialect))
            continue;
        if (!record.applied_policy_ids.contains(id) &&
            !enforced_through_stricter_policy(planner.registry, id, record.applied_policy_ids)) {
            return make_err(unsupported_statement_error(
                "policy " + std::to_string(id) +
                " covers a table this statement reads where the rewrite cannot enforce it; the statement is "
                "refused"));
        }
    }
    // The kill in a CTE's body would keep PostgreSQL from planning the CTE
    // as the query as written has it planned.
    if (kind == StatementKind::Query) ctes_read_once_inlined_for_volatile_call(*statement, context.dialect, kill_function_name);
    return {};
}

}  // namespace quorvel
