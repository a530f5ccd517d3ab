/*
 * Checks the durations and counters that a rewrite gathers in a lock-guarded slot. Writers add
 * into the slot, copy_rewrite_stats takes a plain copy out of it, and rewrite_stats_timings turns
 * that copy into milliseconds held as doubles. An overflow while a writer holds the lock marks the
 * whole slot as failed, so the failure tests depend on order: fill a duration to its limit,
 * overflow it, then probe the other calls.
 */
#include "base/rewrite_stats.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/internal_failure.h"
#include "planner/planner_test_support.h"

namespace quorvel {
namespace {

// The highest second count a duration can hold, so one more second, or a carry out of the
// nanoseconds, no longer fits.
constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max();

using testing::failure_of;

TEST(RewriteStats, NewSlotIsAllZero) {
    RewriteStatsSlot slot;
    const RewriteStats stats = copy_rewrite_stats(slot);
    EXPECT_EQ(stats, RewriteStats{});
    const RewriteStatsTimings t = rewrite_stats_timings(stats);
    EXPECT_EQ(t.elapsed_total_ms, 0.0);
    EXPECT_EQ(t.elapsed_parse_ms, 0.0);
    EXPECT_FALSE(slot.failed());
}

TEST(RewriteStats, DurationAdditionCarriesNanoseconds) {
    struct Case {
        StatDuration a, b, sum;
    };
    // Nanoseconds stay below one second in a result. In the third row 500'000'000 + 500'000'000
    // makes a full second, so 1 + 2 + 1 gives {4, 0}. The last row reaches kMaxSeconds through the
    // carry alone, which is still in range.
    const std::vector<Case> cases = {
        {{0, 0}, {0, 0}, {0, 0}},
        {{1, 500'000'000}, {2, 499'999'999}, {3, 999'999'999}},
        {{1, 500'000'000}, {2, 500'000'000}, {4, 0}},
        {{0, 999'999'999}, {0, 999'999'999}, {1, 999'999'998}},
        {{kMaxSeconds - 1, 600'000'000}, {0, 400'000'000}, {kMaxSeconds, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(add_durations(c.a, c.b), c.sum);
        EXPECT_EQ(add_durations(c.b, c.a), c.sum);
    }
}

TEST(RewriteStats, DurationOverflowIsInternalFailure) {
    EXPECT_EQ(failure_of([] { (void)add_durations({kMaxSeconds, 0}, {1, 0}); }), "overflow when adding durations");
    // The seconds alone would fit here (kMaxSeconds + 0); it is the carry from 600'000'000 +
    // 400'000'000 that overflows.
    EXPECT_EQ(failure_of([] { (void)add_durations({kMaxSeconds, 600'000'000}, {0, 400'000'000}); }),
              "overflow when adding durations");
}

TEST(RewriteStats, FromChrono) {
    EXPECT_EQ(StatDuration::from_chrono(std::chrono::nanoseconds(3'000'000'123)), (StatDuration{3, 123}));
    // A negative interval becomes zero, since the unsigned seconds could not hold it.
    EXPECT_EQ(StatDuration::from_chrono(std::chrono::nanoseconds(-5)), (StatDuration{0, 0}));
}

TEST(RewriteStats, WritersAddUnderTheLock) {
    RewriteStatsSlot slot;
    // 700'000'000 + 400'000'000 ns is 1.1 s, so the two calls together give {2, 100'000'000},
    // which shows that the writers carry as add_durations does.
    add_statement_tables_time(slot, {1, 700'000'000});
    add_statement_tables_time(slot, {0, 400'000'000});
    add_scope_analysis_time(slot, {0, 250'000});
    add_analysis_ast_nodes(slot, 9);
    add_analysis_ast_nodes(slot, 0);
    add_analysis_ast_nodes(slot, 3);
    const RewriteStats stats = copy_rewrite_stats(slot);
    EXPECT_EQ(stats.elapsed_statement_tables, (StatDuration{2, 100'000'000}));
    EXPECT_EQ(stats.elapsed_scope_analysis, (StatDuration{0, 250'000}));
    EXPECT_EQ(stats.ast_nodes_visited_analysis, 12u);
    RewriteStats expected;
    expected.elapsed_statement_tables = stats.elapsed_statement_tables;
    expected.elapsed_scope_analysis = stats.elapsed_scope_analysis;
    expected.ast_nodes_visited_analysis = 12;
    EXPECT_EQ(stats, expected);  // nothing else moved
}

TEST(RewriteStats, TimingsInMilliseconds) {
    RewriteStats stats;
    // The eight inputs all differ, so a timing filled from the wrong field shows up. 1'500'000 ns
    // is 1.5 ms, and a single nanosecond is 1e-6 ms.
    stats.elapsed_parse = {0, 1'500'000};
    stats.elapsed_analysis = {1, 0};
    stats.elapsed_statement_tables = {0, 250'000};
    stats.elapsed_scope_analysis = {0, 750'000'000};
    stats.elapsed_candidate_lookup = {0, 1};
    stats.elapsed_planning = {2, 500'000'000};
    stats.elapsed_rewrite = {0, 999'999'999};
    stats.elapsed_format = {3, 0};
    const RewriteStatsTimings t = rewrite_stats_timings(stats);
    EXPECT_DOUBLE_EQ(t.elapsed_parse_ms, 1.5);
    EXPECT_DOUBLE_EQ(t.elapsed_analysis_ms, 1000.0);
    EXPECT_DOUBLE_EQ(t.elapsed_statement_tables_ms, 0.25);
    EXPECT_DOUBLE_EQ(t.elapsed_scope_analysis_ms, 750.0);
    EXPECT_DOUBLE_EQ(t.elapsed_candidate_lookup_ms, 1e-6);
    EXPECT_DOUBLE_EQ(t.elapsed_planning_ms, 2500.0);
    EXPECT_DOUBLE_EQ(t.elapsed_rewrite_ms, 999.999999);
    EXPECT_DOUBLE_EQ(t.elapsed_format_ms, 3000.0);
    const double sum = t.elapsed_parse_ms + t.elapsed_analysis_ms + t.elapsed_statement_tables_ms +
                       t.elapsed_scope_analysis_ms + t.elapsed_candidate_lookup_ms + t.elapsed_planning_ms +
                       t.elapsed_rewrite_ms + t.elapsed_format_ms;
    // Compared with a tolerance because a sum of doubles can differ in its last bits with the
    // order of addition. The total here is about 8251.75 ms.
    EXPECT_NEAR(t.elapsed_total_ms, sum, 1e-9);
}

TEST(RewriteStats, TimingsOfHugeDurationsDoNotFail) {
    RewriteStats stats;
    // Two such durations cannot be added as a StatDuration without overflow, yet the total in
    // milliseconds must still come out.
    stats.elapsed_parse = {kMaxSeconds, 999'999'999};
    stats.elapsed_format = {kMaxSeconds, 999'999'999};
    const RewriteStatsTimings t = rewrite_stats_timings(stats);
    EXPECT_GT(t.elapsed_total_ms, t.elapsed_parse_ms);
}

TEST(RewriteStats, FailureWhileHeldPoisonsTheLock) {
    RewriteStatsSlot slot;
    add_analysis_ast_nodes(slot, 4);
    // This lands exactly on the limit and succeeds; the extra second on the next line is what
    // fails.
    add_statement_tables_time(slot, {kMaxSeconds, 0});
    EXPECT_EQ(failure_of([&] { add_statement_tables_time(slot, {1, 0}); }), "overflow when adding durations");
    EXPECT_TRUE(slot.failed());
    // One nanosecond would fit beside kMaxSeconds, so the lock message shows that the call stops
    // at the mark, before any addition.
    EXPECT_EQ(failure_of([&] { add_statement_tables_time(slot, {0, 1}); }), "rewrite stats lock");
    EXPECT_EQ(failure_of([&] { add_scope_analysis_time(slot, {0, 1}); }), "rewrite stats lock");
    EXPECT_EQ(failure_of([&] { add_analysis_ast_nodes(slot, 1); }), "rewrite stats lock");
    EXPECT_EQ(failure_of([&] { (void)copy_rewrite_stats(slot); }), "rewrite stats lock");
    // A zero count takes no lock, so it does not fail.
    EXPECT_EQ(failure_of([&] { add_analysis_ast_nodes(slot, 0); }), "");
    // The mark survives a move of the slot.
    RewriteStatsSlot moved(std::move(slot));
    EXPECT_EQ(failure_of([&] { (void)copy_rewrite_stats(moved); }), "rewrite stats lock");
}

TEST(RewriteStats, ScopeAnalysisOverflowAlsoPoisons) {
    RewriteStatsSlot slot;
    add_scope_analysis_time(slot, {kMaxSeconds, 999'999'999});
    EXPECT_EQ(failure_of([&] { add_scope_analysis_time(slot, {0, 1}); }), "overflow when adding durations");
    // The mark belongs to the slot and not to one field: the node counter never overflowed, but
    // its writer is refused too.
    EXPECT_EQ(failure_of([&] { add_analysis_ast_nodes(slot, 2); }), "rewrite stats lock");
}

}  // namespace
}  // namespace quorvel
