// Statement analysis as the transform runs it: with the planner's aggregate
// registry and, when statistics are collected, the planner's statistics.
#pragma once

#include "catalog/scope_analysis.h"
#include "base/rewrite_stats.h"

namespace quorvel {

// With stats, records the durations of both phases and the node count under
// the statistics lock.
StatementAnalysis analyze_statement(const vsql::Statement& statement, const AggregateRegistry& registry,
                                    RewriteStatsSlot* stats = nullptr);

}  // namespace quorvel
