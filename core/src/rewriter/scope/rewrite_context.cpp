#include "rewriter/scope/rewrite_context.h"

namespace quorvel {

RewriteContext new_rewrite_context() {
    RewriteContext context;
    context.aggregate_registry = new_aggregate_registry(SqlDialect::DuckDb);
    return context;
}

InsertOutputState clone_insert_output_state(const InsertOutputState& state) { return state; }

RewriteContext clone_rewrite_context(const RewriteContext& context) {
    RewriteContext copy;
    copy.deferred_semijoin_filters = context.deferred_semijoin_filters;
    copy.sink_table = context.sink_table;
    if (context.insert_output) copy.insert_output = clone_insert_output_state(*context.insert_output);
    copy.ui_stream_endpoint = context.ui_stream_endpoint;
    copy.cte_name = context.cte_name;
    copy.aggregate_registry = clone_aggregate_registry(context.aggregate_registry);
    copy.output_aliases = clone_projection_aliases(context.output_aliases);
    copy.in_write_queries = context.in_write_queries;
    copy.insert_source = context.insert_source;
    copy.insert_columns = context.insert_columns;
    copy.derived_policy_ids = context.derived_policy_ids;
    copy.carried_policy_ids = context.carried_policy_ids;
    copy.enclosing_cte_names = context.enclosing_cte_names;
    copy.dialect = context.dialect;
    copy.match_any_source = context.match_any_source;
    copy.suppress_scope_planning = context.suppress_scope_planning;
    copy.kill_checks_at_reads = context.kill_checks_at_reads;
    copy.wrap_carried_columns = context.wrap_carried_columns;
    copy.query_depth = context.query_depth;
    copy.collect_stats = context.collect_stats;
    copy.ui_mode = context.ui_mode;
    copy.relation_udfs = context.relation_udfs;
    return copy;
}

}  // namespace quorvel
