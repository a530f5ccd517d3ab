/*
 * Drives the rewrite steps directly on small parsed expressions and SELECTs, without running a
 * whole transform. Each test walks a table of rows, parses a fresh tree for every row because the
 * steps edit or consume it, and compares the printed SQL, the returned sets or the resulting join.
 * The first test covers filters moved onto hidden columns, the second the semijoin comparisons
 * added to WHERE, and the third the EXISTS and IN subqueries that become joined derived tables.
 * The registry and the planner are built once per test and only read by the rows.
 */
#include "rewriter/strategies/strategy_rewrites.h"

#include <gtest/gtest.h>

#include "catalog/aggregates.h"
#include "planner/planner.h"
#include "rewriter/strategies/limit_first_hidden_columns.h"
#include "rewriter/remove_planner.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

using testing::first_select_mut;
using testing::parse_expr;
using testing::parse_one;
using testing::planner_with;

// Aggregates and plain columns share one counter. In the second row the first sum takes 0,
// o.region takes 1, and the repeated sum finds its key already present and reuses 0. A name clash
// adds a suffix without moving the counter: with agg_0 and agg_0_2 taken the aggregate becomes
// agg_0_3, and the next entry is still numbered 1.
TEST(StrategyRewrites, LimitFirstHiddenColumns) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    struct Row {
        const char* predicate;
        // Decides whether an aggregate call is hidden whole or only the columns inside it:
        // sum(o.amount) becomes __quorvel_filter_agg_0 when true, and
        // sum(__quorvel_filter_col_0_amount) when false.
        bool aggregating;
        const char* rewritten;
        // A column's key keeps its qualifier, which is what separates a.id from b.id. An
        // unqualified column leaves that part empty, as in "col::.amount", and a quoted name is
        // lower-cased in the key.
        std::vector<std::string> columns;  // key = projected expression AS name
        std::vector<std::string> outputs = {};  // the query's own output names
    };
    const std::vector<Row> rows = {
        // Two tables' columns of one name stay two columns.
        {"a.id = b.id", false, "__quorvel_filter_col_0_id = __quorvel_filter_col_1_id",
         {"col::a.id = a.id AS __quorvel_filter_col_0_id", "col::b.id = b.id AS __quorvel_filter_col_1_id"}},
        // The same call twice is one column; entries are numbered in order.
        {"sum(o.amount) > 100 AND o.region = 'EU' AND sum(o.amount) < 900", true,
         "__quorvel_filter_agg_0 > 100 AND __quorvel_filter_col_1_region = 'EU' AND __quorvel_filter_agg_0 < 900",
         {"agg::sum(o.amount) = sum(o.amount) AS __quorvel_filter_agg_0",
          "col::o.region = o.region AS __quorvel_filter_col_1_region"}},
        // Without aggregation the call stays, its columns are hidden.
        {"sum(o.amount) > 1", false, "sum(__quorvel_filter_col_0_amount) > 1",
         {"col::o.amount = o.amount AS __quorvel_filter_col_0_amount"}},
        // A quoted column name never reaches the generated name raw.
        {"o.\"Odd Name\" > 1", false, "__quorvel_filter_col_0_odd_name > 1",
         {"col::o.odd name = o.\"Odd Name\" AS __quorvel_filter_col_0_odd_name"}},
        {"amount > 1", false, "__quorvel_filter_col_0_amount > 1",
         {"col::.amount = amount AS __quorvel_filter_col_0_amount"}},
        // An output named like a hidden column (ASCII case aside) is the
        // query's own: the hidden one takes the next free name.
        {"sum(o.amount) > 1 AND o.id > 0", true, "__quorvel_filter_agg_0_3 > 1 AND __quorvel_filter_col_1_id_2 > 0",
         {"agg::sum(o.amount) = sum(o.amount) AS __quorvel_filter_agg_0_3",
          "col::o.id = o.id AS __quorvel_filter_col_1_id_2"},
         {"__QUORVEL_FILTER_AGG_0", "__quorvel_filter_agg_0_2", "__quorvel_filter_col_1_id"}},
    };
    for (const Row& row : rows) {
        // Starts empty for each row, since entries left from an earlier row would show up in the
        // column comparison below.
        HiddenFilterMap hidden;
        std::vector<vsql::Ident> outputs;
        for (const std::string& name : row.outputs) outputs.emplace_back(name);
        vsql::ExprPtr out =
            build_limit_first_filters(parse_expr(row.predicate), row.aggregating, registry, hidden, outputs);
        EXPECT_EQ(vsql::to_sql(*out), row.rewritten) << row.predicate;
        std::vector<std::string> columns;
        // The comparison is ordered, so the map's iteration order is checked along with its
        // contents.
        for (const auto& [key, column] : hidden) {
            columns.push_back(key + " = " + vsql::to_sql(*column.expr) + " AS " + column.name);
        }
        EXPECT_EQ(columns, row.columns) << row.predicate;
    }
}

