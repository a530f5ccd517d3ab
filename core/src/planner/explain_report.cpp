/*
 * Assembles the explain report of a statement and renders it as JSON. `explain_statement` takes
 * the features, applicable policies, ranked strategies and trial rewrite from
 * `build_explain_report`, then adds the step texts and a policy plan. `explain_scope_plans`
 * instead works on a parsed statement and the caller's planner, and `set_statement_plan` puts its
 * plans into a report. The trial rewrite and the visible-tables plan use short-lived planners
 * built from the policy records, so the caller's planner is not involved there.
 */
#include "planner/explain_report.h"

#include <utility>
#include <variant>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "catalog/table_naming.h"
#include "catalog/thresholds.h"
#include "planner/scope_policy_lookup.h"
#include "planner/analysis_timing.h"
#include "planner/strategies.h"
#include "planner/transform.h"
#include "policy/policy_json.h"
#include "registry/registration.h"
#include "vjson/writer.h"

namespace quorvel {

namespace {

// A planner of the call's own: the records registered unchecked, in order.
Planner planner_from_records(const std::vector<PolicyRecord>& policies) {
    // Registration results are dropped, so a record that fails does not stop those after it and is
    // not reported here.
    Planner planner = new_planner();
    for (const PolicyRecord& record : policies)
        (void)register_policy_spec_unchecked(planner.registry, planner.aggregate_registry, record);
    return planner;
}

// Depends on the order of the variant's alternatives: moving one in `StatementDescription` would
// change these names without a compile error.
std::string_view lowered_statement_name(const StatementDescription& description) {
    switch (description.index()) {
        case 0: return "select";
        case 1: return "insert_select";
        case 2: return "update";
        default: return "passthrough";
    }
}

std::string_view truth(bool value) { return value ? "true" : "false"; }

// Takes the table name even where the reference has an alias, unlike the visible tables, which
// prefer the alias.
void add_reference_names(NameKeySet& names, const std::vector<FromItemDescription>& from) {
    for (const FromItemDescription& item : from)
        for (const TableReference& reference : item.relations) names.insert(normalized_identifier_key(reference.name));
}

// Expects `chosen.strategy` to be set already, since it selects the transform's options. A failed
// rewrite still fills `rewritten_sql`, with the original text, and puts the reason in
// `rewrite_error`.
void fill_rewritten_sql(ChosenStrategy& chosen, const StatementDescription& description,
                        const std::vector<PolicyRecord>& policies) {
    if (policies.empty()) {
        // With no active policy the transform hands the text back unparsed.
        chosen.rewritten_sql = statement_sql(description);
        return;
    }
    const Planner planner = planner_from_records(policies);
    TransformOptions options;
    // The one part of the chosen strategy that reaches the transform; the other strategies all
    // rewrite with this option off.
    options.use_partial_push = chosen.strategy == RewriteStrategy::PartialPush;
    // The planner goes away on return, so statistics gathered in it would be lost.
    options.collect_stats = false;
    options.ui_update_mode = UiUpdateMode::ApprovalOnly;
    options.dialect = planner.default_dialect;
    const std::string& sql = statement_sql(description);
    Result<std::string> rewritten = transform_statement(init_rewrite_strategies(), planner, sql, std::move(options));
    if (rewritten) {
        chosen.rewritten_sql = std::move(rewritten).value();
    } else {
        chosen.rewritten_sql = sql;
        chosen.rewrite_error = display_rewrite_error(rewritten.error());
    }
}

// Plans the visible tables as if they formed one scope without a target table. `total` receives
// the number of active policies and is zeroed first, so the early return reports 0 as well.
PolicyPlan visible_tables_plan(const std::vector<PolicyRecord>& policies, const std::vector<std::string>& visible,
                               std::uint64_t& total) {
    total = 0;
    if (policies.empty()) return PolicyPlan{};
    const Planner planner = planner_from_records(policies);
    total = planner.registry.active_policy_count;
    NameKeySet tables;
    for (const std::string& name : visible) tables.insert(normalized_identifier_key(name));
    return policies_for_scope(planner, tables, std::nullopt, false, {}, {}).plan;
}

// An argument of type `int` would be ambiguous between this overload and the bool one, so other
// integer types need a cast or the writer's own call, as for the score below.
void member(vjson::Writer& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.unsigned_integer(value);
}
// A string literal passed as the value would land here, because a pointer converts to bool; texts
// must go through the writer's string calls.
void member(vjson::Writer& w, std::string_view key, bool value) {
    w.key(key);
    w.boolean(value);
}
void member(vjson::Writer& w, std::string_view key, const std::vector<std::string>& texts) {
    w.key(key);
    w.string_array(texts);
}

// Used for the summed plan and for the plans of single scopes, so both have the same keys.
void write_policy_plan(const PolicyPlan& plan, vjson::Writer& w) {
    w.begin_object();
    member(w, "candidate_policies", plan.candidate_policies);
    member(w, "applicable_policies", plan.applicable_policies);
    member(w, "dominated_policies", plan.dominated_policies);
    member(w, "skipped_pushdown", plan.skipped_pushdown);
    member(w, "skipped_exists_handled", plan.skipped_exists_handled);
    member(w, "emitted_policy_actions", plan.emitted_policy_actions);
    member(w, "warnings", plan.warnings);
    w.end_object();
}

void write_features(const StatementFeatures& f, vjson::Writer& w) {
    w.begin_object();
    member(w, "visible_tables", f.visible_tables);
    member(w, "is_aggregation", f.is_aggregation);
    member(w, "has_join", f.has_join);
    member(w, "has_outer_join", f.has_outer_join);
    member(w, "has_set_operation", f.has_set_operation);
    member(w, "has_non_monotonic_operation", f.has_non_monotonic_operation);
    member(w, "requires_source_set_annotations", f.requires_source_set_annotations);
    member(w, "requires_projection_propagation", f.requires_projection_propagation);
    member(w, "propagated_column_count", f.propagated_column_count);
    member(w, "has_sink_mapping", f.has_sink_mapping);
    member(w, "has_finalize_capable_sink", f.has_finalize_capable_sink);
    member(w, "policy_aggregate_count", f.policy_aggregate_count);
    member(w, "policy_aggregates_distributive", f.policy_aggregates_distributive);
    member(w, "non_distributive_policy_aggregates", f.non_distributive_policy_aggregates);
    w.end_object();
}

void write_candidate(const StrategyCandidate& c, vjson::Writer& w) {
    w.begin_object();
    w.key("strategy");
    w.string(rewrite_strategy_name(c.strategy));
    w.key("score");
    // Written as a signed integer, which the unsigned `member` overload does not cover.
    w.integer(c.score);
    member(w, "reasons", c.reasons);
    member(w, "applied_policies", c.applied_policies);
    w.end_object();
}

void write_chosen(const ChosenStrategy& c, vjson::Writer& w) {
    w.begin_object();
    w.key("strategy");
    w.string(rewrite_strategy_name(c.strategy));
    w.key("rewritten_sql");
    w.string(c.rewritten_sql);
    member(w, "finalize_metadata", c.finalize_metadata);
    // The key is present in either case, so a reader must look at its value to learn whether the
    // rewrite failed.
    w.key("rewrite_error");
    w.optional_string(c.rewrite_error);
    member(w, "strategy_reasons", c.strategy_reasons);
    member(w, "skipped_strategies", c.skipped_strategies);
    w.end_object();
}

}  // namespace

// Normalised names of the tables in the FROM items plus the target of an INSERT or UPDATE. Aliases
// are left out; `explain_applicable_policies` gets those through the visible tables.
NameKeySet statement_table_names(const StatementDescription& description) {
    NameKeySet names;
    if (const auto* select = std::get_if<SelectDescription>(&description)) {
        add_reference_names(names, select->from);
    } else if (const auto* insert = std::get_if<InsertDescription>(&description)) {
        add_reference_names(names, insert->source.from);
        names.insert(normalized_identifier_key(insert->table.name));
    } else if (const auto* update = std::get_if<UpdateDescription>(&description)) {
        names.insert(normalized_identifier_key(update->table.name));
        add_reference_names(names, update->from);
    }
    return names;
}

// The name is returned as written; `explain_applicable_policies` normalises it before comparing.
std::optional<std::string> statement_target(const StatementDescription& description) {
    if (const auto* insert = std::get_if<InsertDescription>(&description)) return insert->table.name;
    if (const auto* update = std::get_if<UpdateDescription>(&description)) return update->table.name;
    return std::nullopt;
}

// A policy applies when all its sources are covered and its sink, if it has one, is the
// statement's target. A source may be covered by table name or by visible name, so an alias equal
// to a source name counts too.
std::vector<PolicyRecord> explain_applicable_policies(const std::vector<PolicyRecord>& policies,
                                                      const NameKeySet& statement_tables,
                                                      const std::vector<std::string>& visible_tables,
                                                      const std::optional<std::string>& target) {
    NameKeySet visible;
    for (const std::string& name : visible_tables) visible.insert(normalized_identifier_key(name));
    std::vector<PolicyRecord> out;
    for (const PolicyRecord& policy : policies) {
        NameKeySet required;
        // For a policy with a sink, required sources count as covered even when the statement does
        // not read them, so their absence does not drop the policy from the report. Without a sink
        // the set stays empty.
        if (policy.sink)
            for (const std::string& name : policy.required_sources) required.insert(normalized_identifier_key(name));
        // Stays true for a policy without sources, which is then judged by its sink alone.
        bool covered = true;
        for (const std::string& source : policy.sources) {
            const std::string key = normalize_identifier(source);
            if (!required.contains(key) && !statement_tables.contains(key) && !visible.contains(key)) {
                covered = false;
                break;
            }
        }
        if (!covered) continue;
        // A policy with sink `audit` passes for an INSERT into `audit`, but not for a plain
        // SELECT, which has no target.
        if (policy.sink && (!target || normalize_identifier(*target) != normalize_identifier(*policy.sink))) continue;
        out.push_back(policy);
    }
    return out;
}

// The steps build on one another: the features supply the visible tables, these select the
// policies, dominated ones are dropped, and features and policies together rank the strategies.
// The rewrite comes last because it reads the chosen strategy.
ExplainReport build_explain_report(const StatementDescription& description, const std::vector<PolicyRecord>& policies,
                                   const AggregateRegistry& registry) {
    ExplainReport report;
    report.scope = derive_statement_features(description, policies, registry);
    report.applicable_policies = prune_dominated_threshold_policies(explain_applicable_policies(
        policies, statement_table_names(description), report.scope.visible_tables, statement_target(description)));
    // When no policy applies but the text holds a non-monotonic operation such as EXCEPT, the
    // ranking is given all policies instead of an empty list. `applicable_policies` in the report
    // stays empty.
    const bool rank_over_all =
        report.applicable_policies.empty() && report.scope.has_non_monotonic_operation && !policies.empty();
    report.candidates = rank_strategy_candidates(report.scope, rank_over_all ? policies : report.applicable_policies);
    // Needs at least one candidate, since `front()` of an empty vector is undefined; the first in
    // rank is the chosen one.
    const StrategyCandidate& first = report.candidates.front();
    report.chosen.strategy = first.strategy;
    report.chosen.strategy_reasons = first.reasons;
    // Explains at most the three runners-up: of five candidates, those at positions 1 to 3 are
    // listed here, and the fifth appears under `candidates` alone.
    for (std::size_t i = 1; i < report.candidates.size() && i < 4; ++i) {
        const StrategyCandidate& skipped = report.candidates[i];
        report.chosen.skipped_strategies.push_back(std::string(rewrite_strategy_name(skipped.strategy)) + ": " +
                                                   join_texts(skipped.reasons, "; "));
    }
    if (report.scope.has_finalize_capable_sink) report.chosen.finalize_metadata.push_back("sink_finalize_capable");
    // Gets the full policy list, not the applicable or pruned one, so the rewrite may involve
    // policies that the report does not list as applicable.
    fill_rewritten_sql(report.chosen, description, policies);
    return report;
}

// Steps are appended in reading order: parse, analyze, optimize, policy_plan, with propagation and
// fallback placed before the last when they occur.
ExplainReport explain_statement(const StatementDescription& description, const std::vector<PolicyRecord>& policies,
                                const AggregateRegistry& registry) {
    ExplainReport report = build_explain_report(description, policies, registry);
    const StatementFeatures& f = report.scope;
    report.steps.push_back({"parse", "Lowered statement into " + std::string(lowered_statement_name(description))});
    report.steps.push_back(
        {"analyze", "Visible tables: " + join_texts(f.visible_tables, ", ") + "; aggregation=" +
                        std::string(truth(f.is_aggregation)) + "; join=" + std::string(truth(f.has_join)) +
                        "; set_operation=" + std::string(truth(f.has_set_operation)) +
                        "; non_monotonic=" + std::string(truth(f.has_non_monotonic_operation)) +
                        "; source_sets=" + std::string(truth(f.requires_source_set_annotations)) +
                        "; policy_aggregates=" + std::to_string(f.policy_aggregate_count) +
                        "; distributive=" + std::string(truth(f.policy_aggregates_distributive))});
    report.steps.push_back({"optimize", "Chose " + std::string(rewrite_strategy_name(report.chosen.strategy)) +
                                            " from " + std::to_string(report.candidates.size()) +
                                            " candidate(s): " + join_texts(report.chosen.strategy_reasons, "; ")});
    if (f.requires_projection_propagation) {
        report.steps.push_back({"propagation", "Planner marked " + std::to_string(f.propagated_column_count) +
                                                   " propagated policy column(s)"});
    }
    if (report.chosen.rewrite_error)
        report.steps.push_back({"fallback", "Rewrite failed: " + *report.chosen.rewrite_error});
    std::uint64_t total = 0;
    // Must run before the text below is built, because it sets `total` through the reference.
    PolicyPlan plan = visible_tables_plan(policies, f.visible_tables, total);
    report.steps.push_back({"policy_plan", "total=" + std::to_string(total) +
                                               "; candidates=" + std::to_string(plan.candidate_policies) +
                                               "; applicable=" + std::to_string(plan.applicable_policies) +
                                               "; dominated=" + std::to_string(plan.dominated_policies)});
    // Moved only after the step text has read its counts.
    report.policy_plan = std::move(plan);
    return report;
}

// With an empty policy list the rewritten SQL is the statement's own text and the plan keeps its
// default values.
ExplainReport explain_with_default_registry(const StatementDescription& description) {
    const AggregateRegistry builtins = new_aggregate_registry(SqlDialect::DuckDb);
    return explain_statement(description, {}, builtins);
}

// Returns one plan per scope, in the order of the analysis, planned against the policies and
// catalog of the given planner.
std::vector<PolicyPlan> explain_scope_plans(const Planner& planner, const vsql::Statement& statement) {
    // A DELETE has no SELECT scope to show; the scope the analysis makes of
    // its target serves the rewrite alone.
    if (statement.as<vsql::Delete>() != nullptr) return {};
    // The statement is read as DuckDB's, and so are its names.
    const TableNamingScope naming(SqlDialect::DuckDb, &planner.catalog);
    StatementAnalysis analysis;
    {
        // The registry lives in this inner block and is released before the scopes are planned.
        const AggregateRegistry builtins = new_aggregate_registry(SqlDialect::DuckDb);
        analysis = analyze_statement(statement, builtins);
    }
    std::optional<std::string_view> sink;
    // A view into `analysis`, which therefore has to stay alive and unchanged while the scopes are
    // planned.
    if (analysis.target_table) sink = analysis.target_table->view();
    std::vector<PolicyPlan> plans;
    plans.reserve(analysis.scopes.size());
    for (const SelectScope& scope : analysis.scopes) {
        // Without an active policy every count is 0.
        plans.push_back(planner.registry.active_policy_count == 0
                            ? PolicyPlan{}
                            : policies_for_scope(planner, scope.tables.direct_tables, sink, false, {}, {}).plan);
    }
    return plans;
}

// Replaces any plan that `explain_statement` stored. The sum is taken before the vector is moved;
// the other way round it would add up an emptied list.
void set_statement_plan(ExplainReport& report, std::vector<PolicyPlan> plans) {
    report.policy_plan = sum_policy_plans(plans);
    report.statement_plan = StatementPlan{std::move(plans)};
}

// Keys come out in the order of the calls. `policy_plan`, `statement_plan` and `rewrite_stats` are
// left out when unset, while the keys before them are written even for empty lists.
Result<std::string, std::string> render_explain_json(const ExplainReport& report) {
    vjson::Writer w(vjson::Writer::Layout::Pretty);
    w.begin_object();
    w.key("scope");
    write_features(report.scope, w);
    w.key("applicable_policies");
    w.begin_array();
    for (const PolicyRecord& record : report.applicable_policies) serialize_policy_record(record, w);
    w.end_array();
    w.key("candidates");
    w.begin_array();
    for (const StrategyCandidate& candidate : report.candidates) write_candidate(candidate, w);
    w.end_array();
    w.key("chosen");
    write_chosen(report.chosen, w);
    w.key("steps");
    w.begin_array();
    for (const ExplainStep& step : report.steps) {
        w.begin_object();
        w.key("stage");
        w.string(step.stage);
        w.key("detail");
        w.string(step.detail);
        w.end_object();
    }
    w.end_array();
    if (report.policy_plan) {
        w.key("policy_plan");
        write_policy_plan(*report.policy_plan, w);
    }
    if (report.statement_plan) {
        w.key("statement_plan");
        w.begin_object();
        w.key("scope_diagnostics");
        w.begin_array();
        for (const PolicyPlan& plan : report.statement_plan->scope_diagnostics) write_policy_plan(plan, w);
        w.end_array();
        w.end_object();
    }
    if (report.rewrite_stats) {
        w.key("rewrite_stats");
        write_rewrite_stats_json(*report.rewrite_stats, w);
    }
    w.end_object();
    // The writer is asked for an error once, after the last call, so the writing functions above
    // need no checks of their own; on failure no partial text is returned.
    if (!w.ok()) return make_err(w.error());
    return w.take();
}

}  // namespace quorvel
