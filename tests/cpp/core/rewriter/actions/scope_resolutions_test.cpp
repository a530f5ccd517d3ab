// ON FAIL planning and application on one SELECT scope: which actions a
// scope's policies plan, in which order they apply, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "policy/policy.h"
#include "registry/registration.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/statement_analysis.h"
#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

struct PolicyText {
    std::vector<std::string> sources;
    std::string constraint;
    std::string on_fail;
};

Planner planner_with(const std::vector<PolicyText>& policies) {
    Planner planner = new_planner();
    for (const PolicyText& p : policies) {
        PolicyRecord record;
        record.sources = p.sources;
        record.constraint = p.constraint;
        record.on_fail = parse_resolution(p.on_fail).value();
        record.description = "d";
        EXPECT_TRUE(register_policy_spec(RegistrationTarget{planner.registry, planner.aggregate_registry,
                                                            planner.catalog, SqlDialect::DuckDb},
                                         std::move(record)));
    }
    return planner;
}

// The statement after the top SELECT's actions, or the refusal.
std::string resolved(const Planner& planner, std::string_view sql, const RewriteContext& context) {
    vsql::StatementPtr statement = testing::parse_one(sql);
    vsql::Query& query = *statement->as<vsql::QueryStatement>()->query;
    auto& select = *query.body->as<vsql::Select>();
    const bool aggregates = select_is_aggregation(select, context.aggregate_registry);
    ScopePolicies scope =
        policies_for_scope(planner, collect_scope_tables(select).direct_tables, std::nullopt, false, {}, {});
    Result<PlannedResolutions> planned = plan_policy_resolutions(planner, planner.catalog, nullptr, select, context,
                                                                 aggregates, std::move(scope.applicable),
                                                                 scope.plan.warnings);
    if (!planned) return "error: " + display_rewrite_error(planned.error());
    Result<void> applied =
        apply_scope_resolutions(select, std::move(planned).value(), aggregates, context, planner, planner.catalog);
    if (!applied) return "error: " + display_rewrite_error(applied.error());
    if (Result<void> r = rebind_order_by_after_kill_wrap(query, context); !r)
        return "error: " + display_rewrite_error(r.error());
    if (Result<void> r = resolve_relation_udfs(planner, query, context); !r)
        return "error: " + display_rewrite_error(r.error());
    if (Result<void> r = check_relation_udfs_resolved(context); !r) return "error: " + display_rewrite_error(r.error());
    return vsql::to_sql(*statement);
}

std::string resolved(const std::vector<PolicyText>& policies, std::string_view sql) {
    return resolved(planner_with(policies), sql, new_rewrite_context());
}

const char* kill_guard =
    "t1.__quorvel_policy_pass OR CASE WHEN t1.__quorvel_policy_pass IS NOT TRUE THEN quorvel_kill() ELSE TRUE END";

