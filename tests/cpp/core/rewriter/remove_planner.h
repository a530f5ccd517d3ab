// A planner whose policies are REMOVE policies over one source each.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "planner/planner.h"
#include "policy/policy.h"
#include "registry/registration.h"

namespace quorvel::testing {

// Each pair is a source and the constraint of its REMOVE policy.
inline Planner planner_with(const std::vector<std::pair<std::string, std::string>>& policies) {
    Planner planner = new_planner();
    for (const auto& [source, constraint] : policies) {
        PolicyRecord record;
        record.sources = {source};
        record.constraint = constraint;
        record.on_fail = Resolution::remove();
        EXPECT_TRUE(register_policy_spec(
            RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, planner.default_dialect},
            std::move(record)));
    }
    return planner;
}

}  // namespace quorvel::testing
