/*
 * Builds and copies the context that a statement's rewrite walk carries. A new context starts from
 * the struct's defaults plus an aggregate registry; a clone then gives one scope a context whose
 * own values it can change without touching the one it came from. The nested output plan,
 * aggregate registry and output aliases go through their own clone functions.
 */
#include "rewriter/scope/rewrite_context.h"

namespace quorvel {

RewriteContext new_rewrite_context() {
    RewriteContext context;
    // The dialect member defaults to DuckDb as well, so registry and dialect agree here; code that
    // switches one has to switch the other.
    context.aggregate_registry = new_aggregate_registry(SqlDialect::DuckDb);
    return context;
}

// Uses the struct's own copy, so a member added to InsertOutputState comes along with no change
// here.
InsertOutputState clone_insert_output_state(const InsertOutputState& state) { return state; }

// A member missing from this list silently takes its default in the copy, so a field added to
// RewriteContext must be added here too, in declaration order as designated initialisers require.
RewriteContext clone_rewrite_context(const RewriteContext& context) {
    // Initialised member by member, so that the copy shares the statement's
    // ledger without making one of its own first; the ORDER BY of one scope
    // stays behind.
    return RewriteContext{
        .deferred_semijoin_filters = context.deferred_semijoin_filters,
        .spelled = context.spelled,
        .sink_table = context.sink_table,
        .insert_output = context.insert_output ? std::optional<InsertOutputState>(
                                                     clone_insert_output_state(*context.insert_output))
                                               : std::nullopt,
        .ui_stream_endpoint = context.ui_stream_endpoint,
        .cte_name = context.cte_name,
        .aggregate_registry = clone_aggregate_registry(context.aggregate_registry),
        .output_aliases = clone_projection_aliases(context.output_aliases),
        .in_write_queries = context.in_write_queries,
        .insert_source = context.insert_source,
        .insert_columns = context.insert_columns,
        .unwritten_source_form = context.unwritten_source_form,
        .derived_policy_ids = context.derived_policy_ids,
        .carried_policy_ids = context.carried_policy_ids,
        .enclosing_cte_names = context.enclosing_cte_names,
        .enclosing_own_ctes = context.enclosing_own_ctes,
        .dialect = context.dialect,
        .match_any_source = context.match_any_source,
        .suppress_scope_planning = context.suppress_scope_planning,
        .kill_checks_at_reads = context.kill_checks_at_reads,
        .query_depth = context.query_depth,
        .in_expression_subquery = context.in_expression_subquery,
        .rows_regrouped = context.rows_regrouped,
        .regrouped_through = context.regrouped_through,
        .regrouped_call = context.regrouped_call,
        .collect_stats = context.collect_stats,
        .ui_mode = context.ui_mode,
        .relation_udfs = context.relation_udfs,
    };
}

}  // namespace quorvel
