// The partial-push strategy through the transform pipeline: the forms it
// prints for scans, groups and limited groups, the null-safe key join per
// dialect, the ORDER BY repeated over output names, the query's own WITH list
// first, the ON FAIL actions of its policy query, row policies in both
// queries, nested scopes rewritten in place, and every shape it refuses
// rather than leave a policy unapplied.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_snapshot.h"
#include "planner/planner.h"
#include "planner/transform.h"
#include "registry/registration.h"
#include "rewriter/strategies/partial_push_parts.h"
#include "sql/parsing.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

void add_policy(Planner& planner, std::vector<std::string> sources, std::string constraint,
                Resolution on_fail = Resolution::remove()) {
    PolicyRecord record;
    record.sources = std::move(sources);
    record.constraint = std::move(constraint);
    record.on_fail = std::move(on_fail);
    auto id = register_policy_spec(
        RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, planner.default_dialect},
        std::move(record));
    ASSERT_TRUE(id.ok()) << display_rewrite_error(id.error());
}

// One non-distributive policy on sales: the strategy takes it unasked.
Planner median_planner() {
    Planner planner = new_planner();
    add_policy(planner, {"sales"}, "median(sales.amount) > 10");
    return planner;
}

struct Outcome {
    std::string text;  // the output, or the error's display text
    std::string kind;  // "" on success
};

Outcome run(const Planner& planner, std::string_view sql, bool use_partial_push = false,
            std::optional<SqlDialect> dialect = std::nullopt) {
    TransformOptions options;
    options.use_partial_push = use_partial_push;
    options.dialect = dialect;
    auto result = run_transform_registered(planner, sql, std::move(options));
    if (result) return {result.value(), ""};
    return {display_rewrite_error(result.error()), std::string(error_kind_text(result.error()))};
}

struct Case {
    const char* sql;
    const char* expected;  // the rewrite, or the refusal's display text
};

void expect_cases(const Planner& planner, const std::vector<Case>& cases, bool use_partial_push = false,
                  std::optional<SqlDialect> dialect = std::nullopt) {
    for (const Case& c : cases) {
        const Outcome outcome = run(planner, c.sql, use_partial_push, dialect);
        EXPECT_EQ(outcome.text, c.expected) << c.sql;
    }
}

// Each GROUP BY key matched to the item it leaves the SELECT under; a bare
// key matched only by an output's name serves where no input column of that
// name exists, or where the dialect (ClickHouse) groups by the output.
TEST(PartialPush, GroupByKeysLeaveTheSelectUnderStableNames) {
    CatalogSnapshot snapshot;
    CatalogTableInfo t;
    t.columns = {"region", "r", "x", "a", "b"};
    snapshot.tables.insert_or_assign("t", t);
    const CatalogIndex catalog = build_catalog_from_snapshot(std::move(snapshot));
    struct Row {
        const char* select;
        SqlDialect dialect;
        std::vector<std::pair<std::string, std::string>> keys;  // empty with error
        bool refused;
    };
    const SqlDialect duckdb = SqlDialect::DuckDb;
    const std::vector<Row> rows = {
        {"SELECT t.region, sum(x) AS total FROM t GROUP BY t.region", duckdb, {{"region", "t.region"}}, false},
        {"SELECT upper(r) AS ur FROM t GROUP BY ur", duckdb, {{"ur", "upper(r)"}}, false},
        {"SELECT upper(r), count(*) FROM t GROUP BY upper(r)", duckdb, {{"upper(r)", "upper(r)"}}, false},
        {"SELECT a FROM t GROUP BY ALL", duckdb, {}, false},
        {"SELECT a FROM t GROUP BY 1", duckdb, {{"a", "a"}}, false},
        {"SELECT upper(r) AS ur, b, count(*) FROM t GROUP BY 2, 1", duckdb, {{"b", "b"}, {"ur", "upper(r)"}}, false},
        {"SELECT upper(r) FROM t GROUP BY 1", duckdb, {}, true},
        {"SELECT b FROM t GROUP BY a", duckdb, {}, true},
        {"SELECT a FROM t GROUP BY t.a", duckdb, {}, true},
        // an output named like an input column: the engine groups by the
        // input column, except ClickHouse
        {"SELECT upper(r) AS r FROM t GROUP BY r", duckdb, {}, true},
        {"SELECT upper(r) AS r FROM t GROUP BY r", SqlDialect::ClickHouse, {{"r", "upper(r)"}}, false},
        {"SELECT t.region, sum(x) AS total FROM t GROUP BY region", duckdb, {}, true},
        {"SELECT region FROM t GROUP BY \"Region\"", duckdb, {}, true},
        {"SELECT upper(r) AS k FROM unknown GROUP BY k", duckdb, {}, true},
    };
    for (const Row& row : rows) {
        Result<vsql::StatementPtr, SqlParseError> parsed = parse_single_statement(row.select, row.dialect);
        ASSERT_TRUE(parsed.ok()) << row.select;
        const auto& query = *static_cast<const vsql::QueryStatement&>(*parsed.value()).query;
        auto keys = partial_push_parts::partial_push_keys(*query.body->as<vsql::Select>(), catalog, row.dialect);
        if (row.refused) {
            ASSERT_FALSE(keys) << row.select;
            EXPECT_EQ(display_rewrite_error(keys.error()),
                      "unsupported query form: partial-push requires GROUP BY expressions to be projected in SELECT "
                      "with stable output names");
            continue;
        }
        ASSERT_TRUE(keys) << row.select << ": " << display_rewrite_error(keys.error());
        std::vector<std::pair<std::string, std::string>> got;
        for (const PartialPushKey& key : *keys) {
            got.emplace_back(key.output_name.value, vsql::to_sql(*key.expression));
        }
        EXPECT_EQ(got, row.keys) << row.select;
    }
}

