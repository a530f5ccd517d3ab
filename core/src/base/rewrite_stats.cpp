/*
 * Collects the timings and counters of rewrites in a RewriteStatsSlot and turns a snapshot of them
 * into milliseconds and JSON. Writers change the record through slot.update, mostly by way of
 * add_time and add_count. Readers take a copy with copy_rewrite_stats and hand it to
 * rewrite_stats_timings or write_rewrite_stats_json, which work on the plain record and never
 * touch the slot. Since reset_rewrite_stats replaces the whole record, it has to run before the
 * additions it should not erase. Durations stay whole seconds plus nanoseconds until they are
 * read, so adding them up loses no precision.
 */
#include "base/rewrite_stats.h"

#include <limits>

#include "base/internal_failure.h"

namespace quorvel {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// 1 s and 500,000,000 ns become (1 + 0.5) * 1000 = 1500.0.
double to_ms(StatDuration d) {
    return (static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9) * 1000.0;
}

}  // namespace

StatDuration StatDuration::from_chrono(std::chrono::nanoseconds d) {
    const auto count = d.count();
    // A negative count would turn into a huge value in the unsigned cast below, so it is reported
    // as zero.
    if (count <= 0) return StatDuration{};
    const auto total = static_cast<std::uint64_t>(count);
    // 2,500,000,000 ns split into 2 s and 500,000,000 ns; the remainder keeps nanos below one
    // second, which add_durations relies on.
    return StatDuration{total / kNanosPerSecond, static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

StatDuration add_durations(StatDuration a, StatDuration b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Compared by subtraction because the sum itself would wrap around before it could be tested.
    if (a.seconds > kMax - b.seconds) internal_failure("overflow when adding durations");
    StatDuration sum{a.seconds + b.seconds, a.nanos + b.nanos};
    // Both inputs hold less than a second of nanos, so their sum stays below two billion and a
    // single carry is enough: 1 s 700,000,000 plus 2 s 600,000,000 gives 3 s 1,300,000,000, then 4
    // s 300,000,000.
    if (sum.nanos >= kNanosPerSecond) {
        // The first check lets a sum of exactly kMax through, and the carry would then wrap it to
        // zero.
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
    // Eight values below one billion can add up to nearly eight billion, more than 32 bits hold.
    std::uint64_t nanos = 0;
    for (const StatDuration d : {s.elapsed_parse, s.elapsed_analysis, s.elapsed_statement_tables,
                                 s.elapsed_scope_analysis, s.elapsed_candidate_lookup, s.elapsed_planning,
                                 s.elapsed_rewrite, s.elapsed_format}) {
        seconds += d.seconds;
        nanos += d.nanos;
    }
    // The carry is taken once, after the loop: eight times 900,000,000 ns is 7,200,000,000 ns, so
    // 7 s are carried and 200,000,000 ns remain.
    seconds += nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
    // Converted from the integer sum and not from the fields above, so adding up the eight rounded
    // fields may differ from it in the last digits.
    t.elapsed_total_ms = (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
    return t;
}

void RewriteStatsSlot::fail() { internal_failure("rewrite stats lock"); }

RewriteStats copy_rewrite_stats(const RewriteStatsSlot& slot) {
    RewriteStats copy;
    // A false return from try_with must not pass unnoticed: the caller would take the default
    // record for real numbers.
    if (!slot.lock_.try_with([&copy](const RewriteStats& s) { copy = s; })) RewriteStatsSlot::fail();
    return copy;
}

namespace {

// Adds d to the duration field `field` of the record.
void add_time(RewriteStatsSlot& slot, StatDuration RewriteStats::*field, StatDuration d) {
    // On overflow add_durations throws before the assignment, so the field keeps its earlier
    // value.
    slot.update([field, d](RewriteStats& s) { s.*field = add_durations(s.*field, d); });
}

void add_count(RewriteStatsSlot& slot, std::uint64_t RewriteStats::*field, std::uint64_t n) {
    // Unlike durations, counters do not check for overflow; unsigned addition wraps.
    slot.update([field, n](RewriteStats& s) { s.*field += n; });
}

}  // namespace

void reset_rewrite_stats(RewriteStatsSlot& slot, std::uint64_t total) {
    slot.update([total](RewriteStats& s) {
        // The total is set after this assignment, which would otherwise overwrite it.
        s = RewriteStats{};
        s.total_policies = total;
    });
}

void set_query_nodes(RewriteStatsSlot& slot, std::uint64_t count) {
    // Assigns instead of adding, so the latest call wins.
    slot.update([count](RewriteStats& s) { s.query_nodes = count; });
}

void add_parse_time(RewriteStatsSlot& slot, StatDuration d) { add_time(slot, &RewriteStats::elapsed_parse, d); }
void add_analysis_time(RewriteStatsSlot& slot, StatDuration d) { add_time(slot, &RewriteStats::elapsed_analysis, d); }
void add_statement_tables_time(RewriteStatsSlot& slot, StatDuration d) {
    add_time(slot, &RewriteStats::elapsed_statement_tables, d);
}
void add_scope_analysis_time(RewriteStatsSlot& slot, StatDuration d) {
    add_time(slot, &RewriteStats::elapsed_scope_analysis, d);
}
void add_candidate_lookup_time(RewriteStatsSlot& slot, StatDuration d) {
    add_time(slot, &RewriteStats::elapsed_candidate_lookup, d);
}
void add_planning_time(RewriteStatsSlot& slot, StatDuration d) { add_time(slot, &RewriteStats::elapsed_planning, d); }
void add_rewrite_time(RewriteStatsSlot& slot, StatDuration d) { add_time(slot, &RewriteStats::elapsed_rewrite, d); }
void add_format_time(RewriteStatsSlot& slot, StatDuration d) { add_time(slot, &RewriteStats::elapsed_format, d); }

void add_analysis_ast_nodes(RewriteStatsSlot& slot, std::uint64_t count) {
    // Nothing to add, so the slot is left alone.
    if (count == 0) return;
    add_count(slot, &RewriteStats::ast_nodes_visited_analysis, count);
}
void count_select_scope(RewriteStatsSlot& slot) { add_count(slot, &RewriteStats::select_scopes_analyzed, 1); }
void add_rewrite_ast_nodes(RewriteStatsSlot& slot, std::uint64_t count) {
    add_count(slot, &RewriteStats::ast_nodes_visited_rewrite, count);
}
void count_constraint_parse(RewriteStatsSlot& slot) {
    add_count(slot, &RewriteStats::policy_constraints_parsed_during_rewrite, 1);
}

void add_policy_counts(RewriteStatsSlot& slot, std::uint64_t candidate, std::uint64_t applicable,
                       std::uint64_t dominated) {
    // One update covers the three counters, so they change together and not in three separate
    // steps.
    slot.update([=](RewriteStats& s) {
        s.candidate_policies += candidate;
        s.applicable_policies += applicable;
        s.dominated_policies += dominated;
    });
}

StatDuration duration_since(StatClock::time_point start) {
    // If start lies after the current reading, the difference is negative and from_chrono makes it
    // zero.
    return StatDuration::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(StatClock::now() - start));
}

void write_rewrite_stats_json(const RewriteStats& s, vjson::Writer& writer) {
    writer.begin_object();
    // The array order is the order of the keys in the output; counters sit directly in the outer
    // object, timings in a nested one.
    const std::pair<const char*, std::uint64_t> counters[] = {
        {"total_policies", s.total_policies},
        {"candidate_policies", s.candidate_policies},
        {"applicable_policies", s.applicable_policies},
        {"dominated_policies", s.dominated_policies},
        {"query_nodes", s.query_nodes},
        {"select_scopes_analyzed", s.select_scopes_analyzed},
        {"ast_nodes_visited_analysis", s.ast_nodes_visited_analysis},
        {"ast_nodes_visited_rewrite", s.ast_nodes_visited_rewrite},
        {"policy_constraints_parsed_during_rewrite", s.policy_constraints_parsed_during_rewrite},
    };
    for (const auto& [name, value] : counters) {
        writer.key(name);
        writer.unsigned_integer(value);
    }
    const RewriteStatsTimings t = rewrite_stats_timings(s);
    const std::pair<const char*, double> timings[] = {
        {"elapsed_parse_ms", t.elapsed_parse_ms},
        {"elapsed_analysis_ms", t.elapsed_analysis_ms},
        {"elapsed_statement_tables_ms", t.elapsed_statement_tables_ms},
        {"elapsed_scope_analysis_ms", t.elapsed_scope_analysis_ms},
        {"elapsed_candidate_lookup_ms", t.elapsed_candidate_lookup_ms},
        {"elapsed_planning_ms", t.elapsed_planning_ms},
        {"elapsed_rewrite_ms", t.elapsed_rewrite_ms},
        {"elapsed_format_ms", t.elapsed_format_ms},
        {"elapsed_total_ms", t.elapsed_total_ms},
    };
    writer.key("timings");
    writer.begin_object();
    for (const auto& [name, value] : timings) {
        writer.key(name);
        writer.number(value);
    }
    // The first call closes "timings", the second the outer object.
    writer.end_object();
    writer.end_object();
}

}  // namespace quorvel