TEST(ScopeResolutions, ActionsApplyInPlanOrder) {
    struct Row {
        std::vector<PolicyText> policies;
        const char* sql;
        std::string expected;
    };
    const std::vector<Row> rows = {
        // two REMOVE policies: the old WHERE first (its OR kept together), then the policies in order
        {{{{"t"}, "t.a > 1", "REMOVE"}, {{"t"}, "t.b < 2", "REMOVE"}},
         "SELECT a FROM t WHERE x = 1 OR y = 2",
         "SELECT a FROM t WHERE (x = 1 OR y = 2) AND t.a > 1 AND t.b < 2"},
        // an aggregate constraint in a scope that groups lands in HAVING with its bounds
        {{{{"t"}, "sum(t.v) > 5", "REMOVE"}}, "SELECT k, sum(v) FROM t GROUP BY k",
         "SELECT k, sum(v) FROM t GROUP BY k HAVING sum(t.v) > 5"},
        // two KILL policies make one wrap over their conjunction; a UDF named QUORVEL_KILL is a KILL
        {{{{"t"}, "t.a > 1", "KILL"}, {{"t"}, "t.b < 2", "UDF QUORVEL_KILL"}}, "SELECT a FROM t",
         // (the statement's SELECT, which hands its rows on one by one, judges its first column)
         "SELECT CASE WHEN t.a > 1 AND t.b < 2 OR CASE WHEN (t.a > 1 AND t.b < 2) IS NOT TRUE THEN quorvel_kill() "
         "ELSE TRUE END THEN a END AS a FROM t"},
        // a row constraint of a KILL in a scope that groups is read per group
        {{{{"t"}, "t.a > 1", "KILL"}}, "SELECT k, count(*) FROM t GROUP BY k",
         std::string("SELECT * FROM (WITH t1 AS (SELECT k, count(*) AS \"count_*\", coalesce(max(CASE WHEN t.a > 1 "
                     "THEN 0 ELSE 1 END), 0) = 0 AS __quorvel_policy_pass FROM t GROUP BY k) SELECT CASE WHEN ") +
             kill_guard + " THEN t1.k END AS k, t1.\"count_*\" FROM t1) AS __quorvel_kill"},
        // a REMOVE planned after a UDF narrows the scope's own rows, inside the wrap (outside it `t` is
        // no relation)
        {{{{"t"}, "t.a > 1", "UDF fix"}, {{"t"}, "t.b < 2", "REMOVE"}}, "SELECT a FROM t",
         "SELECT * FROM (WITH t1 AS (SELECT a, t.a > 1 AS __quorvel_policy_pass FROM t WHERE t.b < 2), t2 AS (SELECT "
         "t1.a FROM t1 WHERE t1.__quorvel_policy_pass), t3 AS (SELECT fix(t1.a) AS a FROM t1 WHERE "
         "t1.__quorvel_policy_pass IS NOT TRUE), t4 AS (SELECT t3.a FROM t3 WHERE t3.a IS NOT NULL) SELECT t1.a FROM "
         "t1 WHERE t1.__quorvel_policy_pass UNION ALL SELECT t3.a FROM t3 WHERE t3.a IS NOT NULL) AS "
         "__quorvel_tuple_resolution"},
        // the ORDER BY of the query reads the wrap's outputs
        {{{{"t"}, "t.a > 1", "KILL"}}, "SELECT t.a AS x FROM t ORDER BY t.a DESC",
         std::string("SELECT * FROM (WITH t1 AS (SELECT t.a AS x, t.a > 1 AS __quorvel_policy_pass FROM t) SELECT "
                     "CASE WHEN ") + kill_guard + " THEN t1.x END AS x FROM t1) AS __quorvel_kill ORDER BY x DESC"},
        // a UI condition narrows the scope like a REMOVE, before the kill wrap of the scope
        {{{{"t"}, "t.a > 1", "UI"}, {{"t"}, "t.b < 2", "KILL"}}, "SELECT a FROM t",
         "SELECT CASE WHEN t.b < 2 OR CASE WHEN (t.b < 2) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END THEN a END "
         "AS a FROM t WHERE CASE WHEN t.a > 1 THEN TRUE ELSE address_violating_rows(t.a, a, 't.a > 1', 'd', "
         "'[\"t.a\",\"a\"]', '') END"},
        // a window is computed over the rows the UI call keeps: the call is not
        // passed it (a window inside a subquery is a value of the row)
        {{{{"t"}, "t.a > 1", "UI"}},
         "SELECT a, rank() OVER (ORDER BY b) + 1 AS r, (SELECT max(c) OVER () FROM u) AS m FROM t",
         "SELECT a, rank() OVER (ORDER BY b) + 1 AS r, (SELECT max(c) OVER () FROM u) AS m FROM t WHERE CASE WHEN "
         "t.a > 1 THEN TRUE ELSE address_violating_rows(t.a, a, (SELECT max(c) OVER () FROM u), 't.a > 1', 'd', "
         "'[\"t.a\",\"a\",\"m\"]', '') END"},
        // a scope that reads none of the policy's tables is left alone
        {{{{"t"}, "t.a > 1", "REMOVE"}}, "SELECT a FROM u", "SELECT a FROM u"},
        {{{{"t"}, "t.a > 1", "RELATION UDF audit"}}, "SELECT t.a FROM t LIMIT 2",
         "WITH __quorvel_relation_input AS (SELECT t.a, (t.a > 1) IS NOT TRUE AS __quorvel_relation_violation FROM "
         "t LIMIT 2), __quorvel_relation_agg AS (SELECT "
         "bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS __quorvel_batch_violation FROM __quorvel_relation_input) SELECT __quorvel_relation_input.a FROM "
         "__quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
         "audit(__quorvel_relation_agg.__quorvel_batch_violation)"},
    };
    for (const Row& row : rows) EXPECT_EQ(resolved(row.policies, row.sql), row.expected) << row.sql;
}

TEST(ScopeResolutions, RelationUdfFoundAgainBehindARelationFilter) {
    // The planning pass wrapped t in its filtered derived table before the
    // RELATION UDF policy of t is looked for at the query level.
    const Planner planner = planner_with({{{"t"}, "t.a > 1", "RELATION UDF audit"}});
    const RewriteContext context = new_rewrite_context();
    context.relation_udfs->planned.insert(0);
    vsql::StatementPtr statement =
        testing::parse_one("SELECT x.a FROM (SELECT * FROM t AS x WHERE x.b > 0) AS x FULL JOIN u ON u.k = x.k");
    vsql::Query& query = *statement->as<vsql::QueryStatement>()->query;
    ASSERT_TRUE(resolve_relation_udfs(planner, query, context));
    EXPECT_TRUE(check_relation_udfs_resolved(context));
    const std::string expected_start =
        "WITH __quorvel_relation_input AS (SELECT x.a, (x.a > 1) IS NOT TRUE AS __quorvel_relation_violation "
              "FROM (SELECT * FROM t AS x WHERE x.b > 0) AS x FULL ";
    EXPECT_EQ(vsql::to_sql(query).substr(0, expected_start.size()), expected_start);
}

