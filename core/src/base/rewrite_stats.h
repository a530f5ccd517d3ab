// Counters and stage durations of the last transform that collected
// statistics, kept behind a lock that stays failed once an operation ended
// in an internal failure while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/failable_lock.h"
#include "vjson/writer.h"

namespace quorvel {

// A non-negative span of monotonic time: whole seconds plus nanoseconds
// (always below one billion).
struct StatDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    static StatDuration from_chrono(std::chrono::nanoseconds d);

    friend bool operator==(const StatDuration&, const StatDuration&) = default;
};

// a + b, field by field with the nanosecond carry; a sum beyond the range of
// the seconds ends in the internal failure "overflow when adding durations".
StatDuration add_durations(StatDuration a, StatDuration b);

struct RewriteStats {
    std::uint64_t total_policies = 0;
    std::uint64_t candidate_policies = 0;
    std::uint64_t applicable_policies = 0;
    std::uint64_t dominated_policies = 0;
    std::uint64_t query_nodes = 0;
    std::uint64_t select_scopes_analyzed = 0;
    std::uint64_t ast_nodes_visited_analysis = 0;
    std::uint64_t ast_nodes_visited_rewrite = 0;
    std::uint64_t policy_constraints_parsed_during_rewrite = 0;
    StatDuration elapsed_parse;
    StatDuration elapsed_analysis;
    StatDuration elapsed_statement_tables;
    StatDuration elapsed_scope_analysis;
    StatDuration elapsed_candidate_lookup;
    StatDuration elapsed_planning;
    StatDuration elapsed_rewrite;
    StatDuration elapsed_format;

    friend bool operator==(const RewriteStats&, const RewriteStats&) = default;
};

// The durations of a RewriteStats in milliseconds; computed on demand.
struct RewriteStatsTimings {
    double elapsed_parse_ms = 0.0;
    double elapsed_analysis_ms = 0.0;
    double elapsed_statement_tables_ms = 0.0;
    double elapsed_scope_analysis_ms = 0.0;
    double elapsed_candidate_lookup_ms = 0.0;
    double elapsed_planning_ms = 0.0;
    double elapsed_rewrite_ms = 0.0;
    double elapsed_format_ms = 0.0;
    double elapsed_total_ms = 0.0;
};

// The total is the conversion of the exact sum of the eight durations.
RewriteStatsTimings rewrite_stats_timings(const RewriteStats& stats);

// The planner's statistics slot: one RewriteStats behind a lock with a
// failed mark. Every access locks; an access to a failed slot ends in the
// internal failure "rewrite stats lock"; an internal failure raised while the
// slot is held marks it failed for good.
class RewriteStatsSlot {
public:
    // Runs change(stats) under the lock.
    template <class F>
    void update(F&& change) {
        if (!lock_.try_with(std::forward<F>(change))) fail();
    }

    bool failed() const { return lock_.failed(); }
    // The lock itself, for work that must see the failed mark as it is.
    FailableLock<RewriteStats>& lock() { return lock_; }

private:
    friend RewriteStats copy_rewrite_stats(const RewriteStatsSlot& slot);
    [[noreturn]] static void fail();

    FailableLock<RewriteStats> lock_;
};

// A copy of the whole record, taken under the lock.
RewriteStats copy_rewrite_stats(const RewriteStatsSlot& slot);

// The writers of one collecting transform; each takes the lock once.
// total_policies := total, everything else zero.
void reset_rewrite_stats(RewriteStatsSlot& slot, std::uint64_t total);
void set_query_nodes(RewriteStatsSlot& slot, std::uint64_t count);
void add_parse_time(RewriteStatsSlot& slot, StatDuration d);
void add_analysis_time(RewriteStatsSlot& slot, StatDuration d);
void add_statement_tables_time(RewriteStatsSlot& slot, StatDuration d);
void add_scope_analysis_time(RewriteStatsSlot& slot, StatDuration d);
// A count of 0 changes nothing and takes no lock.
void add_analysis_ast_nodes(RewriteStatsSlot& slot, std::uint64_t count);
void add_candidate_lookup_time(RewriteStatsSlot& slot, StatDuration d);
void count_select_scope(RewriteStatsSlot& slot);
void add_rewrite_ast_nodes(RewriteStatsSlot& slot, std::uint64_t count);
void add_planning_time(RewriteStatsSlot& slot, StatDuration d);
void add_policy_counts(RewriteStatsSlot& slot, std::uint64_t candidate, std::uint64_t applicable,
                       std::uint64_t dominated);
void count_constraint_parse(RewriteStatsSlot& slot);
void add_rewrite_time(RewriteStatsSlot& slot, StatDuration d);
void add_format_time(RewriteStatsSlot& slot, StatDuration d);

// The time since a start point on the monotonic clock.
using StatClock = std::chrono::steady_clock;
StatDuration duration_since(StatClock::time_point start);

// The reported statistics as one JSON object: the nine counters, then
// "timings" with the nine millisecond values.
void write_rewrite_stats_json(const RewriteStats& stats, vjson::Writer& writer);

}  // namespace quorvel
