// The planner's three locked slots and their failed marks: a failure injected
// while a slot's lock is held marks it, and each slot then keeps its own
// contract (statistics refuse, plan log and follow-up slot read as empty).
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "base/internal_failure.h"
#include "planner_test_support.h"
#include "planner/planner.h"

namespace quorvel {
namespace {

using testing::failure_of;

// Runs a failing operation while the lock is held, as an internal failure
// unwinding out of a slot operation would.
template <class Lock>
void fail_under_lock(Lock& lock) {
    // The injected message must come back out through try_with, so the lock marks itself and still
    // lets the exception go on. If it were swallowed, failure_of would return "" and this check
    // would fail.
    EXPECT_EQ(failure_of([&] { lock.try_with([](auto&) { internal_failure("injected"); }); }), "injected");
    EXPECT_TRUE(lock.failed());
}

// Gives most counters a different value, so a sum that mixed two fields up would show. The numbers
// need not be plausible: plan_with(1, {}) has 1 candidate policy but 2 applicable ones.
PolicyPlan plan_with(std::uint64_t candidates, std::vector<std::string> warnings) {
    PolicyPlan plan;
    plan.candidate_policies = candidates;
    plan.applicable_policies = candidates + 1;
    plan.dominated_policies = 1;
    plan.skipped_pushdown = 2;
    plan.skipped_exists_handled = 3;
    plan.emitted_policy_actions = 4;
    plan.warnings = std::move(warnings);
    return plan;
}

TEST(PlannerSlots, NewPlannerIsEmpty) {
    const Planner planner = new_planner_state();
    EXPECT_EQ(rewrite_stats_snapshot(planner), RewriteStats{});
    EXPECT_TRUE(statement_summaries_snapshot(planner).empty());
    EXPECT_EQ(last_ui_followup_take(planner), std::nullopt);
    EXPECT_EQ(planner.default_dialect, SqlDialect::DuckDb);
    EXPECT_EQ(planner.registry.active_policy_count, 0u);
    EXPECT_FALSE(planner.catalog.synced);
}

TEST(PlannerSlots, FollowupIsTakenOnce) {
    const Planner planner = new_planner();
    store_ui_followup_slot(planner.ui_followup_sql, "UPDATE t SET a = 1");
    // The second store replaces the first, as the slot holds one statement and not a queue. The
    // planner is const here, so constness does not keep its slots from being written or emptied.
    store_ui_followup_slot(planner.ui_followup_sql, "UPDATE t SET a = 2");
    EXPECT_EQ(last_ui_followup_take(planner), "UPDATE t SET a = 2");
    EXPECT_EQ(last_ui_followup_take(planner), std::nullopt);
}

TEST(PlannerSlots, FailedStatisticsRefuseEveryUse) {
    Planner planner = new_planner();
    // Puts a value in the slot before it fails, so the refusals below cannot come from the slot
    // being empty.
    add_parse_time(planner.stats, {0, 5});
    fail_under_lock(planner.stats.lock());
    EXPECT_EQ(failure_of([&] { (void)rewrite_stats_snapshot(planner); }), "rewrite stats lock");
    // Even a reset, which would overwrite the counters, is refused. Resetting is therefore no way
    // to bring a failed statistics slot back into use.
    EXPECT_EQ(failure_of([&] { reset_rewrite_stats(planner.stats, 1); }), "rewrite stats lock");
    EXPECT_EQ(failure_of([&] { add_format_time(planner.stats, {0, 1}); }), "rewrite stats lock");
    EXPECT_EQ(failure_of([&] { count_constraint_parse(planner.stats); }), "rewrite stats lock");
    // The other slots are not affected.
    push_policy_plan(planner.policy_plans, plan_with(1, {}));
    EXPECT_EQ(statement_summaries_snapshot(planner).size(), 1u);
}

TEST(PlannerSlots, FailedPlanLogDropsWritesAndReadsEmpty) {
    const Planner planner = new_planner();
    push_policy_plan(planner.policy_plans, plan_with(1, {"w"}));
    // The log holds one plan at this point. The mark hides it from readers, the later push is
    // dropped without an error, and the clear does not lift the mark.
    fail_under_lock(planner.policy_plans);
    push_policy_plan(planner.policy_plans, plan_with(2, {}));
    clear_policy_plans(planner.policy_plans);
    EXPECT_TRUE(statement_summaries_snapshot(planner).empty());
    EXPECT_EQ(sum_policy_plans(statement_summaries_snapshot(planner)), PolicyPlan{});
    EXPECT_EQ(rewrite_stats_snapshot(planner), RewriteStats{});
}

TEST(PlannerSlots, FailedFollowupDropsStoresAndTakesNothing) {
    const Planner planner = new_planner();
    store_ui_followup_slot(planner.ui_followup_sql, "UPDATE t SET a = 1");
    fail_under_lock(planner.ui_followup_sql);
    // The statement stored before the failure is lost as well: once marked, the slot gives out
    // neither old nor new text, and callers see the same nullopt as for an empty slot.
    EXPECT_EQ(last_ui_followup_take(planner), std::nullopt);
    store_ui_followup_slot(planner.ui_followup_sql, "UPDATE t SET a = 2");
    EXPECT_EQ(last_ui_followup_take(planner), std::nullopt);
}

TEST(PlannerSlots, AllocationFailureUnderTheLockAlsoMarksIt) {
    PolicyPlanLog log;
    // std::bad_alloc is not an InternalFailure, so failure_of would not catch it and EXPECT_THROW
    // is used instead. The mark has to be set for this type of exception too.
    EXPECT_THROW(log.try_with([](auto&) { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_TRUE(log.failed());
}

TEST(PlannerSlots, MarksSurviveMovingThePlanner) {
    Planner planner = new_planner();
    fail_under_lock(planner.policy_plans);
    fail_under_lock(planner.stats.lock());
    // The move has to carry the failed marks along with the data. A destination that began with
    // fresh locks would present a slot left halfway through a change as usable.
    const Planner moved = std::move(planner);
    EXPECT_TRUE(moved.policy_plans.failed());
    EXPECT_EQ(failure_of([&] { (void)rewrite_stats_snapshot(moved); }), "rewrite stats lock");
}

TEST(PolicyPlanLog, SumConcatenatesWarningsAndAddsCounters) {
    EXPECT_EQ(sum_policy_plans({}), PolicyPlan{});
    const std::vector<PolicyPlan> plans = {plan_with(1, {"first", "second"}), plan_with(5, {}),
                                           plan_with(2, {"third"})};
    const PolicyPlan sum = sum_policy_plans(plans);
    EXPECT_EQ(sum.candidate_policies, 8u);
    // plan_with sets this to candidates + 1, so the three plans add 2 + 6 + 3 = 11, while the
    // candidates alone add 1 + 5 + 2 = 8.
    EXPECT_EQ(sum.applicable_policies, 11u);
    EXPECT_EQ(sum.dominated_policies, 3u);
    EXPECT_EQ(sum.skipped_pushdown, 6u);
    EXPECT_EQ(sum.skipped_exists_handled, 9u);
    EXPECT_EQ(sum.emitted_policy_actions, 12u);
    // Warnings keep the order of the plans and, inside a plan, their own order; the middle plan
    // has none and leaves no gap.
    EXPECT_EQ(sum.warnings, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(plans[0].warnings.size(), 2u);  // the list itself is unchanged
}

TEST(PolicyPlanLog, ClearEmptiesAndCloneIsDeep) {
    PolicyPlanLog log;
    push_policy_plan(log, plan_with(1, {"w"}));
    std::vector<PolicyPlan> copy = clone_policy_plans(log);
    // Changes a string inside the copied plan, not just the list, so a copy that shared its
    // warnings with the log would be caught by the next check.
    copy[0].warnings[0] = "changed";
    EXPECT_EQ(clone_policy_plans(log)[0].warnings[0], "w");
    clear_policy_plans(log);
    EXPECT_TRUE(clone_policy_plans(log).empty());
}

TEST(RewriteStatsWriters, ResetKeepsOnlyTheTotal) {
    RewriteStatsSlot slot;
    add_policy_counts(slot, 3, 2, 1);
    add_rewrite_ast_nodes(slot, 7);
    count_select_scope(slot);
    add_planning_time(slot, {1, 0});
    set_query_nodes(slot, 4);
    // Read before the reset to prove that the writers reached their fields; otherwise the
    // comparison after the reset could pass on counters that were never set.
    RewriteStats before = copy_rewrite_stats(slot);
    EXPECT_EQ(before.candidate_policies, 3u);
    EXPECT_EQ(before.applicable_policies, 2u);
    EXPECT_EQ(before.dominated_policies, 1u);
    EXPECT_EQ(before.ast_nodes_visited_rewrite, 7u);
    EXPECT_EQ(before.select_scopes_analyzed, 1u);
    EXPECT_EQ(before.query_nodes, 4u);
    reset_rewrite_stats(slot, 12);
    RewriteStats expected;
    // The 12 passed to the reset is the one value that differs from a default RewriteStats, so the
    // whole-struct comparison also covers the planning time added above.
    expected.total_policies = 12;
    EXPECT_EQ(copy_rewrite_stats(slot), expected);
}

TEST(RewriteStatsWriters, JsonFormHasTheKeysInOrder) {
    RewriteStats stats;
    stats.total_policies = 2;
    // The pair is seconds and nanoseconds: 1,500,000 ns gives the 1.5 ms expected below. No other
    // time is set, yet the total also reads 1.5, so it is derived from the phases.
    stats.elapsed_parse = {0, 1'500'000};
    vjson::Writer writer(vjson::Writer::Layout::Compact);
    write_rewrite_stats_json(stats, writer);
    ASSERT_TRUE(writer.ok()) << writer.error();
    EXPECT_EQ(writer.text(),
              "{\"total_policies\":2,\"candidate_policies\":0,\"applicable_policies\":0,\"dominated_policies\":0,"
              "\"query_nodes\":0,\"select_scopes_analyzed\":0,\"ast_nodes_visited_analysis\":0,"
              "\"ast_nodes_visited_rewrite\":0,\"policy_constraints_parsed_during_rewrite\":0,\"timings\":{"
              "\"elapsed_parse_ms\":1.5,\"elapsed_analysis_ms\":0.0,\"elapsed_statement_tables_ms\":0.0,"
              "\"elapsed_scope_analysis_ms\":0.0,\"elapsed_candidate_lookup_ms\":0.0,\"elapsed_planning_ms\":0.0,"
              "\"elapsed_rewrite_ms\":0.0,\"elapsed_format_ms\":0.0,\"elapsed_total_ms\":1.5}}");
}

TEST(UiUpdateModes, TextsMatchAfterLowerCasing) {
    EXPECT_EQ(parse_ui_update_mode("approval_only"), UiUpdateMode::ApprovalOnly);
    EXPECT_EQ(parse_ui_update_mode("APPROVAL"), UiUpdateMode::ApprovalOnly);
    EXPECT_EQ(parse_ui_update_mode("Edited_Rows"), UiUpdateMode::EditedRows);
    EXPECT_EQ(parse_ui_update_mode("EDITED"), UiUpdateMode::EditedRows);
    // Lower-casing is the only leniency: surrounding space is not trimmed, and a mere prefix such
    // as "edit" is no match.
    EXPECT_EQ(parse_ui_update_mode(" edited"), std::nullopt);
    EXPECT_EQ(parse_ui_update_mode(""), std::nullopt);
    EXPECT_EQ(parse_ui_update_mode("edit"), std::nullopt);
}

}  // namespace
}  // namespace quorvel
