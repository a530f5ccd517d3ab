/*
 * Pins down the text the SQL printer gives for a parsed tree, and the tree shapes behind that
 * text. One table of input and expected output drives two tests: the first parses the input,
 * compares the printed text and round-trips the tree, the second feeds the expected text back in
 * and wants it unchanged. The other tests look at the parser's side: texts without statements, the
 * node that parentheses leave behind, the sign of a number, and which operator ends up at the
 * root. The tests share nothing but the constant table, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "sql_test_util.h"

namespace {

// One row of the table below. Both table tests read it, so a new row is checked as input to print
// and as canonical text to parse again.
struct PrintCase {
    // Must hold exactly one statement, because parse_one fails the test and returns null for any
    // other count.
    const char* input;
    // Must be valid SQL in its final form, as it is parsed as well as compared. Several spellings
    // may share one form: "limit 10 percent" and "limit 10%" both expect LIMIT 10%, and "filter (x
    // > 2)" gains its WHERE. The difference in spelling is gone from the tree by then, so the
    // printed form has to be one that prints as itself.
    const char* printed;
};

// Canonical printing: upper-case keywords, names and numbers as written,
// single blanks around binary operators, ", " between list items, and the
// tree's own parentheses only.
const PrintCase kPrintCases[] = {
    {"select 1", "SELECT 1"},
    {"select 1.0, 01, 1e10, .5, 1_000", "SELECT 1.0, 01, 1e10, .5, 1_000"},
    {"select 'it''s', ''", "SELECT 'it''s', ''"},
    {"select '''', '''a''''b''', 'a''''''b'", "SELECT '''', '''a''''b''', 'a''''''b'"},
    {"select \"\"\"a\"\"\"\"b\"\"\" from \"t\"\"\"", "SELECT \"\"\"a\"\"\"\"b\"\"\" FROM \"t\"\"\""},
    {"select \"a long quoted column name\" as \"x\"\"y\" from \"s\".\"t\"",
     "SELECT \"a long quoted column name\" AS \"x\"\"y\" FROM \"s\".\"t\""},
    {"select e'a\\'b'", "SELECT E'a\\'b'"},
    {"select $$x'y$$", "SELECT 'x''y'"},
    {"select true, FALSE, null", "SELECT TRUE, FALSE, NULL"},
    {"select a+b*c", "SELECT a + b * c"},
    {"select (a+b)*c", "SELECT (a + b) * c"},
    {"select a != b, a <> b, a == b", "SELECT a <> b, a <> b, a = b"},
    {"select a <= b and not c or d >= e", "SELECT a <= b AND NOT c OR d >= e"},
    {"select a // b, a % b, a ** b, a ^ b, a || b", "SELECT a // b, a % b, a ** b, a ^ b, a || b"},
    {"select a & b | c << 1 >> 2, ~a, - -a, -(-a), - 1, -1.5e3", "SELECT a & b | c << 1 >> 2, ~a, - -a, -(-a), -1, -1.5e3"},
    {"select j ->> 'k', x @> y, x <@ y, s ^@ 'p'", "SELECT j ->> 'k', x @> y, x <@ y, s ^@ 'p'"},
    {"select a is null, a is not null, a isnull, a notnull", "SELECT a IS NULL, a IS NOT NULL, a ISNULL, a NOTNULL"},
    {"select a is true, a is not false, a is unknown", "SELECT a IS TRUE, a IS NOT FALSE, a IS UNKNOWN"},
    {"select a is distinct from b, a is not distinct from b", "SELECT a IS DISTINCT FROM b, a IS NOT DISTINCT FROM b"},
    {"select a in (1,2), a not in (select 1)", "SELECT a IN (1, 2), a NOT IN (SELECT 1)"},
    {"select exists(select 1), not exists (select 2)", "SELECT EXISTS (SELECT 1), NOT EXISTS (SELECT 2)"},
    {"select a between 1 and 2, a not between b and c", "SELECT a BETWEEN 1 AND 2, a NOT BETWEEN b AND c"},
    {"select a like 'x%' escape '!', a not ilike 'y', a similar to 'z', a glob '*'",
     "SELECT a LIKE 'x%' ESCAPE '!', a NOT ILIKE 'y', a SIMILAR TO 'z', a GLOB '*'"},
    {"select a = any(select 1), a > all (b), a < some(select 2)", "SELECT a = ANY (SELECT 1), a > ALL(b), a < SOME (SELECT 2)"},
    {"select case when a then 1 when b then 2 else 3 end, case x when 1 then 'a' end",
     "SELECT CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END, CASE x WHEN 1 THEN 'a' END"},
    {"select cast(a as int), try_cast(b as decimal(18,3)), c::varchar[], d::struct(a int, b map(varchar, int))",
     "SELECT CAST(a AS int), TRY_CAST(b AS decimal(18, 3)), c::varchar[], d::struct(a int, b map(varchar, int))"},
    {"select a::timestamp with time zone, b::double precision", "SELECT a::timestamp with time zone, b::double precision"},
    {"select date '2020-01-01', timestamp '2020-01-01 00:00'", "SELECT date '2020-01-01', timestamp '2020-01-01 00:00'"},
    {"select interval '1' day, interval 3 days, interval '1 day', interval (x) hour, interval '1-2' year to month",
     "SELECT INTERVAL '1' DAY, INTERVAL 3 DAYS, INTERVAL '1 day', INTERVAL (x) HOUR, INTERVAL '1-2' YEAR TO MONTH"},
    {"select a collate nocase, b at time zone 'UTC'", "SELECT a COLLATE nocase, b AT TIME ZONE 'UTC'"},
    {"select extract(year from d), extract('month' from d)", "SELECT EXTRACT(year FROM d), EXTRACT('month' FROM d)"},
    {"select substring(s from 1 for 2), substring(s, 1, 2)", "SELECT SUBSTRING(s FROM 1 FOR 2), substring(s, 1, 2)"},
    {"select trim(both 'x' from s), trim(s), trim(leading from s), trim(s, 'x')",
     "SELECT TRIM(BOTH 'x' FROM s), TRIM(s), TRIM(LEADING FROM s), trim(s, 'x')"},
    {"select position('a' in s), overlay(s placing 'x' from 2 for 1)",
     "SELECT POSITION('a' IN s), OVERLAY(s PLACING 'x' FROM 2 FOR 1)"},
    {"select (1, 2), row(1, 2), (1,), [1, 2], array[3], {'k': 1, j: 2}, map {1: 'a'}",
     "SELECT (1, 2), ROW(1, 2), (1,), [1, 2], ARRAY[3], {'k': 1, j: 2}, MAP {1: 'a'}"},
    {"select x[1], x[1:2], x[:2], x[1:], x[1:2:3], (x).f, f(x).g",
     "SELECT x[1], x[1:2], x[:2], x[1:], x[1:2:3], (x).f, f(x).g"},
    {"select list_transform(l, x -> x + 1), list_filter(l, (x, i) -> x > i)",
     "SELECT list_transform(l, x -> x + 1), list_filter(l, (x, i) -> x > i)"},
    {"select list_transform(l, LAMBDA x: x + 1 > 2 and x < 5), list_reduce(l, lambda a, b: a + b)",
     "SELECT list_transform(l, lambda x: x + 1 > 2 AND x < 5), list_reduce(l, lambda a, b: a + b)"},
    {"select [x * 2 for x in l if x > 1], [x + i FOR x, i IN [1, 2]], [[y FOR y IN x] FOR x IN [[1]]], [x FOR x IN l][1]",
     "SELECT [x * 2 FOR x IN l IF x > 1], [x + i FOR x, i IN [1, 2]], [[y FOR y IN x] FOR x IN [[1]]], "
     "[x FOR x IN l][1]"},
    {"select count(*), count(distinct a), t.*, s.t.*, count(t.*)", "SELECT count(*), count(DISTINCT a), t.*, s.t.*, count(t.*)"},
    {"select f(a := 1, b => 2), s.f(x), \"F\"(y), current_date", "SELECT f(a := 1, b => 2), s.f(x), \"F\"(y), current_date"},
    {"select string_agg(a, ',' order by b desc nulls last), first(x ignore nulls)",
     "SELECT string_agg(a, ',' ORDER BY b DESC NULLS LAST), first(x IGNORE NULLS)"},
    {"select percentile_cont(0.5) within group (order by x), sum(x) filter (where x > 1), sum(x) filter (x > 2)",
     "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x), sum(x) FILTER (WHERE x > 1), sum(x) FILTER (WHERE x > 2)"},
    {"select sum(x) over w, rank() over (partition by a order by b rows between unbounded preceding and current row)",
     "SELECT sum(x) OVER w, rank() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"},
    {"select sum(x) over (w range between 1 preceding and 2 following exclude ties) from t window w as (order by y)",
     "SELECT sum(x) OVER (w RANGE BETWEEN 1 PRECEDING AND 2 FOLLOWING EXCLUDE TIES) FROM t WINDOW w AS (ORDER BY y)"},
    {"select any(x), every(x), last(x), list(x), mode(x), grouping(a), left(s, 2), right(s, 1), replace(s, 'a', 'b'), if(a, 1, 2)",
     "SELECT any(x), every(x), last(x), list(x), mode(x), grouping(a), left(s, 2), right(s, 1), replace(s, 'a', 'b'), if(a, 1, 2)"},
    {"select ?, $1, $name", "SELECT ?, $1, $name"},
    {"select * exclude (a, b) replace (c + 1 as c), columns('x.*'), * except (d) from t",
     "SELECT * EXCLUDE (a, b) REPLACE (c + 1 AS c), COLUMNS('x.*'), * EXCEPT (d) FROM t"},
    {"select * rename (a as b), t.* exclude (c) rename (\"A\" as \"x y\", s.t.d as e), * rename a as f from t",
     "SELECT * RENAME (a AS b), t.* EXCLUDE (c) RENAME (\"A\" AS \"x y\", s.t.d AS e), * RENAME (a AS f) FROM t"},
    {"select o.a from t as 'o', (select 1) as 'D y'", "SELECT o.a FROM t AS \"o\", (SELECT 1) AS \"D y\""},
    {"select a from t limit all", "SELECT a FROM t LIMIT ALL"},
    {"select a from t offset 2 limit all", "SELECT a FROM t LIMIT ALL OFFSET 2"},
    // queries
    {"select distinct a from t", "SELECT DISTINCT a FROM t"},
    {"select distinct on (a, b) a, b from t", "SELECT DISTINCT ON (a, b) a, b FROM t"},
    {"select a x, b as \"Y\" from t u, s as v (c, d)", "SELECT a AS x, b AS \"Y\" FROM t AS u, s AS v(c, d)"},
    {"from t", "SELECT * FROM t"},
    {"from t select a where b", "SELECT a FROM t WHERE b"},
    {"select a from t where b group by a having count(*) > 1 qualify row_number() over () = 1",
     "SELECT a FROM t WHERE b GROUP BY a HAVING count(*) > 1 QUALIFY row_number() OVER () = 1"},
    {"select a from t group by all order by all desc", "SELECT a FROM t GROUP BY ALL ORDER BY ALL DESC"},
    {"select a from t group by grouping sets ((a), (a, b), ()), cube (a, b), rollup (c)",
     "SELECT a FROM t GROUP BY GROUPING SETS ((a), (a, b), ()), CUBE (a, b), ROLLUP (c)"},
    {"select a from t order by a asc nulls first, b desc limit 10 offset 5",
     "SELECT a FROM t ORDER BY a ASC NULLS FIRST, b DESC LIMIT 10 OFFSET 5"},
    {"select a from t limit 10%", "SELECT a FROM t LIMIT 10%"},
    {"select a from t limit 10 percent", "SELECT a FROM t LIMIT 10%"},
    {"select a from t offset 2 rows fetch first 3 rows only", "SELECT a FROM t OFFSET 2 ROWS FETCH FIRST 3 ROWS ONLY"},
    {"select a from t fetch next 10 percent row with ties", "SELECT a FROM t FETCH NEXT 10 PERCENT ROW WITH TIES"},
    {"with recursive r(n) as (select 1 union all select n + 1 from r), m as materialized (select 2), "
     "k as not materialized (select 3) select * from r",
     "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r), m AS MATERIALIZED (SELECT 2), "
     "k AS NOT MATERIALIZED (SELECT 3) SELECT * FROM r"},
    {"select 1 union select 2 except all select 3 intersect distinct select 4",
     "SELECT 1 UNION SELECT 2 EXCEPT ALL SELECT 3 INTERSECT DISTINCT SELECT 4"},
    {"select a from x union by name select a from y union all by name select b from z",
     "SELECT a FROM x UNION BY NAME SELECT a FROM y UNION ALL BY NAME SELECT b FROM z"},
    {"(select 1) union (select 2) order by 1", "(SELECT 1) UNION (SELECT 2) ORDER BY 1"},
    {"values (1, 'a'), (2, 'b')", "VALUES (1, 'a'), (2, 'b')"},
    {"table t", "TABLE t"},
    {"select * from (values (1)) v(a)", "SELECT * FROM (VALUES (1)) AS v(a)"},
    // relations and joins
    {"select * from a join b on a.k = b.k left outer join c using (k) right join d on true full join e on 1 = 1",
     "SELECT * FROM a JOIN b ON a.k = b.k LEFT JOIN c USING (k) RIGHT JOIN d ON TRUE FULL JOIN e ON 1 = 1"},
    {"select * from a inner join b on x cross join c natural join d natural left join e",
     "SELECT * FROM a JOIN b ON x CROSS JOIN c NATURAL JOIN d NATURAL LEFT JOIN e"},
    {"select * from a semi join b on x anti join c on y asof join d on z asof left join e on w positional join f",
     "SELECT * FROM a SEMI JOIN b ON x ANTI JOIN c ON y ASOF JOIN d ON z ASOF LEFT JOIN e ON w POSITIONAL JOIN f"},
    {"select * from (a join b on a.k = b.k) as j, lateral (select 1) l", "SELECT * FROM (a JOIN b ON a.k = b.k) AS j, LATERAL (SELECT 1) AS l"},
    {"select * from ((select 1) union (select 2)) as u", "SELECT * FROM ((SELECT 1) UNION (SELECT 2)) AS u"},
    {"select * from read_csv('f.csv', header = true) t", "SELECT * FROM read_csv('f.csv', header = TRUE) AS t"},
    {"select * from unnest([1, 2]) with ordinality as u(x, n)", "SELECT * FROM UNNEST([1, 2]) WITH ORDINALITY AS u(x, n)"},
    {"select * from t tablesample 10%", "SELECT * FROM t TABLESAMPLE 10%"},
    {"select * from (select 1) s tablesample (50 percent)", "SELECT * FROM (SELECT 1) AS s TABLESAMPLE (50 PERCENT)"},
    {"select * from t tablesample reservoir(5 rows) repeatable (42)", "SELECT * FROM t TABLESAMPLE reservoir(5 ROWS) REPEATABLE (42)"},
    {"select * from t using sample 10 percent (bernoulli, 7)", "SELECT * FROM t USING SAMPLE 10 PERCENT (bernoulli, 7)"},
    {"select * from t pivot (sum(x) as s for y in (1 as one, 2) group by z) p",
     "SELECT * FROM t PIVOT (sum(x) AS s FOR y IN (1 AS one, 2) GROUP BY z) AS p"},
    {"select * from t unpivot include nulls (v for k in (a, b)) u", "SELECT * FROM t UNPIVOT INCLUDE NULLS (v FOR k IN (a, b)) AS u"},
    // statements
    {"insert into s.t (a, b) select 1, 2", "INSERT INTO s.t (a, b) SELECT 1, 2"},
    {"insert or replace into t values (1), (default)", "INSERT OR REPLACE INTO t VALUES (1), (DEFAULT)"},
    {"insert into t by name select * from u", "INSERT INTO t BY NAME SELECT * FROM u"},
    {"insert into t default values returning *", "INSERT INTO t DEFAULT VALUES RETURNING *"},
    {"insert into t as x values (1) on conflict (a) do update set b = excluded.b where x.c returning a, b as c",
     "INSERT INTO t AS x VALUES (1) ON CONFLICT (a) DO UPDATE SET b = excluded.b WHERE x.c RETURNING a, b AS c"},
    {"insert into t values (1) on conflict do nothing", "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING"},
    {"update t as x set a = 1, t.b = b + 1, (c, d) = (1, 2) from u where x.id = u.id returning a",
     "UPDATE t AS x SET a = 1, t.b = b + 1, (c, d) = (1, 2) FROM u WHERE x.id = u.id RETURNING a"},
    {"delete from t using u where t.id = u.id returning *", "DELETE FROM t USING u WHERE t.id = u.id RETURNING *"},
    {"merge into t using s on t.id = s.id when matched and s.del then delete when matched then update set v = s.v "
     "when not matched then insert (id, v) values (s.id, s.v) when not matched by source then do nothing",
     "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED AND s.del THEN DELETE WHEN MATCHED THEN UPDATE SET v = s.v "
     "WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.id, s.v) WHEN NOT MATCHED BY SOURCE THEN DO NOTHING"},
};

// Compares the text and then the tree, since either check alone leaves a gap. Matching text does
// not show that it parses back to the same tree, and a clean round trip does not show that the
// text has the wanted style. For "select (a+b)*c" the first check wants "SELECT (a + b) * c", and
// the second wants the parentheses to come back as part of an equal tree.
TEST(Printer, CanonicalFormsRoundTrip) {
    for (const PrintCase& c : kPrintCases) {
        // Adds the row's input to each failure reported in this pass, including those raised
        // inside the shared helpers, which would otherwise point at the same helper line for every
        // row.
        SCOPED_TRACE(c.input);
        auto s = sqltest::parse_one(c.input);
        // A failed parse gives null, which the next line would dereference. The assertion leaves
        // the whole test, so the rows after a broken one are not tried here.
        ASSERT_TRUE(s);
        EXPECT_EQ(vsql::to_sql(*s), c.printed);
        sqltest::expect_round_trip(*s);
    }
}

// Starts from the expected text alone, so it does not depend on how the input column is parsed. A
// row whose printed text does not parse makes canonical report the error and return an empty
// string; the comparison then fails too, and the loop goes on with the next row, unlike in the
// test above.
TEST(Printer, PrintedTextIsAFixedPoint) {
    for (const PrintCase& c : kPrintCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sqltest::canonical(c.printed), c.printed);
    }
}

// Semicolons separate statements and do not create empty ones, and comments count as blank space.
// Such texts give a successful result with an empty list, so success alone does not allow a caller
// to read statements[0]; the count has to be checked as well, as parse_one does.
TEST(Printer, ZeroStatementsAreNoError) {
    // The last text mixes both cases: the newline ends the "--" comment, so the semicolon after it
    // is a real separator, and the block comment stands between two separators.
    for (const char* text : {"", "   \n\t", "-- only a comment", "/* block */", ";", " ; ;; ", "-- c\n;/* d */;"}) {
        auto r = vsql::parse(text);
        EXPECT_TRUE(r.ok()) << text;
        EXPECT_TRUE(r.statements.empty()) << text;
    }
    // Three semicolons but two statements: the one between them separates, and the two at the end
    // add nothing.
    auto r = vsql::parse("select 1; select 2;;");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.statements.size(), 2u);
}

