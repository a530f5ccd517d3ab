// The scope rewrite through the planner's entry: what one SELECT's plan makes
// of the statement when several policies meet one table or one condition,
// and what is refused rather than left unapplied.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planner/planner.h"
#include "registry/registration.h"

namespace quorvel {
namespace {

Planner planner_with(const std::vector<std::pair<std::vector<std::string>, std::string>>& policies,
                     Resolution on_fail = Resolution::remove()) {
    Planner planner = new_planner();
    for (const auto& [sources, constraint] : policies) {
        PolicyRecord record;
        record.sources = sources;
        record.constraint = constraint;
        record.on_fail = on_fail;
        auto id = register_policy_spec(
            RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, planner.default_dialect},
            std::move(record));
        EXPECT_TRUE(id.ok()) << display_rewrite_error(id.error());
    }
    return planner;
}

std::string transformed(const Planner& planner, std::string_view sql) {
    auto result = run_transform_registered(planner, sql, TransformOptions{});
    return result ? result.value() : "error: " + display_rewrite_error(result.error());
}

TEST(ScopeRewrite, PoliciesMeetingOnePlace) {
    const Planner planner = planner_with({{{"a"}, "a.x > 0"}, {{"a"}, "a.y = 1 OR a.z = 2"}, {{"b"}, "b.k <> 3"}});
    struct Case {
        const char* sql;
        const char* rewritten;
    };
    const std::vector<Case> cases = {
        // Two policies on one table in a derived table: one wrap, plan order.
        {"SELECT * FROM a FULL JOIN b ON a.id = b.id",
         "SELECT * FROM (SELECT * FROM a WHERE a.x > 0 AND (a.y = 1 OR a.z = 2)) AS a FULL JOIN "
         "(SELECT * FROM b WHERE b.k <> 3) AS b ON a.id = b.id"},
        // An ON condition with OR keeps its own grouping.
        {"SELECT * FROM b LEFT JOIN a ON a.id = b.id OR a.flag",
         "SELECT * FROM b LEFT JOIN a ON (a.id = b.id OR a.flag) AND a.x > 0 AND (a.y = 1 OR a.z = 2) "
         "WHERE b.k <> 3"},
        // So does a WHERE with OR.
        {"SELECT * FROM a WHERE a.q = 1 OR a.r = 2",
         "SELECT * FROM a WHERE (a.q = 1 OR a.r = 2) AND a.x > 0 AND (a.y = 1 OR a.z = 2)"},
        // Every occurrence of a table has its own predicate.
        {"SELECT * FROM a AS p, a AS q",
         "SELECT * FROM a AS p, a AS q WHERE p.x > 0 AND (p.y = 1 OR p.z = 2) AND q.x > 0 AND (q.y = 1 OR q.z = 2)"},
        // A table inside a parenthesised join is filtered where it stands.
        {"SELECT * FROM (b JOIN c ON b.id = c.id)",
         "SELECT * FROM ((SELECT * FROM b WHERE b.k <> 3) AS b JOIN c ON b.id = c.id)"},
        // A later RIGHT join null-extends what came before: WHERE would
        // drop the rows it adds.
        {"SELECT * FROM c CROSS JOIN b RIGHT JOIN d ON d.id = b.id",
         "SELECT * FROM c CROSS JOIN (SELECT * FROM b WHERE b.k <> 3) AS b RIGHT JOIN d ON d.id = b.id"},
        // The first RIGHT join's ON null-extends a failing row; the second
        // join's ON must not check it again, or the rows the first join
        // null-extended would lose their match there.
        {"SELECT * FROM b RIGHT JOIN c ON c.id = b.id RIGHT JOIN d ON d.id = c.id",
         "SELECT * FROM b RIGHT JOIN c ON c.id = b.id AND b.k <> 3 RIGHT JOIN d ON d.id = c.id"},
        {"SELECT * FROM b RIGHT JOIN c ON c.id = b.id FULL JOIN d ON d.id = c.id",
         "SELECT * FROM b RIGHT JOIN c ON c.id = b.id AND b.k <> 3 FULL JOIN d ON d.id = c.id"},
        // Column aliases rename the table's columns under the policy.
        {"SELECT * FROM c JOIN a AS p(x, y) ON true",
         "error: unsupported query form: column aliases on a table that policies cover ('a AS p(x, y)') is not "
         "supported yet"},
        {"SELECT * FROM c AS p(x, y)", "SELECT * FROM c AS p(x, y)"},
        {"SELECT * FROM (SELECT x, y FROM b) AS d(u, v)",
         "SELECT * FROM (SELECT x, y FROM b WHERE b.k <> 3) AS d(u, v)"},
        // A CTE of the same name is not the table: where it is read
        // everywhere the name stands, the table is not read and nothing is
        // left to enforce; a read of the table beside it is filtered.
        {"WITH b AS (SELECT 1 AS k) SELECT * FROM b", "WITH b AS (SELECT 1 AS k) SELECT * FROM b"},
        {"WITH b AS (SELECT 1 AS k) SELECT k FROM b UNION ALL SELECT (SELECT max(k) FROM b)",
         "WITH b AS (SELECT 1 AS k) SELECT k FROM b UNION ALL SELECT (SELECT max(k) FROM b)"},
        {"SELECT k FROM (WITH b AS (SELECT 1 AS k) SELECT k FROM b) AS t UNION ALL SELECT k FROM b",
         "SELECT k FROM (WITH b AS (SELECT 1 AS k) SELECT k FROM b) AS t UNION ALL SELECT k FROM b WHERE b.k <> 3"},
        {"WITH b AS (SELECT 1 AS k) SELECT k FROM b, main.b AS m",
         "WITH b AS (SELECT 1 AS k) SELECT k FROM b, main.b AS m WHERE m.k <> 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(transformed(planner, c.sql), c.rewritten) << c.sql;
}

TEST(ScopeRewrite, PoliciesOverJoinedTablesGoToTheLastJoin) {
    const Planner planner = planner_with({{{"a", "b"}, "a.x < b.y"}});
    const Planner grouped = planner_with({{{"a", "b"}, "sum(a.x) < max(b.y)"}});
    struct Case {
        const Planner& planner;
        const char* sql;
        const char* rewritten;
    };
    const std::vector<Case> cases = {
        {planner, "SELECT * FROM a JOIN b ON a.id = b.id", "SELECT * FROM a JOIN b ON a.id = b.id AND a.x < b.y"},
        {planner, "SELECT * FROM a AS p JOIN c ON p.id = c.id JOIN b q ON q.id = p.id WHERE p.z = 1",
         "SELECT * FROM a AS p JOIN c ON p.id = c.id JOIN b AS q ON q.id = p.id AND p.x < q.y WHERE p.z = 1"},
        {planner, "SELECT * FROM c, b JOIN a ON a.id = b.id", "SELECT * FROM c, b JOIN a ON a.id = b.id AND a.x < b.y"},
        // No ON to take it, or not every join inner: WHERE.
        {planner, "SELECT * FROM a JOIN b USING (id)", "SELECT * FROM a JOIN b USING (id) WHERE a.x < b.y"},
        {planner, "SELECT * FROM a, b WHERE a.id = b.id", "SELECT * FROM a, b WHERE a.id = b.id AND a.x < b.y"},
        {planner, "SELECT * FROM a JOIN b ON a.id = b.id CROSS JOIN c",
         "SELECT * FROM a JOIN b ON a.id = b.id CROSS JOIN c WHERE a.x < b.y"},
        // A table read twice has no one name for the predicate.
        {planner, "SELECT * FROM a JOIN b ON a.id = b.id, a AS a2",
         "error: unsupported query form: a policy over several tables whose table 'a' is read more than once "
         "in one scope is not supported yet"},
        // Only the sources are renamed: a third table read as `a` keeps its
        // columns, and a source read under the other source's name, which a
        // second rename would move again, is refused.
        {planner, "SELECT * FROM a AS p JOIN b AS q ON p.id = q.id JOIN c AS a ON a.id = p.id",
         "SELECT * FROM a AS p JOIN b AS q ON p.id = q.id JOIN c AS a ON a.id = p.id AND p.x < q.y"},
        {planner, "SELECT * FROM a AS b JOIN b AS q ON b.id = q.id",
         "error: unsupported query form: a policy over several tables one of which is read under the name of "
         "another ('b') is not supported yet"},
        // Aggregates: their per-row form where the scope keeps rows, the
        // groups where it aggregates.
        {grouped, "SELECT * FROM a JOIN b ON a.id = b.id", "SELECT * FROM a JOIN b ON a.id = b.id AND a.x < b.y"},
        {grouped, "SELECT a.k, count(*) FROM a JOIN b ON a.id = b.id GROUP BY a.k",
         "SELECT a.k, count(*) FROM a JOIN b ON a.id = b.id GROUP BY a.k HAVING sum(a.x) < max(b.y)"},
    };
    for (const Case& c : cases) EXPECT_EQ(transformed(c.planner, c.sql), c.rewritten) << c.sql;
}

TEST(ScopeRewrite, ActionsWithoutTheirRewriteAreRefused) {
    for (const Resolution& action : {Resolution::kill(), Resolution::udf("f"), Resolution::ui()}) {
        const Planner planner = planner_with({{{"a"}, "max(a.x) > 0"}}, action);
        const bool ui = asks_user(action);
        for (const char* sql : {"SELECT max(x) FROM a", "UPDATE a SET x = 1", "SELECT * FROM t WHERE t.id IN "
                                                                               "(SELECT id FROM a GROUP BY id)"}) {
            const std::string out = transformed(planner, sql);
            if (std::string_view(sql).starts_with("UPDATE") && !repairs_rows(action)) {
                // An UPDATE judges each row it changes, before and after:
                // the kill guard, or the approval call, over the
                // constraint's per-row form.
                EXPECT_EQ(out, ui ? "UPDATE a SET x = 1 WHERE CASE WHEN a.x > 0 AND 1 > 0 THEN TRUE ELSE "
                                    "quorvel_ui_approve(a.x, a.x, 'max(a.x) > 0', '', '[\"a.x\",\"x\"]') END"
                                  : "UPDATE a SET x = 1 WHERE a.x > 0 AND 1 > 0 OR CASE WHEN (a.x > 0 AND 1 > 0) IS "
                                    "NOT TRUE THEN quorvel_kill() ELSE TRUE END")
                    << sql;
                continue;
            }
            if (ui || std::string_view(sql).starts_with("UPDATE")) {
                EXPECT_EQ(out.rfind("error: ", 0), 0u) << sql << " -> " << out;
                EXPECT_NE(out.find("not supported"), std::string::npos) << out;
                continue;
            }
            // KILL and UDF are carried out in the scope that reads the table,
            // over its groups.
            EXPECT_NE(out.find("max(a.x) > 0 AS __quorvel_policy_pass FROM a"), std::string::npos) << out;
            EXPECT_NE(out.find(kills(action) ? ") AS __quorvel_kill" : ") AS __quorvel_tuple_resolution"),
                      std::string::npos)
                << out;
        }
    }
}

// A KILL check of a table that the scope reads where a join may null-extend
// it goes where the join reads the table, as a guard that keeps every row:
// over the joined rows a null-extended row's NULLs would fail it. So it goes
// where QUALIFY drops rows after a window read them. Read only where its
// rows are kept otherwise, the scope's kill wrap checks it; in the
// statement's groups, each group carries it to the wrap, past HAVING.
TEST(ScopeRewrite, KillChecksOfOuterJoinedTablesStayWithTheirRead) {
    const Planner planner = planner_with({{{"a"}, "a.x > 0"}}, Resolution::kill());
    const std::string guard = "a.x > 0 OR CASE WHEN (a.x > 0) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END";
    struct Case {
        std::string sql;
        std::string rewritten;
    };
    const std::vector<Case> cases = {
        {"SELECT c.id, a.id FROM c LEFT JOIN a ON c.id = a.id",
         "SELECT c.id, a.id FROM c LEFT JOIN a ON c.id = a.id AND (" + guard + ")"},
        {"SELECT a.id FROM a RIGHT JOIN c ON c.id = a.id", "SELECT a.id FROM a RIGHT JOIN c ON c.id = a.id AND (" +
                                                               guard + ")"},
        {"SELECT a.id FROM a FULL JOIN c ON c.id = a.id",
         "SELECT a.id FROM (SELECT * FROM a WHERE " + guard + ") AS a FULL JOIN c ON c.id = a.id"},
        // Every read of the table is guarded once one of them is outer-joined.
        {"SELECT p.id FROM a AS p JOIN c ON p.id = c.id LEFT JOIN a ON c.id = a.id",
         "SELECT p.id FROM a AS p JOIN c ON p.id = c.id LEFT JOIN a ON c.id = a.id AND (" + guard +
             ") WHERE p.x > 0 OR CASE WHEN (p.x > 0) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"},
        {"SELECT c.k, count(a.id) FROM c LEFT JOIN a ON c.id = a.id GROUP BY c.k",
         "SELECT c.k, count(a.id) FROM c LEFT JOIN a ON c.id = a.id AND (" + guard + ") GROUP BY c.k"},
        {"SELECT a.k, count(*) FROM a GROUP BY a.k HAVING count(*) > 1",
         // (judged where the result's first column is computed, after HAVING: no copy of it)
         "SELECT * FROM (WITH t1 AS (SELECT a.k, count(*) AS \"count_*\", (coalesce(max(CASE WHEN a.x > 0 THEN 0 "
         "ELSE 1 END), 0) = 0) AS __quorvel_policy_pass FROM a GROUP BY a.k HAVING count(*) > 1) SELECT CASE WHEN "
         "t1.__quorvel_policy_pass OR CASE WHEN t1.__quorvel_policy_pass IS NOT TRUE THEN quorvel_kill() ELSE TRUE "
         "END THEN t1.k END AS k, t1.\"count_*\" FROM t1) AS __quorvel_kill"},
        // QUALIFY drops what a window read.
        {"SELECT a.id FROM a WHERE a.k = 1 QUALIFY row_number() OVER () = 1",
         "SELECT a.id FROM a WHERE a.k = 1 AND (" + guard + ") QUALIFY row_number() OVER () = 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(transformed(planner, c.sql), c.rewritten) << c.sql;
    // An inner join's rows are judged where the result is formed, not at the read.
    const std::string inner = transformed(planner, "SELECT a.id FROM a JOIN c ON c.id = a.id");
    EXPECT_EQ(inner, "SELECT CASE WHEN " + guard + " THEN a.id END AS id FROM a JOIN c ON c.id = a.id") << inner;
}

// A UDF, RELATION UDF or UI action judges the joined rows, where a
// null-extended row cannot be told from a failing one: refused there.
TEST(ScopeRewrite, RowJudgingActionsUnderOuterJoinsAreRefused) {
    for (const Resolution& action : {Resolution::udf("fix"), Resolution::relation_udf("judge"), Resolution::ui()}) {
        const Planner planner = planner_with({{{"a"}, "a.x > 0"}}, action);
        const std::string out = transformed(planner, "SELECT c.id, a.id FROM c LEFT JOIN a ON c.id = a.id");
        EXPECT_EQ(out, "error: unsupported query form: " + resolution_text(action) +
                           " over a table that an outer join null-extends or that a nested join reads is not "
                           "supported yet");
        EXPECT_EQ(transformed(planner, "SELECT a.id FROM c LEFT JOIN a ON c.id = a.id").rfind("error: ", 0), 0u);
        EXPECT_EQ(transformed(planner, "SELECT a.id, c.k FROM a LEFT JOIN c ON c.id = a.id").rfind("error: ", 0),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace quorvel
