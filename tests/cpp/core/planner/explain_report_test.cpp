/*
 * Pins down how a statement is explained: SQL is described, features are derived from the
 * description, the strategies are scored from those features, and the result is a report of
 * candidates, chosen strategy and steps that can be rendered as JSON. Small helpers build policy
 * records and flatten candidates and steps into text, so that names, scores and order are compared
 * at once. Most tests walk a table of SQL rows, with the row's text as trace so a failure names
 * its statement. Separate tests cover which policies apply to a statement, and the policy plans of
 * its scopes, which are read from a planner holding registered policies.
 */
#include "planner/explain_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/registration.h"
#include "sql/statement_description.h"

namespace quorvel {
namespace {

// The sink and the required sources keep their defaults, so a record built here is tied to its
// sources alone. A test that needs another outcome than removal passes its own resolution.
PolicyRecord policy(std::vector<std::string> sources, std::string constraint,
                    Resolution on_fail = Resolution::remove()) {
    PolicyRecord r;
    r.sources = std::move(sources);
    r.constraint = std::move(constraint);
    r.on_fail = std::move(on_fail);
    return r;
}

// The constraint is fixed and names orders.amount whatever the sources are. The tests using this
// helper look at sources, sink and required sources, so the constraint only has to be present.
PolicyRecord sink_policy(std::vector<std::string> sources, std::string sink, std::vector<std::string> required) {
    PolicyRecord r = policy(std::move(sources), "max(orders.amount) < 1000");
    r.sink = std::move(sink);
    r.required_sources = std::move(required);
    return r;
}

// EXPECT is used because the ASSERT macros return from the function without a value, which a
// function with a return type cannot do. The SQL is streamed so that a failed description names
// its statement.
StatementDescription describe(std::string_view sql) {
    auto d = describe_statement_sql(sql);
    EXPECT_TRUE(d.ok()) << sql;
    return std::move(d).value();
}

// Renders a candidate as name=score, for example FullPush=5, and keeps the order of the input. One
// vector comparison then checks the set of strategies, their scores and their ranking together.
std::vector<std::string> strategy_names(const std::vector<StrategyCandidate>& candidates) {
    std::vector<std::string> out;
    for (const StrategyCandidate& c : candidates)
        out.push_back(std::string(rewrite_strategy_name(c.strategy)) + "=" + std::to_string(c.score));
    return out;
}

std::string steps_text(const ExplainReport& report) {
    std::string out;
    for (const ExplainStep& s : report.steps) out += s.stage + ": " + s.detail + "\n";
    return out;
}

// Per statement kind: visible tables, the searched flags, aggregation, sink,
// and the ranking under one REMOVE policy on orders.
TEST(ExplainFeatures, StatementTable) {
    // The rows are filled by position and five bools follow one another, so a swapped pair would
    // still compile. Their order is aggregation, join, set_operation, non_monotonic, sink.
    struct Row {
        const char* sql;
        std::vector<std::string> visible;
        bool aggregation, join, set_operation, non_monotonic, sink;
        std::vector<std::string> ranked;
    };
    // The visible names are aliases where a table has one, and tables used only inside EXISTS or
    // IN are left out. A set operation lists no tables at all, while an INSERT puts its target
    // after the source tables.
    const std::vector<Row> rows = {
        {"SELECT id FROM orders", {"orders"}, false, false, false, false, false,
         {"FullPush=5", "RootFilter=22", "StableOutputFallback=100"}},
        {"SELECT o.id FROM orders o JOIN customers c ON o.cid = c.id", {"o", "c"}, false, true, false, false, false,
         {"FullPush=5", "RootFilter=22", "StableOutputFallback=100"}},
        {"SELECT cid, sum(amount) FROM orders GROUP BY cid", {"orders"}, true, false, false, false, false,
         {"FullPush=5", "AggregateInline=27", "StableOutputFallback=100"}},
        {"SELECT count(*) FROM orders", {"orders"}, true, false, false, false, false,
         {"FullPush=5", "AggregateInline=27", "StableOutputFallback=100"}},
        {"SELECT id FROM orders ORDER BY id LIMIT 3", {"orders"}, false, false, false, false, false,
         {"FullPush=5", "RootFilter=22", "StableOutputFallback=100"}},
        {"SELECT id FROM orders WHERE EXISTS (SELECT 1 FROM items WHERE items.oid = orders.id)", {"orders"}, false,
         false, false, false, false, {"FullPush=5", "RootFilter=22", "StableOutputFallback=100"}},
        {"SELECT id FROM orders WHERE cid IN (SELECT id FROM customers)", {"orders"}, false, false, false, false,
         false, {"FullPush=5", "RootFilter=22", "StableOutputFallback=100"}},
        {"SELECT id FROM orders EXCEPT SELECT id FROM refunds", {}, false, false, true, true, false,
         {"FullPush=5", "RootFilter=22", "StableOutputFallback=100"}},
        {"INSERT INTO archive SELECT id FROM orders", {"orders", "archive"}, false, false, false, false, true,
         {"FullPush=5", "SinkMappedRewrite=20", "RootFilter=22", "StableOutputFallback=100"}},
        {"UPDATE orders AS o SET amount = 0 FROM customers c WHERE o.cid = c.id", {"o", "c"}, false, false, false,
         false, true, {"FullPush=5", "SinkMappedRewrite=20", "RootFilter=22", "StableOutputFallback=100"}},
    };
    // The same policy serves all rows, including those where orders is not a visible name, since
    // the ranking takes the policies it is given. Its two propagated columns explain the scores:
    // RootFilter is 20 + 2 = 22 and AggregateInline, which replaces it for aggregations, is 25 + 2
    // = 27. FullPush stays at 5.
    const std::vector<PolicyRecord> policies = {policy({"orders"}, "sum(orders.amount) > 1.5")};
    const AggregateRegistry builtins = new_aggregate_registry(SqlDialect::DuckDb);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sql);
        const StatementFeatures f = derive_statement_features(describe(row.sql), policies, builtins);
        EXPECT_EQ(f.visible_tables, row.visible);
        EXPECT_EQ(f.is_aggregation, row.aggregation);
        EXPECT_EQ(f.has_join, row.join);
        EXPECT_EQ(f.has_set_operation, row.set_operation);
        EXPECT_EQ(f.has_non_monotonic_operation, row.non_monotonic);
        // The row has no column for this flag because it is the OR of two others: either a set
        // operation or a non-monotonic construct asks for source-set annotations.
        EXPECT_EQ(f.requires_source_set_annotations, row.set_operation || row.non_monotonic);
        EXPECT_EQ(f.has_sink_mapping, row.sink);
        EXPECT_EQ(f.has_finalize_capable_sink, row.sink);
        // One qualified column and one fractional number.
        EXPECT_EQ(f.propagated_column_count, 2u);
        EXPECT_EQ(f.policy_aggregate_count, 1u);
        EXPECT_TRUE(f.policy_aggregates_distributive);
        EXPECT_EQ(strategy_names(rank_strategy_candidates(f, policies)), row.ranked);
    }
}

