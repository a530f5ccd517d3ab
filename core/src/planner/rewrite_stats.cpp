/*
 * Does the arithmetic of the rewrite statistics and guards the slot that holds them. Durations are
 * pairs of whole seconds and nanoseconds below one billion, and each addition restores that form
 * by carrying. The timings are derived from a copy of the statistics as floating-point
 * milliseconds. Reading the slot fails hard once it is marked failed, unlike the plan log, which
 * then reads as empty.
 */
#include "planner/rewrite_stats.h"

#include <limits>

#include "base/internal_failure.h"

namespace quorvel {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

double to_ms(StatDuration d) {
    return (static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9) * 1000.0;
}

}  // namespace

StatDuration StatDuration::from_chrono(std::chrono::nanoseconds d) {
    const auto count = d.count();
    // Negative spans become zero, because the cast to unsigned below would turn them into huge
    // values.
    if (count <= 0) return StatDuration{};
    const auto total = static_cast<std::uint64_t>(count);
    // For example, 2,500,000,000 nanoseconds become 2 seconds and 500,000,000 nanoseconds.
    return StatDuration{total / kNanosPerSecond, static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

StatDuration add_durations(StatDuration a, StatDuration b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Tested before adding, since unsigned addition would wrap silently.
    if (a.seconds > kMax - b.seconds) internal_failure("overflow when adding durations");
    StatDuration sum{a.seconds + b.seconds, a.nanos + b.nanos};
    // Two normalised nanosecond parts sum to less than two billion, which fits 32 bits and needs
    // at most one carry: 1.7 s plus 2.6 s gives 3 s and 1,300,000,000 ns, then 4 s and 300,000,000
    // ns.
    if (sum.nanos >= kNanosPerSecond) {
        // The carry can overflow even when the seconds alone did not.
        if (sum.seconds == kMax) internal_failure("overflow when adding durations");
        sum.nanos -= kNanosPerSecond;
        sum.seconds += 1;
    }
    return sum;
}

RewriteStatsTimings rewrite_stats_timings(const RewriteStats& s) {
    RewriteStatsTimings t;
    t.elapsed_parse_ms = to_ms(s.elapsed_parse);
    t.elapsed_analysis_ms = to_ms(s.elapsed_analysis);
    t.elapsed_statement_tables_ms = to_ms(s.elapsed_statement_tables);
    t.elapsed_scope_analysis_ms = to_ms(s.elapsed_scope_analysis);
    t.elapsed_candidate_lookup_ms = to_ms(s.elapsed_candidate_lookup);
    t.elapsed_planning_ms = to_ms(s.elapsed_planning);
    t.elapsed_rewrite_ms = to_ms(s.elapsed_rewrite);
    t.elapsed_format_ms = to_ms(s.elapsed_format);
    // The exact sum, wide enough that the conversion never fails.
    unsigned __int128 seconds = 0;
    // Eight nanosecond parts can approach eight billion, beyond 32 bits, so they are summed in 64
    // bits and carried once after the loop.
    std::uint64_t nanos = 0;
    for (const StatDuration d : {s.elapsed_parse, s.elapsed_analysis, s.elapsed_statement_tables,
                                 s.elapsed_scope_analysis, s.elapsed_candidate_lookup, s.elapsed_planning,
                                 s.elapsed_rewrite, s.elapsed_format}) {
        seconds += d.seconds;
        nanos += d.nanos;
    }
    seconds += nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
    t.elapsed_total_ms = (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
    return t;
}

RewriteStatsSlot::RewriteStatsSlot(RewriteStatsSlot&& other) {
    // Only the source needs locking, as no other thread can reach an object under construction.
    // The source keeps its values, and its failed mark is carried over too.
    std::lock_guard<std::mutex> guard(other.mutex_);
    failed_ = other.failed_;
    stats_ = other.stats_;
}

RewriteStatsSlot& RewriteStatsSlot::operator=(RewriteStatsSlot&& other) {
    // Without this test, self-assignment would lock the same mutex twice.
    if (this == &other) return *this;
    // Taking both mutexes together avoids a deadlock when two threads assign in opposite
    // directions.
    std::scoped_lock guard(mutex_, other.mutex_);
    failed_ = other.failed_;
    stats_ = other.stats_;
    return *this;
}

bool RewriteStatsSlot::failed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return failed_;
}

// Takes no lock itself, so the caller must already hold the mutex.
void RewriteStatsSlot::ensure_usable() const {
    if (failed_) internal_failure("rewrite stats lock");
}

RewriteStats copy_rewrite_stats(const RewriteStatsSlot& slot) {
    std::lock_guard<std::mutex> guard(slot.mutex_);
    slot.ensure_usable();
    return slot.stats_;
}

void add_statement_tables_time(RewriteStatsSlot& slot, StatDuration d) {
    // The old value is read inside the update, so the addition works on the current total rather
    // than an earlier copy.
    slot.update([d](RewriteStats& s) { s.elapsed_statement_tables = add_durations(s.elapsed_statement_tables, d); });
}

void add_scope_analysis_time(RewriteStatsSlot& slot, StatDuration d) {
    slot.update([d](RewriteStats& s) { s.elapsed_scope_analysis = add_durations(s.elapsed_scope_analysis, d); });
}

void add_analysis_ast_nodes(RewriteStatsSlot& slot, std::uint64_t count) {
    // A zero count returns without touching the slot at all.
    if (count == 0) return;
    slot.update([count](RewriteStats& s) { s.ast_nodes_visited_analysis += count; });
}

}  // namespace quorvel