TEST(PartialPush, ScansGroupsAndLimitedGroupsPrintTheirForms) {
    expect_cases(median_planner(), {
        // The groups joined to those whose policy holds, NULL keys included.
        {"SELECT region, median(amount) FROM sales GROUP BY region",
         "WITH base_query AS (SELECT region, median(amount) AS median_amount FROM sales GROUP BY region), "
         "policy_eval AS (SELECT region AS region FROM sales GROUP BY region HAVING median(sales.amount) > 10) "
         "SELECT base_query.* FROM base_query JOIN policy_eval "
         "ON base_query.region IS NOT DISTINCT FROM policy_eval.region"},
        // A scan: one policy row or none, all rows or none.
        {"SELECT * FROM sales WHERE x > 0",
         "WITH base_query AS (SELECT * FROM sales WHERE x > 0), policy_eval AS (SELECT 1 AS "
         "__quorvel_partial_push_key FROM sales WHERE x > 0 HAVING median(sales.amount) > 10) SELECT base_query.* "
         "FROM base_query CROSS JOIN policy_eval"},
        {"SELECT upper(r), count(*) FROM sales GROUP BY upper(r)",
         "WITH base_query AS (SELECT upper(r) AS upper_r, count(*) AS \"count_*\" FROM sales GROUP BY upper(r)), "
         "policy_eval AS (SELECT upper(r) AS upper_r FROM sales GROUP BY upper(r) HAVING median(sales.amount) > 10) "
         "SELECT base_query.* FROM base_query JOIN policy_eval ON base_query.upper_r IS NOT DISTINCT FROM "
         "policy_eval.upper_r"},
        // Quoted keys keep their quotes, the table's alias reads the policy,
        // the ORDER BY comes again over output names and ordinals.
        {"SELECT \"Region\", count(*) AS n FROM sales s GROUP BY \"Region\" ORDER BY n DESC, 1",
         "WITH base_query AS (SELECT \"Region\", count(*) AS n FROM sales AS s GROUP BY \"Region\" ORDER BY n DESC, "
         "1), policy_eval AS (SELECT \"Region\" AS \"Region\" FROM sales AS s GROUP BY \"Region\" HAVING "
         "median(s.amount) > 10) SELECT base_query.* FROM base_query JOIN policy_eval ON base_query.\"Region\" IS "
         "NOT DISTINCT FROM policy_eval.\"Region\" ORDER BY base_query.n DESC, 1"},
        // Limits once, after the join; HAVING stays in the base query.
        {"SELECT region, median(amount) AS m FROM sales GROUP BY region HAVING count(*) > 1 ORDER BY region "
         "LIMIT 10 OFFSET 2",
         "WITH base_query AS (SELECT region, median(amount) AS m FROM sales GROUP BY region HAVING count(*) > 1), "
         "policy_eval AS (SELECT region AS region, median(sales.amount) AS vek FROM sales GROUP BY region HAVING "
         "median(sales.amount) > 10), cte AS (SELECT base_query.*, policy_eval.vek AS vek FROM base_query JOIN "
         "policy_eval ON base_query.region IS NOT DISTINCT FROM policy_eval.region ORDER BY base_query.region "
         "LIMIT 10 OFFSET 2) SELECT region, m FROM cte WHERE vek > 10 ORDER BY region"},
        {"SELECT count(*) FROM sales LIMIT 1",
         "WITH base_query AS (SELECT count(*) AS \"count_*\" FROM sales), policy_eval AS (SELECT 1 AS "
         "__quorvel_partial_push_key, median(sales.amount) AS vek FROM sales HAVING median(sales.amount) > 10), "
         "cte AS (SELECT base_query.*, policy_eval.vek AS vek FROM base_query CROSS JOIN policy_eval LIMIT 1) "
         "SELECT \"count_*\" FROM cte WHERE vek > 10"},
        // The query's own CTEs come first, visible to both queries.
        {"WITH c AS (SELECT 1 AS one) SELECT region, count(*) AS n FROM sales, c GROUP BY region",
         "WITH c AS (SELECT 1 AS one), base_query AS (SELECT region, count(*) AS n FROM sales, c GROUP BY region), "
         "policy_eval AS (SELECT region AS region FROM sales, c GROUP BY region HAVING median(sales.amount) > 10) "
         "SELECT base_query.* FROM base_query JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM "
         "policy_eval.region"},
    });
}