// These flags come from searching the statement's text, not its syntax tree, so the table records
// what the search finds even where the SQL means something else.
TEST(ExplainFeatures, TextSearchMatchesWholeWordsOfTheWrittenText) {
    struct Row {
        const char* sql;
        bool join, outer, set_operation, non_monotonic, propagation;
    };
    // A union inside a string literal counts as a set operation, a comma join does not count as a
    // join, and the alias JOINED does not match JOIN. The join search accepts lower case and a
    // line break between left and join. The propagation search is stricter: a lower-case select *
    // from ( or a line break after WITH turns it off.
    const std::vector<Row> rows = {
        {"SELECT * FROM a left\n   join b ON a.x = b.x", true, true, false, false, false},
        {"SELECT * FROM a, b", false, false, false, false, false},
        {"SELECT x FROM a INTERSECT SELECT x FROM b", false, false, true, false, false},
        {"SELECT x FROM a WHERE y = 'a union b'", false, false, true, false, false},
        {"SELECT x FROM a UNION ALL SELECT x FROM b", false, false, true, false, false},
        {"SELECT * FROM a FULL JOIN b ON a.x = b.x", true, true, false, true, false},
        {"SELECT * FROM a ANTI JOIN b ON a.x = b.x", true, false, false, true, false},
        {"select * from (SELECT x FROM a) t", false, false, false, false, false},
        {"SELECT * FROM (SELECT x FROM a) t", false, false, false, false, true},
        {"WITH c AS (SELECT 1) SELECT * FROM c", false, false, false, false, true},
        {"WITH\nc AS (SELECT 1) SELECT * FROM c", false, false, false, false, false},
        {"SELECT x FROM a JOINED", false, false, false, false, false},
    };
    const AggregateRegistry builtins = new_aggregate_registry(SqlDialect::DuckDb);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sql);
        // No policies are passed, since the five flags checked here depend on the statement alone.
        const StatementFeatures f = derive_statement_features(describe(row.sql), {}, builtins);
        EXPECT_EQ(f.has_join, row.join);
        EXPECT_EQ(f.has_outer_join, row.outer);
        EXPECT_EQ(f.has_set_operation, row.set_operation);
        EXPECT_EQ(f.has_non_monotonic_operation, row.non_monotonic);
        EXPECT_EQ(f.requires_projection_propagation, row.propagation);
    }
}

