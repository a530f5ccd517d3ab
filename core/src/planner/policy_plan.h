// The per-scope planning summary and the planner's plan log: the summaries
// of the scopes the last transformed statement planned, in planning order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/failable_lock.h"

namespace quorvel {

struct PolicyPlan {
    std::uint64_t candidate_policies = 0;
    std::uint64_t applicable_policies = 0;
    std::uint64_t dominated_policies = 0;
    std::uint64_t skipped_pushdown = 0;
    std::uint64_t skipped_exists_handled = 0;
    std::uint64_t emitted_policy_actions = 0;
    // In the order raised.
    std::vector<std::string> warnings;

    friend bool operator==(const PolicyPlan&, const PolicyPlan&) = default;
};

// Once its lock has failed the log drops pushes, ignores clears and reads as
// empty; transforms go on working.
using PolicyPlanLog = FailableLock<std::vector<PolicyPlan>>;

void push_policy_plan(PolicyPlanLog& log, PolicyPlan plan);
void clear_policy_plans(PolicyPlanLog& log);
std::vector<PolicyPlan> clone_policy_plans(const PolicyPlanLog& log);

// Warnings concatenated in list order, counters added.
PolicyPlan sum_policy_plans(const std::vector<PolicyPlan>& plans);

}  // namespace quorvel
