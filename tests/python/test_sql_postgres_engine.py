"""PostgreSQL grammar: the printed text of PostgreSQL statements (a table of
real-world forms and the TPC-H corpus) is accepted by PostgreSQL's own parser.
Each text runs in a rolled-back transaction against an empty database of a
throw-away cluster; any error other than a syntax error (SQLSTATE 42601), such
as an unknown table, counts as accepted.

The test skips when PostgreSQL's server programs are not installed and fails
when they are installed but the cluster cannot be started."""

import os
import pathlib
import re

import pytest

import sqlcheck_run
from engines import output, sqlstate, sqlstates

STATEMENTS = [
    "SELECT a::int, E'x\\n', $$dollar$$ FROM t",
    "SELECT ARRAY[1, 2], a[1], CAST(x AS int[]) FROM t",
    "SELECT DISTINCT ON (a) a, b FROM t ORDER BY a, b",
    "SELECT * FROM t, LATERAL (SELECT * FROM u WHERE u.id = t.id) AS s",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r",
    "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = excluded.b WHERE t.c > 0 RETURNING *",
    "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",
    "INSERT INTO t AS x (a) VALUES (1) ON CONFLICT ON CONSTRAINT t_pkey DO UPDATE SET a = x.a + 1",
    "UPDATE ONLY t SET a = 1",
    "DELETE FROM ONLY t WHERE a = 1",
    "UPDATE t SET a = 1 FROM u WHERE t.id = u.id RETURNING t.a",
    "UPDATE t SET (a, b) = (1, 2) WHERE id = 3",
    "DELETE FROM t USING u WHERE t.id = u.id RETURNING *",
    "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED AND s.x > 1 THEN UPDATE SET a = s.a"
    " WHEN MATCHED THEN DELETE WHEN NOT MATCHED THEN INSERT (a) VALUES (s.a)",
    "MERGE INTO t USING s ON t.id = s.id WHEN NOT MATCHED THEN DO NOTHING",
    "SELECT * FROM t OFFSET 5 ROWS FETCH FIRST 3 ROWS ONLY",
    "SELECT * FROM t, u FOR NO KEY UPDATE OF t NOWAIT FOR KEY SHARE OF u SKIP LOCKED",
    "SELECT * FROM t LIMIT 1 FOR UPDATE",
    "SELECT * FROM ONLY t AS x JOIN ONLY u ON x.a = u.a",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SEARCH DEPTH FIRST BY n SET ord SELECT * FROM r",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) CYCLE n SET seen TO true DEFAULT false"
    " USING path SELECT * FROM r",
    "SELECT j #> '{a}', j #>> '{a}', j #- '{a}', j ? 'a', j ?| ARRAY['a'], j ?& ARRAY['b'] FROM t",
    "SELECT * FROM t ORDER BY a FETCH FIRST 3 ROWS WITH TIES",
    "SELECT a IS NOT DISTINCT FROM b, a IS DISTINCT FROM b, a ILIKE 'x', a SIMILAR TO 'x' FROM t",
    "SELECT a ~ 'x', a ~* 'x', a !~ 'x', a !~* 'y' FROM t",
    "SELECT j -> 'a', j ->> 'a', j @> '{}', j <@ '{}' FROM t",
    "SELECT a COLLATE \"C\", ts AT TIME ZONE 'UTC' FROM t",
    "SELECT * FROM (VALUES (1, 'a'), (2, 'b')) AS v(x, y)",
    "SELECT ROW(1, 2), (1, 2) FROM t",
    "SELECT a, b, sum(c) FROM t GROUP BY GROUPING SETS ((a), (b), ())",
    "SELECT a, sum(c) FROM t GROUP BY CUBE (a, b), ROLLUP (c)",
    "SELECT sum(a) OVER (PARTITION BY b ORDER BY c ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
    "SELECT sum(a) OVER w FROM t WINDOW w AS (ORDER BY b RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
    "SELECT count(*) FILTER (WHERE a > 1), percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM t",
    "SELECT x::numeric(10, 2), '2020-01-01'::date, interval '1 day', DATE '2020-01-01' FROM t",
    "SELECT 1 FROM t WHERE a = ANY(ARRAY[1, 2]) AND b <> ALL(SELECT c FROM u)",
    "SELECT * FROM t ORDER BY a USING <, b USING > NULLS FIRST, c DESC",
    "SELECT string_agg(x, ',' ORDER BY x USING ~<~) FROM t",
    "SELECT point(1, 2) <-> point(3, 4), p<->q FROM t ORDER BY p <-> point(0, 0) LIMIT 5",
    "SELECT @ x, @ (-5), - @ y FROM t",
    "SELECT title FROM docs WHERE to_tsvector('english', body) @@ to_tsquery('english', 'cat & dog')",
    "SELECT TIMESTAMP WITH TIME ZONE '2020-01-01 00:00:00+00', TIME WITHOUT TIME ZONE '10:00' FROM t",
    "SELECT * FROM a JOIN b JOIN c ON b.x = c.x ON a.x = b.x",
    "SELECT CASE WHEN a > 1 THEN 'x' ELSE 'y' END, coalesce(a, 0), nullif(a, 1) FROM t",
    "SELECT extract(year FROM d), substring(s FROM 2 FOR 3), position('a' IN s), trim(both ' ' FROM s) FROM t",
    "SELECT a FROM t WHERE a BETWEEN 1 AND 2 AND b NOT IN (1, 2) AND EXISTS (SELECT 1 FROM u)",
    "SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT SELECT c FROM v INTERSECT SELECT d FROM w",
    "SELECT * FROM t LEFT JOIN u USING (id) FULL JOIN v ON v.id = t.id CROSS JOIN w NATURAL JOIN z",
    "SELECT string_agg(a, ',' ORDER BY a), array_agg(DISTINCT b) FROM t",
    "TABLE t",
    "VALUES (1), (2)",
    "COPY t FROM '/nonexistent/x.csv' WITH (FORMAT csv, HEADER true)",
    "COPY (SELECT 1) TO STDOUT",
    "CREATE TABLE x (a int PRIMARY KEY, b text DEFAULT 'a;b')",
    "CREATE TABLE y AS SELECT 1 AS a",
    "CREATE VIEW v AS SELECT 1",
    "CREATE INDEX i ON t (a)",
    "CREATE SCHEMA s",
    "ALTER TABLE t ADD COLUMN c int",
    "DROP TABLE IF EXISTS x, y CASCADE",
    "DROP VIEW IF EXISTS v",
    "DROP FUNCTION IF EXISTS f(int)",
    "EXPLAIN SELECT 1",
    "EXPLAIN (ANALYZE, BUFFERS) SELECT 1",
    "SET search_path = public",
    "RESET ALL",
    "SHOW search_path",
    "ANALYZE",
    "PREPARE q AS SELECT $1::int",
    "DEALLOCATE ALL",
    "CALL p(1)",
    "WITH d AS (DELETE FROM t WHERE a > 1 RETURNING *) SELECT * FROM d",
    "WITH u AS (UPDATE t SET a = 1 RETURNING a), i AS (INSERT INTO t (a) SELECT a FROM u RETURNING *)"
    " SELECT count(*) FROM i",
    "WITH d AS (DELETE FROM t RETURNING *) DELETE FROM u WHERE id IN (SELECT id FROM d)",
    "WITH x AS (SELECT 1 AS a) INSERT INTO t SELECT a FROM x",
    "WITH x AS (SELECT 1 AS a) UPDATE t SET a = x.a FROM x",
    "WITH x AS (SELECT 1 AS a) DELETE FROM t WHERE a IN (SELECT a FROM x)",
    "WITH x AS (SELECT 1 AS id) MERGE INTO t USING x ON t.id = x.id WHEN MATCHED THEN DELETE",
    "INSERT INTO t VALUES (1) ON CONFLICT (lower(a), (b + 1)) WHERE b > 0 DO NOTHING",
    "INSERT INTO t VALUES (1) ON CONFLICT (a COLLATE \"C\") DO UPDATE SET a = 2",
    "MERGE INTO t USING s JOIN u ON s.id = u.id ON t.id = s.id WHEN MATCHED THEN DELETE",
    "MERGE INTO t USING (s JOIN u ON s.id = u.id) ON t.id = s.id WHEN MATCHED THEN DELETE",
    "MERGE INTO t USING s LEFT JOIN u USING (id) JOIN v ON v.id = u.id ON t.id = s.id WHEN NOT MATCHED THEN DO NOTHING",
    "SELECT a -|- b, a &< b, a &> b, a <<= b, a >>= b, a @@@ b FROM t",
    "SELECT p <<| q, p |>> q, p &<| q, p |&> q, p <^ q, p >^ q, p ?# q, p ?-| q, p ?|| q, p ~= q, p ## q FROM t",
    "SELECT a-|-b || c, a <<= b AND c >>= d FROM t",
    "SELECT a OPERATOR(pg_catalog.+) b, OPERATOR(pg_catalog.-) a, a OPERATOR ( \"pg_catalog\" . ~~ ) 'x%' FROM t",
    "SELECT * FROM t WHERE a OPERATOR(pg_catalog.=) b AND OPERATOR(pg_catalog.-) a OPERATOR(pg_catalog.<) 0",
    "SELECT operator FROM t AS operator WHERE 1 OPERATOR(+) 2 > 0",
    "SELECT * FROM t * WHERE a = 1",
    "SELECT x.a FROM t * AS x JOIN u * ON u.id = x.id",
    "UPDATE t * SET a = 1",
    "SELECT * FROM f(1) AS x(a integer, b text, \"C\" numeric(5, 1))",
    "SELECT * FROM t, dblink('q', 'SELECT 1') AS x(v int) WHERE t.a = x.v",
    "SELECT a FROM t ORDER BY a FETCH FIRST 3 ROWS WITH TIES",
]


