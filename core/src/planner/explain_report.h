// The explain report: how the planner would treat one statement under a list
// of policies, without touching the planner that asks. It holds the
// statement's features, the policies that apply, the ranked strategies, the
// chosen one with the SQL the transform gives under that choice (or the
// transform's error), a trace of steps and a policy plan; and its JSON form.
//
// The transform and the policy lookup run on a fresh planner built from the
// records alone (no catalog, DuckDB's built-ins, DuckDB dialect, no
// statistics), so nothing of the asking planner is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalog/aggregates.h"
#include "planner/explain_features.h"
#include "planner/explain_strategies.h"
#include "planner/planner.h"
#include "planner/policy_plan.h"
#include "base/rewrite_stats.h"
#include "policy/policy.h"
#include "sql/statement_description.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct ChosenStrategy {
    RewriteStrategy strategy = RewriteStrategy::StableOutputFallback;
    std::string rewritten_sql;
    std::vector<std::string> finalize_metadata;
    // The transform's display text when it failed; rewritten_sql is then the
    // statement unchanged.
    std::optional<std::string> rewrite_error;
    std::vector<std::string> strategy_reasons;
    std::vector<std::string> skipped_strategies;
};

struct ExplainStep {
    std::string stage;
    std::string detail;
};

struct StatementPlan {
    // One per SELECT scope, in scope order.
    std::vector<PolicyPlan> scope_diagnostics;
};

struct ExplainReport {
    StatementFeatures scope;
    std::vector<PolicyRecord> applicable_policies;
    std::vector<StrategyCandidate> candidates;
    ChosenStrategy chosen;
    std::vector<ExplainStep> steps;
    std::optional<PolicyPlan> policy_plan;
    std::optional<StatementPlan> statement_plan;
    std::optional<RewriteStats> rewrite_stats;
};

// Copies of the policies whose every source the statement covers (by a
// table name, a visible table, or as a required source of a policy with a
// sink) and whose sink, if any, is the statement's target; in input order.
std::vector<PolicyRecord> explain_applicable_policies(const std::vector<PolicyRecord>& policies,
                                                      const NameKeySet& statement_tables,
                                                      const std::vector<std::string>& visible_tables,
                                                      const std::optional<std::string>& target);

// The normalised names of the table references (never the aliases), and the
// INSERT's or UPDATE's target as written.
NameKeySet statement_table_names(const StatementDescription& description);
std::optional<std::string> statement_target(const StatementDescription& description);

// scope, applicable_policies, candidates and chosen; the rest left empty.
ExplainReport build_explain_report(const StatementDescription& description, const std::vector<PolicyRecord>& policies,
                                   const AggregateRegistry& registry);
// The whole report with steps and a policy plan over the visible tables; no
// statement plan. `registry` serves only the policy aggregate diagnostics.
ExplainReport explain_statement(const StatementDescription& description, const std::vector<PolicyRecord>& policies,
                                const AggregateRegistry& registry);
// explain_statement without policies and with DuckDB's built-ins.
ExplainReport explain_with_default_registry(const StatementDescription& description);

// One plan per SELECT scope of a statement parsed with the DuckDB grammar,
// from the scope policy lookup of the planner's active policies alone.
std::vector<PolicyPlan> explain_scope_plans(const Planner& planner, const vsql::Statement& statement);
// Replaces the report's policy plan by the plans' sum and its statement plan
// by the plans.
void set_statement_plan(ExplainReport& report, std::vector<PolicyPlan> plans);

// Pretty JSON, two blanks per level; an error text when the writer fails.
Result<std::string, std::string> render_explain_json(const ExplainReport& report);

}  // namespace quorvel
