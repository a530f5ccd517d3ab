/*
 * Checks the analysis that splits a statement into scopes, one for each query that reads tables or
 * computes a projection, and records the tables, aliases, target and aggregation found. Most tests
 * parse DuckDB text, run analyze_statement or analyze_select_scope_default, and compare against
 * tables of expected values. Scope order is part of the contract, so expected scopes are lists,
 * while names inside a scope are sets. The leaner statement_lookup is held to the same answers as
 * the full analysis. Further tests cover count thresholds, node counts and the shared statistics
 * slot, including its failed state.
 */
#include "planner/analysis_timing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/internal_failure.h"
#include "sql_test_support.h"

namespace quorvel {
namespace {

using testing::first_select;
using testing::parse_one;

using testing::sorted;

// These overloads join testing::sorted, which the using declaration brings in, and copy a map into
// an ordered one so that comparisons do not depend on iteration order.
std::map<std::string, std::string> sorted(const NameMap& m) { return {m.begin(), m.end()}; }
// Only the keys are ordered; each list keeps its sequence, so the order of aliases is still
// checked.
std::map<std::string, std::vector<std::string>> sorted(const NameListMap& m) { return {m.begin(), m.end()}; }
std::map<std::string, std::uint64_t> sorted(const TableNameCounts& m) { return {m.begin(), m.end()}; }

// Text that does not parse gives an empty analysis, which shows up as a mismatch in the caller's
// expectations instead of a null dereference. The tree dies when this returns, so a test that also
// needs the tree parses the text again.
StatementAnalysis analyze(std::string_view sql, RewriteStatsSlot* stats = nullptr) {
    auto s = parse_one(sql);
    if (!s) return {};
    // Built on the first call and shared by later ones; the analysis gets it as const.
    static const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    return analyze_statement(*s, registry, stats);
}

// What the candidate lookup reads, found without building scopes, is what
// the full analysis finds.
void expect_lookup_of_analysis(std::string_view sql) {
    auto s = parse_one(sql);
    // Leaves only this helper when it fails, so the calling loop continues with its next row.
    ASSERT_TRUE(s);
    const StatementLookup lean = statement_lookup(*s);
    const StatementLookup full = statement_lookup_of(analyze(sql));
    EXPECT_EQ(sorted(lean.tables), sorted(full.tables));
    // A missing target compares as an empty string, so one side having a target and the other none
    // is still a mismatch.
    EXPECT_EQ(lean.target_table ? lean.target_table->str() : "", full.target_table ? full.target_table->str() : "");
    EXPECT_EQ(lean.scope_count, full.scope_count);
}

// One statement with the results expected of both the full analysis and the lean lookup.
struct AnalysisCase {
    const char* sql;
    // One entry per scope, in order: its direct tables.
    std::vector<std::set<std::string>> scope_direct;
    // Holds the tables of FROM lists, including those inside derived tables and WITH bodies, plus
    // the written target. Tables read only by a subquery in an expression are absent, although
    // that subquery has a scope.
    std::set<std::string> relation_names;
    // The DELETE rows leave this empty even though they name a table; that table appears in their
    // first scope instead.
    const char* target;  // "" for none
};

TEST(SqlStatementAnalysis, ScopesRelationNamesAndTargets) {
    // Scopes follow the walk, not the text. In the second row the WITH body {a} comes first, then
    // the main SELECT {c}, its derived table {b} and the WHERE subquery {e}. In the fourth row the
    // projection is written first but walked last, so p and q follow r from WHERE and s from
    // HAVING. INSERT with VALUES and MERGE with a plain source table have no scope, yet their
    // names still reach relation_names.
    const std::vector<AnalysisCase> cases = {
        {"SELECT * FROM t", {{"t"}}, {"t"}, ""},
        {"WITH c AS (SELECT * FROM a) SELECT * FROM c JOIN (SELECT * FROM b) AS d ON c.k = d.k "
         "WHERE c.x IN (SELECT y FROM e)",
         {{"a"}, {"c"}, {"b"}, {"e"}},
         {"a", "b", "c"},
         ""},
        {"SELECT 1 UNION SELECT * FROM x INTERSECT SELECT * FROM y", {{}, {"x"}, {"y"}}, {"x", "y"}, ""},
        {"SELECT (SELECT 1 FROM p), coalesce((SELECT 2 FROM q), 0) FROM t WHERE NOT EXISTS (SELECT 1 FROM r) "
         "GROUP BY 1 HAVING max((SELECT 3 FROM s)) > 0",
         {{"t"}, {"r"}, {"s"}, {"p"}, {"q"}},
         {"t"},
         ""},
        // Every query is a scope: also under CASE, BETWEEN, an IN list and CAST.
        {"SELECT CASE WHEN (SELECT 1 FROM p) THEN 1 END, x BETWEEN (SELECT 1 FROM q) AND 2, "
         "x IN ((SELECT 1 FROM r)), CAST((SELECT 1 FROM s) AS INT) FROM t",
         {{"t"}, {"p"}, {"q"}, {"r"}, {"s"}},
         {"t"},
         ""},
        // The tables of a nested join are direct tables of the scope reading them.
        {"SELECT * FROM (a JOIN b ON a.k = b.k)", {{"a", "b"}}, {"a", "b"}, ""},
        {"SELECT * FROM t WHERE t.k IN (SELECT k FROM u WHERE EXISTS (SELECT 1 FROM v))",
         {{"t"}, {"u"}, {"v"}},
         {"t"},
         ""},
        // TABLE t is the scope of SELECT * FROM t, also where no FROM list
        // holds it; a derived table's tables are its own scope's.
        {"SELECT * FROM x WHERE k IN (TABLE t)", {{"x"}, {"t"}}, {"x"}, ""},
        {"SELECT (SELECT 1 FROM (SELECT * FROM d) AS e, f) FROM x", {{"x"}, {"f"}, {"d"}}, {"x"}, ""},
        // The UPDATE's own scope first, then the subquery of its SET value.
        {"UPDATE t SET v = (SELECT max(v) FROM s) FROM u WHERE t.id = u.id", {{"t", "u"}, {"s"}}, {"t", "u"}, "t"},
        {"UPDATE T AS x SET v = 1", {{"t"}}, {"t"}, "t"},
        // Every FROM item counts, also after the first.
        {"UPDATE t SET v = 1 FROM a, b JOIN c ON true WHERE t.k = b.k", {{"t", "a", "b", "c"}}, {"t", "a", "b", "c"}, "t"},
        {"INSERT INTO t SELECT * FROM s", {{"s"}}, {"t", "s"}, "t"},
        {"INSERT INTO Main.T VALUES (1)", {}, {"main.t"}, "main.t"},
        {"MERGE INTO t USING (SELECT * FROM s) AS src ON t.k = src.k WHEN MATCHED THEN DELETE",
         {{"s"}},
         {"t", "s"},
         "t"},
        {"MERGE INTO t USING s ON t.k = s.k WHEN MATCHED THEN DELETE", {}, {"t", "s"}, "t"},
        // A DELETE reads its table and USING items and its WHERE subqueries.
        {"DELETE FROM t WHERE k IN (SELECT k FROM u)", {{"t"}, {"u"}}, {"t"}, ""},
        {"DELETE FROM t USING a, (SELECT * FROM b) AS d WHERE t.k = a.k", {{"t", "a"}, {"b"}}, {"t", "a", "b"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto a = analyze(c.sql);
        // The sizes must agree before the loop indexes scope_direct with the scope's position. A
        // failure here ends the whole test, since the loop is in the test body.
        ASSERT_EQ(a.scopes.size(), c.scope_direct.size());
        for (std::size_t i = 0; i < a.scopes.size(); ++i)
            EXPECT_EQ(sorted(a.scopes[i].tables.direct_tables), c.scope_direct[i]) << "scope " << i;
        EXPECT_EQ(sorted(a.relation_names), c.relation_names);
        EXPECT_EQ(a.target_table ? a.target_table->str() : std::string(), c.target);
        expect_lookup_of_analysis(c.sql);
    }
}

// Every query anywhere in a statement is a scope of its own, in walk order:
// FROM (nested joins too) and its join conditions, WHERE, GROUP BY, HAVING,
// windows, QUALIFY, the projection, then the query's ORDER BY and LIMIT.
TEST(SqlStatementAnalysis, EveryQueryIsAScope) {
    // A table function is a direct table under its function name, as read_csv and range show.
    // VALUES adds no scope itself, only the query inside it does. For MERGE the order is the ON
    // condition, then the WHEN clauses as written, and the plain source s adds nothing.
    const std::vector<std::pair<const char*, std::vector<std::set<std::string>>>> cases = {
        {"SELECT * FROM t WHERE x LIKE (SELECT p FROM p) AND (SELECT 1 FROM l) IN (1, 2)", {{"t"}, {"p"}, {"l"}}},
        {"SELECT * FROM t JOIN u ON u.k = (SELECT max(k) FROM o)", {{"t", "u"}, {"o"}}},
        {"SELECT * FROM t, (u JOIN (SELECT * FROM n) AS d ON true)", {{"t", "u"}, {"n"}}},
        {"SELECT x FROM t GROUP BY (SELECT 1 FROM g) ORDER BY (SELECT 1 FROM ob) LIMIT (SELECT 1 FROM lim)",
         {{"t"}, {"g"}, {"ob"}, {"lim"}}},
        {"SELECT sum(x) OVER w FROM t WINDOW w AS (PARTITION BY (SELECT 1 FROM wp)) "
         "QUALIFY row_number() OVER (ORDER BY (SELECT 1 FROM wo)) = 1",
         {{"t"}, {"wp"}, {"wo"}}},
        {"SELECT count(*) FILTER (WHERE x > (SELECT 1 FROM f)) FROM t", {{"t"}, {"f"}}},
        {"SELECT x > ANY (SELECT y FROM a) FROM t", {{"t"}, {"a"}}},
        {"VALUES ((SELECT 1 FROM v))", {{"v"}}},
        {"SELECT * FROM read_csv((SELECT path FROM paths))", {{"read_csv"}, {"paths"}}},
        {"SELECT * FROM range((SELECT 3 FROM r)) AS g", {{"range"}, {"r"}}},
        {"INSERT INTO t SELECT * FROM s ON CONFLICT DO UPDATE SET v = (SELECT 1 FROM c)", {{"s"}, {"c"}}},
        {"MERGE INTO t USING s ON t.k = (SELECT 1 FROM o) WHEN MATCHED AND t.v > (SELECT 1 FROM w) THEN DELETE "
         "WHEN NOT MATCHED THEN INSERT VALUES ((SELECT 1 FROM iv))",
         {{"o"}, {"w"}, {"iv"}}},
        {"SELECT * FROM a PIVOT (sum(v) FOR k IN (1, 2))", {{"a"}}},
    };
    for (const auto& [sql, direct] : cases) {
        SCOPED_TRACE(sql);
        auto a = analyze(sql);
        std::vector<std::set<std::string>> got;
        for (const auto& scope : a.scopes) got.push_back(sorted(scope.tables.direct_tables));
        // Comparing whole lists checks the number of scopes, their order and their tables at once.
        EXPECT_EQ(got, direct);
        expect_lookup_of_analysis(sql);
    }
}

// A subquery that ClickHouse's WITH expression alias or ARRAY JOIN holds is a
// scope of its own.
TEST(SqlStatementAnalysis, ClickHouseExpressionAliasesAndArrayJoins) {
    // Parsed directly with the ClickHouse dialect and paired with a ClickHouse registry below,
    // because analyze is tied to the DuckDB registry.
    auto parsed = vsql::parse("WITH (SELECT sum(x) FROM p) AS s SELECT s FROM t "
                              "ARRAY JOIN (SELECT groupArray(y) FROM q) AS a",
                              vsql::Dialect::ClickHouse);
    // The message is evaluated only when the assertion fails, so the error is not dereferenced
    // after a successful parse.
    ASSERT_TRUE(parsed.ok()) << parsed.error->display();
    static const AggregateRegistry registry = new_aggregate_registry(SqlDialect::ClickHouse);
    auto a = analyze_statement(*parsed.statements.at(0), registry, nullptr);
    std::vector<std::set<std::string>> direct;
    for (const auto& scope : a.scopes) direct.push_back(sorted(scope.tables.direct_tables));
    // The WITH expression is walked before the SELECT that uses it and the ARRAY JOIN after it,
    // giving p, t, q.
    EXPECT_EQ(direct, (std::vector<std::set<std::string>>{{"p"}, {"t"}, {"q"}}));
    // Both p and q are read by subqueries inside expressions, so they have scopes but no place
    // among the relation names.
    EXPECT_EQ(sorted(a.relation_names), (std::set<std::string>{"t"}));
}

TEST(SqlStatementAnalysis, TargetIsTheFirstRelationWritten) {
    // Whatever the hash order of the target item's relation names.
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    // Changing the second name changes where it may land in a hashed set, so a target taken from
    // set order would be unlikely to pass all twenty rounds.
    for (int i = 0; i < 20; ++i) {
        std::string other = "other" + std::to_string(i);
        // The grammar writes no joins after an UPDATE target; trees made by
        // code may carry them.
        auto update = parse_one("UPDATE target_t SET v = 1");
        auto joined = parse_one("SELECT * FROM x JOIN " + other + " ON true");
        auto& joins = testing::first_select_mut(*joined).from[0].joins;
        // The join is moved out of the helper tree, which is not used again. The update then owns
        // a target with two relations, of which target_t is written first.
        update->as<vsql::Update>()->target.joins.push_back(std::move(joins[0]));
        auto a = analyze_statement(*update, registry);
        ASSERT_TRUE(a.target_table);
        EXPECT_EQ(a.target_table->str(), "target_t");
        EXPECT_EQ(sorted(a.relation_names), (std::set<std::string>{"target_t", other}));

        auto merge = parse_one("MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE");
        auto derived = parse_one("SELECT * FROM (SELECT * FROM first_t JOIN " + other + " ON true) AS d");
        // Replaces the MERGE target with a derived table, so the first relation has to be found
        // inside its subquery: first_t, not the joined name.
        merge->as<vsql::Merge>()->target = std::move(testing::first_select_mut(*derived).from[0].relation);
        auto m = analyze_statement(*merge, registry);
        ASSERT_TRUE(m.target_table);
        EXPECT_EQ(m.target_table->str(), "first_t");
    }
}

TEST(SqlStatementAnalysis, MainScopeTables) {
    auto a = analyze(
        "WITH c AS (SELECT * FROM a) SELECT * FROM c JOIN (SELECT * FROM b) AS d ON c.k = d.k "
        "WHERE c.x IN (SELECT y FROM e)");
    // Guards the index below. Scope 0 is the WITH body, so the main SELECT is scope 1.
    ASSERT_EQ(a.scopes.size(), 4u);
    EXPECT_EQ(sorted(a.scopes[1].tables.direct_tables), (std::set<std::string>{"c"}));
    auto s = parse_one(
        "WITH c AS (SELECT * FROM a) SELECT * FROM c JOIN (SELECT * FROM b) AS d ON c.k = d.k "
        "WHERE c.x IN (SELECT y FROM e)");
    const vsql::Select& main = *s->as<vsql::QueryStatement>()->query->body->as<vsql::Select>();
    // A scope sees the alias d and also the table b behind it. It does not see a, which belongs to
    // the WITH body, nor e, which belongs to the WHERE subquery.
    EXPECT_EQ(sorted(scope_visible_relations(main)), (std::set<std::string>{"b", "c", "d"}));
}

// What every SELECT scope of a query sees, united: the same as the union of
// scope_visible_relations over the scopes, wherever they nest.
TEST(SqlStatementAnalysis, VisibleRelationsOfEveryScope) {
    struct Case {
        const char* sql;
        std::set<std::string> seen;
    };
    // A plain table contributes its name and not its alias, so deep appears and q does not; a
    // derived table contributes its alias as well as what its own scopes see. In the second row a
    // comes from the WITH body, b, c and d from the main SELECT, and e from the WHERE subquery.
    const std::vector<Case> cases = {
        {"SELECT * FROM t", {"t"}},
        {"WITH c AS (SELECT * FROM a) SELECT * FROM c JOIN (SELECT * FROM b) AS d ON true "
         "WHERE c.x IN (SELECT y FROM e)",
         {"a", "b", "c", "d", "e"}},
        // Derived tables at depth, over a set operation, and under a join.
        {"SELECT * FROM (SELECT * FROM (SELECT * FROM deep AS q) AS i JOIN j ON true) AS o, "
         "(SELECT * FROM u UNION SELECT * FROM w) AS un",
         {"o", "i", "deep", "j", "un", "u", "w"}},
        // TABLE t is a scope that sees t; VALUES sees nothing.
        {"SELECT * FROM x WHERE EXISTS (TABLE y) UNION ALL VALUES (1)", {"x", "y"}},
        // Only the alias of a derived table over VALUES.
        {"SELECT * FROM (VALUES (1)) AS v(k)", {"v"}},
    };
    for (const Case& c : cases) {
        auto s = parse_one(c.sql);
        ASSERT_TRUE(s) << c.sql;
        const auto& query = *s->as<vsql::QueryStatement>()->query;
        EXPECT_EQ(sorted(query_scopes_visible_relations(query)), c.seen) << c.sql;
    }
}

TEST(SqlStatementAnalysis, AliasesAndCounts) {
    // Table a is read twice under different spellings and aliases, to show which fields merge the
    // reads and which keep them apart.
    auto s = parse_one("SELECT * FROM a AS x JOIN A AS y ON x.k = y.k, \"S\".T, (SELECT * FROM b AS bb) AS \"D\"");
    auto scope = analyze_select_scope_default(first_select(*s));
    EXPECT_EQ(sorted(scope_visible_relations(first_select(*s))), (std::set<std::string>{"a", "s.t", "b", "d"}));
    EXPECT_EQ(sorted(scope.tables.direct_tables), (std::set<std::string>{"a", "s.t"}));
    // The qualifier of each direct read, quotes kept; the derived table's
    // alias bb is not a name of this scope.
    EXPECT_EQ(sorted(scope.tables.table_alias),
              (std::map<std::string, std::string>{{"a", "y"}, {"s.t", "\"S\".T"}}));
    // The list has every qualifier in reading order, x then y, whereas table_alias above keeps
    // only the last one, y.
    EXPECT_EQ(sorted(scope.tables.table_aliases),
              (std::map<std::string, std::vector<std::string>>{{"a", {"x", "y"}}, {"s.t", {"\"S\".T"}}}));
    // Keys here are in lower case but keep their quotes, so this map has "s".t where direct_tables
    // has s.t. Looking up one with the other's key would miss.
    EXPECT_EQ(sorted(scope.table_name_counts), (std::map<std::string, std::uint64_t>{{"a", 2}, {"\"s\".t", 1}}));

    auto nested = parse_one("SELECT * FROM (SELECT * FROM (SELECT * FROM deep AS q) AS i) AS o, "
                            "(SELECT * FROM u UNION SELECT * FROM w) AS un");
    auto deep = analyze_select_scope_default(first_select(*nested));
    // Nested derived tables are followed down to deep, but the set operation under un is not
    // entered, so u and w are missing. query_scopes_visible_relations does report them, because
    // each side of the UNION is a scope there.
    EXPECT_EQ(sorted(scope_visible_relations(first_select(*nested))), (std::set<std::string>{"o", "i", "deep", "un"}));
    // The outer SELECT reads only derived tables, so the fields for direct reads stay empty
    // although names are visible through them.
    EXPECT_TRUE(deep.tables.direct_tables.empty());
    EXPECT_TRUE(deep.tables.table_alias.empty());
    EXPECT_TRUE(deep.table_name_counts.empty());

    // Every read of a table, aliased or not, and an alias written in quotes.
    auto twice = parse_one("SELECT * FROM orders, orders AS \"O\" JOIN Orders p ON true");
    auto reads = analyze_select_scope_default(first_select(*twice));
    // A read without an alias is listed under the table's own name, and a quoted alias keeps both
    // its quotes and its case.
    EXPECT_EQ(sorted(reads.tables.table_aliases),
              (std::map<std::string, std::vector<std::string>>{{"orders", {"orders", "\"O\"", "p"}}}));
    EXPECT_EQ(sorted(reads.tables.table_alias), (std::map<std::string, std::string>{{"orders", "p"}}));
}

TEST(SqlStatementAnalysis, Aggregation) {
    // GROUP BY or HAVING makes a scope an aggregation even without an aggregate call. An aggregate
    // inside a scalar function such as coalesce counts, but one inside a subquery belongs to the
    // subquery's scope, so the last row is false.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"SELECT count(*) FROM t", true},
        {"SELECT x FROM t GROUP BY x", true},
        {"SELECT x FROM t GROUP BY ALL", true},
        {"SELECT 1 FROM t HAVING true", true},
        {"SELECT coalesce(sum(x), 0) AS s FROM t", true},
        {"SELECT upper(x) FROM t", false},
        {"SELECT * FROM t", false},
        {"SELECT (SELECT max(x) FROM u) FROM t", false},
    };
    for (const auto& [sql, aggregates] : cases) {
        auto s = parse_one(sql);
        EXPECT_EQ(analyze_select_scope_default(first_select(*s)).is_aggregation, aggregates) << sql;
    }
}

TEST(SqlStatementAnalysis, CountComparison) {
    // The UNIQUE forms, however the threshold is written; lower bounds are
    // none of them.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"count(DISTINCT x) = 1", true},    {"((COUNT(DISTINCT t.x) <> 1))", true},
        {"count(DISTINCT x) <> 1", true},   {"count(DISTINCT x) <= 1", true},
        {"count(DISTINCT x) = 1.0", true},  {"1 = count(DISTINCT x)", true},
        {"(count(DISTINCT x)) = 1", true},  {"count(DISTINCT x) < 2", true},
        {"1 >= count(DISTINCT x)", true},   {"count(DISTINCT x) != 1e0", true},
        {"count(DISTINCT x) < 1", true},    {"count(DISTINCT x) <= 0", true},
        {"count(DISTINCT x) >= 1", false},  {"count(DISTINCT x) > 1", false},
        {"1 <= count(DISTINCT x)", false},  {"count(DISTINCT x) > 0", false},
        {"count(DISTINCT x) >= 1.0", false}, {"((COUNT(DISTINCT t.x) > 1))", false},
        {"count(x) = 1", false},            {"count(DISTINCT x) = 2", false},
        {"count(DISTINCT x) = 1.5", false}, {"count(DISTINCT x) <=> 1", false},
        {"sum(DISTINCT x) = 1", false},     {"count(DISTINCT x) = '1'", false},
    };
    for (const auto& [expr, expected] : cases) {
        auto e = testing::parse_expr(expr);
        ASSERT_TRUE(e) << expr;
        EXPECT_EQ(is_count_comparison(*e), expected) << expr;
    }
}

TEST(SqlStatementAnalysis, CountDistinctThresholds) {
    using B = CountDistinctThreshold::Bound;
    struct Case {
        const char* expr;
        // Empty when the comparison is not read as a threshold.
        std::optional<std::pair<B, long long>> reading;
    };
    // Bounds are reduced to whole counts. A lower bound rounds up, so > 1 and >= 1.5 both become
    // at least 2. An upper bound rounds down, so < 3 and <= 2.5 both become at most 2. Equality is
    // not rounded: = 1.5 can match no count and gives nothing, and >= 0 gives nothing because it
    // holds for every count.
    const std::vector<Case> cases = {
        {"count(DISTINCT x) >= 2", std::pair{B::AtLeast, 2LL}},  {"count(DISTINCT x) > 1", std::pair{B::AtLeast, 2LL}},
        {"2 <= count(DISTINCT x)", std::pair{B::AtLeast, 2LL}},  {"count(DISTINCT x) >= 1.5", std::pair{B::AtLeast, 2LL}},
        {"count(DISTINCT x) > 0", std::pair{B::AtLeast, 1LL}},   {"0.5 < count(DISTINCT x)", std::pair{B::AtLeast, 1LL}},
        {"count(DISTINCT x) < 3", std::pair{B::AtMost, 2LL}},    {"3 > count(DISTINCT x)", std::pair{B::AtMost, 2LL}},
        {"count(DISTINCT x) <= 2.5", std::pair{B::AtMost, 2LL}}, {"count(DISTINCT x) = 3", std::pair{B::Exactly, 3LL}},
        {"count(DISTINCT x) <> +3", std::pair{B::AnyBut, 3LL}},
        // Every count, or none: no threshold.
        {"count(DISTINCT x) >= 0", std::nullopt},  {"count(DISTINCT x) > -1", std::nullopt},
        {"count(DISTINCT x) < 0", std::nullopt},   {"count(DISTINCT x) = 1.5", std::nullopt},
        {"count(DISTINCT x) = -1", std::nullopt},  {"count(DISTINCT x) >= y", std::nullopt},
        {"count(x) >= 2", std::nullopt},
    };
    for (const Case& c : cases) {
        auto e = testing::parse_expr(c.expr);
        ASSERT_TRUE(e) << c.expr;
        const std::optional<CountDistinctThreshold> t = count_distinct_threshold(*e);
        // After this both sides are set or both are empty, so the continue covers the empty case
        // and the dereferences below are valid.
        ASSERT_EQ(t.has_value(), c.reading.has_value()) << c.expr;
        if (!t) continue;
        EXPECT_EQ(t->bound, c.reading->first) << c.expr;
        EXPECT_EQ(t->count, c.reading->second) << c.expr;
    }
}

TEST(SqlStatementAnalysis, NodeCounts) {
    // The first row adds up as 3 for the query, its SELECT and t, 1 for a, 3 for b + 1 and 2 for x
    // IS NULL, which makes 9. The counts are not full tree sizes: IS DISTINCT FROM and LIKE add
    // one each without their operands, and a DELETE with a WHERE counts as one. MERGE adds its
    // source only when that is a subquery: 1 + 3 = 4.
    const std::vector<std::pair<const char*, std::uint64_t>> cases = {
        {"SELECT a, b + 1 FROM t WHERE x IS NULL", 9},
        {"SELECT * FROM t", 4},
        {"SELECT * FROM a JOIN b ON a.k = b.k", 6},
        {"WITH c AS (SELECT 1) SELECT * FROM c", 8},
        {"SELECT 1 UNION SELECT 2", 6},
        {"(SELECT 1)", 4},
        {"VALUES (1), (2)", 2},
        {"SELECT count(*) FILTER (WHERE x > 1) FROM t", 8},
        {"SELECT CAST(a + 1 AS INT), a IN (1, 2), a IN (SELECT 1) FROM t", 15},
        {"SELECT x IS DISTINCT FROM y, x LIKE 'a' FROM t", 5},
        {"SELECT * FROM (SELECT 1) AS d WHERE EXISTS (SELECT 1)", 11},
        {"INSERT INTO t SELECT 1", 4},
        {"INSERT INTO t DEFAULT VALUES", 1},
        {"UPDATE t SET v = 1 FROM u JOIN w ON true WHERE t.k = u.k", 8},
        {"UPDATE t SET v = 1 FROM u, (SELECT 1) AS d", 7},
        {"MERGE INTO t USING (SELECT 1) AS s ON true WHEN MATCHED THEN DELETE", 4},
        {"MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE", 1},
        {"DELETE FROM t WHERE x = 1", 1},
    };
    for (const auto& [sql, count] : cases) {
        auto s = parse_one(sql);
        ASSERT_TRUE(s) << sql;
        EXPECT_EQ(count_statement_ast_nodes(*s), count) << sql;
    }
    // Long chains are counted without deep recursion.
    std::string chain = "SELECT x";
    // Makes 20001 reads of x and 20000 additions, nested one level per addition. That is the 40001
    // below, and the other 2 are the query and its SELECT.
    for (int i = 0; i < 20000; ++i) chain += " + x";
    auto s = parse_one(chain);
    ASSERT_TRUE(s);
    EXPECT_EQ(count_statement_ast_nodes(*s), 2u + 40001u);
}

TEST(SqlStatementAnalysis, StatisticsAreRecordedUnderTheLock) {
    RewriteStatsSlot slot;
    analyze("SELECT a, b + 1 FROM t WHERE x IS NULL", &slot);
    analyze("SELECT a, b + 1 FROM t WHERE x IS NULL", &slot);
    RewriteStats stats = copy_rewrite_stats(slot);
    // Each analysis adds its 9 nodes to the slot instead of replacing the total, so two runs give
    // 18.
    EXPECT_EQ(stats.ast_nodes_visited_analysis, 18u);
    // Without statistics nothing is written.
    analyze("SELECT 1");
    // The call above passes no slot; had it written here, the total would have grown.
    EXPECT_EQ(copy_rewrite_stats(slot).ast_nodes_visited_analysis, 18u);
}

TEST(SqlStatementAnalysis, PoisonedStatisticsLockIsAnInternalFailure) {
    RewriteStatsSlot slot;
    try {
        // An exception thrown inside the update callback passes through to the caller and leaves
        // the slot marked as failed. That state outlasts the catch, which is what the rest of the
        // test relies on.
        slot.update([](RewriteStats&) { internal_failure("boom"); });
    } catch (const InternalFailure&) {
    }
    ASSERT_TRUE(slot.failed());
    auto s = parse_one("SELECT 1");
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    try {
        (void)analyze_statement(*s, registry, &slot);
        // Reached only when the analysis returns normally, so a silently ignored failed slot makes
        // the test fail.
        FAIL() << "expected an internal failure";
    } catch (const InternalFailure& failure) {
        // The message is that of the slot's failed lock, not the earlier "boom", which shows that
        // the analysis raised a new failure.
        EXPECT_STREQ(failure.what(), "rewrite stats lock");
    }
    // Without statistics the analysis still works.
    EXPECT_EQ(analyze_statement(*s, registry, nullptr).scopes.size(), 1u);
}

}  // namespace
}  // namespace quorvel