// Parentheses in the source become a node of their own, and precedence alone leaves no such node.
// The printer takes its parentheses from these nodes, so losing one would turn "(a or b) and c"
// into a text that groups differently.
TEST(Printer, KeptGroupingOfTree) {
    // a OR b under AND is only parenthesised where the tree has a nested node
    auto s = sqltest::parse_one("select (a or b) and c, a or b and c");
    ASSERT_TRUE(s);
    // The static casts here and below are unchecked. They hold because the text is a plain SELECT
    // whose two items are both binary expressions, so a change to the text has to keep that shape.
    // The references point into the tree owned by s.
    auto& sel = static_cast<const vsql::Select&>(*static_cast<const vsql::QueryStatement&>(*s).query->body);
    auto& first = static_cast<const vsql::BinaryExpr&>(*sel.projection[0].expr);
    EXPECT_EQ(first.op, vsql::BinaryOperator::And);
    // The OR sits one level down, inside the nested node, so the left operand is not itself a
    // binary expression.
    EXPECT_TRUE(first.left->is<vsql::NestedExpr>());
    auto& second = static_cast<const vsql::BinaryExpr&>(*sel.projection[1].expr);
    EXPECT_EQ(second.op, vsql::BinaryOperator::Or);
    // AND binds tighter than OR, so "a or b and c" groups as a OR (b AND c). The right operand is
    // the bare binary expression, with no nested node around it.
    EXPECT_TRUE(second.right->is<vsql::BinaryExpr>());
}

