/*
 * Checks the state a rewrite carries along: what a new context holds, that a clone shares nothing
 * its owner could see change, and how the CTE position is set around a callback and put back
 * afterwards.
 */
#include "rewriter/scope/rewrite_context.h"

#include <gtest/gtest.h>

#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

TEST(RewriterContext, NewContext) {
    const RewriteContext context = new_rewrite_context();
    EXPECT_EQ(context.ui_mode, UiMode::None);
    EXPECT_FALSE(context.sink_table);
    EXPECT_FALSE(context.insert_output);
    EXPECT_EQ(context.cte_name.state, CtePosition::State::Unset);
    EXPECT_TRUE(is_aggregate_name(context.aggregate_registry, "sum"));
    EXPECT_TRUE(context.output_aliases.empty());
    EXPECT_FALSE(context.match_any_source || context.suppress_scope_planning || context.collect_stats);
}

TEST(RewriterContext, CopiesAreDeepAndIndependent) {
    RewriteContext context = new_rewrite_context();
    context.sink_table = "t";
    // The {1} lands in output_policy_ids and the pair in output_columns, as the checks below read
    // them back.
    context.insert_output = InsertOutputState{"cte", {1}, {}, {{"a", "b"}}};
    context.deferred_semijoin_filters.push_back({"h", "r", "c", "10", ">"});
    resolve_output_alias(context.output_aliases, "total", testing::parse_expr("sum(x)"));
    context.derived_policy_ids.insert(3);
    context.ui_mode = UiMode::UpdateEditedRows;
    context.cte_name = CtePosition::named("c1");

    // Every edit after the clone goes to the copy, so the original must still show {3}, sum(x) and
    // {1}, while the fields left alone must have come across with their values.
    RewriteContext copy = clone_rewrite_context(context);
    copy.derived_policy_ids.insert(4);
    copy.output_aliases.outputs.at("total") = testing::parse_expr("sum(y)");
    copy.insert_output->output_policy_ids.insert(9);

    EXPECT_EQ(context.derived_policy_ids, (PolicyIdSet64{3}));
    EXPECT_EQ(vsql::to_sql(*context.output_aliases.outputs.at("total")), "sum(x)");
    EXPECT_EQ(context.insert_output->output_policy_ids, (PolicyIdSet64{1}));
    EXPECT_EQ(copy.sink_table, "t");
    EXPECT_EQ(copy.insert_output->output_columns.at("a"), "b");
    EXPECT_EQ(copy.deferred_semijoin_filters.size(), 1u);
    EXPECT_EQ(copy.ui_mode, UiMode::UpdateEditedRows);
    EXPECT_EQ(copy.cte_name, CtePosition::named("c1"));
}

TEST(RewriterContext, CteNameAfterTheCtesOfAnInsertSource) {
    RewriteContext context = new_rewrite_context();
    // Without an output plan the marker is not touched.
    with_cte_name(context, CtePosition::named("c"), [&] { return 0; });
    EXPECT_EQ(context.cte_name.state, CtePosition::State::Unset);

    // An output state with nothing in it is enough to turn the marker on.
    context.insert_output = InsertOutputState{};
    // The position is captured inside the callback because it has changed again by the time the
    // call returns.
    CtePosition inside;
    with_cte_name(context, CtePosition::named("c"), [&] { inside = context.cte_name; return 0; });
    EXPECT_EQ(inside, CtePosition::named("c"));
    // Starting from Unset, the marker ends at top_level and does not return to Unset.
    EXPECT_EQ(context.cte_name, CtePosition::top_level());

    // A name that was already set is restored instead, so nested calls do not lose the enclosing
    // CTE.
    context.cte_name = CtePosition::named("outer");
    with_cte_name(context, CtePosition::named("inner"), [&] { return 0; });
    EXPECT_EQ(context.cte_name, CtePosition::named("outer"));
}

}  // namespace
}  // namespace quorvel
