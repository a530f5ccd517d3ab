/*
 * Tests the choice of active ids, the replacement of a policy's per-row constraint, and the state
 * of a new planner. Policies are put straight into the registry's slots without registration, so
 * an id here is just a slot position and no counters or indexes are filled. Replacement puts a new
 * record into the slot and leaves the old one to its holders, which is why the tests compare
 * addresses as well as values.
 */
#include "registry/policy_registry.h"

#include <gtest/gtest.h>

#include "planner/planner.h"
#include "vsql/tree.h"

namespace quorvel {
namespace {

vsql::ExprPtr ident(std::string name) {
    auto e = std::make_unique<vsql::Identifier>();
    e->name = vsql::Ident(std::move(name));
    return e;
}

// The aggregate count is set by hand and not derived from the constraint, so the copy test can
// tell a field that was carried over from one worked out anew.
SharedCompiledPolicy make_policy(std::string source, bool active, vsql::ExprPtr constraint = nullptr) {
    auto p = std::make_shared<CompiledPolicy>();
    p->record.sources = {std::move(source)};
    p->record.constraint = "c";
    p->parsed_constraint = std::move(constraint);
    p->aggregate_analysis.aggregate_count = 2;
    p->active = active;
    return p;
}

TEST(PolicyRegistry, CollectActivePolicies) {
    PolicyRegistry registry;
    registry.compiled_policies.push_back(make_policy("a", true));
    registry.compiled_policies.push_back(make_policy("b", false));
    registry.compiled_policies.push_back(make_policy("c", true));
    struct Case {
        std::vector<std::uint64_t> ids;
        std::vector<std::uint64_t> active;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{0, 1, 2}, {0, 2}},
        {{2, 0}, {2, 0}},        // order kept
        {{2, 2, 1}, {2, 2}},     // repeats kept
        {{3, 0, 99, 1}, {0}},    // ids beyond the slots left out
        {{~std::uint64_t{0}}, {}},
    };
    // The result follows the order of the input ids, not of the slots. ~0 is the largest id: a
    // bounds check that added one to it would wrap to 0 and let it through.
    for (const Case& c : cases) EXPECT_EQ(collect_active_policies(registry, c.ids), c.active);
    EXPECT_TRUE(collect_active_policies(PolicyRegistry{}, {0, 1}).empty());
}

TEST(PolicyRegistry, ReplaceConstraintIsCopyOnWrite) {
    PolicyRegistry registry;
    registry.compiled_policies.push_back(make_policy("a", true, ident("x")));
    registry.compiled_policies.push_back(make_policy("b", false));
    // This strong pointer keeps the old record alive through the replacement, while the weak one
    // watches its lifetime without extending it.
    SharedCompiledPolicy before = registry.compiled_policies[0];
    const std::weak_ptr<const CompiledPolicy> weak = before;

    replace_policy_constraint(registry, 0, ident("per_row"));
    // A reference to the slot, not another holder. The second replacement below changes what it
    // refers to, so it is read before that point.
    const SharedCompiledPolicy& after = registry.compiled_policies[0];
    ASSERT_NE(after.get(), before.get());
    // The holder of the old record still sees it unchanged.
    EXPECT_EQ(before->per_row_constraint, nullptr);
    ASSERT_NE(after->per_row_constraint, nullptr);
    EXPECT_EQ(after->per_row_constraint->as<vsql::Identifier>()->name.value, "per_row");
    // Every other field equals the old record's.
    EXPECT_EQ(after->record, before->record);
    EXPECT_EQ(after->aggregate_analysis, before->aggregate_analysis);
    EXPECT_EQ(after->active, before->active);
    ASSERT_NE(after->parsed_constraint, nullptr);
    EXPECT_TRUE(vsql::equal(*after->parsed_constraint, *before->parsed_constraint));
    // Equal content at another address: the new record has its own clone of the constraint tree.
    EXPECT_NE(after->parsed_constraint.get(), before->parsed_constraint.get());

    // A second replacement drops the earlier per-row form.
    replace_policy_constraint(registry, 0, ident("second"));
    EXPECT_EQ(registry.compiled_policies[0]->per_row_constraint->as<vsql::Identifier>()->name.value, "second");

    // The old record lives while held and is freed with its last holder.
    EXPECT_FALSE(weak.expired());
    // The registry let go of this record at the first replacement, so `before` is its last holder.
    before.reset();
    EXPECT_TRUE(weak.expired());

    // The active flag is not examined.
    replace_policy_constraint(registry, 1, ident("inactive"));
    EXPECT_NE(registry.compiled_policies[1]->per_row_constraint, nullptr);
    EXPECT_FALSE(registry.compiled_policies[1]->active);
}

TEST(PolicyRegistry, ReplaceConstraintBeyondTheSlotsChangesNothing) {
    PolicyRegistry registry;
    registry.compiled_policies.push_back(make_policy("a", true));
    const SharedCompiledPolicy before = registry.compiled_policies[0];
    // With one slot, id 1 is the first position past the end. The call must neither grow the slots
    // nor fail.
    replace_policy_constraint(registry, 1, ident("x"));
    replace_policy_constraint(registry, 1000, ident("x"));
    ASSERT_EQ(registry.compiled_policies.size(), 1u);
    // The same address shows that slot 0 was not even replaced by an equal copy.
    EXPECT_EQ(registry.compiled_policies[0].get(), before.get());
    EXPECT_EQ(before->per_row_constraint, nullptr);
}

TEST(Planner, NewPlanner) {
    Planner planner = new_planner();
    EXPECT_TRUE(planner.registry.compiled_policies.empty());
    EXPECT_TRUE(planner.registry.source_sets.multi_source_policy_ids.empty());
    EXPECT_FALSE(planner.catalog.synced);
    EXPECT_TRUE(planner.catalog.tables.empty());
    EXPECT_EQ(planner.default_dialect, SqlDialect::DuckDb);
    EXPECT_EQ(copy_rewrite_stats(planner.stats), RewriteStats{});
    EXPECT_FALSE(planner.aggregate_registry.combinator_suffixes);
    ASSERT_NE(lookup_aggregate(planner.aggregate_registry, "count_if"), nullptr);  // DuckDB built-ins
    // Compared with a fresh DuckDB registry instead of a fixed number, so that adding a built-in
    // aggregate does not break this test.
    EXPECT_EQ(planner.aggregate_registry.entries.size(),
              new_aggregate_registry(SqlDialect::DuckDb).entries.size());
    // A planner can be moved with its statistics.
    add_analysis_ast_nodes(planner.stats, 5);
    Planner moved = std::move(planner);
    EXPECT_EQ(copy_rewrite_stats(moved.stats).ast_nodes_visited_analysis, 5u);
}

}  // namespace
}  // namespace quorvel