TEST(ScopeResolutions, RelationUdfLeftUnresolvedRefusesTheStatement) {
    // A UNION body gets no query-level resolution: the branch's planned
    // action is left over and the statement is refused.
    const Planner planner = planner_with({{{"t"}, "t.a > 1", "RELATION UDF audit"}});
    const RewriteContext context = new_rewrite_context();
    vsql::StatementPtr branch = testing::parse_one("SELECT a FROM t");
    auto& select = testing::first_select_mut(*branch);
    ScopePolicies scope = policies_for_scope(planner, collect_scope_tables(select).direct_tables, std::nullopt,
                                             false, {}, {});
    auto planned = plan_policy_resolutions(planner, planner.catalog, nullptr, select, context, false,
                                           std::move(scope.applicable), scope.plan.warnings);
    ASSERT_TRUE(planned);
    ASSERT_TRUE(apply_scope_resolutions(select, std::move(planned).value(), false, context, planner, planner.catalog));
    vsql::StatementPtr statement = testing::parse_one("SELECT a FROM t UNION SELECT a FROM u");
    ASSERT_TRUE(resolve_relation_udfs(planner, *statement->as<vsql::QueryStatement>()->query, context));
    auto check = check_relation_udfs_resolved(context);
    ASSERT_FALSE(check);
    EXPECT_EQ(display_rewrite_error(check.error()),
              "unsupported query form: RELATION UDF policy 0 applies to a SELECT that is not the body of its query "
              "(a set-operation branch, a subquery of an INSERT source or a rewritten query); its resolution there "
              "is not supported yet");
}

TEST(ScopeResolutions, Refusals) {
    struct Row {
        std::vector<PolicyText> policies;
        const char* sql;
        const char* error;
    };
    const std::vector<Row> rows = {
        {{{{"t"}, "t.a > 1", "UI"}}, "SELECT count(*) FROM t",
         "unsupported query form: UI resolution for a SELECT that aggregates is not supported yet"},
        {{{{"t"}, "t.a > 1", "UI"}}, "SELECT * FROM t",
         "unsupported query form: UI resolution requires a named SELECT projection (SELECT * without catalog "
         "expansion is not supported)"},
        {{{{"t"}, "t.a > 1", "UI"}, {{"t"}, "t.b > 1", "UI"}}, "SELECT a FROM t",
         "unsupported query form: multiple UI resolution policies in one SELECT scope are not supported yet"},
        {{{{"t"}, "t.a > 1", "KILL"}, {{"t"}, "t.b > 1", "RELATION UDF audit"}}, "SELECT a FROM t",
         "unsupported query form: RELATION UDF together with KILL or UDF policies in one SELECT scope is not "
         "supported yet"},
        {{{{"t"}, "t.a > 1", "RELATION UDF audit"}, {{"t"}, "t.b > 1", "RELATION UDF audit"}}, "SELECT a FROM t",
         "unsupported query form: multiple relation UDF resolutions in one scope are not supported"},
        {{{{"t"}, "t.a > 1", "UDF fix"}}, "SELECT * FROM t",
         "unsupported query form: tuple UDF resolution requires a non-empty SELECT projection"},
    };
    for (const Row& row : rows) EXPECT_EQ(resolved(row.policies, row.sql), std::string("error: ") + row.error) << row.sql;
}

// The query after its relation UDF resolution, or the refusal.
std::string judged(const Planner& planner, std::string_view sql, const RewriteContext& context) {
    vsql::StatementPtr statement = testing::parse_one(sql);
    vsql::Query& query = *statement->as<vsql::QueryStatement>()->query;
    if (Result<void> r = resolve_relation_udfs(planner, query, context); !r)
        return "error: " + display_rewrite_error(r.error());
    return vsql::to_sql(query);
}

