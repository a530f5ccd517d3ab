/*
 * Checks which registered policies get a per-row form of their constraint, where the aggregate is
 * replaced by its value for a single row. A table of hand-built policies goes into a registry, the
 * function under test runs on each index, and the result is compared by SQL text and by pointer.
 * The pointers matter: a changed policy must be a new object, and a policy that doesn't qualify
 * must stay the very same one.
 */
#include "registry/per_row_registration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "catalog/aggregates.h"
#include "registry/policy_registry.h"
#include "vsql/parser.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

vsql::ExprPtr parse(const std::string& text) {
    vsql::ExprResult r = vsql::parse_expression(text);
    // EXPECT is used because the fatal ASSERT macros only work in functions that return void.
    EXPECT_TRUE(r.ok()) << text;
    return std::move(r.expr);
}

// The aggregate count and the distributive flag are set by hand, not worked out from the text, so
// each case has to pass values that fit its constraint.
SharedCompiledPolicy compiled(const std::string& constraint, std::uint64_t aggregates, bool distributive,
                              bool active = true) {
    auto p = std::make_shared<CompiledPolicy>();
    p->record.constraint = constraint;
    p->parsed_constraint = parse(constraint);
    p->aggregate_analysis.aggregate_count = aggregates;
    p->aggregate_analysis.all_distributive = distributive;
    p->active = active;
    return p;
}

TEST(InlineRegisteredPolicyAggregates, Table) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    struct RegCase {
        SharedCompiledPolicy policy;
        std::optional<std::string> per_row;
    };
    std::vector<RegCase> cases;
    // Over one row sum(t.x) is just t.x, and count(t.x) is 1 or 0 depending on whether t.x is
    // null, hence the CASE in the next entry.
    cases.push_back({compiled("sum(t.x) > 1", 1, true), "t.x > 1"});
    cases.push_back({compiled("count(t.x) >= 1", 1, true), "CASE WHEN t.x IS NOT NULL THEN 1 ELSE 0 END >= 1"});
    cases.push_back({compiled("median(t.x) > 1", 1, false), std::nullopt});
    cases.push_back({compiled("sum(t.x) / count(t.x) > 1", 2, true), std::nullopt});  // sum and count remain
    cases.push_back({compiled("(COUNT(DISTINCT t.c) = 1)", 1, true), std::nullopt});  // count comparison
    cases.push_back({compiled("t.x > 1", 0, true), std::nullopt});                    // no aggregate
    cases.push_back({compiled("sum(t.x) > 1", 1, true, false), std::nullopt});        // inactive
    cases.push_back({compiled("sum(t.x) FILTER (WHERE t.y > 0) > 1", 1, true), std::nullopt});
    PolicyRegistry policies;
    // Table and registry share the same objects at first, so comparing pointers later tells a kept
    // policy from a replaced one.
    for (RegCase& c : cases) policies.compiled_policies.push_back(c.policy);
    // Claims one aggregate but has no parsed constraint, so there is nothing to rewrite and it
    // must be left alone.
    auto no_constraint = std::make_shared<CompiledPolicy>();
    no_constraint->aggregate_analysis.aggregate_count = 1;
    policies.compiled_policies.push_back(no_constraint);

    for (std::size_t i = 0; i < policies.compiled_policies.size(); ++i) {
        inline_registered_policy_aggregates(policies, i, registry);
    }
    inline_registered_policy_aggregates(policies, policies.compiled_policies.size(), registry);  // beyond: nothing
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const SharedCompiledPolicy& now = policies.compiled_policies[i];
        if (cases[i].per_row) {
            ASSERT_NE(now->per_row_constraint, nullptr) << cases[i].policy->record.constraint;
            EXPECT_EQ(vsql::to_sql(*now->per_row_constraint), *cases[i].per_row);
            EXPECT_NE(now.get(), cases[i].policy.get());  // replaced by a copy
            // The original must stay unchanged, since other holders of the shared pointer may
            // still be reading it.
            EXPECT_EQ(cases[i].policy->per_row_constraint, nullptr);
        } else {
            EXPECT_EQ(now.get(), cases[i].policy.get()) << cases[i].policy->record.constraint;
            EXPECT_EQ(now->per_row_constraint, nullptr);
        }
    }
    EXPECT_EQ(policies.compiled_policies.back().get(), no_constraint.get());
}

}  // namespace
}  // namespace quorvel