TEST(PartialPush, KeysJoinNullSafelyInEachDialect) {
    const Planner planner = median_planner();
    const char* sql = "SELECT region, count(*) AS n FROM sales GROUP BY region";
    const std::string tail = "FROM sales GROUP BY region HAVING median(sales.amount) > 10) SELECT base_query.* "
                             "FROM base_query JOIN policy_eval ON base_query.region ";
    const std::string head = "WITH base_query AS (SELECT region, count(*) AS n FROM sales GROUP BY region), "
                             "policy_eval AS (SELECT region AS region ";
    EXPECT_EQ(run(planner, sql, false, SqlDialect::Sqlite).text, head + tail + "IS policy_eval.region");
    for (const SqlDialect dialect : {SqlDialect::PostgreSql, SqlDialect::ClickHouse, SqlDialect::Generic}) {
        EXPECT_EQ(run(planner, sql, false, dialect).text, head + tail + "IS NOT DISTINCT FROM policy_eval.region");
    }
    // Without keys SQLite's policy query aggregates its key column.
    EXPECT_NE(run(planner, "SELECT * FROM sales", false, SqlDialect::Sqlite)
                  .text.find("SELECT max(1) AS __quorvel_partial_push_key FROM sales HAVING"),
              std::string::npos);
}

// The CTEs and the key the rewrite adds take the first of their names and
// its forms with _2, _3, ... that the statement spells nowhere: a query's own
// relation of such a name is read as any other (the policy query's copy of a
// subquery reads the table, not the rewrite's CTE).
TEST(PartialPush, TheStatementsOwnNamesAreLeftToIt) {
    Planner planner = median_planner();
    expect_cases(planner, {
        {"WITH base_query AS (SELECT 1) SELECT count(*) FROM sales",
         "WITH base_query AS (SELECT 1), base_query_2 AS (SELECT count(*) AS \"count_*\" FROM sales), policy_eval AS "
         "(SELECT 1 AS __quorvel_partial_push_key FROM sales HAVING median(sales.amount) > 10) SELECT base_query_2.* "
         "FROM base_query_2 CROSS JOIN policy_eval"},
        {"SELECT count(*) FROM sales JOIN cte ON sales.id = cte.id",
         "WITH base_query AS (SELECT count(*) AS \"count_*\" FROM sales JOIN cte ON sales.id = cte.id), policy_eval AS "
         "(SELECT 1 AS __quorvel_partial_push_key FROM sales JOIN cte ON sales.id = cte.id HAVING "
         "median(sales.amount) > 10) SELECT base_query.* FROM base_query CROSS JOIN policy_eval"},
        {"SELECT region, count(*) AS n FROM sales WHERE region IN (SELECT region FROM base_query) GROUP BY region",
         "WITH base_query_2 AS (SELECT region, count(*) AS n FROM sales WHERE region IN (SELECT region FROM "
         "base_query) GROUP BY region), policy_eval AS (SELECT region AS region FROM sales WHERE region IN (SELECT "
         "region FROM base_query) GROUP BY region HAVING median(sales.amount) > 10) SELECT base_query_2.* FROM "
         "base_query_2 JOIN policy_eval ON base_query_2.region IS NOT DISTINCT FROM policy_eval.region"},
        {"SELECT region, count(*) AS n, (SELECT count(*) FROM policy_eval) AS m FROM sales GROUP BY region",
         "WITH base_query AS (SELECT region, count(*) AS n, (SELECT count(*) FROM policy_eval) AS m FROM sales GROUP "
         "BY region), policy_eval_2 AS (SELECT region AS region FROM sales GROUP BY region HAVING "
         "median(sales.amount) > 10) SELECT base_query.* FROM base_query JOIN policy_eval_2 ON base_query.region IS "
         "NOT DISTINCT FROM policy_eval_2.region"},
        {"SELECT count(*) AS __quorvel_partial_push_key FROM sales",
         "WITH base_query AS (SELECT count(*) AS __quorvel_partial_push_key FROM sales), policy_eval AS (SELECT 1 AS "
         "__quorvel_partial_push_key_2 FROM sales HAVING median(sales.amount) > 10) SELECT base_query.* FROM "
         "base_query CROSS JOIN policy_eval"},
        // the measured side beside a LIMIT, and an output of the hidden
        // columns' kind, returned as any other
        {"SELECT region, count(*) AS vek, max(a) AS __quorvel_filter_m FROM sales GROUP BY region LIMIT 5",
         "WITH base_query AS (SELECT region, count(*) AS vek, max(a) AS __quorvel_filter_m FROM sales GROUP BY "
         "region), policy_eval AS (SELECT region AS region, median(sales.amount) AS vek_2 FROM sales GROUP BY region "
         "HAVING median(sales.amount) > 10), cte AS (SELECT base_query.*, policy_eval.vek_2 AS vek_2 FROM base_query "
         "JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM policy_eval.region LIMIT 5) SELECT region, vek, "
         "__quorvel_filter_m FROM cte WHERE vek_2 > 10"},
    });
}