TEST(ScopeResolutions, ClickHouseUdfOfASubqueryReadingTheQueryAroundItIsRefused) {
    // The UDF wrap is made while the walk is in the SELECT's own query; the
    // relation UDF resolution once it has left it, inside the query around.
    struct Case {
        const char* on_fail;
        const char* what;
        int nested_depth;
        std::string (*run)(const Planner&, std::string_view, const RewriteContext&);
    };
    const std::vector<Case> cases = {
        {"UDF fix", "UDF resolution", 2, [](const Planner& p, std::string_view sql, const RewriteContext& c) {
             return resolved(p, sql, c);
         }},
        {"RELATION UDF audit", "relation UDF resolution", 1, judged},
    };
    for (const Case& c : cases) {
        const Planner planner = planner_with({{{"t"}, "t.a > 1", c.on_fail}});
        RewriteContext nested = new_rewrite_context();
        nested.dialect = SqlDialect::ClickHouse;
        nested.query_depth = c.nested_depth;
        const std::string refused = std::string("error: unsupported query form: ") + c.what +
                                    " of a subquery that reads columns of the query around it, on ClickHouse is "
                                    "not supported yet";
        // a qualifier no relation of the SELECT answers to, at any depth
        EXPECT_EQ(c.run(planner, "SELECT a FROM t WHERE t.b = u.b", nested), refused);
        EXPECT_EQ(c.run(planner, "SELECT a FROM t WHERE b IN (SELECT b FROM v WHERE v.c = u.c)", nested), refused);
        // the SELECT's own relations, by alias or name, nested ones included
        for (const char* sql : {"SELECT x.a FROM t AS x WHERE x.b = 1",
                                "SELECT a FROM t WHERE b IN (SELECT v.b FROM v WHERE v.c = t.c)"}) {
            EXPECT_NE(c.run(planner, sql, nested).substr(0, 6), "error:") << sql << " " << c.on_fail;
        }
        // on the other engines, and for the outermost query, the wrap is made
        RewriteContext outermost = new_rewrite_context();
        outermost.dialect = SqlDialect::ClickHouse;
        outermost.query_depth = c.nested_depth - 1;
        EXPECT_NE(c.run(planner, "SELECT a FROM t WHERE t.b = u.b", outermost).substr(0, 6), "error:") << c.on_fail;
        RewriteContext duckdb = new_rewrite_context();
        duckdb.query_depth = c.nested_depth;
        EXPECT_NE(c.run(planner, "SELECT a FROM t WHERE t.b = u.b", duckdb).substr(0, 6), "error:") << c.on_fail;
    }
}

TEST(ScopeResolutions, RowValuedUdfRepairsInEachEnginesRowForm) {
    struct Case {
        SqlDialect dialect;
        const char* on_fail;
        const char* sql;
        const char* reads;  // what the rewrite reads the repaired row by; or the refusal
    };
    const char* quoted = "error: unsupported query form: UDF resolution on SQLite of an output column whose name "
                         "holds a double quote (the JSON path of the repaired row cannot name it) is not supported yet";
    const std::vector<Case> cases = {
        {SqlDialect::Sqlite, "UDF fix", "SELECT a, b FROM t", "json_extract(__quorvel_resolved_row, '$.\"b\"') AS b"},
        {SqlDialect::Sqlite, "UDF fix", "SELECT a, b AS \"x\"\"y\" FROM t", quoted},
        {SqlDialect::PostgreSql, "UDF fix", "SELECT a, b + 1 AS c FROM t", "(__quorvel_resolved_row).c AS c"},
        {SqlDialect::Sqlite, "UDF fix", "SELECT a FROM t", "fix(t1.a) AS a"},
        {SqlDialect::Sqlite, "UDF fix", "SELECT a AS \"x\"\"y\" FROM t", "fix(t1.\"x\"\"y\")"},
        {SqlDialect::PostgreSql, "KILL", "SELECT a, b FROM t", "quorvel_kill()"},
        {SqlDialect::DuckDb, "UDF fix", "SELECT a, b FROM t", "__quorvel_resolved_row.b FROM"},
        {SqlDialect::ClickHouse, "UDF fix", "SELECT a, b FROM t", "__quorvel_resolved_row.b FROM"},
    };
    for (const Case& c : cases) {
        const Planner planner = planner_with({{{"t"}, "t.a > 1", c.on_fail}});
        RewriteContext context = new_rewrite_context();
        context.dialect = c.dialect;
        const std::string out = resolved(planner, c.sql, context);
        if (std::string_view(c.reads).starts_with("error: ")) EXPECT_EQ(out, c.reads) << c.sql;
        else EXPECT_NE(out.find(c.reads), std::string::npos) << c.sql << " " << out;
    }
}

TEST(ScopeResolutions, SuppressedPlanningAndCarriedPoliciesPlanNothing) {
    const Planner planner = planner_with({{{"t"}, "t.a > 1", "KILL"}});
    RewriteContext deferred = new_rewrite_context();
    deferred.suppress_scope_planning = true;
    EXPECT_EQ(resolved(planner, "SELECT a FROM t", deferred), "SELECT a FROM t");
    RewriteContext carried = new_rewrite_context();
    carried.derived_policy_ids.insert(0);
    EXPECT_EQ(resolved(planner, "SELECT a FROM t", carried), "SELECT a FROM t");
}

}  // namespace
}  // namespace quorvel
