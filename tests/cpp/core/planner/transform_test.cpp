// The transform pipeline over a planner with registered policies: what comes
// back byte for byte, what comes back printed, what is refused and in which
// order, which strategy applies, and what the statistics and slots keep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/aggregates.h"
#include "planner/planner.h"
#include "planner/strategies.h"
#include "planner/transform.h"
#include "planner_test_support.h"
#include "registry/registration.h"
#include "sql/parsing.h"

namespace quorvel {
namespace {

PolicyRecord transform_policy(std::vector<std::string> sources, std::string constraint, Resolution on_fail) {
    PolicyRecord record;
    record.sources = std::move(sources);
    record.constraint = std::move(constraint);
    record.on_fail = std::move(on_fail);
    return record;
}

// Uses the checked registration, which takes the catalog and the default dialect besides the
// registries. ASSERT_TRUE returns from this helper only, so a test whose policy is refused is
// marked as failed but still runs on with one policy fewer.
void add_policy(Planner& planner, PolicyRecord record) {
    auto id = register_policy_spec(
        RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, planner.default_dialect},
        std::move(record));
    ASSERT_TRUE(id.ok()) << display_rewrite_error(id.error());
}

// A planner with one REMOVE policy on orders.
Planner orders_planner() {
    Planner planner = new_planner();
    add_policy(planner, transform_policy({"orders"}, "sum(orders.amount) > 100", Resolution::remove()));
    return planner;
}

// Flattens success and error into one comparable value. Because text holds either the output or a
// message, kind is what tells them apart, and an empty kind means success.
struct Outcome {
    std::string text;   // the output, or the error's display text
    std::string kind;   // "" on success, else the error's kind text
};

// Only errors returned as a result are turned into an Outcome. An internal failure is thrown and
// passes straight through, which the test on failed statistics relies on.
Outcome run(const Planner& planner, std::string_view sql, TransformOptions options = {}) {
    auto result = run_transform_registered(planner, sql, std::move(options));
    if (result) return {result.value(), ""};
    return {display_rewrite_error(result.error()), std::string(error_kind_text(result.error()))};
}

TransformOptions partial_push() {
    TransformOptions options;
    options.use_partial_push = true;
    return options;
}

TransformOptions collecting() {
    TransformOptions options;
    options.collect_stats = true;
    return options;
}

TEST(TransformPipeline, NoActivePolicyReturnsTheInputUntouched) {
    const Planner planner = new_planner();
    // Leaves a plan in the log to show that, without an active policy, the run ends before the
    // step that clears the log.
    push_policy_plan(planner.policy_plans, PolicyPlan{});
    // The text cannot be parsed and holds odd spacing and a bare carriage return, so getting it
    // back unchanged shows that it was neither parsed nor printed again.
    const std::string odd = "select  garbage (((  -- not SQL\r";
    EXPECT_EQ(run(planner, odd, collecting()).text, odd);
    EXPECT_EQ(statement_summaries_snapshot(planner).size(), 1u);
    // The run asked for statistics, yet they stay at their defaults: the early return comes before
    // anything is recorded, the policy total included.
    EXPECT_EQ(rewrite_stats_snapshot(planner), RewriteStats{});
}

TEST(TransformPipeline, RefusalsOfStatementForms) {
    const Planner planner = orders_planner();
    struct Case {
        const char* sql;
        const char* text;
        const char* kind;
    };
    // An empty text means that only the kind is compared, which keeps the parser's own wording out
    // of the test. Two statements give "parse", while a syntax error gives
    // "dialect_parse_failure". The other forms are refused for what they are, not for the tables
    // they touch: EXPLAIN SELECT 1 reads no table at all.
    const std::vector<Case> cases = {
        {"SELECT 1; SELECT 2", "expected exactly one SQL statement", "parse"},
        {"SELEC 1", "", "dialect_parse_failure"},
        {"DROP TABLE orders", "unsupported query form: unsupported statement form with registered policies: drop",
         "unsupported_statement"},
        {"COPY orders TO 'x.csv'", "unsupported query form: unsupported statement form with registered policies: copy",
         "unsupported_statement"},
        {"EXPLAIN SELECT 1", "unsupported query form: unsupported statement form with registered policies: explain",
         "unsupported_statement"},
        {"CREATE VIEW v AS SELECT * FROM orders",
         "unsupported query form: unsupported statement form with registered policies: other", "unsupported_statement"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(planner, c.sql);
        EXPECT_EQ(outcome.kind, c.kind) << c.sql;
        if (*c.text) {
            EXPECT_EQ(outcome.text, c.text) << c.sql;
        }
    }
}

TEST(TransformPipeline, UiWithPartialPushIsRefusedFirst) {
    Planner planner = orders_planner();
    add_policy(planner, transform_policy({"orders"}, "max(orders.amount) < 10", Resolution::ui()));
    // Without the early check these would end in three different ways: the DROP refused for its
    // form, the unrelated SELECT printed, the DELETE refused for its RETURNING. One shared message
    // shows that the check comes before all of them and does not depend on the tables the
    // statement names.
    for (const char* sql : {"DROP TABLE orders", "SELECT * FROM unrelated", "DELETE FROM orders RETURNING *"}) {
        const Outcome outcome = run(planner, sql, partial_push());
        EXPECT_EQ(outcome.text, "unsupported query form: UI resolution is not supported with partial-push rewrites yet")
            << sql;
        EXPECT_EQ(outcome.kind, "unsupported_statement");
    }
}

TEST(TransformPipeline, StatementsWithoutCandidatesComeBackPrinted) {
    Planner planner = orders_planner();
    // The engine would read more than we did past a comment it ends at \r:
    // what comes back is what the parser read.
    EXPECT_EQ(run(planner, "select  a ,b from   t where x is null").text, "SELECT a, b FROM t WHERE x IS NULL");
    // A statement already in the printer's form comes back the same, so printing adds nothing of
    // its own.
    EXPECT_EQ(run(planner, "SELECT a FROM t").text, "SELECT a FROM t");
    EXPECT_EQ(run(planner, "update t set a = 1").text, "UPDATE t SET a = 1");
    // A KILL policy anywhere runs the strategies; without candidates the
    // result is still the printed statement.
    add_policy(planner, transform_policy({"payments"}, "sum(payments.x) > 1", Resolution::kill()));
    // The statement reads neither orders nor payments, so the strategies have nothing to add to
    // it.
    EXPECT_EQ(run(planner, "select a from t").text, "SELECT a FROM t");
}

TEST(TransformPipeline, CandidatesAreNeverLeftUnapplied) {
    const Planner planner = orders_planner();
    // Every read of the policed table, wherever it stands, reads its passing
    // rows only; what the rewrites cannot enforce yet is refused. Under the
    // partial push the policy is evaluated over the main SELECT's rows (all
    // or none for a scan); where the main SELECT names no policed table, or
    // the body is a set operation, the policy (one the full push evaluates
    // inline) is applied where its table is read, as the full push does.
    struct Case {
        const char* sql;
        const char* full_push;  // the rewrite, or "" for a refusal
        // When only a subquery of the main SELECT reads orders, policy_eval selects max(1) with no
        // HAVING. An aggregate without GROUP BY returns one row even for empty input, so the cross
        // join keeps every row and the filter inside the subquery does the enforcing.
        const char* partial;    // the rewrite, or the refusal's display text
    };
    // The two pushes can give different rows. With amounts 60 and 70, the full push tests each row
    // against 100 and returns none, since the sum over a single row is the row's own value. The
    // partial push tests the sum: 130 passes, policy_eval gives one row, and the cross join
    // returns both. If the sum fails, policy_eval is empty and so is the result. In the UPDATE, 0
    // > 100 is the same check with the assigned value in place of the column.
    const std::vector<Case> cases = {
        {"SELECT * FROM orders", "SELECT * FROM orders WHERE orders.amount > 100",
         "WITH base_query AS (SELECT * FROM orders), policy_eval AS (SELECT 1 AS __quorvel_partial_push_key FROM "
         "orders HAVING sum(orders.amount) > 100) SELECT base_query.* FROM base_query CROSS JOIN policy_eval"},
        {"SELECT o.id FROM main.orders AS o", "SELECT o.id FROM main.orders AS o WHERE o.amount > 100",
         "WITH base_query AS (SELECT o.id FROM main.orders AS o), policy_eval AS (SELECT 1 AS "
         "__quorvel_partial_push_key FROM main.orders AS o HAVING sum(o.amount) > 100) SELECT base_query.* FROM "
         "base_query CROSS JOIN policy_eval"},
        {"SELECT 1 UNION SELECT amount FROM orders", "SELECT 1 UNION SELECT amount FROM orders WHERE orders.amount > 100",
         "SELECT 1 UNION SELECT amount FROM orders WHERE orders.amount > 100"},
        {"INSERT INTO t SELECT amount FROM orders", "INSERT INTO t SELECT amount FROM orders WHERE orders.amount > 100",
         "INSERT INTO t SELECT amount FROM orders WHERE orders.amount > 100"},
        {"SELECT * FROM t WHERE id IN (SELECT id FROM orders)",
         "SELECT * FROM t WHERE id IN (SELECT id FROM orders WHERE orders.amount > 100)",
         "WITH base_query AS (SELECT * FROM t WHERE id IN (SELECT id FROM orders WHERE orders.amount > 100)), "
         "policy_eval AS (SELECT max(1) AS __quorvel_partial_push_key FROM t WHERE id IN (SELECT id FROM orders "
         "WHERE orders.amount > 100)) SELECT base_query.* FROM base_query CROSS JOIN policy_eval"},
        // Subqueries outside every FROM list are scopes of their own too.
        {"SELECT CAST((SELECT max(amount) FROM orders) AS TEXT)",
         "SELECT CAST((SELECT max(amount) FROM orders HAVING sum(orders.amount) > 100) AS TEXT)",
         "SELECT CAST((SELECT max(amount) FROM orders HAVING sum(orders.amount) > 100) AS TEXT)"},
        {"SELECT * FROM t JOIN u ON t.id IN (SELECT id FROM orders)",
         "SELECT * FROM t JOIN u ON t.id IN (SELECT id FROM orders WHERE orders.amount > 100)",
         "SELECT * FROM t JOIN u ON t.id IN (SELECT id FROM orders WHERE orders.amount > 100)"},
        // A user's alias is no mark of the rewrite's own derived tables.
        // (The partial push judges a query wrapped whole as the query.)
        {"SELECT * FROM (SELECT * FROM orders) AS exists_subquery",
         "SELECT * FROM (SELECT * FROM orders WHERE orders.amount > 100) AS exists_subquery",
         "SELECT * FROM (WITH base_query AS (SELECT * FROM orders), policy_eval AS (SELECT 1 AS "
         "__quorvel_partial_push_key FROM orders HAVING sum(orders.amount) > 100) SELECT base_query.* FROM "
         "base_query CROSS JOIN policy_eval) AS exists_subquery"},
        {"SELECT * FROM (SELECT * FROM orders) AS exists_subquery WHERE exists_subquery.id > 1",
         "SELECT * FROM (SELECT * FROM orders WHERE orders.amount > 100) AS exists_subquery WHERE "
         "exists_subquery.id > 1",
         "SELECT * FROM (SELECT * FROM orders WHERE orders.amount > 100) AS exists_subquery WHERE "
         "exists_subquery.id > 1"},
        // The UPDATE reads the rows it changes as they are.
        // An UPDATE touches a row that passes before and after it.
        {"UPDATE orders SET amount = 0", "UPDATE orders SET amount = 0 WHERE orders.amount > 100 AND 0 > 100",
         "UPDATE orders SET amount = 0 WHERE orders.amount > 100 AND 0 > 100"},
        // The aggregate constraint decides about the groups of a scope that
        // aggregates.
        {"SELECT count(*) FROM orders", "SELECT count(*) FROM orders HAVING sum(orders.amount) > 100",
         "WITH base_query AS (SELECT count(*) AS \"count_*\" FROM orders), policy_eval AS (SELECT 1 AS "
         "__quorvel_partial_push_key FROM orders HAVING sum(orders.amount) > 100) SELECT base_query.* FROM "
         "base_query CROSS JOIN policy_eval"},
        // Read through a derived table, the check is carried to the groups
        // of the aggregating scope and the derived table's rows stay whole.
        {"SELECT count(*) FROM (SELECT * FROM orders) AS d",
         "SELECT count(*) FROM (SELECT orders.amount AS __quorvel_filter_policy_0_orders_amount, * FROM orders) "
         "AS d HAVING sum(d.__quorvel_filter_policy_0_orders_amount) > 100",
         "SELECT count(*) FROM (SELECT orders.amount AS __quorvel_filter_policy_0_orders_amount, * FROM orders) "
         "AS d HAVING sum(d.__quorvel_filter_policy_0_orders_amount) > 100"},
    };
    // Both pushes run over the same planner and the same text, so a difference between the two
    // expected outputs comes from the option alone.
    for (const Case& c : cases) {
        const Outcome full = run(planner, c.sql);
        if (*c.full_push) {
            EXPECT_EQ(full.kind, "") << c.sql << " -> " << full.text;
            // The comparison is on exact text, so a change in the printer's spacing, quoting or
            // generated names breaks these rows even if the query means the same.
            EXPECT_EQ(full.text, c.full_push) << c.sql;
        } else {
            EXPECT_NE(full.kind, "") << c.sql << " -> " << full.text;
            EXPECT_NE(full.text.find("not supported yet"), std::string::npos) << full.text;
        }
        const Outcome partial = run(planner, c.sql, partial_push());
        if (*c.partial) {
            // The kind is not compared here, because the expected text may itself be the message
            // of a refusal.
            EXPECT_EQ(partial.text, c.partial) << c.sql;
        } else {
            EXPECT_NE(partial.kind, "") << c.sql << " -> " << partial.text;
            EXPECT_NE(partial.text.find("not supported yet"), std::string::npos) << partial.text;
        }
    }
}

TEST(TransformPipeline, DeleteReadingPolicedRowsIsRefused) {
    const Planner planner = orders_planner();
    struct Case {
        const char* sql;
        const char* result;  // the printed DELETE, or "" for a refusal
    };
    // Deleting from orders by its own columns is allowed, as no policed row is handed out or read
    // through another source. RETURNING, USING and a subquery at any depth shown here turn orders
    // into something that is read, and the DELETE is refused. The name matches in upper case and
    // with a schema. The same RETURNING on t passes, since no policy covers t.
    const std::vector<Case> cases = {
        {"delete from orders where amount > 100", "DELETE FROM orders WHERE amount > 100"},
        {"DELETE FROM t WHERE id = 1", "DELETE FROM t WHERE id = 1"},
        {"DELETE FROM t RETURNING *", "DELETE FROM t RETURNING *"},
        {"DELETE FROM orders RETURNING *", ""},
        {"DELETE FROM main.orders RETURNING id", ""},
        {"DELETE FROM t USING orders WHERE t.id = orders.id", ""},
        {"DELETE FROM t WHERE id IN (SELECT id FROM orders)", ""},
        {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM (SELECT * FROM ORDERS) AS d WHERE d.id = t.id)", ""},
        {"DELETE FROM orders WHERE amount > (SELECT avg(amount) FROM orders)", ""},
    };
    for (const Case& c : cases) {
        // Each statement runs under both pushes with one expected result, so the verdict on a
        // DELETE must not depend on the strategy asked for.
        for (const TransformOptions& options : {TransformOptions{}, partial_push()}) {
            const Outcome outcome = run(planner, c.sql, options);
            if (*c.result) {
                EXPECT_EQ(outcome.text, c.result) << c.sql;
                EXPECT_EQ(outcome.kind, "") << c.sql;
            } else {
                EXPECT_EQ(outcome.kind, "unsupported_statement") << c.sql << " -> " << outcome.text;
                // The kind is shared with other refusals, so the message has to mention DELETE to
                // show that this rule was the one that applied.
                EXPECT_NE(outcome.text.find("DELETE"), std::string::npos) << outcome.text;
            }
        }
    }
}

TEST(TransformPipeline, DefaultDialectFollowsTheCatalog) {
    Planner planner = orders_planner();
    // SQLite's LIMIT offset, count form.
    const char* sql = "SELECT a FROM t LIMIT 2, 3";
    // Runs before the catalog is synced, while the planner still has the DuckDb default it was
    // created with. Whether the statement is accepted is left open, as only its text is compared
    // later.
    const Outcome duckdb = run(planner, sql);
    CatalogSnapshot snapshot;
    snapshot.dialect = "sqlite";
    // The snapshot carries a dialect and no tables. Syncing it is enough to change how later
    // statements are parsed when the options name no dialect.
    sync_catalog_snapshot(planner, std::move(snapshot));
    const Outcome sqlite = run(planner, sql);
    EXPECT_EQ(sqlite.kind, "") << sqlite.text;
    EXPECT_NE(duckdb.text, sqlite.text);
    // A dialect in the options wins over the planner's default: the planner is on SQLite by now,
    // yet the run gives the earlier DuckDB text again.
    TransformOptions duck;
    duck.dialect = SqlDialect::DuckDb;
    EXPECT_EQ(run(planner, sql, duck).text, duckdb.text);
}

TEST(TransformPipeline, StatisticsOfACollectingTransform) {
    Planner planner = orders_planner();
    // A second policy on a table the statement does not read separates the two counters: the total
    // becomes 2 while the candidates stay at 0.
    add_policy(planner, transform_policy({"items"}, "count(items.x) > 1", Resolution::remove()));
    ASSERT_EQ(run(planner, "SELECT a, b + 1 FROM t WHERE x IS NULL", collecting()).kind, "");
    const RewriteStats stats = rewrite_stats_snapshot(planner);
    EXPECT_EQ(stats.total_policies, 2u);
    EXPECT_EQ(stats.ast_nodes_visited_analysis, 9u);
    EXPECT_EQ(stats.query_nodes, 1u);
    EXPECT_EQ(stats.candidate_policies, 0u);
    // A transform without statistics, successful or not, leaves them as they were.
    ASSERT_EQ(run(planner, "SELECT 1 FROM t, u").kind, "");
    EXPECT_EQ(run(planner, "SELECT __quorvel_limited.id FROM orders").kind,
              "unsupported_statement");
    // Compares the whole struct, timings included, so even a single counter or time written by the
    // two runs above would show.
    EXPECT_EQ(rewrite_stats_snapshot(planner), stats);
    // Two scopes.
    ASSERT_EQ(run(planner, "SELECT * FROM (SELECT a FROM t) AS d", collecting()).kind, "");
    // The outer SELECT and the derived table make 2. The first collecting run had already counted
    // 1, so a result of 3 would mean that the counters were not reset at the start of a run.
    EXPECT_EQ(rewrite_stats_snapshot(planner).query_nodes, 2u);
    const RewriteStatsTimings timings = rewrite_stats_timings(rewrite_stats_snapshot(planner));
    EXPECT_GT(timings.elapsed_total_ms, 0.0);
    // The parse time is part of the total, so the total can never be smaller, however fast the
    // machine is.
    EXPECT_GE(timings.elapsed_total_ms, timings.elapsed_parse_ms);
}

TEST(TransformPipeline, FailedStatisticsFailCollectingTransformsOnly) {
    const Planner planner = orders_planner();
    EXPECT_EQ(testing::failure_of([&] { planner.stats.lock().try_with([](auto&) { internal_failure("x"); }); }),
              "x");
    // The failure leaves run as an exception and not as an Outcome, because a marked statistics
    // lock is an internal failure and not a refusal of the statement.
    EXPECT_EQ(testing::failure_of([&] { (void)run(planner, "SELECT 1", collecting()); }), "rewrite stats lock");
    // Without collect_stats the run does not touch the statistics slot, so its mark does no harm
    // here.
    EXPECT_EQ(run(planner, "SELECT 1").text, "SELECT 1");
}

TEST(TransformPipeline, EveryRunClearsTheFollowupAndThePlanLog) {
    const Planner planner = orders_planner();
    // The three texts leave the pipeline at different points: no policed table, a parse error, and
    // a planned rewrite. Each must find both slots already emptied, so the clearing has to come
    // before the parse.
    for (const char* sql : {"SELECT 1", "SELEC 1", "SELECT * FROM orders"}) {
        store_ui_followup_slot(planner.ui_followup_sql, "UPDATE t SET a = 1");
        // A leftover plan would change the counts checked below: 1 instead of 0 for the first two
        // texts, and 2 instead of 1 for the last.
        push_policy_plan(planner.policy_plans, PolicyPlan{});
        (void)run(planner, sql);
        EXPECT_EQ(last_ui_followup_take(planner), std::nullopt) << sql;
        // What the log holds is this run's: one summary per planned scope.
        const std::vector<PolicyPlan> plans = statement_summaries_snapshot(planner);
        const bool plans_orders = std::string_view(sql) == "SELECT * FROM orders";
        ASSERT_EQ(plans.size(), plans_orders ? 1u : 0u) << sql;
        if (plans_orders) {
            // The plan pushed by the test has 0 candidates, so the 1 proves that the remaining
            // entry was written by this run.
            EXPECT_EQ(plans.front().candidate_policies, 1u);
        }
    }
    // With no active policy the follow-up slot is still emptied by the entry,
    // the plan log is not.
    const Planner empty = new_planner();
    store_ui_followup_slot(empty.ui_followup_sql, "UPDATE t SET a = 1");
    push_policy_plan(empty.policy_plans, PolicyPlan{});
    EXPECT_EQ(run(empty, "SELECT 1").text, "SELECT 1");
    EXPECT_EQ(last_ui_followup_take(empty), std::nullopt);
    // The plan pushed by the test is still there, unlike the follow-up, which the same run has
    // taken away.
    EXPECT_EQ(statement_summaries_snapshot(empty).size(), 1u);
}

// The applicability of the two strategies, by the candidates' aggregates.
TEST(RewriteStrategies, ApplicabilityTable) {
    Planner planner = orders_planner();
    // Registers one aggregate that is not distributive but can be transformed for a scan. Its near
    // namesake listagg_y stays unregistered and serves as the counterexample.
    register_aggregate_function(planner.aggregate_registry, "listagg_x", std::nullopt,
                                AggregateClassification::ScanTransformable);
    auto statement = parse_single_statement("SELECT 1", SqlDialect::DuckDb);
    ASSERT_TRUE(statement.ok());
    struct Case {
        std::vector<std::string> texts;  // non-distributive aggregate texts; none means all distributive
        bool partial;                     // use_partial_push
        bool full_applies, partial_applies;
    };
    // With distributive aggregates alone, the option decides and exactly one strategy applies.
    // Otherwise the partial push applies even unasked, and the full push applies only if every
    // listed aggregate is scan transformable: listagg_x passes, but adding string_agg rules it
    // out. The function name is what counts, whatever its arguments, case or surrounding spaces,
    // and a bare "List" is read as a name too.
    const std::vector<Case> cases = {
        {{}, false, true, false},
        {{}, true, false, true},
        {{"median(orders.amount)"}, false, false, true},
        {{"MEDIAN(x)"}, false, false, true},
        {{"List"}, false, false, true},
        {{"listagg_x(orders.amount)"}, false, true, true},
        {{" listagg_x (a)"}, false, true, true},
        {{"listagg_y(orders.amount)"}, false, false, true},
        {{"listagg_x(a)", "string_agg(b, ',')"}, false, false, true},
        {{"array_agg(a)"}, false, false, true},
    };
    for (const Case& c : cases) {
        TransformContext context;
        // The context is filled in by hand, so the applicability checks see just the summary of
        // the row; the same SELECT 1 serves for every case.
        context.statement = statement.value().get();
        context.kind = StatementKind::Query;
        context.options.use_partial_push = c.partial;
        context.aggregate_summary.non_distributive_aggregates = c.texts;
        // Has to agree with the list above it: the summary is all distributive exactly when no
        // other aggregate is named.
        context.aggregate_summary.all_distributive = c.texts.empty();
        const std::string label = c.texts.empty() ? "(distributive)" : c.texts.front();
        EXPECT_EQ(full_push_applies(planner, context), c.full_applies) << label;
        EXPECT_EQ(partial_push_applies(planner, context), c.partial_applies) << label;
        // Switches off both strategies whatever the aggregates are, so a statement of this kind is
        // not rewritten by either.
        context.kind = StatementKind::Other;
        EXPECT_FALSE(full_push_applies(planner, context));
        EXPECT_FALSE(partial_push_applies(planner, context));
    }
    const StrategyList list = init_rewrite_strategies();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->kind(), RewriteStrategy::FullPush);
    EXPECT_EQ(list[0]->priority(), 0);
    EXPECT_EQ(list[1]->kind(), RewriteStrategy::PartialPush);
    EXPECT_EQ(list[1]->priority(), 10);
    // Both calls hand out the same storage, so the list is built once and its strategies are
    // shared between callers.
    EXPECT_EQ(init_rewrite_strategies().data(), list.data());
}

TEST(RewriteStrategies, SummaryOfTheCandidates) {
    Planner planner = orders_planner();
    add_policy(planner, transform_policy({"orders"}, "median(orders.amount) > 1", Resolution::remove()));
    add_policy(planner, transform_policy({"items"}, "count(items.x) > 1", Resolution::remove()));
    auto statement = parse_single_statement("SELECT * FROM orders", SqlDialect::DuckDb);
    ASSERT_TRUE(statement.ok());
    const TransformContext context =
        prepare_transform_context("SELECT * FROM orders", *statement.value(), TransformOptions{}, planner,
                                  planner.aggregate_registry, nullptr);
    // Three policies are registered, but the one on items is no candidate for a query that reads
    // orders. The sum and the median remain, one aggregate each, and only the median is not
    // distributive.
    EXPECT_EQ(context.candidate_count, 2u);
    EXPECT_FALSE(context.aggregate_summary.all_distributive);
    EXPECT_EQ(context.aggregate_summary.aggregate_count, 2u);
    EXPECT_EQ(context.aggregate_summary.non_distributive_aggregates,
              (std::vector<std::string>{"median(orders.amount)"}));
    ASSERT_TRUE(context.select_shape.has_value());
    // The shape describes the query as written: the aggregates in the policies' constraints do not
    // make a plain SELECT an aggregating one.
    EXPECT_FALSE(context.select_shape->has_aggregation);
    EXPECT_FALSE(context.select_shape->has_row_limit);
}

TEST(RewriteStrategies, SelectShapes) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    struct Case {
        const char* sql;
        bool present, aggregation, row_limit;
    };
    // GROUP BY ALL and a bare HAVING count as aggregation without any aggregate function, and an
    // OFFSET alone counts as a row limit. A WITH clause does not hide the SELECT behind it. A set
    // operation, a parenthesized query, VALUES and INSERT have no shape at all, which is different
    // from a shape with both flags false.
    const std::vector<Case> cases = {
        {"SELECT a FROM t", true, false, false},
        {"SELECT sum(a) FROM t", true, true, false},
        {"SELECT a FROM t GROUP BY ALL", true, true, false},
        {"SELECT * FROM t HAVING 1 = 1", true, true, false},
        {"SELECT a FROM t LIMIT 1", true, false, true},
        {"SELECT a FROM t OFFSET 2", true, false, true},
        {"WITH c AS (SELECT 1) SELECT * FROM c", true, false, false},
        {"SELECT 1 UNION SELECT 2", false, false, false},
        {"(SELECT 1)", false, false, false},
        {"VALUES (1)", false, false, false},
        {"INSERT INTO t SELECT 1", false, false, false},
    };
    for (const Case& c : cases) {
        auto statement = parse_single_statement(c.sql, SqlDialect::DuckDb);
        ASSERT_TRUE(statement.ok()) << c.sql;
        const auto shape = select_shape_of(*statement.value(), registry);
        // Has to be an ASSERT, since the checks below dereference the shape and must not be
        // reached when its presence is not as expected.
        ASSERT_EQ(shape.has_value(), c.present) << c.sql;
        if (!shape) continue;
        EXPECT_EQ(shape->has_aggregation, c.aggregation) << c.sql;
        EXPECT_EQ(shape->has_row_limit, c.row_limit) << c.sql;
    }
}

}  // namespace
}  // namespace quorvel
