// The rewrites are not built yet. Until they are, their entries are exact
// where nothing has to change and refuse wherever a policy could apply:
// they never hand a statement back unchanged while a policy applies to it.
#include "planner/statement_analysis.h"
#include "planner/transform.h"
#include "rewriter/partial_push.h"
#include "rewriter/statement_rewrite.h"
#include "sql/statement_description.h"

namespace quorvel {

namespace {

RewriteError not_supported_yet(std::string what) {
    return RewriteError(UnsupportedError{ErrorKind::RewriteStrategyUnavailable, std::move(what) + " is not supported yet"});
}

// The output policies of an INSERT are not chosen by the statement's tables
// alone: any active KILL, UDF or RELATION UDF policy may be one.
bool may_have_output_policies(const Planner& planner, StatementKind kind) {
    return kind == StatementKind::Insert &&
           (planner.registry.kill_udf_policy_count > 0 || planner.registry.relation_udf_policy_count > 0);
}

}  // namespace

Result<void> rewrite_statement(const Planner& planner, vsql::StatementPtr& statement, const TransformOptions&) {
    const StatementKind kind = statement_kind_of(*statement);
    if (kind == StatementKind::Delete || kind == StatementKind::Other) return {};
    const StatementAnalysis analysis = analyze_statement(*statement, planner.aggregate_registry);
    const auto sets = lookup_candidate_policy_sets(planner.registry, transform_table_set(analysis),
                                                   analysis.target_table, false);
    PolicyIdMerge merge = policy_id_cursor(sets, planner.registry.compiled_policies);
    if (merge_active_policy_ids(merge) || may_have_output_policies(planner, kind)) {
        return make_err(not_supported_yet("the full-push rewrite of " + statement_kind_name(*statement) +
                                          " statements under policies"));
    }
    return {};
}

Result<std::optional<std::string>> partial_push_rewrite(const Planner& planner, const TransformContext& context) {
    if (context.candidate_count > 0 || may_have_output_policies(planner, context.kind)) {
        return make_err(not_supported_yet("the partial-push rewrite"));
    }
    return std::optional<std::string>();
}

}  // namespace quorvel
