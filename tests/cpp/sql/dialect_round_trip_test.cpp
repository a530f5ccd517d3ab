// Grammar forms of the PostgreSQL, SQLite, ClickHouse and generic grammars:
// each parses in its grammar, prints to the expected text, and that text
// parses back (in the same grammar) to an equal tree.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vsql/parser.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace {

using vsql::Dialect;

// One row of the tables below. It stays a plain aggregate so that rows can be written as brace
// lists, and it holds literals only, so a row owns nothing. The grammar is part of each row
// because check() must use the same one for the first parse and for reading the printed text back.
struct Case {
    Dialect dialect;
    const char* sql;
    // The comparison is exact to the character, so a row needs its own text here as soon as
    // spacing, keyword case or an optional word differs: "update or fail t set a = 1" parses alike
    // but prints with upper-case keywords.
    const char* printed;  // nullptr: prints as written
};

// Follows one statement through parse, print, parse and print again, so that a form lost by either
// the parser or the printer shows up. The ASSERT macros return from the function they stand in,
// which is why this one returns void and why a failure ends only the current case.
void check(const Case& c) {
    // All rows fail on the same few lines, so the trace is what tells them apart. The grammar
    // appears as the number of its enumerator.
    SCOPED_TRACE(std::string(c.sql) + " / grammar " + std::to_string(static_cast<int>(c.dialect)));
    auto r = vsql::parse(c.sql, c.dialect);
    // Must come before statements[0] is touched. The streamed part runs only when the assertion
    // fails, so error is not dereferenced after a good parse.
    ASSERT_TRUE(r.ok()) << r.error->display();
    // This guards the index below and also checks where statements end: "CREATE TRIGGER ... BEGIN
    // INSERT INTO u VALUES (1); END" has a semicolon inside its body and still has to come back as
    // one statement.
    ASSERT_EQ(r.statements.size(), 1u);
    std::string text = vsql::to_sql(*r.statements[0]);
    // Both arms are C strings, but the left side is a std::string, so this compares characters and
    // not pointers.
    EXPECT_EQ(text, c.printed ? c.printed : c.sql);
    // The same grammar is needed again, as the text may hold forms that the others refuse, such as
    // LIMIT 1 BY a.
    auto again = vsql::parse(text, c.dialect);
    ASSERT_TRUE(again.ok()) << again.error->display();
    ASSERT_EQ(again.statements.size(), 1u);
    // Compares the tree of the text as written with that of the text as printed, so the
    // normalising must not change the tree: in SQLite "a == 1" and its printed form "a = 1" have
    // to give equal trees.
    EXPECT_TRUE(vsql::equal(*r.statements[0], *again.statements[0]));
    // Printing has to settle after one pass. A printer that added a pair of parentheses or quotes
    // on each round would pass the first text comparison and fail here.
    EXPECT_EQ(vsql::to_sql(*again.statements[0]), text);
}

// Rows with a second text show what the printer normalises: an optional AS is written out, OFFSET
// moves behind LIMIT, $$d$$ becomes 'd', != becomes <>, and ASYMMETRIC, the default of BETWEEN, is
// dropped. Spacing between symbols matters too: "@ x" closes up to "@x", but "- @y" keeps its
// space, because PostgreSQL would read "-@" as a single operator.
TEST(DialectRoundTrip, PostgreSql) {
    const Dialect P = Dialect::PostgreSql;
    // In the U&"..." rows the escapes are resolved to characters. In "d\0061t\+000061" both 0061
    // and 000061 are the letter a, which gives data. The pair \D83D\DE00 joins to one code point,
    // 10000 + (3D << 10) + 200 = 1F600 in hexadecimal, whose UTF-8 bytes are F0 9F 98 80. The C++
    // literals double each backslash, so \\0061 here is \0061 in the SQL. U&'...' strings, unlike
    // the names, keep their escapes.
    const std::vector<Case> cases = {
        {P, "SELECT a::int, E'x\\n', $$d$$, $1 FROM t", "SELECT a::int, E'x\\n', 'd', $1 FROM t"},
        {P, "SELECT ARRAY[1, 2], a[1], CAST(x AS INT[]) FROM t", nullptr},
        {P, "SELECT DISTINCT ON (a) a, b FROM t ORDER BY a", nullptr},
        // a table with its inheritance children, a function's column definition list
        {P, "SELECT * FROM t * WHERE a = 1", nullptr},
        {P, "SELECT x.a FROM s.t * x JOIN u * ON u.id = x.id", "SELECT x.a FROM s.t * AS x JOIN u * ON u.id = x.id"},
        {P, "SELECT * FROM f(1) AS x(a int, \"B\" text[], c numeric(5, 1)), g() y(k int)",
         "SELECT * FROM f(1) AS x(a int, \"B\" text[], c numeric(5, 1)), g() AS y(k int)"},
        {P, "SELECT * FROM f(1) AS x(a, b), t AS y(k)", nullptr},
        {P, "SELECT * FROM t, LATERAL (SELECT * FROM u WHERE u.id = t.id) AS s", nullptr},
        // LATERAL table functions and ROWS FROM, with their ordinality and
        // column definition lists
        {P, "SELECT * FROM t, LATERAL generate_series(1, t.n) g(k), LATERAL s.f(t.a) AS h",
         "SELECT * FROM t, LATERAL generate_series(1, t.n) AS g(k), LATERAL s.f(t.a) AS h"},
        {P, "SELECT * FROM ROWS FROM (f(1), g(x => 2)) WITH ORDINALITY AS r(a, b, n)", nullptr},
        {P, "SELECT * FROM t, LATERAL ROWS FROM (json_to_record(t.j) AS (a int, \"B\" text[]), h((SELECT 1))) r",
         "SELECT * FROM t, LATERAL ROWS FROM (json_to_record(t.j) AS (a int, \"B\" text[]), h((SELECT 1))) AS r"},
        {P, "SELECT * FROM ROWS FROM (f()) AS r(a int)", nullptr},
        // LIMIT ALL; ONLY (t), which is ONLY t
        {P, "SELECT * FROM t ORDER BY a LIMIT ALL OFFSET 2", nullptr},
        {P, "SELECT * FROM t OFFSET 2 LIMIT ALL", "SELECT * FROM t LIMIT ALL OFFSET 2"},
        {P, "SELECT * FROM ONLY (t) x JOIN ONLY (s.u) AS y ON y.a = x.a, ONLY v",
         "SELECT * FROM ONLY t AS x JOIN ONLY s.u AS y ON y.a = x.a, ONLY v"},
        {P, "SELECT * FROM ONLY (t) TABLESAMPLE bernoulli(5)", "SELECT * FROM ONLY t TABLESAMPLE bernoulli(5)"},
        {P, "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT * FROM r",
         "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT * FROM r"},
        {P, "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = excluded.b WHERE t.c > 0 RETURNING *",
         nullptr},
        {P, "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", nullptr},
        {P, "INSERT INTO t AS x (a) VALUES (1) ON CONFLICT ON CONSTRAINT t_pkey DO UPDATE SET a = x.a + 1", nullptr},
        {P, "UPDATE t SET a = 1 FROM u WHERE t.id = u.id RETURNING t.a", nullptr},
        {P, "INSERT INTO t (a) OVERRIDING SYSTEM VALUE VALUES (1)", nullptr},
        {P, "INSERT INTO t OVERRIDING USER VALUE SELECT * FROM u RETURNING a", nullptr},
        {P, "INSERT INTO t overriding system value DEFAULT VALUES", "INSERT INTO t OVERRIDING SYSTEM VALUE DEFAULT VALUES"},
        // U&"..." names: their escapes read, printed as the plain quoted name
        {P, "SELECT U&\"d\\0061t\\+000061\", u&\"a\"\"b\\\\\" FROM U&\"T\"", "SELECT \"data\", \"a\"\"b\\\" FROM \"T\""},
        {P, "SELECT x FROM U&\"!0074!!\" UESCAPE '!' AS U&\"\\D83D\\DE00\"", "SELECT x FROM \"t!\" AS \"\xF0\x9F\x98\x80\""},
        {P, "SELECT U&\"a\\0022\"UESCAPE'\\' FROM s.U&\"\\00e9\"", "SELECT \"a\"\"\" FROM s.\"\xC3\xA9\""},
        // strings with a prefix, kept as written: U&'...' [UESCAPE], N'...', B'...', X'...'
        {P, "SELECT U&'d\\0061t\\+000061', u&'a''b\\\\' FROM t WHERE s = U&'!0074' UESCAPE '!'", nullptr},
        {P, "SELECT N'a''b', n'\\', B'0101', b'', X'1f', x'ABC' FROM t", nullptr},
        {P, "SELECT x FROM t WHERE b = B'01' AND s IN (N'x', U&'\\00e9')", nullptr},
        {P, "DELETE FROM t USING u WHERE t.id = u.id RETURNING *", nullptr},
        {P, "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED AND s.x > 1 THEN UPDATE SET a = s.a "
            "WHEN MATCHED THEN DELETE WHEN NOT MATCHED THEN INSERT (a) VALUES (s.a) "
            "WHEN NOT MATCHED BY SOURCE THEN DELETE",
         nullptr},
        {P, "SELECT * FROM t OFFSET 5 ROWS FETCH FIRST 3 ROWS ONLY", nullptr},
        {P, "SELECT * FROM t FOR UPDATE", nullptr},
        {P, "SELECT * FROM t, u FOR NO KEY UPDATE OF t NOWAIT FOR KEY SHARE OF u SKIP LOCKED", nullptr},
        {P, "SELECT * FROM t LIMIT 1 FOR SHARE", nullptr},
        {P, "SELECT * FROM ONLY t AS x JOIN ONLY s.u ON x.a = u.a", nullptr},
        {P, "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SEARCH DEPTH FIRST BY n SET ord "
            "SELECT * FROM r",
         nullptr},
        {P, "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SEARCH BREADTH FIRST BY n SET ord "
            "CYCLE n SET seen TO TRUE DEFAULT FALSE USING path SELECT * FROM r",
         nullptr},
        {P, "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) CYCLE n SET seen USING path "
            "SELECT * FROM r",
         nullptr},
        {P, "SELECT * FROM t ORDER BY a FETCH FIRST 3 ROWS WITH TIES", nullptr},
        {P, "SELECT a IS NOT DISTINCT FROM b, a ILIKE 'x', a SIMILAR TO 'x' FROM t", nullptr},
        {P, "SELECT a ~ 'x', a ~* 'x', a !~ 'x', a !~* 'y' FROM t", nullptr},
        {P, "SELECT j -> 'a', j ->> 'a', j @> '{}', j ? 'a' FROM t", nullptr},
        {P, "SELECT j #> '{a}', j #>> '{a}', j #- '{a}', j ?| ARRAY['a'], j ?& ARRAY['b'] FROM t", nullptr},
        {P, "SELECT a COLLATE \"C\", ts AT TIME ZONE 'UTC' FROM t", nullptr},
        {P, "SELECT * FROM (VALUES (1, 'a'), (2, 'b')) AS v(x, y)", nullptr},
        {P, "SELECT ROW(1, 2), (1, 2) FROM t", nullptr},
        {P, "SELECT a, b, sum(c) FROM t GROUP BY GROUPING SETS ((a), (b), ())", nullptr},
        {P, "SELECT a, sum(c) FROM t GROUP BY CUBE (a, b), ROLLUP (c)", nullptr},
        {P, "SELECT sum(a) OVER (PARTITION BY b ORDER BY c ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t", nullptr},
        {P, "SELECT count(*) FILTER (WHERE a > 1), percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM t", nullptr},
        {P, "select a != b from t", "SELECT a <> b FROM t"},
        {P, "COPY t FROM STDIN WITH (FORMAT csv)", nullptr},
        {P, "EXPLAIN (ANALYZE, BUFFERS)  SELECT 1", nullptr},
        {P, "create table x (a int, b text default 'a;b')", nullptr},
        {P, "SELECT * FROM t ORDER BY a USING <, b USING > NULLS FIRST, c DESC", nullptr},
        {P, "SELECT array_agg(x ORDER BY x USING ~<~) FROM t", nullptr},
        {P, "SELECT @ x, @ (-5), - @y FROM t", "SELECT @x, @(-5), - @y FROM t"},
        {P, "SELECT a BETWEEN SYMMETRIC 3 AND 1, a NOT BETWEEN ASYMMETRIC 1 AND 3 FROM t",
         "SELECT a BETWEEN SYMMETRIC 3 AND 1, a NOT BETWEEN 1 AND 3 FROM t"},
        {P, "SELECT * FROM d WHERE to_tsvector(b)@@to_tsquery('x') AND a = 1",
         "SELECT * FROM d WHERE to_tsvector(b) @@ to_tsquery('x') AND a = 1"},
        {P, "SELECT * FROM a JOIN b JOIN c ON b.x = c.x ON a.x = b.x",
         "SELECT * FROM a JOIN (b JOIN c ON b.x = c.x) ON a.x = b.x"},
        {P, "SELECT p <-> point(1, 2) AS d FROM places ORDER BY p<->point(1, 2) LIMIT 5",
         "SELECT p <-> point(1, 2) AS d FROM places ORDER BY p <-> point(1, 2) LIMIT 5"},
        {P, "SELECT a OPERATOR(pg_catalog.+) b, OPERATOR(pg_catalog.-) a, a OPERATOR(+) b FROM t", nullptr},
        {P, "SELECT a OPERATOR ( \"my schema\" . ~~ ) 'x%' FROM t WHERE a OPERATOR(db.s.=) b AND c",
         "SELECT a OPERATOR(\"my schema\".~~) 'x%' FROM t WHERE a OPERATOR(db.s.=) b AND c"},
        {P, "SELECT 3 OPERATOR(pg_catalog.-) OPERATOR(pg_catalog.-) 1, operator FROM t AS operator", nullptr},
        {P, "SELECT a FROM t ORDER BY a USING OPERATOR ( pg_catalog . < ), b USING OPERATOR(\"S\".>) NULLS LAST",
         "SELECT a FROM t ORDER BY a USING OPERATOR(pg_catalog.<), b USING OPERATOR(\"S\".>) NULLS LAST"},
    };
    // A case that fails leaves check() only, so the remaining rows still run and one broken form
    // does not hide another.
    for (const auto& c : cases) check(c);
}