// Two registries are in play. The statement's own my_agg call is looked up among the built-in
// aggregates and is not found, so the query is no aggregation, while the same call in a policy is
// found in the custom registry.
TEST(ExplainFeatures, AggregationUsesBuiltinsWhilePolicyDiagnosticsUseTheGivenRegistry) {
    AggregateRegistry custom = new_aggregate_registry(SqlDialect::DuckDb);
    register_aggregate_function(custom, "my_agg", std::nullopt, AggregateClassification::UnknownCustom);
    // The second constraint lacks its right-hand side on purpose. It adds nothing to the aggregate
    // count, which stays at 1, but is still reported as non-distributive under the unparseable::
    // prefix, so a policy that cannot be read is handled as the harder case.
    const std::vector<PolicyRecord> policies = {policy({"t"}, "my_agg(t.x) > 1"), policy({"t"}, "median(t.x) >")};
    const StatementFeatures f = derive_statement_features(describe("SELECT my_agg(x) FROM t"), policies, custom);
    EXPECT_FALSE(f.is_aggregation);
    EXPECT_EQ(f.policy_aggregate_count, 1u);
    EXPECT_FALSE(f.policy_aggregates_distributive);
    EXPECT_EQ(f.non_distributive_policy_aggregates,
              (std::vector<std::string>{"my_agg(t.x)", "unparseable::median(t.x) >"}));
    // A non-distributive aggregate moves PartialPush to the front. Its first reason joins the
    // collected names with commas, so their order must match the order of the policies.
    const auto ranked = rank_strategy_candidates(f, policies);
    EXPECT_EQ(ranked.front().strategy, RewriteStrategy::PartialPush);
    EXPECT_EQ(ranked.front().reasons.front(),
              "Policy uses non-distributive aggregate(s): my_agg(t.x), unparseable::median(t.x) >");
    // The list has one entry per policy and is not deduplicated: both unregistered records give
    // the same text and both are kept.
    EXPECT_EQ(ranked.front().applied_policies, (std::vector<std::string>{"pgn", "pgn"}));
}