// A minus directly before a number becomes part of the literal, unless an operator that binds
// tighter than the minus claims the number first. The test covers both sides of that rule, and the
// blanks that keep two minus signs apart.
TEST(Printer, NegativeNumbersAreLiterals) {
    // -42 parses as the literal a builder makes for a negative integer
    auto built = std::make_unique<vsql::Literal>();
    // The sign is part of the value, which is given as text. This is the lowest signed 64-bit
    // integer, whose positive counterpart does not fit that type, so reading it as a minus applied
    // to a number would be a poor match for one integer value.
    built->literal_kind = vsql::LiteralKind::Number;
    built->value = "-9223372036854775808";
    auto parsed = vsql::parse_expression(vsql::to_sql(*built));
    ASSERT_TRUE(parsed.ok());
    // Equality with the hand-built literal shows that the sign went into the value. A unary minus
    // around a positive literal would print the same text but be a different tree.
    EXPECT_TRUE(vsql::equal(*built, *parsed.expr));
    // Each text has to print exactly as written. The blank in "a - -2" and "- -2" matters: without
    // it the two signs would form "--", which starts a comment and swallows the number. "-(2)"
    // keeps its parentheses and does not shrink to "-2".
    for (const char* text : {"-2 ^ 2", "a - -2", "- -2", "-x", "-(2)", "-2::int"}) {
        auto e = vsql::parse_expression(text);
        ASSERT_TRUE(e.ok()) << text;
        EXPECT_EQ(vsql::to_sql(*e.expr), text);
    }
    // With "^" the minus stays with the 2, so the power is the root and its left side is the
    // negative number. Both this text and the next passed the assertion in the loop above, so expr
    // is used here without another check.
    EXPECT_TRUE(vsql::parse_expression("-2 ^ 2").expr->is<vsql::BinaryExpr>());
    // The cast binds tighter than the minus: 2::int is formed first and the minus wraps it, which
    // makes the root unary.
    EXPECT_TRUE(vsql::parse_expression("-2::int").expr->is<vsql::UnaryExpr>());
}