// Quoting styles survive, so `a` and [b] print as written, as do ISNULL, NOTNULL and NOT NULL,
// which stay three distinct spellings. Only == and != are rewritten, to = and <>. Aliases and
// table names given as strings change their quotes, since what they produce in the tree is a name.
TEST(DialectRoundTrip, Sqlite) {
    const Dialect S = Dialect::Sqlite;
    // A string that becomes a name is unescaped first and then quoted as a name: 'it''s' holds
    // it's, which needs no doubling inside double quotes and prints as "it's". An alias called
    // window comes out quoted, so that on the second read it cannot be taken for the start of a
    // WINDOW clause.
    const std::vector<Case> cases = {
        {S, "SELECT `a`, [b] FROM `t` WHERE a == 1 AND b != 2", "SELECT `a`, [b] FROM `t` WHERE a = 1 AND b <> 2"},
        {S, "SELECT c || 'x' FROM t WHERE a GLOB 'x*'", nullptr},
        {S, "SELECT X'41', x'4a4B', X'' FROM t WHERE b = X'00ff'", nullptr},
        {S, "SELECT * FROM t WHERE a IS NOT NULL OR b ISNULL OR c NOTNULL", nullptr},
        {S, "INSERT OR REPLACE INTO t VALUES (1)", nullptr},
        {S, "INSERT OR IGNORE INTO t VALUES (1)", nullptr},
        {S, "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = excluded.b", nullptr},
        {S, "SELECT * FROM t LIMIT 5 OFFSET 2", nullptr},
        // a string as a table alias, with or without AS
        {S, "SELECT o.a FROM t AS 'o' JOIN u 'P q' ON \"P q\".a = o.a, (SELECT 1) 'd'",
         "SELECT o.a FROM t AS \"o\" JOIN u AS \"P q\" ON \"P q\".a = o.a, (SELECT 1) AS \"d\""},
        {S, "SELECT * FROM t LIMIT 2, 5", nullptr},
        {S, "SELECT * FROM t INDEXED BY i WHERE a IS b OR a IS NOT 3", nullptr},
        {S, "SELECT * FROM t AS x NOT INDEXED WHERE a NOT NULL", nullptr},
        {S, "SELECT * FROM t WHERE a REGEXP 'x' OR a NOT MATCH 'y'", nullptr},
        {S, "INSERT OR ABORT INTO t VALUES (1)", nullptr},
        {S, "INSERT OR FAIL INTO t VALUES (1)", nullptr},
        {S, "INSERT OR ROLLBACK INTO t VALUES (1)", nullptr},
        {S, "REPLACE INTO t (a) VALUES (1)", nullptr},
        {S, "UPDATE OR IGNORE t SET a = 1 WHERE b = 2", nullptr},
        {S, "UPDATE OR REPLACE t AS x SET a = x.b FROM u WHERE u.id = x.id RETURNING *", nullptr},
        {S, "WITH c AS (SELECT 1) UPDATE OR ABORT t SET a = 1", nullptr},
        {S, "update or fail t set a = 1", "UPDATE OR FAIL t SET a = 1"},
        {S, "UPDATE OR ROLLBACK t SET a = 1", nullptr},
        // a string literal where a table name stands is that name
        {S, "SELECT * FROM 'orders'", "SELECT * FROM \"orders\""},
        {S, "SELECT o.a FROM \"main\".'orders' AS o JOIN 'main'.u ON u.a = o.a",
         "SELECT o.a FROM \"main\".\"orders\" AS o JOIN \"main\".u ON u.a = o.a"},
        {S, "SELECT * FROM 'it''s' x, (SELECT 1) AS y", "SELECT * FROM \"it's\" AS x, (SELECT 1) AS y"},
        {S, "INSERT INTO 'orders' (a) VALUES (1)", "INSERT INTO \"orders\" (a) VALUES (1)"},
        {S, "UPDATE OR IGNORE 'orders' SET a = 1", "UPDATE OR IGNORE \"orders\" SET a = 1"},
        {S, "DELETE FROM main.'orders' WHERE a = 1", "DELETE FROM main.\"orders\" WHERE a = 1"},
        {S, "SELECT CAST(a AS TEXT) FROM t", nullptr},
        {S, "SELECT ?1, ?, :name, @name, $name FROM t", nullptr},
        {S, "PRAGMA table_info('t')", nullptr},
        {S, "VACUUM", nullptr},
        {S, "ATTACH DATABASE 'x.db' AS x", nullptr},
        {S, "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (1); END", nullptr},
        // window is a name to SQLite, but WINDOW w AS starts the clause
        {S, "SELECT a, sum(b) OVER w FROM t WINDOW w AS (ORDER BY a) ORDER BY a", nullptr},
        {S, "SELECT a FROM t AS x WINDOW w AS (PARTITION BY a), v AS (w ORDER BY b)", nullptr},
        {S, "SELECT count(*) OVER w WINDOW w AS ()", nullptr},
        {S, "SELECT a FROM t window WHERE a > 1", "SELECT a FROM t AS \"window\" WHERE a > 1"},
        {S, "SELECT a window FROM t", "SELECT a AS \"window\" FROM t"},
    };
    for (const auto& c : cases) check(c);
}