// The features are filled in by hand so that the column count can be varied freely; the ranking
// reads it from there and does not recount it from the policy. Candidates are sorted by ascending
// score, and the front one is the preferred one.
TEST(ExplainStrategies, ScoresFollowThePropagatedColumnCount) {
    const std::vector<PolicyRecord> one = {policy({"t"}, "count(*) > 0")};
    StatementFeatures f;
    f.requires_projection_propagation = true;
    // With 12 columns ProjectionPropagation scores 40 + 5 * 12 = 100, level with the fixed 100 of
    // StableOutputFallback, and stays ahead of it in the tie.
    f.propagated_column_count = 12;
    EXPECT_EQ(strategy_names(rank_strategy_candidates(f, one)),
              (std::vector<std::string>{"FullPush=5", "RootFilter=32", "ProjectionPropagation=100",
                                        "StableOutputFallback=100"}));
    // One more column gives 40 + 5 * 13 = 105, which puts ProjectionPropagation behind the
    // fallback. RootFilter grows by only one point per column, from 32 to 33.
    f.propagated_column_count = 13;
    EXPECT_EQ(strategy_names(rank_strategy_candidates(f, one)),
              (std::vector<std::string>{"FullPush=5", "RootFilter=33", "StableOutputFallback=100",
                                        "ProjectionPropagation=105"}));
    // Beyond 32 bits the count is truncated and the scores wrap around.
    f.propagated_column_count = (std::uint64_t{1} << 32) + 0x7fffffff;
    f.is_aggregation = true;
    EXPECT_EQ(strategy_names(rank_strategy_candidates(f, one)),
              (std::vector<std::string>{"AggregateInline=-2147483624", "ProjectionPropagation=-2147483613", "FullPush=5",
                                        "StableOutputFallback=100"}));
    // A zero column count leaves the bare base scores. RootFilter and SinkMappedRewrite then tie
    // at 20, which pins their order in a tie.
    StatementFeatures plain;
    plain.has_sink_mapping = true;
    EXPECT_EQ(strategy_names(rank_strategy_candidates(plain, one)),
              (std::vector<std::string>{"FullPush=5", "RootFilter=20", "SinkMappedRewrite=20",
                                        "StableOutputFallback=100"}));
    // Aggregation removes RootFilter and adds AggregateInline at 25, so the sink rewrite now comes
    // before the aggregate strategy.
    plain.is_aggregation = true;
    EXPECT_EQ(strategy_names(rank_strategy_candidates(plain, one)),
              (std::vector<std::string>{"FullPush=5", "SinkMappedRewrite=20", "AggregateInline=25",
                                        "StableOutputFallback=100"}));
    // An empty policy list skips the scoring: the fallback is the sole candidate, with score 0
    // instead of its usual 100, although the features still describe an aggregation with a sink.
    const auto none = rank_strategy_candidates(plain, {});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], (StrategyCandidate{RewriteStrategy::StableOutputFallback, 0, {"No applicable policies"}, {}}));
}

TEST(ExplainReport, WithoutPoliciesFallsBackAndEchoesTheStatement) {
    // The run of spaces is deliberate. It shows that the statement comes back as written, not
    // printed again from a parsed form, when no policy applies.
    const std::string sql = "INSERT INTO archive   SELECT id FROM orders";
    const ExplainReport report = explain_with_default_registry(describe(sql));
    EXPECT_TRUE(report.applicable_policies.empty());
    EXPECT_EQ(report.chosen.strategy, RewriteStrategy::StableOutputFallback);
    EXPECT_EQ(report.chosen.rewritten_sql, sql);
    EXPECT_FALSE(report.chosen.rewrite_error);
    // This entry comes from the INSERT's sink and does not need a policy. The plain SELECT further
    // down has none.
    EXPECT_EQ(report.chosen.finalize_metadata, std::vector<std::string>{"sink_finalize_capable"});
    EXPECT_TRUE(report.chosen.skipped_strategies.empty());
    // The full text fixes the order of the stages as well as their wording. Later tests address
    // steps by index and rely on parse, analyze and optimize taking indexes 0 to 2.
    EXPECT_EQ(steps_text(report),
              "parse: Lowered statement into insert_select\n"
              "analyze: Visible tables: orders, archive; aggregation=false; join=false; set_operation=false; "
              "non_monotonic=false; source_sets=false; policy_aggregates=0; distributive=true\n"
              "optimize: Chose StableOutputFallback from 1 candidate(s): No applicable policies\n"
              "policy_plan: total=0; candidates=0; applicable=0; dominated=0\n");
    // The policy plan is filled in even when its counts are all zero, whereas the statement plan
    // stays empty here; the JSON test sets one through set_statement_plan.
    EXPECT_TRUE(report.policy_plan.has_value());
    EXPECT_FALSE(report.statement_plan.has_value());

    // The leading WITH asks for projection propagation, which puts an extra step at index 3, where
    // policy_plan stood above. The step appears even though no policy column was marked.
    const ExplainReport with_cte = explain_with_default_registry(describe("WITH c AS (SELECT 1 AS x) SELECT x FROM c"));
    EXPECT_EQ(with_cte.steps.at(3).stage, "propagation");
    EXPECT_EQ(with_cte.steps.at(3).detail, "Planner marked 0 propagated policy column(s)");
    EXPECT_TRUE(with_cte.chosen.finalize_metadata.empty());
}

