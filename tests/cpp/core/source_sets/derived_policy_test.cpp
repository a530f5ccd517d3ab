// The derived-policy pass over parsed statements: which policies a SELECT
// carries out of its derived tables, the hidden columns and the HAVING it
// gets, and what it leaves to the derived tables' own scopes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/aggregates.h"
#include "base/rewrite_stats.h"
#include "registry/registration.h"
#include "source_sets/derived_policy.h"
#include "source_sets/scope_hooks.h"
#include "sql_test_support.h"

namespace quorvel {
namespace {

using testing::parse_one;

PolicyRegistry registry_of(const std::vector<std::pair<std::vector<std::string>, std::string>>& policies,
                           Resolution on_fail = Resolution::remove()) {
    PolicyRegistry registry = new_policy_registry();
    const AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    for (const auto& [sources, constraint] : policies) {
        PolicyRecord record;
        record.sources = sources;
        record.constraint = constraint;
        record.on_fail = on_fail;
        register_policy_spec_unchecked(registry, aggregates, std::move(record));
    }
    return registry;
}

vsql::Select& select_of(vsql::Statement& s) { return *s.as<vsql::QueryStatement>()->query->body->as<vsql::Select>(); }

// The statement after the whole pass, or "error: ..." / "nothing".
std::string after_pass(const PolicyRegistry& registry, const char* sql) {
    const AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    auto statement = parse_one(sql);
    vsql::Select& select = select_of(*statement);
    auto collected = collect_derived_policies(registry, select, aggregates);
    if (!collected) return "error: " + display_rewrite_error(collected.error());
    if (!collected.value()) return "nothing";
    if (auto done = apply_deferred_derived_policies(select, *collected.value(), registry, aggregates); !done) {
        return "error: " + display_rewrite_error(done.error());
    }
    fold_derived_predicates(select, *collected.value());
    return vsql::to_sql(*statement);
}

// The statement after the CTE pass, each reader's checks folded into its
// HAVING, or "error: ...".
std::string after_cte_pass(const PolicyRegistry& registry, const char* sql) {
    const AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    auto statement = parse_one(sql);
    vsql::Query& query = *statement->as<vsql::QueryStatement>()->query;
    auto readers = carry_policies_out_of_ctes(query, registry, aggregates, SqlDialect::DuckDb);
    if (!readers) return "error: " + display_rewrite_error(readers.error());
    for (const CteReader& reader : readers.value()) {
        // (The reader is a SELECT of the statement parsed above.)
        fold_derived_predicates(const_cast<vsql::Select&>(*reader.reader), reader.derived);
    }
    return vsql::to_sql(*statement);
}

// A CTE hands a check on to the SELECTs that aggregate it, through chains of
// CTEs and derived tables, only where every read of it carries the check.
TEST(CtePolicy, CarriesChecksOutOfCtesThatEveryReadHandsOn) {
    const PolicyRegistry sum_orders = registry_of({{{"orders"}, "sum(orders.amount) > 100"}});
    const PolicyRegistry star = registry_of({{{"orders"}, "count(*) >= 3"}});
    struct Case {
        const PolicyRegistry* registry;
        const char* sql;
        const char* expected;
    };
    const Case cases[] = {
        {&sum_orders, "WITH a AS (SELECT id, amount FROM orders), b AS (SELECT id, amount FROM a) "
                      "SELECT count(*) FROM b",
         "WITH a AS (SELECT id, amount FROM orders), b AS (SELECT id, amount FROM a) SELECT count(*) FROM b "
         "HAVING sum(b.amount) > 100"},
        {&star, "WITH a AS (SELECT id FROM orders) SELECT id, count(*) FROM (SELECT id FROM a) d GROUP BY id",
         "WITH a AS (SELECT id FROM orders) SELECT id, count(*) FROM (SELECT id FROM a) AS d GROUP BY id "
         "HAVING count(*) >= 3"},
        // Read by two aggregating SELECTs: each gets the check.
        {&sum_orders, "WITH a AS (SELECT amount FROM orders) SELECT (SELECT max(amount) FROM a), count(*) FROM a",
         "WITH a AS (SELECT amount FROM orders) SELECT (SELECT max(amount) FROM a HAVING sum(a.amount) > 100), "
         "count(*) FROM a HAVING sum(a.amount) > 100"},
        // A column list that names every output names the added column too.
        {&sum_orders, "WITH a(i) AS (SELECT id FROM orders) SELECT count(*) FROM a",
         "WITH a (i, __quorvel_filter_policy_0_orders_amount) AS (SELECT id, orders.amount AS "
         "__quorvel_filter_policy_0_orders_amount FROM orders) SELECT count(*) FROM a "
         "HAVING sum(a.__quorvel_filter_policy_0_orders_amount) > 100"},
        // A read that does not aggregate keeps the policy in the CTE, and in
        // every CTE it reads.
        {&sum_orders, "WITH a AS (SELECT amount FROM orders), b AS (SELECT amount FROM a) "
                      "SELECT count(*) FROM b UNION ALL SELECT amount FROM b",
         "WITH a AS (SELECT amount FROM orders), b AS (SELECT amount FROM a) "
         "SELECT count(*) FROM b UNION ALL SELECT amount FROM b"},
        {&sum_orders, "WITH a AS (SELECT amount FROM orders) SELECT count(*) FROM a UNION ALL TABLE a",
         "WITH a AS (SELECT amount FROM orders) SELECT count(*) FROM a UNION ALL TABLE a"},
        // A body that reads the relation below as a row value would take
        // the added column into that value.
        {&sum_orders, "WITH a AS (SELECT id FROM orders), b AS (SELECT a AS r FROM a) SELECT count(DISTINCT r) FROM b",
         "WITH a AS (SELECT id FROM orders), b AS (SELECT a AS r FROM a) SELECT count(DISTINCT r) FROM b"},
        {&sum_orders, "WITH RECURSIVE a AS (SELECT amount FROM orders) SELECT count(*) FROM a",
         "WITH RECURSIVE a AS (SELECT amount FROM orders) SELECT count(*) FROM a"},
        // A reader inside a derived table reads the CTE through one of its
        // own nested WITH: its check, and its columns, as through any read.
        {&star, "WITH r AS (SELECT * FROM orders) SELECT d.n FROM (WITH c AS (SELECT id FROM r) "
                "SELECT count(c.id) AS n FROM c) d GROUP BY d.n",
         "WITH r AS (SELECT * FROM orders) SELECT d.n FROM (WITH c AS (SELECT id FROM r) "
         "SELECT count(c.id) AS n FROM c HAVING count(*) >= 3) AS d GROUP BY d.n"},
        {&sum_orders, "WITH r AS (SELECT * FROM orders) SELECT * FROM (WITH c AS (SELECT id, amount AS a FROM r) "
                      "SELECT id, sum(a) FROM c GROUP BY id) d",
         "WITH r AS (SELECT orders.amount AS __quorvel_filter_policy_0_orders_amount, * FROM orders) SELECT * FROM "
         "(WITH c AS (SELECT id, amount AS a, r.__quorvel_filter_policy_0_orders_amount AS "
         "__quorvel_filter_policy_0_r___quorvel_filter_p_e03379b466400652 FROM r) SELECT id, sum(a) FROM c GROUP BY id "
         "HAVING sum(c.__quorvel_filter_policy_0_r___quorvel_filter_p_e03379b466400652) > 100) AS d"},
        // A UNION ALL of a branch through the CTE and one direct.
        {&sum_orders, "WITH a AS (SELECT id, amount FROM orders) SELECT id, count(*) FROM (SELECT id, amount FROM a "
                      "UNION ALL SELECT id, amount FROM orders) u GROUP BY id",
         "WITH a AS (SELECT id, amount FROM orders) SELECT id, count(*) FROM (SELECT a.amount AS "
         "__quorvel_filter_policy_0_a_amount, id, amount FROM a UNION ALL SELECT orders.amount AS "
         "__quorvel_filter_policy_0_a_amount, id, amount FROM orders) AS u GROUP BY id "
         "HAVING sum(u.__quorvel_filter_policy_0_a_amount) > 100"},
    };
    for (const Case& c : cases) EXPECT_EQ(after_cte_pass(*c.registry, c.sql), c.expected) << c.sql;
}

// The pass copies a registered constraint's compiled form when it is the
// text as written; a constraint whose averages were decomposed is parsed
// again, once, when it is carried (its hidden column is projected from that
// parse), and every such parse is counted.
TEST(DerivedPolicy, CountsTheConstraintParsesItMakes) {
    const PolicyRegistry one = registry_of({{{"orders"}, "sum(amount) > 100"}});
    const PolicyRegistry two = registry_of({{{"orders"}, "sum(amount) > 100"}, {{"orders"}, "max(amount) < 9"}});
    const PolicyRegistry avg = registry_of({{{"orders"}, "avg(amount) > 100"}});
    const PolicyRegistry mixed = registry_of({{{"orders"}, "avg(amount) > 100"}, {{"orders"}, "sum(amount) > 1"}});
    const PolicyRegistry per_row = registry_of({{{"orders"}, "amount > 100"}});
    struct Case {
        const PolicyRegistry* registry;
        const char* sql;
        std::uint64_t parses;
    };
    const char* carrying = "SELECT r, sum(a) FROM (SELECT * FROM orders) o GROUP BY r";
    const Case cases[] = {
        {&one, carrying, 0},
        {&two, carrying, 0},
        {&avg, carrying, 1},
        {&mixed, carrying, 1},
        {&avg, "SELECT r, sum(a) FROM orders GROUP BY r", 0},
        {&per_row, carrying, 0},
    };
    const AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    for (const Case& c : cases) {
        RewriteStatsSlot stats;
        auto statement = parse_one(c.sql);
        vsql::Select& select = select_of(*statement);
        auto collected = collect_derived_policies(*c.registry, select, aggregates, {}, &stats);
        ASSERT_TRUE(collected.ok()) << c.sql;
        if (collected.value()) {
            ASSERT_TRUE(apply_deferred_derived_policies(select, *collected.value(), *c.registry, aggregates, {}, &stats));
        }
        EXPECT_EQ(copy_rewrite_stats(stats).policy_constraints_parsed_during_rewrite, c.parses) << c.sql;
    }
}

TEST(DerivedPolicy, CarriesAggregateChecksIntoTheOuterHaving) {
    const PolicyRegistry sum_orders = registry_of({{{"orders"}, "sum(amount) > 100"}});
    struct Case {
        const PolicyRegistry* registry;
        const char* sql;
        const char* expected;
    };
    const PolicyRegistry two = registry_of({{{"orders"}, "sum(amount) > 100"}, {{"orders"}, "count(DISTINCT id) >= 3"}});
    const PolicyRegistry avg = registry_of({{{"orders"}, "avg(x) > 5"}});
    const PolicyRegistry filter = registry_of({{{"orders"}, "sum(amount) FILTER (WHERE s = 'x') > 100"}});
    const PolicyRegistry per_row = registry_of({{{"orders"}, "orders.amount > 0"}});
    const PolicyRegistry star = registry_of({{{"orders"}, "count(*) >= 3"}});
    const PolicyRegistry median = registry_of({{{"orders"}, "median(amount) > 3"}});
    const PolicyRegistry qualified = registry_of({{{"orders"}, "sum(orders.amount) > 100"}});
    const PolicyRegistry conjunction = registry_of({{{"orders"}, "sum(amount) > 100 AND count(*) >= 2"}});
    const std::vector<Case> cases = {
        {&sum_orders, "SELECT r, sum(a) FROM (SELECT * FROM orders) o GROUP BY r",
         "SELECT r, sum(a) FROM (SELECT orders.amount AS __quorvel_filter_policy_0_orders_amount, * FROM orders) AS o "
         "GROUP BY r HAVING sum(o.__quorvel_filter_policy_0_orders_amount) > 100"},
        {&sum_orders, "SELECT sum(amt) FROM (SELECT amount AS amt FROM orders) o HAVING count(amt) > 1",
         "SELECT sum(amt) FROM (SELECT amount AS amt FROM orders) AS o HAVING count(amt) > 1 AND sum(o.amt) > 100"},
        // Not aggregating: left alone.
        {&sum_orders, "SELECT * FROM (SELECT * FROM orders) o", "nothing"},
        // The outer scope reads orders itself.
        {&sum_orders, "SELECT count(*) FROM orders JOIN (SELECT * FROM orders) o ON true", "nothing"},
        // No alias, a set operation body: not carried.
        {&sum_orders, "SELECT count(*) FROM (SELECT * FROM orders)", "nothing"},
        {&sum_orders, "SELECT count(*) FROM (SELECT * FROM orders UNION SELECT * FROM orders) o", "nothing"},
        // A relation of the body whose kind keeps the check at the read,
        // beside the table or holding it: nothing carried.
        {&sum_orders, "SELECT r, sum(a) FROM (SELECT o.r, o.a FROM orders o, unnest([1, 2]) u) d GROUP BY r",
         "nothing"},
        {&sum_orders, "SELECT r, sum(a) FROM (SELECT o.r, o.a FROM (orders o CROSS JOIN unnest([1, 2]) u)) d "
                      "GROUP BY r", "nothing"},
        // A join to a table carries it.
        {&sum_orders, "SELECT r, sum(a) FROM (SELECT o.r, o.a FROM orders o JOIN t ON t.r = o.r) d GROUP BY r",
         "SELECT r, sum(a) FROM (SELECT o.r, o.a, o.amount AS __quorvel_filter_policy_0_o_amount FROM orders AS o "
         "JOIN t ON t.r = o.r) AS d GROUP BY r HAVING sum(d.__quorvel_filter_policy_0_o_amount) > 100"},
        // A column list on the alias: the check reads the column by the name
        // the list gives it, or by its own past the list's end.
        {&sum_orders, "SELECT count(*) FROM (SELECT amount FROM orders) o(v)",
         "SELECT count(*) FROM (SELECT amount FROM orders) AS o(v) HAVING sum(o.v) > 100"},
        {&sum_orders, "SELECT count(*) FROM (SELECT id, amount FROM orders) o(i)",
         "SELECT count(*) FROM (SELECT id, amount FROM orders) AS o(i) HAVING sum(o.amount) > 100"},
        // (a list that names every column names the hidden one too)
        {&sum_orders, "SELECT count(*) FROM (SELECT id FROM orders) o(i)",
         "SELECT count(*) FROM (SELECT id, orders.amount AS __quorvel_filter_policy_0_orders_amount FROM orders) "
         "AS o(i, __quorvel_filter_policy_0_orders_amount) HAVING sum(o.__quorvel_filter_policy_0_orders_amount) > "
         "100"},
        // ... not when that name is another column's too, or a wildcard
        // hides which column a name of the list renames
        {&sum_orders, "SELECT count(*) FROM (SELECT id, amount FROM orders) o(amount)", "nothing"},
        {&sum_orders, "SELECT count(*) FROM (SELECT * FROM orders) o(i, a)", "nothing"},
        // An aggregating or DISTINCT derived table keeps its own check.
        {&avg, "SELECT count(*) FROM (SELECT x, count(*) AS n FROM orders GROUP BY x) o", "nothing"},
        {&sum_orders, "SELECT count(*) FROM (SELECT DISTINCT amount FROM orders) o", "nothing"},
        // A user's alias that the rewrite also uses is the user's derived table.
        {&sum_orders, "SELECT count(*) FROM (SELECT amount FROM orders) exists_subquery",
         "SELECT count(*) FROM (SELECT amount FROM orders) AS exists_subquery "
         "HAVING sum(exists_subquery.amount) > 100"},
        {&two, "SELECT count(*) FROM (SELECT id, amount FROM orders) o",
         "SELECT count(*) FROM (SELECT id, amount FROM orders) AS o "
         "HAVING sum(o.amount) > 100 AND count(DISTINCT o.id) >= 3"},
        // FILTER would be lost in the rebuilt call; per-row constraints need no carrying.
        {&filter, "SELECT count(*) FROM (SELECT * FROM orders) o", "nothing"},
        {&per_row, "SELECT count(*) FROM (SELECT * FROM orders) o", "nothing"},
        {&median, "SELECT count(*) FROM (SELECT * FROM orders) o", "nothing"},
        // count(*) needs no column: the outer group's count(*) counts the
        // rows the derived table hands on.
        {&star, "SELECT count(*) FROM (SELECT * FROM orders) o",
         "SELECT count(*) FROM (SELECT * FROM orders) AS o HAVING count(*) >= 3"},
        {&star, "SELECT r, count(*) FROM (SELECT r FROM (SELECT r FROM orders) a) o GROUP BY r",
         "SELECT r, count(*) FROM (SELECT r FROM (SELECT r FROM orders) AS a) AS o GROUP BY r HAVING count(*) >= 3"},
        // Through derived tables nested in derived tables, each passing the
        // column on; a conjunction carries each of its terms.
        {&sum_orders, "SELECT count(*) FROM (SELECT a.id FROM (SELECT id, amount FROM orders) a) o",
         "SELECT count(*) FROM (SELECT a.id, a.amount AS __quorvel_filter_policy_0_a_amount FROM "
         "(SELECT id, amount FROM orders) AS a) AS o HAVING sum(o.__quorvel_filter_policy_0_a_amount) > 100"},
        {&conjunction, "SELECT count(*) FROM (SELECT id, amount FROM orders) o",
         "SELECT count(*) FROM (SELECT id, amount FROM orders) AS o HAVING sum(o.amount) > 100 AND count(*) >= 2"},
        // A UNION ALL of reads: each branch projects the argument first,
        // under the first branch's name.
        {&sum_orders, "SELECT count(*) FROM (SELECT id FROM orders UNION ALL SELECT id FROM orders x) o",
         "SELECT count(*) FROM (SELECT orders.amount AS __quorvel_filter_policy_0_orders_amount, id FROM orders "
         "UNION ALL SELECT x.amount AS __quorvel_filter_policy_0_orders_amount, id FROM orders AS x) AS o "
         "HAVING sum(o.__quorvel_filter_policy_0_orders_amount) > 100"},
        // A branch of another table mixes rows of its own into the groups.
        {&sum_orders, "SELECT count(*) FROM (SELECT id FROM orders UNION ALL SELECT id FROM items) o",
         "error: unsupported query form: a policy over aggregates ('sum(amount) > 100') whose check of groups is "
         "carried through the derived table 'o', where a UNION ALL branch that reads none of the policy's rows mixes "
         "rows of its own into the groups the check judges"},
        // An expression argument gets a hidden column named after its text.
        {&avg, "SELECT count(*) FROM (SELECT x FROM orders) o",
         "SELECT count(*) FROM (SELECT x FROM orders) AS o HAVING avg(o.x) > 5"},
        // The policy's qualifier becomes the name the derived table reads its
        // source under; a source read twice there stays with that scope.
        {&qualified, "SELECT count(*) FROM (SELECT x.id FROM orders x) o",
         "SELECT count(*) FROM (SELECT x.id, x.amount AS __quorvel_filter_policy_0_x_amount FROM orders AS x) AS o "
         "HAVING sum(o.__quorvel_filter_policy_0_x_amount) > 100"},
        {&qualified, "SELECT count(*) FROM (SELECT orders.amount FROM main.orders) o",
         "SELECT count(*) FROM (SELECT orders.amount FROM main.orders) AS o HAVING sum(o.amount) > 100"},
        {&qualified, "SELECT count(*) FROM (SELECT x.id FROM orders x JOIN orders y ON true) o", "nothing"},
        // An output of the statement's named like the added column is its
        // own: the added one takes the next name (first, beside a wildcard
        // whose columns nothing tells).
        {&sum_orders, "SELECT count(*) FROM (SELECT 1 AS __quorvel_filter_policy_0_orders_amount, * FROM orders) o",
         "SELECT count(*) FROM (SELECT orders.amount AS __quorvel_filter_policy_0_orders_amount_2, 1 AS "
         "__quorvel_filter_policy_0_orders_amount, * FROM orders) AS o HAVING "
         "sum(o.__quorvel_filter_policy_0_orders_amount_2) > 100"},
        {&sum_orders, "SELECT count(*) FROM (SELECT id AS __QUORVEL_FILTER_POLICY_0_ORDERS_AMOUNT FROM orders) o",
         "SELECT count(*) FROM (SELECT id AS __QUORVEL_FILTER_POLICY_0_ORDERS_AMOUNT, orders.amount AS "
         "__quorvel_filter_policy_0_orders_amount_2 FROM orders) AS o HAVING "
         "sum(o.__quorvel_filter_policy_0_orders_amount_2) > 100"},
        // A bare column of the one table read stands for the policy's column,
        // unless an alias of the projection is named like it.
        {&sum_orders, "SELECT count(*) FROM (SELECT 1000 AS amount, amount AS amt FROM orders) o",
         "SELECT count(*) FROM (SELECT 1000 AS amount, amount AS amt, orders.amount AS "
         "__quorvel_filter_policy_0_orders_amount FROM orders) AS o HAVING "
         "sum(o.__quorvel_filter_policy_0_orders_amount) > 100"},
        {&sum_orders, "SELECT count(*) FROM (SELECT amount AS amt FROM orders JOIN items ON true) o",
         "SELECT count(*) FROM (SELECT amount AS amt, orders.amount AS __quorvel_filter_policy_0_orders_amount FROM "
         "orders JOIN items ON TRUE) AS o HAVING sum(o.__quorvel_filter_policy_0_orders_amount) > 100"},
    };
    for (const Case& c : cases) EXPECT_EQ(after_pass(*c.registry, c.sql), c.expected) << c.sql;
    // KILL is judged over the groups too (the walk puts its check in the
    // KILL wrap rather than HAVING).
    EXPECT_EQ(after_pass(registry_of({{{"orders"}, "sum(amount) > 100"}}, Resolution::kill()),
                         "SELECT count(*) FROM (SELECT * FROM orders) o"),
              "SELECT count(*) FROM (SELECT orders.amount AS __quorvel_filter_policy_0_orders_amount, * FROM orders) "
              "AS o HAVING sum(o.__quorvel_filter_policy_0_orders_amount) > 100");
}

TEST(DerivedPolicy, RunningThePassTwiceAddsNothingTwice) {
    const PolicyRegistry registry = registry_of({{{"orders"}, "sum(price * qty) > 100"}});
    const AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    auto statement = parse_one("SELECT r, count(*) FROM (SELECT * FROM orders) o GROUP BY r");
    vsql::Select& select = select_of(*statement);
    for (int run = 0; run < 2; ++run) {
        auto collected = collect_derived_policies(registry, select, aggregates);
        ASSERT_TRUE(collected && collected.value());
        ASSERT_TRUE(apply_deferred_derived_policies(select, *collected.value(), registry, aggregates));
    }
    EXPECT_EQ(vsql::to_sql(*statement),
              "SELECT r, count(*) FROM (SELECT orders.price * orders.qty AS "
              "__quorvel_filter_policy_0_orders_price___orders_qty, * FROM orders) AS o GROUP BY r");
}

TEST(DerivedPolicy, CarriedIdsBelongToTheCarryingDerivedTableOnly) {
    const PolicyRegistry registry = registry_of({{{"orders"}, "sum(amount) > 100"}});
    const AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    auto statement = parse_one(
        "SELECT count(*) FROM (SELECT amount FROM orders) o1 JOIN (SELECT amount FROM orders) o2 ON true");
    vsql::Select& select = select_of(*statement);
    auto collected = collect_derived_policies(registry, select, aggregates);
    ASSERT_TRUE(collected && collected.value());
    const auto& first = *select.from[0].relation->as<vsql::DerivedTable>()->subquery->body->as<vsql::Select>();
    const auto& second = *select.from[0].joins[0].relation->as<vsql::DerivedTable>()->subquery->body->as<vsql::Select>();
    // Each read carries the policy, as a join of two reads of the table
    // checks each over the groups.
    EXPECT_EQ(carried_policy_ids_for(*collected.value(), first), (PolicyIdSet64{0}));
    EXPECT_EQ(carried_policy_ids_for(*collected.value(), second), (PolicyIdSet64{0}));
    EXPECT_EQ(collected.value()->derived_predicates.size(), 2u);
    EXPECT_TRUE(carried_policy_ids_for(*collected.value(), select).empty());
}

// SELECT r, sum(a) FROM (SELECT * FROM orders) o GROUP BY r UNION ALL SELECT r, a FROM orders:
// the carried policy is left out of the carrying SELECT and of the derived
// table's body only; the other side of the UNION, a subquery, and the other
// derived tables plan it.
TEST(DerivedPolicy, CarriedIdsNeverReachUnrelatedScopes) {
    const PolicyRegistry registry = registry_of({{{"orders"}, "sum(a) > 100"}});
    const AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    auto statement = parse_one(
        "SELECT r, sum(a), (SELECT count(*) FROM orders) FROM (SELECT * FROM orders) o GROUP BY r "
        "UNION ALL SELECT r, a FROM orders");
    auto& op = *statement->as<vsql::QueryStatement>()->query->body->as<vsql::SetOperation>();
    auto& left = *op.left->as<vsql::Select>();
    const auto& right = *op.right->as<vsql::Select>();
    const auto& body = *left.from[0].relation->as<vsql::DerivedTable>()->subquery->body->as<vsql::Select>();
    const auto& scalar =
        *left.projection[2].expr->as<vsql::SubqueryExpr>()->subquery->body->as<vsql::Select>();
    auto collected = collect_derived_policies(registry, left, aggregates);
    ASSERT_TRUE(collected && collected.value());
    RewriteContext context = new_rewrite_context();
    record_carried_policies(context, *collected.value());
    EXPECT_EQ(carried_policy_ids_for_planning(context, left, &*collected.value()), (PolicyIdSet64{0}));
    EXPECT_EQ(carried_policy_ids_for_planning(context, body, nullptr), (PolicyIdSet64{0}));
    EXPECT_TRUE(carried_policy_ids_for_planning(context, right, nullptr).empty());
    EXPECT_TRUE(carried_policy_ids_for_planning(context, scalar, nullptr).empty());
    EXPECT_TRUE(context.derived_policy_ids.empty());
}

// A branch planner numbers its policies from 0: host policy 0 carried out of
// a derived table must not leave out branch policy 0, which is another one.
TEST(BranchPolicyIds, HostIdsMapOnlyToTheBranchPoliciesMadeFromThem) {
    BranchPolicies branches;
    branches.push_back(BranchPolicy{{}, nullptr, 3});
    branches.push_back(BranchPolicy{{}, nullptr, 0});
    branches.push_back(BranchPolicy{{}, nullptr, 0});
    branches.push_back(BranchPolicy{{}, nullptr, std::nullopt});
    EXPECT_EQ(branch_policy_ids(branches, {0}), (PolicyIdSet64{1, 2}));
    EXPECT_EQ(branch_policy_ids(branches, {1}), PolicyIdSet64{});
    EXPECT_EQ(branch_policy_ids(branches, {3, 7}), (PolicyIdSet64{0}));
}

}  // namespace
}  // namespace quorvel
