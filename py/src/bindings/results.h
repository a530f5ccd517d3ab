// The read-only result classes of the last-transform methods: copies of the
// planner's statistics and plan-log summary, independent of the planner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/rewrite_stats.h"
#include "vpy/module.h"

namespace quorvel::bindings {

struct StatsResult {
    RewriteStats counters;
    RewriteStatsTimings timings;
};

struct SummaryResult {
    std::uint64_t scope_count = 0;
    std::uint64_t candidate_policies = 0;
    std::uint64_t applicable_policies = 0;
    std::uint64_t dominated_policies = 0;
    std::vector<std::string> warnings;
};

// Builds the three classes and adds them in their published order.
void add_result_classes(vpy::ModuleBuilder& module);

vpy::Ref stats_result_to_py(StatsResult result);
vpy::Ref summary_result_to_py(SummaryResult result);

}  // namespace quorvel::bindings