// One policy is tried against one statement per row, so the outcome is a list of one or none and a
// failure points to a single rule.
TEST(ExplainReport, ApplicabilityBySourcesAliasesSinksAndRequiredSources) {
    struct Row {
        const char* sql;
        PolicyRecord policy;
        bool applies;
    };
    // A source matches a table's name or its alias, ignoring case, and all sources must be
    // present; a policy without sources always passes that test. A sink policy also needs the
    // statement to write to its sink. If a source is missing it still applies when that source is
    // listed as required, as with INSERT INTO archive SELECT 1.
    const std::vector<Row> rows = {
        {"SELECT o.id FROM orders o", policy({"orders"}, "count(*) > 1"), true},
        {"SELECT o.id FROM orders o", policy({"O"}, "count(*) > 1"), true},
        {"SELECT o.id FROM orders o", policy({"orders", "items"}, "count(*) > 1"), false},
        {"SELECT 1", policy({}, "1 = 1"), true},
        {"SELECT id FROM orders", sink_policy({"orders"}, "archive", {}), false},
        {"INSERT INTO Archive SELECT id FROM orders", sink_policy({"orders"}, "archive", {}), true},
        {"INSERT INTO other SELECT id FROM orders", sink_policy({"orders"}, "archive", {}), false},
        {"INSERT INTO archive SELECT 1", sink_policy({"orders"}, "archive", {}), false},
        {"INSERT INTO archive SELECT 1", sink_policy({"orders"}, "archive", {"orders"}), true},
        {"UPDATE archive AS a SET x = 1", sink_policy({"archive"}, "archive", {}), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sql);
        const StatementDescription d = describe(row.sql);
        // Table names and visible names are both handed over because they differ under an alias:
        // for orders o, the source orders is found through the first and O through the second.
        const auto applicable = explain_applicable_policies({row.policy}, statement_table_names(d),
                                                            statement_visible_tables(d), statement_target(d));
        EXPECT_EQ(applicable.size(), row.applies ? 1u : 0u);
    }
}

TEST(ExplainReport, ThresholdPruningNarrowsTheListingOnly) {
    // The bound above 100 implies the bound above 10: a sum of 50 passes the weaker one and fails
    // the stronger, so only the stronger needs listing. The repeated count(*) = 1 checks that
    // equal constraints are not merged.
    const std::vector<PolicyRecord> policies = {
        policy({"orders"}, "sum(orders.amount) > 10"), policy({"orders"}, "sum(orders.amount) > 100"),
        policy({"orders"}, "count(*) = 1"), policy({"orders"}, "count(*) = 2"), policy({"orders"}, "count(*) = 1")};
    const AggregateRegistry builtins = new_aggregate_registry(SqlDialect::DuckDb);
    const ExplainReport report = explain_statement(describe("SELECT id FROM orders"), policies, builtins);
    std::vector<std::string> listed;
    for (const PolicyRecord& r : report.applicable_policies) listed.push_back(r.constraint);
    EXPECT_EQ(listed, (std::vector<std::string>{"sum(orders.amount) > 100", "count(*) = 1", "count(*) = 2",
                                                "count(*) = 1"}));
    // The ranking works on the pruned list, so it names four policies although five were given.
    EXPECT_EQ(report.candidates.front().applied_policies.size(), 4u);
    // The scope lookup counts every entry that passed its filter, then drops
    // the weaker sum bound; equalities never dominate, not even a repeated
    // count(*) = 1.
    EXPECT_EQ(report.steps.back().detail, "total=5; candidates=5; applicable=5; dominated=1");
}