// Words that add nothing are dropped, as TABLE after INSERT INTO and INNER in ALL INNER JOIN, and
// SEMI LEFT prints in the order LEFT SEMI. The two spellings of an offset, "LIMIT 1, 2" and "LIMIT
// 2 OFFSET 1", each print as written, although a later test finds their numbers in the same
// fields. Those fields alone therefore do not determine the text.
TEST(DialectRoundTrip, ClickHouse) {
    const Dialect C = Dialect::ClickHouse;
    // Dropping TABLE makes one quote necessary: "INSERT INTO TABLE table (a)" has to print as
    // INSERT INTO "table" (a), because a bare table there would be read as the optional word, and
    // the refusal table below lists that text as an error. The row with t.2.1 covers the dot's two
    // roles, a chain of tuple elements after a name and a decimal point in 1.5.
    const std::vector<Case> cases = {
        {C, "SELECT `a` FROM `t`", nullptr},
        // hex and binary strings and strings with backslash escapes, kept as written
        {C, "SELECT X'41', x'4a4B', X'', B'01000001', b'' FROM t WHERE s = x'61'", nullptr},
        {C, "SELECT 'a\\'b', '\\n\\t\\0', '\\\\', 'x\\'' FROM t WHERE s LIKE '\\_%' OR s = 'a''\\''''", nullptr},
        {C, "SELECT sumIf(a, b > 1), uniqExact(c), countDistinct(d), avgOrNull(x) FROM t", nullptr},
        {C, "SELECT * FROM t FINAL", nullptr},
        {C, "SELECT a, b FROM t ORDER BY a WITH FILL, b DESC WITH FILL FROM 10 TO 0 STEP -1", nullptr},
        {C, "SELECT a FROM t ORDER BY a ASC WITH FILL TO 5 LIMIT 3", nullptr},
        {C, "SELECT a FROM t ORDER BY a WITH FILL STEP toIntervalDay(1)", nullptr},
        {C, "SELECT * FROM t FINAL SAMPLE 0.1", nullptr},
        {C, "SELECT * FROM t AS x SAMPLE 1 / 10 OFFSET 1 / 2 WHERE a = 1", nullptr},
        {C, "SELECT * FROM t AS x FINAL PREWHERE a = 1 WHERE b = 2", nullptr},
        {C, "SELECT * FROM t GLOBAL ANY LEFT JOIN u USING (a) ALL INNER JOIN v ON v.a = u.a",
         "SELECT * FROM t GLOBAL ANY LEFT JOIN u USING (a) ALL JOIN v ON v.a = u.a"},
        {C, "SELECT * FROM t GLOBAL JOIN u ON t.a = u.a", nullptr},
        {C, "SELECT * FROM t ASOF JOIN u ON t.a = u.a AND t.ts >= u.ts", nullptr},
        {C, "SELECT arrayMap(x -> x * 2, arr) FROM t", nullptr},
        {C, "SELECT arr[1] FROM t", nullptr},
        {C, "SELECT quantile(0.5)(x), quantiles(0.1, 0.9)(x), uniqExactIf(a, b > 1), count() FROM t", nullptr},
        {C, "SELECT a FROM t ORDER BY a LIMIT 2 BY a, b LIMIT 10 SETTINGS max_threads = 8, x = 'y' FORMAT JSONEachRow",
         nullptr},
        {C, "SELECT 1 FORMAT JSON", nullptr},
        // INSERT INTO [TABLE] t [(columns)] [SETTINGS ...] VALUES / SELECT
        {C, "INSERT INTO TABLE t VALUES (1)", "INSERT INTO t VALUES (1)"},
        {C, "INSERT INTO t (a) SETTINGS async_insert = 1, x = 'y' VALUES (1)", nullptr},
        {C, "INSERT INTO TABLE db.t SETTINGS k = 1 SELECT a FROM u SETTINGS max_threads = 1",
         "INSERT INTO db.t SETTINGS k = 1 SELECT a FROM u SETTINGS max_threads = 1"},
        {C, "INSERT INTO TABLE table (a) VALUES (1)", "INSERT INTO \"table\" (a) VALUES (1)"},
        {C, "SELECT a FROM t LIMIT 1, 2 BY a LIMIT 5", nullptr},
        {C, "SELECT * FROM (SELECT a FROM t LIMIT 1 BY a) AS s SETTINGS max_threads = 1", nullptr},
        {C, "SELECT now() - INTERVAL 1 DAY", nullptr},
        {C, "ALTER TABLE t UPDATE a = 1 WHERE b = 2", nullptr},
        {C, "ALTER TABLE t DELETE WHERE b = 2", nullptr},
        {C, "OPTIMIZE TABLE t FINAL", nullptr},
        {C, "SELECT s, a FROM t ARRAY JOIN arr AS a", nullptr},
        {C, "SELECT s, a, b FROM t LEFT ARRAY JOIN arr AS a, [1, 2] b WHERE a > 1",
         "SELECT s, a, b FROM t LEFT ARRAY JOIN arr AS a, [1, 2] AS b WHERE a > 1"},
        {C, "SELECT x FROM t AS u ARRAY JOIN u.arr AS x JOIN v ON v.id = u.id", nullptr},
        {C, "SELECT x FROM t ARRAY JOIN arr", nullptr},
        {C, "SELECT a.x FROM t AS a SEMI LEFT JOIN u AS b ON a.id = b.id",
         "SELECT a.x FROM t AS a LEFT SEMI JOIN u AS b ON a.id = b.id"},
        {C, "SELECT a.x FROM t AS a ANTI LEFT JOIN u AS b ON a.id = b.id",
         "SELECT a.x FROM t AS a LEFT ANTI JOIN u AS b ON a.id = b.id"},
        {C, "SELECT b.x FROM t AS a SEMI RIGHT JOIN u AS b ON a.id = b.id",
         "SELECT b.x FROM t AS a RIGHT SEMI JOIN u AS b ON a.id = b.id"},
        {C, "SELECT b.x FROM t AS a ANTI RIGHT JOIN u AS b ON a.id = b.id",
         "SELECT b.x FROM t AS a RIGHT ANTI JOIN u AS b ON a.id = b.id"},
        {C, "SELECT a, sum(b) FROM t GROUP BY a WITH ROLLUP", nullptr},
        {C, "SELECT a, sum(b) FROM t GROUP BY a, c WITH CUBE", nullptr},
        {C, "SELECT a, sum(b) FROM t GROUP BY a WITH TOTALS", nullptr},
        {C, "SELECT a, sum(b) FROM t GROUP BY a with rollup with totals HAVING sum(b) > 1 ORDER BY a",
         "SELECT a, sum(b) FROM t GROUP BY a WITH ROLLUP WITH TOTALS HAVING sum(b) > 1 ORDER BY a"},
        {C, "WITH 1 AS x SELECT x", nullptr},
        {C, "WITH (SELECT max(a) FROM t) AS m, c AS (SELECT 1 AS y) SELECT m, y FROM c", nullptr},
        {C, "WITH lower(name) AS l, x AS (SELECT 1) SELECT l FROM t, x", nullptr},
        {C, "WITH (1, 2) AS p SELECT p.1", nullptr},
        {C, "SELECT t.1, t.2.1, tuple(1, 2).2, arr[1].1, (a, b).1, 1.5, .5, .2.1, 1 .a FROM t", nullptr},
        // IN takes any operand, a table name too, and has a GLOBAL form
        {C, "SELECT a FROM t WHERE a IN u AND b NOT IN db.u AND c GLOBAL IN u AND d GLOBAL NOT IN (u)", nullptr},
        {C, "SELECT a IN [1, 2], a IN tuple(1, 2), a IN (1, 2) + 1, a in arr, a IN () FROM t",
         "SELECT a IN [1, 2], a IN tuple(1, 2), a IN (1, 2) + 1, a IN arr, a IN () FROM t"},
        {C, "SELECT a FROM t WHERE a global in (SELECT b FROM u) OR a GLOBAL NOT IN (1, 2)",
         "SELECT a FROM t WHERE a GLOBAL IN (SELECT b FROM u) OR a GLOBAL NOT IN (1, 2)"},
        {C, "SELECT global FROM t WHERE global IN global", nullptr},
        // LIMIT offset, count and the WITH TIES forms
        {C, "SELECT a FROM t ORDER BY a LIMIT 1, 2", nullptr},
        {C, "SELECT a FROM t ORDER BY a LIMIT 2 with ties", "SELECT a FROM t ORDER BY a LIMIT 2 WITH TIES"},
        {C, "SELECT a FROM t ORDER BY a LIMIT 1, 2 WITH TIES", nullptr},
        {C, "SELECT a FROM t ORDER BY a LIMIT 2 OFFSET 1 WITH TIES SETTINGS max_threads = 1", nullptr},
        {C, "SELECT a FROM t ORDER BY a OFFSET 1 ROWS FETCH FIRST 2 ROWS WITH TIES", nullptr},
        {C, "SELECT a FROM t ORDER BY a LIMIT 1 BY a LIMIT 1, 2", nullptr},
        // CAST's function form and types with types as arguments
        {C, "SELECT CAST(a, 'Int32'), cast(a, 'Nullable(String)'), CAST(a + 1, concat('Int', '64')) FROM t", nullptr},
        {C, "SELECT CAST(a AS Tuple(x Int32, y String)), a::Array(Tuple(k String, v Nullable(Int64))) FROM t",
         nullptr},
        {C, "SELECT CAST(a AS Map(String, Array(Int32))), CAST(a AS LowCardinality(Nullable(String))), "
            "CAST(a AS Tuple(Int32, String)), CAST(a AS Nested(k String)) FROM t",
         nullptr},
        {C, "SELECT CAST(a AS DateTime64(3, 'UTC')), CAST(a AS Enum8('x' = 1, 'y' = 2)), CAST(a AS Decimal(9, 2)), "
            "CAST(a AS AggregateFunction(quantiles(0.5, 0.9), UInt64)) FROM t",
         nullptr},
    };
    for (const auto& c : cases) check(c);
}