TEST(PartialPush, ShapesItCannotEnforceAreRefused) {
    Planner planner = median_planner();
    expect_cases(planner, {
        {"SELECT a FROM sales UNION SELECT a FROM u", "unsupported query form: partial-push requires a SELECT body"},
        {"SELECT * FROM (SELECT * FROM sales) d WHERE d.a > 0",
         "unsupported query form: partial-push finds no policy over the tables named directly in the query's "
         "SELECT or in its IN and EXISTS subqueries"},
        {"SELECT * FROM orders WHERE id NOT IN (SELECT id FROM sales)",
         "unsupported query form: partial-push finds no policy over the tables named directly in the query's "
         "SELECT or in its IN and EXISTS subqueries"},
        {"WITH sales AS (SELECT 1 AS amount) SELECT count(*) FROM sales",
         "unsupported query form: a CTE named like the policed table 'sales' in a partial-push rewrite is not "
         "supported yet"},
        {"SELECT region, count(*) FROM sales GROUP BY region, a",
         "unsupported query form: partial-push requires GROUP BY expressions to be projected in SELECT with stable "
         "output names"},
        {"SELECT region, count(*) AS n FROM sales GROUP BY 3",
         "unsupported query form: partial-push of a GROUP BY position past the SELECT's outputs"},
        {"SELECT region, a, count(*) AS n FROM sales GROUP BY a, 1",
         "unsupported query form: partial-push of a GROUP BY whose positions name other keys in the policy query "
         "is not supported yet"},
        {"SELECT region, count(*) FROM sales GROUP BY ALL",
         "unsupported query form: GROUP BY ALL in a partial-push rewrite is not supported yet"},
        {"SELECT region, count(*) AS n FROM sales GROUP BY region ORDER BY sum(amount)",
         "unsupported query form: ORDER BY sum(amount), which names no single output column, in a partial-push "
         "rewrite is not supported yet"},
    });
    // A query wrapped whole, or read through CTEs that read its tables
    // whole, is judged as the query it stands for.
    expect_cases(planner, {
        {"SELECT * FROM (SELECT * FROM sales) d",
         "SELECT * FROM (WITH base_query AS (SELECT * FROM sales), policy_eval AS (SELECT 1 AS "
         "__quorvel_partial_push_key FROM sales HAVING median(sales.amount) > 10) SELECT base_query.* FROM "
         "base_query CROSS JOIN policy_eval) AS d"},
        {"WITH s AS (SELECT * FROM sales) SELECT region, count(*) AS n FROM s GROUP BY region",
         "WITH base_query AS (SELECT region, count(*) AS n FROM sales AS s GROUP BY region), policy_eval AS (SELECT "
         "region AS region FROM sales AS s GROUP BY region HAVING median(s.amount) > 10) SELECT base_query.* FROM "
         "base_query JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM policy_eval.region"},
    });
    // A query that does not aggregate, with LIMIT, under REMOVE alone: it is
    // rewritten as without the limit (its policies judge the rows it reads,
    // the IN subquery's in their own scope), wildcard or not, and the limit
    // chooses among the rows kept.
    expect_cases(planner, {
        {"SELECT a FROM orders WHERE k IN (SELECT k FROM sales) LIMIT 5",
         "WITH base_query AS (SELECT a FROM orders WHERE k IN (SELECT k FROM sales WHERE (SELECT median(sales.amount) "
         "> 10 FROM sales))), policy_eval AS (SELECT max(1) AS __quorvel_partial_push_key FROM orders WHERE k IN "
         "(SELECT k FROM sales WHERE (SELECT median(sales.amount) > 10 FROM sales))) SELECT base_query.* FROM "
         "base_query CROSS JOIN policy_eval LIMIT 5"},
        {"SELECT * FROM sales LIMIT 5",
         "WITH base_query AS (SELECT * FROM sales), policy_eval AS (SELECT 1 AS __quorvel_partial_push_key FROM sales "
         "HAVING median(sales.amount) > 10) SELECT base_query.* FROM base_query CROSS JOIN policy_eval LIMIT 5"},
    });
}

