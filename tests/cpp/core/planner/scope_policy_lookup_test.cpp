/*
 * Checks which policies remain for a query scope once the weaker of two comparable threshold
 * policies is dropped, and how the plan counts those left out. The dominance tests build a
 * registry by hand and run mark_dominated_policies over entries that point into it. The lookup
 * test goes through real registration and policies_for_scope, so it also covers matching by table
 * and the two skip sets. Policies are identified throughout by their position in registration
 * order, which is what the expected id lists refer to.
 */
#include "planner/scope_policy_lookup.h"

#include <gtest/gtest.h>

#include <memory>

#include "catalog/thresholds.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "registry/policy_registry.h"
#include "registry/registration.h"

namespace quorvel {
namespace {

// The defaults describe a policy that can take part in dominance, so a table row spells out only
// what it varies: {"count(*) > 5"} is a REMOVE policy on orders with coverage 0 and no aliases.
struct Spec {
    const char* constraint;
    Resolution on_fail = Resolution::remove();
    std::uint8_t coverage = 0;
    std::vector<std::string> sources = {"orders"};
    NameMap aliases = {};
};

// A registry holding the policies in id order, each with the threshold its
// constraint sets cached whatever its ON FAIL action, and their entries.
struct Fixture {
    PolicyRegistry registry;
    // Each entry holds a raw pointer to a record owned by the registry, so an entry is valid only
    // while the registry keeps that policy object.
    std::vector<ScopePolicy> entries;

    explicit Fixture(const std::vector<Spec>& specs) {
        for (const Spec& spec : specs) {
            auto policy = std::make_shared<CompiledPolicy>();
            policy->record.sources = spec.sources;
            policy->record.source_aliases = spec.aliases;
            policy->record.constraint = spec.constraint;
            policy->record.on_fail = spec.on_fail;
            policy->threshold = parse_threshold_constraint(spec.constraint);
            // Taken before the push, so the id equals the index the policy is about to get: the
            // first is 0, the second 1.
            policy->id = registry.compiled_policies.size();
            registry.compiled_policies.push_back(policy);
        }
        for (std::size_t i = 0; i < specs.size(); ++i) {
            entries.push_back(ScopePolicy{&registry.compiled_policies[i]->record, i, specs[i].coverage});
        }
    }