// Checks how operators group by looking at the root node, which belongs to the operator that binds
// loosest. The printed text cannot show this: it has only the parentheses held in the tree, so "a
// = b is null" would print the same for either grouping and even a wrong one could survive a round
// trip.
TEST(Printer, PrecedenceMatchesDuckDb) {
    struct P {
        const char* expr;
        // Kind of the root node, the operation applied last. It is the only part of the tree
        // compared, so the operands need a case of their own if their grouping matters.
        vsql::ExprKind top;
    };
    // The arrow sits between the other operators: "||" binds tighter and is drawn into the
    // lambda's left side, while AND and NOT bind looser and stay outside it. In the last row the
    // first AND belongs to BETWEEN and the second joins the result with b, so the root is binary.
    const P cases[] = {
        {"1 is null = true", vsql::ExprKind::Binary},   // (1 IS NULL) = true
        {"a = b is null", vsql::ExprKind::Is},          // (a = b) IS NULL
        {"not a = b", vsql::ExprKind::Unary},           // NOT (a = b)
        {"a and b -> c", vsql::ExprKind::Binary},       // a AND (b -> c)
        {"not a -> b", vsql::ExprKind::Unary},          // NOT (a -> b)
        {"a || b -> c", vsql::ExprKind::Lambda},        // (a || b) -> c
        {"-x::int", vsql::ExprKind::Unary},             // -(x::int)
        {"a between 1 and 2 and b", vsql::ExprKind::Binary},
    };
    for (const P& p : cases) {
        auto e = vsql::parse_expression(p.expr);
        // An expression that does not parse ends the test, as there is no tree to look at. A wrong
        // root kind is only recorded, so the remaining cases still run.
        ASSERT_TRUE(e.ok()) << p.expr;
        EXPECT_EQ(e.expr->kind, p.top) << p.expr;
    }
}

}  // namespace
