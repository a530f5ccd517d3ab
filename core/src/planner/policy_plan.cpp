/*
 * Keeps the log of per-scope plans behind its lock and adds plans up into one. Each log operation
 * passes a short function to the lock, so no reference to the held vector escapes.
 */
#include "planner/policy_plan.h"

#include <utility>

namespace quorvel {

void push_policy_plan(PolicyPlanLog& log, PolicyPlan plan) {
    log.try_with([&plan](std::vector<PolicyPlan>& plans) { plans.push_back(std::move(plan)); });
}

void clear_policy_plans(PolicyPlanLog& log) {
    log.try_with([](std::vector<PolicyPlan>& plans) { plans.clear(); });
}

std::vector<PolicyPlan> clone_policy_plans(const PolicyPlanLog& log) {
    // Stays empty when the lock has failed and the function below is not run.
    std::vector<PolicyPlan> copy;
    log.try_with([&copy](const std::vector<PolicyPlan>& plans) { copy = plans; });
    return copy;
}

PolicyPlan sum_policy_plans(const std::vector<PolicyPlan>& plans) {
    // Counters start at zero, so an empty list gives an all-zero plan. Two plans with 3 and 2
    // candidates sum to 5, and repeated warnings are kept.
    PolicyPlan sum;
    for (const PolicyPlan& plan : plans) {
        sum.warnings.insert(sum.warnings.end(), plan.warnings.begin(), plan.warnings.end());
        sum.candidate_policies += plan.candidate_policies;
        sum.applicable_policies += plan.applicable_policies;
        sum.dominated_policies += plan.dominated_policies;
        sum.skipped_pushdown += plan.skipped_pushdown;
        sum.skipped_exists_handled += plan.skipped_exists_handled;
        sum.emitted_policy_actions += plan.emitted_policy_actions;
    }
    return sum;
}

}  // namespace quorvel