// An EXCEPT exposes no visible tables, and neither policy source occurs in the statement, so the
// applicable list is empty. The ranking still receives both policies, and FullPush is chosen
// instead of the fallback that an empty list would give.
TEST(ExplainReport, ExceptWithoutApplicablePoliciesRanksOverAllOfThem) {
    const std::vector<PolicyRecord> policies = {policy({"x"}, "count(*) > 1"), policy({"y"}, "count(*) > 1")};
    const AggregateRegistry builtins = new_aggregate_registry(SqlDialect::DuckDb);
    const ExplainReport report =
        explain_statement(describe("SELECT id FROM a EXCEPT SELECT id FROM b"), policies, builtins);
    EXPECT_TRUE(report.applicable_policies.empty());
    EXPECT_EQ(report.chosen.strategy, RewriteStrategy::FullPush);
    EXPECT_EQ(report.chosen.strategy_reasons.front(),
              "Query contains a non-monotonic construct; enforce via source-set splitting under Full-Push");
    EXPECT_EQ(report.candidates.front().applied_policies.size(), 2u);
    // The candidates that were not chosen are listed in ranking order, each as its name followed
    // by a reason.
    EXPECT_EQ(report.chosen.skipped_strategies,
              (std::vector<std::string>{"RootFilter: Root-local filtering preserves original query shape",
                                        "StableOutputFallback: Stable-output fallback when no rewrite strategy "
                                        "applies"}));
}

TEST(ExplainReport, ATransformFailureTravelsInsideTheReport) {
    // UI together with the partial push is refused by the pipeline.
    const std::vector<PolicyRecord> policies = {policy({"t"}, "median(t.x) > 1", Resolution::ui())};
    const AggregateRegistry builtins = new_aggregate_registry(SqlDialect::DuckDb);
    const std::string sql = "SELECT x FROM t";
    const ExplainReport report = explain_statement(describe(sql), policies, builtins);
    EXPECT_EQ(report.chosen.strategy, RewriteStrategy::PartialPush);
    // The error is dereferenced below, so the test has to stop here if it is empty. The unchanged
    // SQL and the strategy that was tried stay in the report beside the error.
    ASSERT_TRUE(report.chosen.rewrite_error);
    EXPECT_EQ(report.chosen.rewritten_sql, sql);
    // The fallback step sits between optimize and policy_plan and moves the latter to index 4.
    EXPECT_EQ(report.steps.at(3).stage, "fallback");
    EXPECT_EQ(report.steps.at(3).detail, "Rewrite failed: " + *report.chosen.rewrite_error);
    EXPECT_EQ(report.steps.at(4).stage, "policy_plan");
}