// Covers the forms that are not tied to one engine, such as CASE, set operations, window functions
// and MERGE. A change made for one dialect that leaks into the shared grammar shows up here.
TEST(DialectRoundTrip, Generic) {
    const Dialect G = Dialect::Generic;
    // The last row is about spaces that carry meaning: in "1 .a" and "10 .u" the space keeps the
    // dot from being read as part of the number, so the printer has to write it again.
    const std::vector<Case> cases = {
        {G, "SELECT \"a b\", CAST(x AS DECIMAL(10, 2)) FROM t", nullptr},
        {G, "SELECT CASE WHEN a > 1 THEN 'x' ELSE 'y' END FROM t", nullptr},
        {G, "SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT SELECT c FROM v", nullptr},
        {G, "SELECT rank() OVER (PARTITION BY a ORDER BY b) FROM t", nullptr},
        {G, "SELECT * FROM t ORDER BY a OFFSET 1 ROWS FETCH FIRST 2 ROWS ONLY", nullptr},
        {G, "INSERT INTO t (a) SELECT b FROM u", nullptr},
        {G, "UPDATE t SET a = 1 WHERE b = 2", nullptr},
        {G, "DELETE FROM t WHERE b = 2", nullptr},
        {G, "MERGE INTO t USING s ON t.k = s.k WHEN MATCHED THEN UPDATE SET a = s.a "
            "WHEN NOT MATCHED THEN INSERT (a) VALUES (s.a)",
         nullptr},
        {G, "DROP VIEW v", nullptr},
        {G, "SELECT 1 .a, 2. .b, 10 .u = x FROM t", nullptr},
    };
    for (const auto& c : cases) check(c);
}