TEST(PartialPush, NestedScopesHaveTheirPoliciesAppliedWhereTheyStand) {
    expect_cases(median_planner(), {
        // The IN subquery's scope checks its own read of sales; the input and
        // the policy query read the same checked subquery, and the policy
        // query, with nothing to judge itself, is one row.
        {"SELECT * FROM orders WHERE id IN (SELECT id FROM sales)",
         "WITH base_query AS (SELECT * FROM orders WHERE id IN (SELECT id FROM sales WHERE (SELECT "
         "median(sales.amount) > 10 FROM sales))), policy_eval AS (SELECT max(1) AS __quorvel_partial_push_key "
         "FROM orders WHERE id IN (SELECT id FROM sales WHERE (SELECT median(sales.amount) > 10 FROM sales))) SELECT "
         "base_query.* FROM base_query CROSS JOIN policy_eval"},
        {"SELECT region, count(*) FROM sales WHERE amount > (SELECT avg(amount) FROM sales) GROUP BY region",
         "WITH base_query AS (SELECT region, count(*) AS \"count_*\" FROM sales WHERE amount > (SELECT avg(amount) "
         "FROM sales HAVING median(sales.amount) > 10) GROUP BY region), policy_eval AS (SELECT region AS region "
         "FROM sales WHERE amount > (SELECT avg(amount) FROM sales HAVING median(sales.amount) > 10) GROUP BY "
         "region HAVING median(sales.amount) > 10) SELECT base_query.* FROM base_query JOIN policy_eval ON "
         "base_query.region IS NOT DISTINCT FROM policy_eval.region"},
        // A query that does not aggregate chooses among the rows its policies
        // keep, judged as without the limit.
        {"SELECT a FROM sales LIMIT 5",
         "WITH base_query AS (SELECT a FROM sales), policy_eval AS (SELECT 1 AS __quorvel_partial_push_key FROM sales "
         "HAVING median(sales.amount) > 10) SELECT base_query.* FROM base_query CROSS JOIN policy_eval LIMIT 5"},
    });
}