    std::vector<std::uint64_t> kept_ids(std::uint64_t* dominated = nullptr) {
        // Shrinks entries in place and returns how many were dropped, so a second call on the same
        // fixture would start from the reduced list.
        const std::uint64_t n = mark_dominated_policies(entries, registry);
        if (dominated) *dominated = n;
        std::vector<std::uint64_t> ids;
        for (const ScopePolicy& e : entries) ids.push_back(e.policy_id);
        return ids;
    }
};

TEST(ScopePolicyDominance, StricterRemoveBoundsKeepOne) {
    struct Row {
        std::vector<Spec> specs;
        std::vector<std::uint64_t> kept;
    };
    // A policy goes when another implies it: a count above 10 is also above 5, so "> 5" is
    // dropped. For upper bounds the smaller value wins, and at equal values the strict form does.
    // Bounds in opposite directions both stay, and so do two identical policies. Constraint text
    // is compared with case (amount and Amount differ), while source table names are not.
    const std::vector<Row> rows = {
        {{{"count(*) > 5"}, {"count(*) > 10"}}, {1}},
        {{{"count(*) > 10"}, {"count(*) > 5"}}, {0}},
        {{{"count(*) >= 10"}, {"count(*) > 10"}}, {1}},
        {{{"count(*) > 10"}, {"count(*) >= 10"}}, {0}},
        {{{"count(*) > 10"}, {"count(*) > 10"}}, {0, 1}},
        {{{"count(*) < 5"}, {"count(*) < 8"}}, {0}},
        {{{"count(*) > 10"}, {"count(*) < 20"}}, {0, 1}},
        {{{"sum(orders.amount) > 10"}, {"sum(orders.Amount) > 20"}}, {0, 1}},
        // = and <> never dominate, not even at the same value.
        {{{"count(*) = 3"}, {"count(*) = 5"}}, {0, 1}},
        {{{"count(*) <> 3"}, {"count(*) <> 5"}}, {0, 1}},
        {{{"count(*) = 3"}, {"count(*) = 3"}}, {0, 1}},
        // The larger value wins; within EPSILON of a smaller strict bound a
        // non-strict one counts as weaker; beyond it, as the larger value.
        {{{"count(*) >= 0.00000000000000001"}, {"count(*) > 0"}}, {0}},
        {{{"count(*) > 0"}, {"count(*) >= 0.00000000000000001"}}, {0}},
        {{{"count(*) > 0"}, {"count(*) >= 0.0000000000000003"}}, {1}},
        // Only REMOVE policies take part, with coverage 0.
        {{{"count(*) > 5", Resolution::kill()}, {"count(*) > 10"}}, {0, 1}},
        {{{"count(*) > 10"}, {"count(*) > 5", Resolution::kill()}}, {0, 1}},
        {{{"count(*) > 5", Resolution::remove(), 1}, {"count(*) > 10"}}, {0, 1}},
        // The same text over other tables is another expression.
        {{{"sum(o.amount) > 5", Resolution::remove(), 0, {"orders"}, {{"o", "orders"}}},
          {"sum(o.amount) > 10", Resolution::remove(), 0, {"payments"}, {{"o", "payments"}}}},
         {0, 1}},
        {{{"count(*) > 5", Resolution::remove(), 0, {"orders"}}, {"count(*) > 10", Resolution::remove(), 0, {"items"}}},
         {0, 1}},
        {{{"count(*) > 5", Resolution::remove(), 0, {"Orders"}}, {"count(*) > 10", Resolution::remove(), 0, {"orders"}}},
         {1}},
    };
    for (const Row& row : rows) {
        Fixture f(row.specs);
        EXPECT_EQ(f.kept_ids(), row.kept) << row.specs.front().constraint << " / " << row.specs.back().constraint;
    }
}

TEST(ScopePolicyDominance, ThreeLowerBoundsKeepTheStrictest) {
    // The strictest bound stands in the middle, so an entry before it and one after it must both
    // go. The survivor keeps its id 1 and is not renumbered.
    Fixture f({{"count(*) > 5"}, {"count(*) > 10"}, {"count(*) > 7"}});
    std::uint64_t dominated = 0;
    EXPECT_EQ(f.kept_ids(&dominated), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(dominated, 2u);
}

TEST(ScopePolicyDominance, ThresholdReadFromTheTextWhenNotCached) {
    Fixture f({{"count(*) > 5"}, {"count(*) > 10"}});
    auto deleted = std::make_shared<CompiledPolicy>(clone_compiled_policy(*f.registry.compiled_policies[0]));
    deleted->active = false;
    f.registry.compiled_policies[0] = deleted;
    // Replacing the registry's pointer releases the old policy, and the entry would be left
    // pointing at a destroyed record. Anyone swapping a policy here must repoint its entry as
    // well.
    f.entries[0].record = &deleted->record;
    EXPECT_EQ(f.kept_ids(), (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

PolicyRecord remove_policy(std::vector<std::string> sources, std::string constraint) {
    PolicyRecord r;
    r.sources = std::move(sources);
    r.constraint = std::move(constraint);
    r.on_fail = Resolution::remove();
    return r;
}

// The lookup over policies registered as a planner registers them.
TEST(ScopePolicyLookup, CountersOverTheRegisteredPolicies) {
    Planner planner = new_planner();
    // The loop takes each record by value because elements of an initializer list are const and
    // could not be moved from. The ids follow this order: 0 and 1 on orders, 2 on items.
    for (PolicyRecord r : {remove_policy({"orders"}, "sum(orders.amount) > 5"),
                           remove_policy({"orders"}, "sum(orders.amount) > 10"),
                           remove_policy({"items"}, "count(*) > 1")})
        (void)register_policy_spec_unchecked(planner.registry, planner.aggregate_registry, std::move(r));
    struct Row {
        std::vector<std::string> tables;
        ScopePolicyIds pushed_down, exists_handled;
        std::vector<std::uint64_t> applicable_ids;
        PolicyPlan plan;
    };
    // Applicable policies are counted before dominance: on orders both count, one is dominated,
    // and only id 1 is returned. Policy 2, listed in both skip sets, counts as pushed down only.
    // When policy 1 is already handled by EXISTS, nothing dominates policy 0 any more and the
    // looser bound of 5 is returned.
    const std::vector<Row> rows = {
        {{"orders"}, {}, {}, {1}, PolicyPlan{2, 2, 1, 0, 0, 0, {}}},
        // A schema-qualified read is a read of the policy's table.
        {{"main.orders"}, {}, {}, {1}, PolicyPlan{2, 2, 1, 0, 0, 0, {}}},
        {{"orders", "items"}, {2}, {2}, {1}, PolicyPlan{3, 2, 1, 1, 0, 0, {}}},
        {{"orders"}, {}, {1}, {0}, PolicyPlan{2, 1, 0, 0, 1, 0, {}}},
        {{"customers"}, {}, {}, {}, PolicyPlan{}},
    };
    for (const Row& row : rows) {
        NameKeySet tables;
        // The set is keyed by normalized names, so table names have to pass through the same
        // normalization before the lookup.
        for (const std::string& t : row.tables) tables.insert(normalized_identifier_key(t));
        const ScopePolicies found =
            policies_for_scope(planner, tables, std::nullopt, false, row.pushed_down, row.exists_handled);
        std::vector<std::uint64_t> ids;
        for (const ScopePolicy& p : found.applicable) ids.push_back(p.policy_id);
        EXPECT_EQ(ids, row.applicable_ids) << row.tables.front();
        EXPECT_EQ(found.plan, row.plan) << row.tables.front();
    }
}

}  // namespace
}  // namespace quorvel