// Forms of one grammar are refused by the others, not read as something else.
TEST(DialectRoundTrip, FormsOfOneGrammarOnly) {
    // A text together with the grammars that must reject it.
    struct Refusal {
        const char* sql;
        // Lists only what is asserted. A grammar that is absent is not thereby claimed to accept
        // the text: for "t ARRAY JOIN arr" SQLite is left out because it takes ARRAY for an alias.
        std::vector<Dialect> refused_by;
    };
    // Two kinds of row are mixed here. Those with several grammars show a form that belongs to
    // another engine. Those with a single grammar are often broken variants of a form which that
    // grammar does have, such as OVERRIDING VALUE without SYSTEM or USER. Some turn on a count:
    // \+00006 has five digits where six are needed, \+110000 is one above the last code point
    // 10FFFF, and X'414' has an odd number of digits for SQLite.
    const std::vector<Refusal> cases = {
        // SQLite has no ARRAY word: it reads t ARRAY as t aliased, and so do we
        {"SELECT x FROM t ARRAY JOIN arr AS x", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Generic}},
        {"WITH 1 AS x SELECT x", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::Generic}},
        {"SELECT t.1 FROM t", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::Generic}},
        {"SELECT * FROM t ORDER BY a USING <",
         {Dialect::DuckDb, Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT a <-> b FROM t", {Dialect::DuckDb, Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT a @@ b FROM t", {Dialect::DuckDb, Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT a OPERATOR(pg_catalog.+) b FROM t",
         {Dialect::DuckDb, Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT OPERATOR(pg_catalog.-) a FROM t", {Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        // a join without ON or USING: only SQLite reads it (as a cross join)
        {"SELECT * FROM a JOIN b", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT * FROM a LEFT JOIN b WHERE a.x = 1",
         {Dialect::DuckDb, Dialect::PostgreSql, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT * FROM a JOIN b LEFT JOIN c ON c.x = b.x",
         {Dialect::DuckDb, Dialect::PostgreSql, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT a FROM t GROUP BY a WITH TOTALS", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::Generic}},
        {"SELECT a FROM t GROUP BY a WITH ROLLUP", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::Generic}},
        {"SELECT t.a FROM t SEMI LEFT JOIN u ON t.a = u.a", {Dialect::DuckDb, Dialect::Generic}},
        {"SELECT a FROM t WHERE a IN u", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::Generic}},
        {"SELECT a FROM t WHERE a GLOBAL IN (u)",
         {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::Generic}},
        {"SELECT a FROM t WHERE a NOT GLOBAL IN (u)", {Dialect::ClickHouse}},
        {"SELECT a FROM t ORDER BY a LIMIT 2 WITH TIES",
         {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::Generic}},
        {"SELECT a FROM t ORDER BY a LIMIT 2 WITH TIES OFFSET 1", {Dialect::ClickHouse}},
        {"SELECT a FROM t ORDER BY a LIMIT 2 WITH TIES LIMIT 3", {Dialect::ClickHouse}},
        {"SELECT a FROM t LIMIT 1, 2", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Generic}},
        {"SELECT CAST(a, 'Int32') FROM t", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::Generic}},
        {"SELECT CAST(a AS Tuple(x Int32, String)) FROM t", {Dialect::ClickHouse}},
        {"SELECT * FROM t *", {Dialect::DuckDb, Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT [x FOR x IN l] FROM t", {Dialect::PostgreSql, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT ARRAY[x FOR x IN l] FROM t", {Dialect::DuckDb}},
        {"SELECT [x FOR x IN l IF x > 1 IF x < 3] FROM t", {Dialect::DuckDb}},
        {"SELECT list_transform(l, lambda x: x + 1) FROM t",
         {Dialect::PostgreSql, Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT * FROM ONLY t *", {Dialect::PostgreSql}},
        {"SELECT * FROM t LIMIT ALL", {Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT * FROM t LIMIT ALL LIMIT 1", {Dialect::DuckDb, Dialect::PostgreSql}},
        {"SELECT * FROM ONLY (t)", {Dialect::DuckDb, Dialect::Generic}},  // a function only(t) elsewhere
        {"SELECT * FROM ONLY (t", {Dialect::PostgreSql}},
        {"SELECT * FROM ONLY (t *)", {Dialect::PostgreSql}},
        {"SELECT * FROM t AS 'o'", {Dialect::PostgreSql, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT * FROM t 'o'", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT * FROM t AS ''", {Dialect::DuckDb, Dialect::Sqlite}},
        {"SELECT * RENAME (a AS b) FROM t", {Dialect::PostgreSql, Dialect::Sqlite, Dialect::ClickHouse,
                                             Dialect::Generic}},
        {"SELECT * RENAME (a) FROM t", {Dialect::DuckDb}},
        {"SELECT a FROM t ORDER BY a WITH FILL", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite,
                                                  Dialect::Generic}},
        {"SELECT * FROM f(1) AS x(a int)", {Dialect::DuckDb, Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT * FROM f(1) AS x(a int, b)", {Dialect::PostgreSql}},
        {"INSERT INTO t OVERRIDING USER VALUE VALUES (1)",
         {Dialect::DuckDb, Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        {"INSERT INTO t OVERRIDING VALUE VALUES (1)", {Dialect::PostgreSql}},
        {"INSERT INTO t OVERRIDING SYSTEM VALUES (1)", {Dialect::PostgreSql}},
        {"UPDATE OR IGNORE t SET a = 1", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::ClickHouse, Dialect::Generic}},
        {"UPDATE OR t SET a = 1", {Dialect::Sqlite}},
        {"SELECT * FROM 'orders'", {Dialect::PostgreSql, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT * FROM t AS o, \"main\".'u'", {Dialect::PostgreSql, Dialect::ClickHouse, Dialect::Generic}},
        // an empty name; a string is no table function
        {"SELECT * FROM ''", {Dialect::Sqlite}},
        {"SELECT * FROM 'f'(1)", {Dialect::Sqlite}},
        {"INSERT INTO TABLE t VALUES (1)", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::Generic}},
        {"INSERT INTO TABLE FUNCTION f() VALUES (1)", {Dialect::ClickHouse}},
        {"INSERT INTO table (a) VALUES (1)", {Dialect::ClickHouse}},
        {"INSERT INTO t SETTINGS k = 1 VALUES (1)",
         {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::Generic}},
        {"INSERT INTO t SETTINGS k VALUES (1)", {Dialect::ClickHouse}},
        // U&"..." names PostgreSQL refuses: bad or lone escapes, surrogate
        // halves, code point 0, a bad UESCAPE character, an empty name, a
        // comment before UESCAPE, and the same faults in U&'...' strings;
        // prefixed strings each engine refuses, and where it has no such form
        {"SELECT U&\"\\00\" FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"a\\\" FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"\\+00006\" FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"\\0000\" FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"\\D83D\" FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"\\D83Dx\" FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"\\DE00\" FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"\\+110000\" FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"a\" UESCAPE '+' FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"a\" UESCAPE 'b' FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"a\" UESCAPE '!!' FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"a\" UESCAPE FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"\" FROM t", {Dialect::PostgreSql}},
        {"SELECT U&\"a\" /* c */ UESCAPE '!' FROM t", {Dialect::PostgreSql}},
        {"SELECT U&'\\00'", {Dialect::PostgreSql}},
        {"SELECT U&'\\D83D'", {Dialect::PostgreSql}},
        {"SELECT U&'\\0000'", {Dialect::PostgreSql}},
        {"SELECT U&'a' UESCAPE '+'", {Dialect::PostgreSql}},
        {"SELECT U&'a' UESCAPE ''''", {Dialect::PostgreSql}},
        {"SELECT U&'a' /* c */ UESCAPE '!'", {Dialect::PostgreSql}},
        {"SELECT U&'a", {Dialect::PostgreSql}},
        {"SELECT B'012'", {Dialect::DuckDb, Dialect::PostgreSql}},
        {"SELECT X'4G'", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite}},
        {"SELECT B'01''1'", {Dialect::DuckDb, Dialect::PostgreSql}},
        {"SELECT X'414'", {Dialect::Sqlite}},
        {"SELECT X'41", {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite}},
        {"SELECT N'a'", {Dialect::Sqlite, Dialect::ClickHouse, Dialect::Generic}},
        {"SELECT B'01'", {Dialect::Sqlite, Dialect::Generic}},
        {"SELECT X'41'", {Dialect::Generic}},
        {"SELECT B'012', X'4G'", {Dialect::ClickHouse}},
        {"SELECT X'41''42'", {Dialect::ClickHouse}},
        {"SELECT `a\\`b` FROM t", {Dialect::ClickHouse}},
        {"SELECT $$a\\b$$", {Dialect::ClickHouse}},
    };
    // EXPECT rather than ASSERT lets each pair of text and grammar report for itself. Only the
    // failure to parse is checked, not the wording or position of the error, so messages can
    // change without touching this table.
    for (const auto& c : cases)
        for (Dialect d : c.refused_by)
            EXPECT_FALSE(vsql::parse(c.sql, d).ok()) << c.sql << " / grammar " << static_cast<int>(d);
}

// The accepting side of two rows in the refusal table above. In the second text there is one ON
// for two joins. It goes to the LEFT JOIN next to it and leaves the first join without a
// condition, which is why the other four grammars refuse it.
TEST(DialectRoundTrip, JoinsWithoutAConditionInSqlite) {
    check({Dialect::Sqlite, "SELECT * FROM a JOIN b", nullptr});
    check({Dialect::Sqlite, "SELECT * FROM a JOIN b LEFT JOIN c ON c.x = b.x", nullptr});
}

// A join without a condition (CROSS, NATURAL, POSITIONAL) after the right
// operand of one that needs a condition joins that operand first, as DuckDB
// and PostgreSQL read it: a JOIN b CROSS JOIN c ON p is a JOIN (b CROSS
// JOIN c) ON p, at any depth and for every outer join.  SQLite joins from
// the left and lets the cross join take the condition.
TEST(DialectRoundTrip, AJoinWithoutAConditionInsideARightOperand) {
    // Each pair is the text as written and as printed, where the added parentheses show what
    // became the right operand. In the FULL JOIN row two joins are waiting when the first ON
    // arrives; it closes the inner LEFT JOIN, and the second ON closes the outer one. In the row
    // that ends with CROSS JOIN v after the ON, no join is waiting any more, so v stays outside
    // the parentheses.
    const std::vector<std::pair<const char*, const char*>> forms = {
        {"SELECT 1 FROM p1 AS a JOIN p2 AS b CROSS JOIN u AS c ON a.k = b.k",
         "SELECT 1 FROM p1 AS a JOIN (p2 AS b CROSS JOIN u AS c) ON a.k = b.k"},
        {"SELECT 1 FROM p1 AS a LEFT JOIN p2 AS b CROSS JOIN u AS c ON a.k = b.k",
         "SELECT 1 FROM p1 AS a LEFT JOIN (p2 AS b CROSS JOIN u AS c) ON a.k = b.k"},
        {"SELECT 1 FROM p1 AS a RIGHT JOIN p2 AS b CROSS JOIN u AS c CROSS JOIN v AS d USING (k)",
         "SELECT 1 FROM p1 AS a RIGHT JOIN (p2 AS b CROSS JOIN u AS c CROSS JOIN v AS d) USING (k)"},
        {"SELECT 1 FROM p1 AS a FULL JOIN p2 AS b LEFT JOIN u AS c CROSS JOIN v AS d ON c.k = d.k ON a.k = b.k",
         "SELECT 1 FROM p1 AS a FULL JOIN (p2 AS b LEFT JOIN (u AS c CROSS JOIN v AS d) ON c.k = d.k) ON a.k = b.k"},
        {"SELECT 1 FROM p1 AS a JOIN p2 AS b JOIN u AS c ON b.k = c.k CROSS JOIN v AS d ON a.k = b.k",
         "SELECT 1 FROM p1 AS a JOIN (p2 AS b JOIN u AS c ON b.k = c.k CROSS JOIN v AS d) ON a.k = b.k"},
        {"SELECT 1 FROM p1 AS a JOIN p2 AS b CROSS JOIN u AS c ON a.k = b.k CROSS JOIN v AS d",
         "SELECT 1 FROM p1 AS a JOIN (p2 AS b CROSS JOIN u AS c) ON a.k = b.k CROSS JOIN v AS d"},
        {"SELECT 1 FROM p1 AS a JOIN p2 AS b NATURAL JOIN u AS c ON a.k = b.k",
         "SELECT 1 FROM p1 AS a JOIN (p2 AS b NATURAL JOIN u AS c) ON a.k = b.k"},
    };
    // SQLite is left out because it groups these texts differently; it has its own check further
    // down.
    for (Dialect d : {Dialect::DuckDb, Dialect::PostgreSql, Dialect::ClickHouse, Dialect::Generic})
        for (const auto& [sql, printed] : forms) check({d, sql, printed});
    // Kept apart from the list above, which runs in four grammars, because POSITIONAL JOIN is a
    // DuckDB form.
    check({Dialect::DuckDb, "SELECT 1 FROM p1 AS a JOIN p2 AS b POSITIONAL JOIN u AS c ON a.k = b.k",
           "SELECT 1 FROM p1 AS a JOIN (p2 AS b POSITIONAL JOIN u AS c) ON a.k = b.k"});
    // the condition is no cross join's own
    for (Dialect d : {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Generic}) {
        // There is no join waiting for this ON: CROSS JOIN takes no condition, and nothing before
        // it is open.
        EXPECT_FALSE(vsql::parse("SELECT 1 FROM a CROSS JOIN b ON a.k = b.k", d).ok());
        // The opposite case: the cross join is taken into the right operand of the first join, and
        // the text ends before that join has received its condition.
        EXPECT_FALSE(vsql::parse("SELECT 1 FROM a JOIN b CROSS JOIN c", d).ok());
    }
    // The text used at the start of the list above, here expected back without parentheses.
    check({Dialect::Sqlite, "SELECT 1 FROM p1 AS a JOIN p2 AS b CROSS JOIN u AS c ON a.k = b.k", nullptr});
    // Text that prints as written does not show how the joins were grouped, so the same statement
    // is parsed once more to look at the tree.
    auto lite = vsql::parse("SELECT 1 FROM p1 AS a JOIN p2 AS b CROSS JOIN u AS c ON a.k = b.k", Dialect::Sqlite);
    ASSERT_TRUE(lite.ok());
    // This reference points into the tree held by lite, so lite has to remain in scope for as long
    // as body is used.
    const auto& body = *lite.statements[0]->as<vsql::QueryStatement>()->query->body->as<vsql::Select>();
    ASSERT_EQ(body.from.size(), 1u);
    // Two entries in one list mean that b and c were each joined in turn from the left. With the
    // grouping of the other grammars the list would hold one join, whose right operand contains
    // the second.
    EXPECT_EQ(body.from[0].joins.size(), 2u);
}

// A relation aliased values, as DuckDB allows, read back wherever a column
// of it stands, in parentheses too (where VALUES ( would start a query).
TEST(DialectRoundTrip, ARelationCalledValues) {
    // (printed quoted: SQLite refuses values as a name)
    check({Dialect::DuckDb, "SELECT (VALUES.a > 1), VALUES.a FROM t AS VALUES WHERE (VALUES.a) IN (VALUES (1))",
           "SELECT (\"VALUES\".a > 1), \"VALUES\".a FROM t AS \"VALUES\" WHERE (\"VALUES\".a) IN (VALUES (1))"});
    // The counterpart to the alias: where a row list follows the word inside parentheses it still
    // begins a query, and it must then print without quotes.
    check({Dialect::DuckDb, "SELECT * FROM (VALUES (1), (2)) AS v(a)", nullptr});
}

// Removes the parenthesised nodes of an expression, leaving the grouping
// they wrote as the shape of the tree.
struct DropNesting : vsql::MutatingVisitor<DropNesting> {
    // Takes the slot by reference to the owning pointer, so a parenthesised node can be replaced
    // in place, even when it is the root of the expression. Other nodes give null from as<> and
    // are left alone.
    void leave_expr(vsql::ExprPtr& slot) {
        if (auto* n = slot->as<vsql::NestedExpr>()) {
            // The inner expression is moved into a local first, since the next assignment makes
            // the slot let go of the node that owned it.
            vsql::ExprPtr inner = std::move(n->inner);
            slot = std::move(inner);
        }
    }
};

// OPERATOR(schema.op) binds as PostgreSQL's other operators do, whatever its
// symbol: tighter than comparisons, looser than + and *; its prefix form
// takes everything that binds tighter, as @ does.  The values are the engines'.
TEST(DialectRoundTrip, QualifiedOperatorsGroupAsPostgreSql) {
    // Two texts that must mean the same, one relying on precedence and one with each grouping
    // spelled out. Comparing their trees tests precedence without evaluating anything.
    struct Grouping {
        const char* expr;
        const char* grouped;  // the same expression with the engine's grouping written out
        // Off by default because DuckDB refuses the infix form, as the refusal table shows for "a
        // OPERATOR(pg_catalog.+) b". Only the @ rows switch it on.
        bool duckdb_too = false;
    };
    // The numbers at the line ends tell the two possible groupings apart. "OPERATOR(pg_catalog.-)
    // 2 + 3" gives -(2 + 3) = -5, where an ordinary minus sign would give 1. "2 * @ -3 + 1" takes
    // the absolute value of -3 + 1, which is 2, and doubles it to 4; if @ took only the -3, the
    // result would be 2 * 3 + 1 = 7.
    const Grouping cases[] = {
        {"1 OPERATOR(pg_catalog.+) 2 * 3", "1 OPERATOR(pg_catalog.+) (2 * 3)"},            // 7
        {"1 + 2 OPERATOR(pg_catalog.*) 3", "(1 + 2) OPERATOR(pg_catalog.*) 3"},            // 9
        {"OPERATOR(pg_catalog.-) 2 + 3", "OPERATOR(pg_catalog.-) (2 + 3)"},                // -5
        {"2 * OPERATOR(pg_catalog.-) 3 + 1", "2 * (OPERATOR(pg_catalog.-) (3 + 1))"},      // -8
        {"OPERATOR(pg_catalog.-) 2 || 'x'", "(OPERATOR(pg_catalog.-) 2) || 'x'"},          // -2x
        {"a OPERATOR(s.<) b = c", "(a OPERATOR(s.<) b) = c"},
        {"a || b OPERATOR(s.@) c", "(a || b) OPERATOR(s.@) c"},
        {"a OPERATOR(s.@) b OPERATOR(s.#) c", "(a OPERATOR(s.@) b) OPERATOR(s.#) c"},
        {"a OPERATOR(s.=) b AND c", "(a OPERATOR(s.=) b) AND c"},
        {"a::int OPERATOR(s.+) b[1]", "(a::int) OPERATOR(s.+) (b[1])"},
        // @ is read the same way by PostgreSQL and DuckDB
        {"2 * @ -3 + 1", "2 * (@(-3 + 1))", true},                                           // 4
        {"- @2 + 3", "-(@(2 + 3))", true},                                                  // -5
        {"@ -2 || 'x'", "(@ -2) || 'x'", true},                                               // 2x
    };
    for (const Grouping& g : cases) {
      for (Dialect d : {Dialect::PostgreSql, Dialect::DuckDb}) {
        // Skipping here, before any parse, keeps a form that DuckDB does not read from being
        // counted as a failure.
        if (d == Dialect::DuckDb && !g.duckdb_too) continue;
        SCOPED_TRACE(std::string(g.expr) + " / grammar " + std::to_string(static_cast<int>(d)));
        auto plain = vsql::parse_expression(g.expr, d);
        auto grouped = vsql::parse_expression(g.grouped, d);
        ASSERT_TRUE(plain.ok()) << plain.error->display();
        ASSERT_TRUE(grouped.ok()) << grouped.error->display();
        // The parser must not note its grouping by putting parentheses into the tree: the plain
        // text has to print back exactly as it came in.
        EXPECT_EQ(vsql::to_sql(*plain.expr), g.expr);
        DropNesting drop;
        // Only the grouped tree needs this, as the plain texts of this table contain no grouping
        // parentheses. Without it the extra NestedExpr nodes would make the trees differ even
        // where the grouping agrees. The pointer itself is passed, so the root can be replaced as
        // well.
        drop.traverse_expr(grouped.expr);
        // On failure the message prints the grouped tree after its parentheses have been removed,
        // so read it as tree content and not as the row's second text.
        EXPECT_TRUE(vsql::equal(*plain.expr, *grouped.expr)) << vsql::to_sql(*grouped.expr);
      }
    }
}

// ClickHouse's IN binds as its comparisons do and takes on its right any
// operand binding more strongly (chDB reads each pair alike).
TEST(DialectRoundTrip, InGroupsAsClickHouse) {
    // Does what DropNesting does and also evens out the two ways of writing IN. In "3 IN 1 + 2"
    // the operand is bare, while in "3 IN (1 + 2)" the parentheses belong to the IN itself and are
    // recorded by its flag, not by a NestedExpr. Once the flag is cleared, both are an IN with the
    // single item 1 + 2.
    struct Ungrouped : vsql::MutatingVisitor<Ungrouped> {
        vsql::Walk visit_in_list(vsql::InListExpr& in) {
            in.bare = false;  // the parentheses of an IN written bare
            // The walk has to go on into the operands, because an IN can stand inside another one,
            // as in "0 IN 0 IN 1".
            return vsql::Walk::Continue;
        }
        void leave_expr(vsql::ExprPtr& slot) {
            if (auto* n = slot->as<vsql::NestedExpr>()) {
                vsql::ExprPtr inner = std::move(n->inner);
                slot = std::move(inner);
            }
        }
    };
    struct Grouping {
        const char* expr;
        const char* grouped;
    };
    // "1 IN 2 = 0" shows that IN and = share a level and group from the left: (1 IN 2) = 0 is 0 =
    // 0, thus 1, while 1 IN (2 = 0) would be 1 IN 0, thus 0. In "3 IN (1, 2) + 1" the parentheses
    // look like the list of the IN but only begin its operand, which goes on through the + 1.
    const Grouping cases[] = {
        {"1 = 1 IN 1", "(1 = 1) IN 1"},
        {"1 IN 2 = 0", "(1 IN 2) = 0"},
        {"1 < 2 NOT IN 1", "(1 < 2) NOT IN 1"},
        {"3 IN 1 + 2", "3 IN (1 + 2)"},
        {"3 IN (1, 2) + 1", "3 IN ((1, 2) + 1)"},
        {"1 IN (1)::Int8", "1 IN ((1)::Int8)"},
        {"'ab' IN 'a' || 'b'", "'ab' IN ('a' || 'b')"},
        {"0 IN 0 IN 1", "(0 IN 0) IN 1"},
        {"x GLOBAL IN t AND y", "(x GLOBAL IN t) AND y"},
        {"NOT x GLOBAL NOT IN t", "NOT (x GLOBAL NOT IN t)"},
        {"1 IN 1 IS NULL", "(1 IN 1) IS NULL"},
        {"1 IN 1 BETWEEN 0 AND 2", "(1 IN 1) BETWEEN 0 AND 2"},
    };
    for (const Grouping& g : cases) {
        SCOPED_TRACE(g.expr);
        auto plain = vsql::parse_expression(g.expr, Dialect::ClickHouse);
        auto grouped = vsql::parse_expression(g.grouped, Dialect::ClickHouse);
        ASSERT_TRUE(plain.ok()) << plain.error->display();
        ASSERT_TRUE(grouped.ok()) << grouped.error->display();
        // Has to run before the visitor below, which changes the plain tree too: clearing the flag
        // and dropping parentheses would alter what is printed.
        EXPECT_EQ(vsql::to_sql(*plain.expr), g.expr);
        Ungrouped drop;
        // Both sides are reduced here, unlike in the PostgreSQL test, because plain texts such as
        // "1 IN (1)::Int8" have parentheses of their own and the bare flag is set on this side.
        drop.traverse_expr(plain.expr);
        drop.traverse_expr(grouped.expr);
        EXPECT_TRUE(vsql::equal(*plain.expr, *grouped.expr)) << vsql::to_sql(*grouped.expr);
    }
}

// ClickHouse's limits, casts and IN land in the fields that the other
// grammars' forms of the same meaning fill.
TEST(DialectRoundTrip, ClickHouseLimitsCastsAndSetsInTheTree) {
    // Uses EXPECT because ASSERT returns without a value and so cannot stand in a lambda that
    // returns a result. After a failed parse the caller therefore carries on.
    auto parsed = [](const char* sql) {
        vsql::ParseResult r = vsql::parse(sql, Dialect::ClickHouse);
        EXPECT_TRUE(r.ok()) << sql << ": " << r.error->display();
        return r;
    };
    // Returns a reference into the result, so the caller has to keep that result in a named
    // variable for as long as it uses the query. The return type is spelled out because a deduced
    // one would drop the reference. The at(0) throws on an empty list instead of reading past it.
    auto query_of = [](const vsql::ParseResult& r) -> const vsql::Query& {
        return *r.statements.at(0)->as<vsql::QueryStatement>()->query;
    };
    {
        const vsql::ParseResult r = parsed("SELECT a FROM t ORDER BY a LIMIT 1, 2");
        const vsql::Query& q = query_of(r);
        // In the comma form the offset comes first, so "LIMIT 1, 2" skips one row and returns two.
        // Swapping the two numbers is the mistake these lines would catch.
        EXPECT_EQ(vsql::to_sql(*q.offset), "1");
        EXPECT_EQ(vsql::to_sql(*q.limit), "2");
        EXPECT_FALSE(q.fetch);
    }
    // Two spellings of one meaning, skip one row and take two with ties, which must fill the same
    // fields with the same numbers.
    for (const char* sql : {"SELECT a FROM t ORDER BY a LIMIT 1, 2 WITH TIES",
                            "SELECT a FROM t ORDER BY a LIMIT 2 OFFSET 1 WITH TIES"}) {
        const vsql::ParseResult r = parsed(sql);
        const vsql::Query& q = query_of(r);
        // With ties the count moves out of limit and into fetch, where FETCH FIRST ... WITH TIES
        // has it as well. Code that wants the row count therefore has to look at both, and an
        // empty limit does not mean that the query is unlimited.
        EXPECT_FALSE(q.limit) << sql;
        // The order matters: fetch is tested before its count is read, and all three are known to
        // be set before the lines below dereference them.
        ASSERT_TRUE(q.fetch && q.fetch->count && q.offset) << sql;
        EXPECT_TRUE(q.fetch->with_ties) << sql;
        EXPECT_EQ(vsql::to_sql(*q.fetch->count), "2") << sql;
        EXPECT_EQ(vsql::to_sql(*q.offset), "1") << sql;
    }
    {
        // One statement carries four forms, so the projection indexes below follow the order of
        // the select list: 0 is the function form of CAST, 1 the Tuple, 2 the Map. The IN is in
        // the WHERE clause.
        const vsql::ParseResult r = parsed("SELECT CAST(a, 'Int32'), CAST(a AS Tuple(x Int32, y Array(String))), "
                                           "CAST(a AS Map(String, Nullable(Int32))) FROM t WHERE a IN u");
        const auto& select = *query_of(r).body->as<vsql::Select>();
        // CAST with a comma stays an ordinary function call with two arguments and does not become
        // a CastExpr. Its type is an expression, which may be computed, as in the row with
        // concat('Int', '64') above. A visitor that handles only CastExpr will not see these
        // casts.
        const auto* call = select.projection.at(0).expr->as<vsql::FunctionCall>();
        ASSERT_TRUE(call);
        ASSERT_EQ(call->args.size(), 2u);
        EXPECT_TRUE(call->args[0].value->is<vsql::Identifier>());
        const auto* tuple = select.projection.at(1).expr->as<vsql::CastExpr>();
        ASSERT_TRUE(tuple);
        // Named members go to struct_fields, each with a name and a full type of its own, and the
        // modifiers stay empty, so the members are not recorded a second time there.
        ASSERT_EQ(tuple->type.struct_fields.size(), 2u);
        EXPECT_EQ(tuple->type.struct_fields[1].name.value, "y");
        EXPECT_EQ(vsql::to_sql(tuple->type.struct_fields[1].type), "Array(String)");
        EXPECT_TRUE(tuple->type.modifiers.empty());
        const auto* map = select.projection.at(2).expr->as<vsql::CastExpr>();
        ASSERT_TRUE(map);
        // Types nest: Map has the two arguments String and Nullable(Int32), and the second of
        // these has one argument again. Holding them as types is what keeps their names from being
        // taken for columns.
        ASSERT_EQ(map->type.type_args.size(), 2u);
        EXPECT_EQ(map->type.type_args[1].type_args.size(), 1u);  // no column named Int32
        const auto* in = select.where->as<vsql::InListExpr>();
        ASSERT_TRUE(in);
        // The flag is what separates "IN u" from "IN (u)". Both have a list with one identifier,
        // and both must print back as they were written.
        EXPECT_TRUE(in->bare);
        ASSERT_EQ(in->list.size(), 1u);
        EXPECT_TRUE(in->list[0]->is<vsql::Identifier>());
    }
}

// The parts of the ClickHouse forms land where a reader of the tree expects them.
TEST(DialectRoundTrip, ClickHouseFormsInTheTree) {
    // One text brings together a WITH entry that names an expression, access to a tuple element by
    // position, and an array join, each checked below.
    auto r = vsql::parse("WITH (SELECT 1) AS m SELECT t.2 FROM t LEFT ARRAY JOIN arr AS a", Dialect::ClickHouse);
    ASSERT_TRUE(r.ok()) << r.error->display();
    const auto& q = *r.statements.at(0)->as<vsql::QueryStatement>()->query;
    ASSERT_TRUE(q.with);
    const vsql::Cte& alias = q.with->ctes.at(0);
    EXPECT_EQ(alias.name.value, "m");
    // A WITH entry fills either query or expr. Here the name comes after the value, so "(SELECT 1)
    // AS m" is a scalar subquery held in expr and query is empty, whereas "c AS (SELECT 1)" names
    // a query. Code that walks the entries has to test which of the two is set before using it.
    EXPECT_FALSE(alias.query);
    ASSERT_TRUE(alias.expr && alias.expr->is<vsql::SubqueryExpr>());
    const auto& select = *q.body->as<vsql::Select>();
    const auto* element = select.projection.at(0).expr->as<vsql::FieldAccessExpr>();
    ASSERT_TRUE(element);
    // The flag marks access by position. The position itself is kept as text in the field's name,
    // so t.2 gives "2" and a reader that needs a number must convert it.
    EXPECT_TRUE(element->element);
    EXPECT_EQ(element->field.value, "2");
    const vsql::Join& join = select.from.at(0).joins.at(0);
    // The array join sits in the same list as table joins, but its relation is an ArrayJoinList
    // and not a table. Code that goes through the joins has to look at the operator or the
    // relation's type before treating the right side as a table.
    EXPECT_EQ(join.op, vsql::JoinOperator::LeftArray);
    const auto* arrays = join.relation->as<vsql::ArrayJoinList>();
    ASSERT_TRUE(arrays);
    ASSERT_EQ(arrays->items.size(), 1u);
    EXPECT_EQ(arrays->items[0].alias->value, "a");
}

// ClickHouse's GROUP BY modifiers and its side-after-strictness joins.
TEST(DialectRoundTrip, ClickHouseGroupingModifiersAndSemiJoinsInTheTree) {
    // Expected tree fields for one statement. The modifier and the totals flag are separate
    // because the two can be combined, as in "WITH CUBE WITH TOTALS".
    struct Row {
        const char* sql;
        vsql::GroupByModifier modifier;
        bool totals;
        vsql::JoinOperator op;
    };
    // The rows differ in more than one field at a time: TOTALS alone leaves the modifier at None,
    // and SEMI without a side has its own operator instead of counting as LeftSemi. "SEMI LEFT"
    // and "ANTI RIGHT" map to operators named with the side first, the order in which they are
    // also printed.
    const std::vector<Row> rows = {
        {"SELECT a FROM t SEMI LEFT JOIN u ON t.a = u.a GROUP BY a WITH ROLLUP", vsql::GroupByModifier::Rollup, false,
         vsql::JoinOperator::LeftSemi},
        {"SELECT a FROM t ANTI RIGHT JOIN u ON t.a = u.a GROUP BY a WITH CUBE WITH TOTALS",
         vsql::GroupByModifier::Cube, true, vsql::JoinOperator::RightAnti},
        {"SELECT a FROM t SEMI JOIN u ON t.a = u.a GROUP BY a WITH TOTALS", vsql::GroupByModifier::None, true,
         vsql::JoinOperator::Semi},
    };
    for (const Row& row : rows) {
        auto r = vsql::parse(row.sql, Dialect::ClickHouse);
        ASSERT_TRUE(r.ok()) << row.sql << ": " << r.error->display();
        // Refers into r, which is declared in the same loop body and so lives as long as the
        // reference.
        const auto& select = *r.statements.at(0)->as<vsql::QueryStatement>()->query->body->as<vsql::Select>();
        // Guards the two reads of group_by below, which would otherwise dereference an empty
        // pointer.
        ASSERT_TRUE(select.group_by) << row.sql;
        EXPECT_EQ(select.group_by->modifier, row.modifier) << row.sql;
        EXPECT_EQ(select.group_by->with_totals, row.totals) << row.sql;
        EXPECT_EQ(select.from.at(0).joins.at(0).op, row.op) << row.sql;
    }
}

// Coarse statements keep their kind, object type and name.
TEST(DialectRoundTrip, CoarseStatementFields) {
    // The adjacent literals join into one text, and its two semicolons separate three statements.
    // No grammar is passed, so the default one applies. The keywords are in lower case on purpose,
    // as the checks below tell normalised fields from copied text.
    auto r = vsql::parse("drop table if exists s.\"T\" cascade; create or replace temp view v as select 1;"
                         "copy t to 'x.csv'");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.statements.size(), 3u);
    const auto* drop = r.statements[0]->as<vsql::DropStatement>();
    ASSERT_TRUE(drop);
    // The object type is normalised to upper case even though the source says table.
    EXPECT_EQ(drop->object_type, "TABLE");
    // The words "if exists" are not part of the target, whose two parts are s and T. The quotes
    // are not part of the value either; they are recorded separately as the quote style.
    ASSERT_EQ(drop->target.parts.size(), 2u);
    EXPECT_EQ(drop->target.parts[1].value, "T");
    EXPECT_EQ(drop->target.parts[1].quote, vsql::QuoteStyle::Double);
    // The text is the source as written, in its own case and with its quotes, but without the
    // semicolon that ended it.
    EXPECT_EQ(drop->text, "drop table if exists s.\"T\" cascade");
    const auto* view = r.statements[1]->as<vsql::CommandStatement>();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->command, vsql::CommandKind::CreateView);
    // The words "or replace temp" leave no trace in the object type, so code can compare it with
    // plain VIEW.
    EXPECT_EQ(view->object_type, "VIEW");
    EXPECT_EQ(view->target.parts.at(0).value, "v");
    const auto* copy = r.statements[2]->as<vsql::CopyStatement>();
    ASSERT_TRUE(copy);
    // The direction of a COPY is part of the command kind, so TO can be told from FROM without
    // reading the text.
    EXPECT_EQ(copy->command, vsql::CommandKind::CopyTo);
    auto twin = vsql::clone(*r.statements[0]);
    EXPECT_TRUE(vsql::equal(*twin, *r.statements[0]));
    // The negative case is needed because the line before it would also pass if equal() returned
    // true for everything.
    EXPECT_FALSE(vsql::equal(*twin, *r.statements[1]));
}

}  // namespace

// Every prefix of these texts parses or fails cleanly in every grammar, and
// what parses prints to text that parses again.
TEST(DialectRoundTrip, PrefixesNeverBreakTheParser) {
    // These texts pack many rare forms together, often from several grammars. No grammar is
    // expected to take all of them: a refusal is a valid outcome, while a crash is not.
    const std::vector<std::string> texts = {
        "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT CASE WHEN 1 THEN 2 END; END; DROP TABLE IF EXISTS \"a\".b",
        "EXPLAIN (ANALYZE, BUFFERS) SELECT * FROM t FOR NO KEY UPDATE OF t SKIP LOCKED",
        "COPY (SELECT 1) TO 'x' (FORMAT csv); COPY INTO t FROM @s",
        "WITH RECURSIVE r (n) AS (SELECT 1) SEARCH BREADTH FIRST BY n SET o CYCLE n SET s TO 1 DEFAULT 0 USING p "
        "SELECT j #>> '{a}', j ?| ARRAY['a'] FROM ONLY r",
        "SELECT quantile(0.5)(x) FROM t FINAL SAMPLE 1 / 10 OFFSET 0.5 GLOBAL ANY LEFT JOIN u USING (a) PREWHERE a = 1 "
        "LIMIT 2 BY a SETTINGS k = 1 FORMAT JSON",
        "REPLACE INTO t SELECT * FROM u INDEXED BY i WHERE a IS NOT b AND c NOT NULL AND d NOT REGEXP 'x' LIMIT 1, 2",
        "WITH (SELECT 1) AS m, c AS (SELECT 2) SELECT t.1.2, m FROM c LEFT ARRAY JOIN arr AS a, [1] AS b "
        "ORDER BY a USING <, p <-> q",
        "SELECT * FROM t, LATERAL ROWS FROM (f(t.a) AS (a int, b text), g()) WITH ORDINALITY AS r(a, b, n), "
        "LATERAL h(t.b) x(k)",
    };
    for (const auto& text : texts) {
        // The upper bound is inclusive, so the cuts run from the empty text to the complete one.
        // They fall at each byte, which also ends the input inside strings, quoted names,
        // parentheses and operators of several characters, such as #>> after its first or second
        // sign.
        for (std::size_t n = 0; n <= text.size(); ++n) {
            std::string prefix = text.substr(0, n);
            for (Dialect d : {Dialect::DuckDb, Dialect::PostgreSql, Dialect::Sqlite, Dialect::ClickHouse,
                              Dialect::Generic}) {
                auto r = vsql::parse(prefix, d);
                // A refused prefix has nothing to print. Reaching this line without a crash is all
                // that is asked of it.
                if (!r.ok()) continue;
                // A prefix can hold more than one statement once the cut lies behind a semicolon,
                // and each is printed and read back by itself.
                for (const auto& s : r.statements) {
                    std::string printed = vsql::to_sql(*s);
                    auto again = vsql::parse(printed, d);
                    // Weaker than check(): the printed text only has to parse, and neither its
                    // wording nor its tree is compared. The message shows both texts, since the
                    // prefix alone does not tell what the printer made of it.
                    EXPECT_TRUE(again.ok()) << prefix << " -> " << printed;
                }
            }
        }
    }
}