TEST(PartialPush, OnFailActionsJudgeThePolicyQuerysGroups) {
    Planner kill = new_planner();
    add_policy(kill, {"sales"}, "median(sales.amount) > 10", Resolution::kill());
    Planner udf = new_planner();
    add_policy(udf, {"sales"}, "median(sales.amount) > 10", Resolution::udf("fix_group"));
    Planner relation = new_planner();
    add_policy(relation, {"sales"}, "median(sales.amount) > 10", Resolution::relation_udf("audit"));
    const char* grouped = "SELECT region, count(*) AS n FROM sales GROUP BY region";
    const std::string base = "WITH base_query AS (SELECT region, count(*) AS n FROM sales GROUP BY region), ";
    const std::string join =
        " SELECT base_query.* FROM base_query JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM "
        "policy_eval.region";
    EXPECT_EQ(run(kill, grouped).text,
              base + "policy_eval AS (SELECT * FROM (WITH t1 AS (SELECT region AS region, median(sales.amount) > 10 "
                     "AS __quorvel_policy_pass FROM sales GROUP BY region) SELECT t1.region FROM t1 WHERE "
                     "t1.__quorvel_policy_pass OR CASE WHEN t1.__quorvel_policy_pass IS NOT TRUE THEN quorvel_kill() "
                     "ELSE TRUE END) AS __quorvel_kill)" + join);
    EXPECT_NE(run(udf, grouped).text.find("SELECT fix_group(t1.region) AS region FROM t1 WHERE "
                                          "t1.__quorvel_policy_pass IS NOT TRUE"),
              std::string::npos);
    EXPECT_EQ(run(relation, grouped).text,
              base + "policy_eval AS (WITH __quorvel_relation_input AS (SELECT region AS region, "
                     "(median(sales.amount) > 10) IS NOT TRUE AS __quorvel_relation_violation FROM sales GROUP BY "
                     "region), __quorvel_relation_agg AS (SELECT "
                     "bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS __quorvel_batch_violation "
                     "FROM __quorvel_relation_input) SELECT __quorvel_relation_input.region FROM "
                     "__quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
                     "audit(__quorvel_relation_agg.__quorvel_batch_violation))" + join);
    // The policy query keeps the input's HAVING: the actions judge the groups
    // the result shows. A HAVING over an output alias, which the policy
    // query does not project, and a QUALIFY, whose windows read the groups
    // the REMOVE predicates would change, are refused; a UDF's replacement
    // keys no other policy judges again.
    const std::pair<const Planner*, const char*> judged[] = {
        // (a kill is true for the groups the HAVING drops)
        {&kill, "(median(sales.amount) > 10) OR (count(*) > 1) IS NOT TRUE AS __quorvel_policy_pass FROM sales "
                "GROUP BY region HAVING count(*) > 1)"},
        {&udf, "median(sales.amount) > 10 AS __quorvel_policy_pass FROM sales GROUP BY region HAVING count(*) > 1)"},
        {&relation, "AS __quorvel_relation_violation FROM sales GROUP BY region HAVING count(*) > 1)"},
    };
    for (const auto& [planner, policy_query] : judged) {
        const std::string text =
            run(*planner, "SELECT region, count(*) AS n FROM sales GROUP BY region HAVING count(*) > 1").text;
        EXPECT_NE(text.find(policy_query), std::string::npos) << text;
        EXPECT_EQ(run(*planner, "SELECT region, count(*) AS n FROM sales GROUP BY region HAVING n > 1").text,
                  "unsupported query form: ON FAIL KILL, UDF or RELATION UDF on a partial-push query whose HAVING "
                  "reads an output alias is not supported yet");
        EXPECT_EQ(run(*planner, "SELECT region, count(*) AS n FROM sales GROUP BY region QUALIFY n > 1").text,
                  "unsupported query form: ON FAIL KILL, UDF or RELATION UDF on a partial-push query with QUALIFY "
                  "is not supported yet");
    }
    add_policy(udf, {"sales"}, "count(*) > 2");
    EXPECT_EQ(run(udf, grouped).text,
              "unsupported query form: a UDF policy together with other policies in a partial-push rewrite is not "
              "supported yet");
    // Under LIMIT, a KILL judges the groups the limit chose, as in the full
    // push.
    EXPECT_EQ(run(kill, "SELECT region, count(*) AS n FROM sales GROUP BY region LIMIT 2").text,
              "WITH __quorvel_partial AS (SELECT region, count(*) AS n, median(sales.amount) AS "
              "__quorvel_filter_agg_0 FROM sales GROUP BY region LIMIT 2) SELECT * FROM (WITH t1 AS (SELECT region, "
              "n, __quorvel_filter_agg_0 > 10 AS __quorvel_policy_pass FROM __quorvel_partial) SELECT t1.region, t1.n "
              "FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN t1.__quorvel_policy_pass IS NOT TRUE THEN "
              "quorvel_kill() ELSE TRUE END) AS __quorvel_kill");
    add_policy(relation, {"sales"}, "count(*) > 2", Resolution::kill());
    EXPECT_EQ(run(relation, grouped).text,
              "unsupported query form: RELATION UDF together with KILL or UDF policies in a partial-push rewrite is "
              "not supported yet");
    add_policy(relation, {"sales"}, "max(sales.amount) > 2", Resolution::relation_udf("audit"));
    EXPECT_EQ(run(relation, grouped).text,
              "unsupported query form: multiple relation UDF resolutions in one scope are not supported");
}