def printed(text, lines):
    return sqlcheck_run.printed(text, "postgres", lines)


def test_printed_statements_are_accepted(cluster):
    texts = printed("\n".join(STATEMENTS) + "\n", lines=True)
    assert len(texts) == len(STATEMENTS)
    rejected = [(s, t) for s, t, state in zip(STATEMENTS, texts, sqlstates(cluster, texts)) if state == "42601"]
    assert not rejected


def test_a_syntax_error_is_seen(cluster):
    assert sqlstate(cluster, "SELECT FROM WHERE (") == "42601"


# One session's errors each told to their statement, as when each runs
# alone: a statement that fails after one that passes and before one that
# fails otherwise, one whose text holds a ";" or a line like the markers, and
# an open quote, which takes the rest of the script in.
SESSION_STATEMENTS = [
    ("SELECT 1", None),
    ("SELECT FROM WHERE (", "42601"),
    ("SELECT 'a;b\nstatement-0'", None),
    ("SELECT * FROM no_such_table", "42P01"),
    ("SELECT 1 +", "42601"),
]


@pytest.mark.parametrize("open_quote", [False, True])
def test_statements_run_in_one_session_keep_their_own_errors(cluster, open_quote):
    statements = [sql for sql, _ in SESSION_STATEMENTS] + (["SELECT 'x"] if open_quote else [])
    states = sqlstates(cluster, statements)
    assert states[:len(SESSION_STATEMENTS)] == [state for _, state in SESSION_STATEMENTS]
    assert states == [sqlstate(cluster, sql) for sql in statements]


