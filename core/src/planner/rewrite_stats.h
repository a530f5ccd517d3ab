// Counters and stage durations of the last transform that collected
// statistics, kept behind a lock that stays failed once an operation ended
// in an internal failure while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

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

// The planner's statistics slot: one RewriteStats behind a mutex with a
// failed mark. Every access locks; an access to a failed slot ends in the
// internal failure "rewrite stats lock"; an internal failure raised while the
// slot is held marks it failed for good.
class RewriteStatsSlot {
public:
    RewriteStatsSlot() = default;
    RewriteStatsSlot(const RewriteStatsSlot&) = delete;
    RewriteStatsSlot& operator=(const RewriteStatsSlot&) = delete;
    // Moves take the other slot's record and failed mark under its lock.
    RewriteStatsSlot(RewriteStatsSlot&& other);
    RewriteStatsSlot& operator=(RewriteStatsSlot&& other);

    // Runs change(stats) under the lock.
    template <class F>
    void update(F&& change) {
        std::lock_guard<std::mutex> guard(mutex_);
        ensure_usable();
        try {
            change(stats_);
        } catch (...) {
            failed_ = true;
            throw;
        }
    }

    bool failed() const;

private:
    friend RewriteStats copy_rewrite_stats(const RewriteStatsSlot& slot);
    void ensure_usable() const;

    mutable std::mutex mutex_;
    bool failed_ = false;
    RewriteStats stats_;
};

// A copy of the whole record, taken under the lock.
RewriteStats copy_rewrite_stats(const RewriteStatsSlot& slot);

void add_statement_tables_time(RewriteStatsSlot& slot, StatDuration d);
void add_scope_analysis_time(RewriteStatsSlot& slot, StatDuration d);
// A count of 0 changes nothing and takes no lock.
void add_analysis_ast_nodes(RewriteStatsSlot& slot, std::uint64_t count);

}  // namespace quorvel