TEST(ExplainScopePlans, OnePlanPerScopeFromTheScopeLookup) {
    Planner planner = new_planner();
    // The two sums on a form a dominating pair, the bound above 5 implying the one above 1, and
    // the sink policy can apply only to a write into archive. The returned ids are not needed,
    // hence the cast to void.
    for (PolicyRecord r : {policy({"a"}, "sum(a.v) > 1"), policy({"a"}, "sum(a.v) > 5"),
                           sink_policy({"orders"}, "archive", {})})
        (void)register_policy_spec_unchecked(planner.registry, planner.aggregate_registry, std::move(r));
    // Each vector has one element per scope, so its length also checks how many scopes were found.
    // An empty vector means no scope, which differs from {0}, a scope without applicable policies.
    struct Row {
        const char* sql;
        std::vector<std::uint64_t> applicable;
        std::vector<std::uint64_t> dominated;
    };
    // Domination does not lower the applicable count: the scope over a gives 2 applicable and 1
    // dominated. The outer query comes before its subquery and the left side of a UNION before the
    // right, so {0, 2} reads as nothing for b and two for a.
    const std::vector<Row> rows = {
        {"SELECT * FROM a JOIN b ON a.x = b.x", {2}, {1}},
        {"SELECT * FROM b WHERE x IN (SELECT x FROM a)", {0, 2}, {0, 1}},
        {"SELECT x FROM b UNION SELECT x FROM a", {0, 2}, {0, 1}},
        {"INSERT INTO archive SELECT id FROM orders", {1}, {0}},
        // An UPDATE's one scope is its target with its FROM tables.
        {"UPDATE a SET v = 1", {2}, {1}},
        // A DELETE shows no scope, its subqueries' neither.
        {"DELETE FROM a", {}, {}},
        {"DELETE FROM a WHERE x IN (SELECT x FROM a)", {}, {}},
        {"WITH c AS (SELECT x FROM a) DELETE FROM b USING c WHERE b.x = c.x", {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sql);
        auto statement = parse_duckdb_statement(row.sql);
        ASSERT_TRUE(statement.ok());
        std::vector<std::uint64_t> applicable, dominated;
        for (const PolicyPlan& plan : explain_scope_plans(planner, *statement.value())) {
            applicable.push_back(plan.applicable_policies);
            dominated.push_back(plan.dominated_policies);
            // Explaining only looks policies up and rewrites nothing, so the counters for skipped
            // and emitted work stay at zero.
            EXPECT_EQ(plan.skipped_pushdown + plan.skipped_exists_handled + plan.emitted_policy_actions, 0u);
        }
        EXPECT_EQ(applicable, row.applicable);
        EXPECT_EQ(dominated, row.dominated);
    }
    // The planner is shared by all rows, and after all of them it holds no statement summaries:
    // explaining does not record the statement as processed.
    EXPECT_TRUE(statement_summaries_snapshot(planner).empty());
}

TEST(ExplainJson, LayoutKeysAndEscapes) {
    // The SQL combines what the writer has to treat differently: double quotes, a line break, a
    // control character and non-ASCII letters. The quote after \x01 also ends the hex escape,
    // which would otherwise take in any hex digits that followed.
    ExplainReport report = explain_with_default_registry(describe("SELECT \"é\"\nFROM \"tä\" WHERE x = '\"\x01'"));
    // The two plans are folded into one: the candidates add up to 1 + 2 = 3, the applicable
    // policies to 1 + 0 = 1, and the warnings are joined in order. The rendered policy_plan shows
    // these sums.
    set_statement_plan(report, {PolicyPlan{1, 1, 0, 0, 0, 0, {"w1"}}, PolicyPlan{2, 0, 0, 0, 0, 0, {"w2"}}});
    auto json = render_explain_json(report);
    ASSERT_TRUE(json.ok());
    const std::string& text = json.value();
    EXPECT_EQ(text.substr(0, 17), "{\n  \"scope\": {\n  ");
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"rewritten_sql\": \"SELECT \\\"é\\\"\\nFROM \\\"tä\\\" WHERE x = '\\\"\\u0001'\""),
              std::string::npos);
    // The table name keeps the double quotes it had in the SQL, so they appear escaped inside the
    // JSON string. Filled arrays take one line per element, while an empty one stays on its line
    // as [].
    EXPECT_NE(text.find("\"visible_tables\": [\n      \"\\\"tä\\\"\"\n    ],"), std::string::npos);
    EXPECT_NE(text.find("\"applicable_policies\": [],"), std::string::npos);
    EXPECT_NE(text.find("\"rewrite_error\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"policy_plan\": {\n    \"candidate_policies\": 3,\n    \"applicable_policies\": 1,"),
              std::string::npos);
    EXPECT_NE(text.find("\"warnings\": [\n      \"w1\",\n      \"w2\"\n    ]"), std::string::npos);
    std::vector<std::size_t> at;
    // The line break and the exact two-space indent tie each search to the top level. Without them
    // applicable_policies would also match the key of that name nested in policy_plan, which is
    // indented by four spaces.
    for (const char* key : {"\n  \"scope\"", "\n  \"applicable_policies\"", "\n  \"candidates\"", "\n  \"chosen\"",
                            "\n  \"steps\"", "\n  \"policy_plan\"", "\n  \"statement_plan\""})
        at.push_back(text.find(key));
    for (std::size_t i = 0; i + 1 < at.size(); ++i) EXPECT_LT(at[i], at[i + 1]) << i;
    EXPECT_EQ(text.find("rewrite_stats"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
