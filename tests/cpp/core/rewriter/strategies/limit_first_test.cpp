// The queries nested in a limit-first query, rewritten in their own scopes:
// a query whose every clause, and every clause of its SELECT, holds a
// subquery (or a derived table) over a table of its own, each table under a
// REMOVE policy. The query is filled from the tree's field lists, so a clause
// the parser gains later is filled, and checked, too.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "planner/planner.h"
#include "rewriter/remove_planner.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/scope/scope_walk.h"
#include "rewriter/strategies/strategy_rewrites.h"
#include "sql/filled_tree.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {
namespace {

using testing::Filler;
using testing::Mark;

// The marked tables of a tree, and those read by a SELECT whose WHERE
// holds the table's policy.
struct MarkerTables : vsql::Visitor<MarkerTables> {
    std::set<std::string> names;
    std::set<std::string> filtered;
    vsql::Walk visit_select(const vsql::Select& select) {
        for (const vsql::FromItem& item : select.from) {
            const auto* table = item.relation ? item.relation->as<vsql::NamedTable>() : nullptr;
            if (table == nullptr) continue;
            const std::string name = vsql::to_sql(table->name);
            if (name.starts_with("marker_") && select.where &&
                vsql::to_sql(*select.where).find(name + ".c > 0") != std::string::npos) {
                filtered.insert(name);
            }
        }
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_named_table(const vsql::NamedTable& t) {
        const std::string name = vsql::to_sql(t.name);
        if (name.starts_with("marker_")) names.insert(name);
        return vsql::Walk::Continue;
    }
};

// A query with every slot filled, whose body is a SELECT with every slot
// filled; its CTE is a query (and an expression) and no statement, and its
// SELECT names no window unless asked to.
vsql::QueryPtr filled_query(bool windows, bool modifying_cte) {
    Filler filler(Mark::Subquery);
    auto select = std::make_unique<vsql::Select>();
    filler.fill(*select);
    if (!windows) select->windows.clear();
    auto query = std::make_unique<vsql::Query>();
    filler.fill(*query);
    query->body = std::move(select);
    if (!modifying_cte)
        for (vsql::Cte& cte : query->with->ctes) cte.statement.reset();
    return query;
}

Planner planner_over(const std::set<std::string>& tables) {
    std::vector<std::pair<std::string, std::string>> policies;
    for (const std::string& table : tables) policies.emplace_back(table, table + ".c > 0");
    return testing::planner_with(policies);
}

TEST(LimitFirstNestedQueries, EveryClauseOfTheQueryAndOfItsSelectIsRewrittenInItsOwnScope) {
    vsql::QueryPtr query = filled_query(false, false);
    MarkerTables tables;
    tables.traverse(*query);
    ASSERT_GT(tables.names.size(), 20u);
    const Planner planner = planner_over(tables.names);
    RewriteContext context = new_rewrite_context();
    ScopeWalkRecord record;
    const Result<void> done = rewrite_nested_queries(planner, *query, context, record);
    ASSERT_TRUE(done) << display_rewrite_error(done.error());
    MarkerTables after;
    after.traverse(*query);
    EXPECT_EQ(after.filtered, tables.names);
    EXPECT_EQ(record.applied_policy_ids.size(), tables.names.size());
}

TEST(LimitFirstNestedQueries, RefusesWhatItCannotRewriteInPlace) {
    struct Row {
        bool windows;
        bool modifying_cte;
        const char* message;
    };
    const Row rows[] = {
        {true, false, "named windows over policed subqueries"},
        {false, true, "a data-modifying WITH query under policies"},
    };
    for (const Row& row : rows) {
        vsql::QueryPtr query = filled_query(row.windows, row.modifying_cte);
        MarkerTables tables;
        tables.traverse(*query);
        const Planner planner = planner_over(tables.names);
        RewriteContext context = new_rewrite_context();
        ScopeWalkRecord record;
        const Result<void> done = rewrite_nested_queries(planner, *query, context, record);
        ASSERT_FALSE(done) << row.message;
        EXPECT_NE(display_rewrite_error(done.error()).find(row.message), std::string::npos)
            << display_rewrite_error(done.error());
    }
}

}  // namespace
}  // namespace quorvel