@pytest.mark.parametrize("name", ["tpch/tpch.sql", "tpcds/tpcds.sql"])
def test_printed_benchmark_corpus_is_accepted(cluster, name):
    corpus_dir = os.environ.get("VELTRANE_CORPUS_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build" / "corpus"
    corpus = pathlib.Path(corpus_dir) / name
    if not corpus.exists():
        pytest.skip(f"corpus not fetched: {corpus} (tools/fetch_corpus.sh)")
    text = "\n".join(line for line in corpus.read_text().splitlines() if not line.startswith("#"))
    texts = printed(text, lines=False)
    # The corpus has no ";" inside its strings or comments.
    originals = [s for s in text.split(";") if re.sub(r"--[^\n]*", "", s).strip()]
    assert len(texts) == len(originals) >= 22
    # PostgreSQL refuses a few originals too (a FROM subquery without an
    # alias); the printed text must be refused only where the original is.
    refused = [(o, t) for o, t, state in zip(originals, texts, sqlstates(cluster, texts)) if state == "42601"]
    states = sqlstates(cluster, [o for o, _ in refused])
    rejected = [t for (_, t), state in zip(refused, states) if state != "42601"]
    assert not rejected, rejected[:3]


# Statements whose values PostgreSQL computes; the printed text must give the
# same output.
VALUES = [
    "SELECT $$it's$$, $q$a;b$q$, E'a\\nb\\'c', 'x''y', 'back\\slash'",
    "SELECT 2 ^ 3 ^ 2, -2 ^ 2, - 2 ^ 2, 7 % 3 * 2, 10 - 4 - 3, 2 * -3",
    "SELECT @ -5, @ (2 - 9), 1 - - 1, - - 1",
    "SELECT 2 * @ -3 + 1, - @ 2 + 3, @ -2 || 'x', 1 OPERATOR(pg_catalog.+) 2 * 3, 1 + 2 OPERATOR(pg_catalog.*) 3, "
    "OPERATOR(pg_catalog.-) 2 + 3, 2 * OPERATOR(pg_catalog.-) 3 + 1, 'ab' OPERATOR(pg_catalog.~~) 'a%', "
    "3 OPERATOR(pg_catalog.-) OPERATOR(pg_catalog.-) 1",
    # words DuckDB reserves print quoted, in the case PostgreSQL folds them to
    "SELECT Pivot, S.QUALIFY + At, anti.Semi FROM (SELECT 1 AS PIVOT, 2 qualify, 3 AS at) AS S, (SELECT 4 AS semi) Anti",
    "SELECT '{\"a\": {\"b\": 1}}'::jsonb -> 'a' ->> 'b', '{\"a\": [1, 2]}'::jsonb #>> '{a,1}', "
    "'{\"a\": 1}'::jsonb ? 'a', '[1, 2]'::jsonb @> '[1]'",
    "SELECT (ARRAY[1, 2, 3])[2], (ARRAY[[1, 2], [3, 4]])[2][1], ARRAY[1, 2] || 3, 3 = ANY(ARRAY[1, 3])",
    "SELECT CAST('1.50' AS numeric(5, 1)), '2020-01-01'::date + 1, interval '1 day' * 2, "
    "TIMESTAMP WITH TIME ZONE '2020-01-01 00:00:00+00' AT TIME ZONE 'UTC'",
    "SELECT 'abc' ~ 'b', 'abc' ~* 'B', 'abc' !~ 'z', 'Abc' ILIKE 'a%', 'abc' SIMILAR TO '(a|b)%', 'a' || 'b' || 1",
    "SELECT NULL IS DISTINCT FROM 1, NULL IS NOT DISTINCT FROM NULL, 1 BETWEEN SYMMETRIC 3 AND 0, "
    "(1, 2) < (1, 3), ROW(1, 'a') = ROW(1, 'a')",
    "SELECT int4range(1, 3) -|- int4range(3, 5), int4range(1, 3) &< int4range(2, 9), "
    "int4range(5, 9) &> int4range(1, 3), '10.0.0.1'::inet <<= '10.0.0.0/8'::inet, '10.0.0.0/8'::inet >>= '10.1.0.0/16'::inet, "
    "'((0,0),(1,1))'::box <<| '((0,2),(1,3))'::box, '((0,2),(1,3))'::box |>> '((0,0),(1,1))'::box, "
    "'((0,0),(1,1))'::box ~= '((1,1),(0,0))'::box, '((0,0),(1,1))'::lseg ?# '((0,1),(1,0))'::lseg, "
    "'(1,1)'::point ## '((0,0),(2,0))'::lseg, '((0,0),(1,0))'::lseg ?-| '((0,0),(0,1))'::lseg, "
    "'((0,0),(1,0))'::lseg ?|| '((0,1),(1,1))'::lseg, '(0,0)'::point <^ '(0,1)'::point, '(0,1)'::point >^ '(0,0)'::point",
    "SELECT point(0, 0) <-> point(3, 4), to_tsvector('simple', 'cat dog') @@ to_tsquery('simple', 'cat & dog')",
    "SELECT string_agg(x, ',' ORDER BY x USING >) FROM (VALUES ('a'), ('c'), ('b')) AS v(x)",
    "SELECT x FROM (VALUES (3), (1), (2)) AS v(x) ORDER BY x USING < LIMIT 2",
    "SELECT x FROM (VALUES (3), (1), (2)) AS v(x) ORDER BY x USING OPERATOR ( pg_catalog . > ) LIMIT 2",
    "SELECT count(*) FILTER (WHERE x > 1), percentile_cont(0.5) WITHIN GROUP (ORDER BY x), array_agg(DISTINCT x) "
    "FROM (VALUES (1), (2), (3), (3)) AS v(x)",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 4) SEARCH DEPTH FIRST BY n SET o "
    "SELECT string_agg(n::text, '-' ORDER BY o) FROM r",
    "SELECT DISTINCT ON (k) k, v FROM (VALUES (1, 'a'), (1, 'b'), (2, 'c')) AS t(k, v) ORDER BY k, v DESC",
    "SELECT a, b, sum(c) FROM (VALUES (1, 1, 1), (1, 2, 2)) AS t(a, b, c) GROUP BY GROUPING SETS ((a), (b), ()) "
    "ORDER BY 1, 2, 3",
    "SELECT * FROM (VALUES (1)) AS a(x) JOIN (VALUES (1)) AS b(x) JOIN (VALUES (1)) AS c(x) ON b.x = c.x "
    "ON a.x = b.x",
    "SELECT count(*) FROM pg_catalog.pg_am *",
    "SELECT x.a + 1, x.b || '!' FROM json_to_record('{\"a\": 1, \"b\": \"z\"}') AS x(a int, b text)",
    "SELECT r.k, r.v FROM json_to_recordset('[{\"k\": 1, \"v\": [2]}, {\"k\": 3}]') AS r(k int, v int[]) ORDER BY 1",
    "SELECT x FROM (VALUES (1), (1), (2), (3)) AS v(x) ORDER BY x FETCH FIRST 1 ROWS WITH TIES",
]


def test_printed_statements_compute_the_same_values(cluster):
    texts = printed("\n".join(VALUES) + "\n", lines=True)
    assert len(texts) == len(VALUES)
    for original, text in zip(VALUES, texts):
        want = output(cluster, original)
        assert want[0] == "rows", (original, want)
        assert output(cluster, text) == want, (original, text)