TEST(PartialPush, RowPoliciesNarrowTheRowsBothQueriesRead) {
    Planner planner = new_planner();
    add_policy(planner, {"sales"}, "sales.amount > 0");
    expect_cases(planner, {
        {"SELECT region, count(*) AS n FROM sales WHERE tag <> 'x' GROUP BY region",
         "WITH base_query AS (SELECT region, count(*) AS n FROM sales WHERE tag <> 'x' AND sales.amount > 0 GROUP "
         "BY region), policy_eval AS (SELECT region AS region FROM sales WHERE tag <> 'x' AND sales.amount > 0 "
         "GROUP BY region) SELECT base_query.* FROM base_query JOIN policy_eval ON base_query.region IS NOT "
         "DISTINCT FROM policy_eval.region"},
        // Nothing in HAVING: the key aggregates, so the policy query stays one
        // row and the CROSS JOIN repeats no row.
        {"SELECT id FROM sales",
         "WITH base_query AS (SELECT id FROM sales WHERE sales.amount > 0), policy_eval AS (SELECT max(1) AS "
         "__quorvel_partial_push_key FROM sales WHERE sales.amount > 0) SELECT base_query.* FROM base_query CROSS "
         "JOIN policy_eval"},
    }, true);
}

TEST(PartialPush, DistributivePoliciesGoThroughItOnlyWhenAsked) {
    Planner planner = new_planner();
    add_policy(planner, {"orders"}, "sum(orders.amount) > 100");
    const char* sql = "SELECT region, sum(amount) AS total FROM orders GROUP BY region";
    EXPECT_EQ(run(planner, sql).text.find("policy_eval"), std::string::npos);
    EXPECT_EQ(run(planner, sql, true).text,
              "WITH base_query AS (SELECT region, sum(amount) AS total FROM orders GROUP BY region), policy_eval AS "
              "(SELECT region AS region FROM orders GROUP BY region HAVING sum(orders.amount) > 100) SELECT "
              "base_query.* FROM base_query JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM "
              "policy_eval.region");
}

TEST(PartialPush, SubqueryPredicatesSplitAtTopLevelAndsOnly) {
    for (const auto& [where, count] : std::vector<std::pair<const char*, std::size_t>>{
             {"a = 1 AND b IN (SELECT 1) AND EXISTS (SELECT 1)", 3},
             {"(a IN (SELECT x FROM t) AND b = 1)", 1},
             {"a = 1 OR b = 2", 1},
         }) {
        auto expr = parse_constraint_expression(where);
        ASSERT_TRUE(expr.ok()) << where;
        EXPECT_EQ(split_subquery_predicates(*expr.value()).size(), count) << where;
    }
}

}  // namespace
}  // namespace quorvel