// The new comparison is joined by AND after the existing predicate, so x > 0 must survive in front
// of it. The operator is printed in SQL form, which turns != into <>.
TEST(StrategyRewrites, SemijoinFiltersStandInWhere) {
    struct Row {
        const char* op;
        const char* where;
    };
    const std::vector<Row> rows = {
        {">", "x > 0 AND r.m > 10"},   {">=", "x > 0 AND r.m >= 10"}, {"<", "x > 0 AND r.m < 10"},
        {"<=", "x > 0 AND r.m <= 10"}, {"=", "x > 0 AND r.m = 10"},   {"!=", "x > 0 AND r.m <> 10"},
    };
    for (const Row& row : rows) {
        // An aggregating SELECT gets the row filter too.
        auto statement = parse_one("SELECT count(*) FROM t WHERE x > 0 GROUP BY y");
        RewriteContext context = new_rewrite_context();
        // Of the five strings, "r" and "m" print as the column r.m, "10" as the right-hand side
        // and the last as the operator; "h" does not appear in the WHERE.
        ASSERT_TRUE(apply_in_semijoin_filters(first_select_mut(*statement), {{"h", "r", "m", "10", row.op}}, true,
                                              context));
        EXPECT_EQ(vsql::to_sql(*first_select_mut(*statement).where), row.where) << row.op;
    }
    // An operator outside the six above must give an error, because a silently dropped filter
    // would leave the policy unapplied.
    auto statement = parse_one("SELECT 1 FROM t");
    RewriteContext context = new_rewrite_context();
    const auto refused = apply_in_semijoin_filters(first_select_mut(*statement), {{"h", "r", "m", "1", "<=>"}}, false,
                                                   context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(display_rewrite_error(refused.error()),
              "unsupported query form: IN semijoin policy rewrite uses unsupported comparison operator");
}

// A shape the rewrite declines is still a successful result: nothing is reported as enforced and
// no join partner is recorded. The planner holds a single policy, so finding 0 in the returned set
// means that policy was covered.
TEST(StrategyRewrites, SubqueryRewritesMarkTheirJoinPartners) {
    const Planner planner = planner_with({{"trades", "sum(trades.t_amount) > 1000"}});
    struct Row {
        const char* sql;
        bool exists;
        bool rewritten;
    };
    // The declined rows include a correlation under OR, a LIMIT inside the subquery, and outer
    // names that clash with the partner's columns. The clash ignores case, as T_ACCT shows, and is
    // also found in ORDER BY and inside another subquery.
    const std::vector<Row> rows = {
        {"SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id)", true, true},
        {"SELECT a_name FROM accounts WHERE a_id IN (SELECT t_acct FROM trades)", false, true},
        // A second EXISTS stays a subquery: one join partner per SELECT.
        {"SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id) AND "
         "EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id + 1)",
         true, true},
        {"SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id OR t_acct IS NULL)",
         true, false},
        {"SELECT a_name FROM accounts WHERE a_id IN (SELECT t_acct FROM trades LIMIT 3)", false, false},
        // A bare outer name equal to a column of the join partner would
        // become ambiguous: the EXISTS stays.
        {"SELECT a_name, agg_0 FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id)", true, false},
        {"SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE trades.t_acct = a_id) "
         "ORDER BY T_ACCT",
         true, false},
        {"SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id) AND "
         "a_id IN (SELECT b_acct FROM branches WHERE b_id = t_acct)",
         true, false},
    };
    for (const Row& row : rows) {
        auto statement = parse_one(row.sql);
        vsql::Select& select = first_select_mut(*statement);
        GeneratedRelations generated;
        bool enforced = false;
        // Gathered before either rewrite touches the tree, so it reflects only the query's own
        // spelling.
        const SpelledNames spelled = spelled_names_of(row.sql, *statement, &planner.catalog);
        if (row.exists) {
            const vsql::Query* owner = statement->as<vsql::QueryStatement>()->query.get();
            auto result = rewrite_exists_subqueries(planner, select, generated, spelled, owner);
            ASSERT_TRUE(result) << row.sql;
            enforced = result.value().contains(0);
        } else {
            auto result = rewrite_in_subqueries(planner, select, spelled);
            ASSERT_TRUE(result) << row.sql;
            enforced = result.value().enforced.contains(0);
            // The IN rewrite hands its comparison back as a filter, one for the rewritten subquery
            // and none when it declines.
            EXPECT_EQ(result.value().filters.size(), row.rewritten ? 1u : 0u) << row.sql;
        }
        EXPECT_EQ(enforced, row.rewritten) << row.sql;
        // The EXISTS rewrite's join partner is left out of the walk; the IN
        // rewrite's is walked like any derived table.
        ASSERT_EQ(generated.size(), row.rewritten && row.exists ? 1u : 0u) << row.sql;
        // Declined rows must skip these checks: their FROM item has no join, so back() would have
        // no element to return.
        if (row.rewritten) {
            if (row.exists) {
                // Compares addresses: the set must point at the very relation node appended as the
                // last join, which the statement owns.
                EXPECT_EQ(*generated.begin(), select.from.front().joins.back().relation.get()) << row.sql;
            }
            EXPECT_EQ(select.from.front().joins.back().relation->kind, vsql::RelationKind::Derived) << row.sql;
            // The remaining EXISTS of the third row is still there.
            const std::string where = select.where ? vsql::to_sql(*select.where) : "";
            // Both sides are booleans, so this also checks that the other rewritten rows have no
            // EXISTS left. When the only predicate was removed, WHERE may be null and is read as
            // empty text.
            EXPECT_EQ(where.find("EXISTS") != std::string::npos,
                      std::string(row.sql).find("a_id + 1") != std::string::npos)
                << row.sql;
        }
    }
}

}  // namespace
}  // namespace quorvel
