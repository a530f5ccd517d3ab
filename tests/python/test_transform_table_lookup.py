"""A statement is looked up by the tables it names before it is analysed:
where no policy can apply, it is printed back without the rest of the work.
A table the quick look misses would leave its policy unapplied, so every
place a statement can name a table is checked against the full analysis
(which the statistics-collecting transform always runs) and, for queries,
against DuckDB over the data without the violating rows."""


import pytest

import veltrane._quorvel as q
from engines import planner as make_planner

duckdb = pytest.importorskip("duckdb")

POLICY = {"sources": ["t"], "constraint": "t.a > 0", "on_fail": "REMOVE"}
OTHER = {"sources": ["unrelated"], "constraint": "unrelated.a > 0", "on_fail": "REMOVE"}

# Every place a query names a table, each reading the policed t there.
QUERIES = [
    "SELECT a, b FROM t",
    "SELECT u.a, t.b FROM u JOIN t ON t.a = u.a",
    "SELECT u.a FROM u LEFT JOIN t ON t.a = u.a WHERE t.b IS NOT NULL",
    "SELECT a FROM u WHERE a IN (SELECT a FROM t)",
    "SELECT u.a FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.a = u.a)",
    "SELECT a, (SELECT max(b) FROM t) AS m FROM u",
    "SELECT s.a FROM (SELECT a FROM t) AS s",
    "WITH c AS (SELECT a, b FROM t) SELECT a FROM c",
    "SELECT a FROM u UNION ALL SELECT a FROM t",
    "SELECT a FROM u EXCEPT SELECT a FROM t",
    "TABLE t",
    "SELECT a, b FROM u UNION ALL TABLE t",
    "SELECT u.a, x.b FROM u, LATERAL (SELECT b FROM t WHERE t.a = u.a) AS x",
    "SELECT a FROM main.t",
    'SELECT a FROM "t"',
    "SELECT a FROM T",
    "SELECT count(*) FROM t GROUP BY b",
]

# Writes naming t as their target or in what they read.
WRITES = [
    "INSERT INTO u SELECT a, b FROM t",
    "UPDATE u SET b = 1 FROM t WHERE t.a = u.a",
    "UPDATE t SET b = 1",
    "MERGE INTO u USING t ON t.a = u.a WHEN MATCHED THEN UPDATE SET b = t.b",
    "DELETE FROM u WHERE a IN (SELECT a FROM t)",
]

# Statements no policy of the planner applies to.
UNPOLICED = [
    "SELECT a, b FROM u WHERE b > 1 ORDER BY a",
    "WITH t AS (SELECT a FROM u) SELECT a FROM u",
    "SELECT a FROM u UNION ALL SELECT a FROM v",
    "INSERT INTO u SELECT a, b FROM v",
    "UPDATE u SET b = 2",
    "DELETE FROM u",
    "SELECT * FROM query_table('t')",
    "CREATE TABLE w (a INT)",
]


def planner_with(*specs):
    return make_planner(*specs)


def outcome(planner, sql, collect_stats):
    try:
        return planner.transform_registered(sql, collect_stats=collect_stats)
    except q.QuorvelRewriteError as error:
        return ("refused", str(error))


@pytest.mark.parametrize("sql", QUERIES + WRITES + UNPOLICED)
@pytest.mark.parametrize("specs", [[POLICY], [POLICY, OTHER], [OTHER]], ids=["t", "t+other", "other"])
def test_quick_lookup_answers_as_the_full_analysis(specs, sql):
    planner = planner_with(*specs)
    assert outcome(planner, sql, False) == outcome(planner, sql, True)


@pytest.mark.parametrize("sql", QUERIES + WRITES)
def test_a_statement_naming_the_policed_table_is_rewritten_or_refused(sql):
    policed = outcome(planner_with(POLICY, OTHER), sql, False)
    unpoliced = outcome(planner_with(OTHER), sql, False)
    assert isinstance(policed, tuple) or policed != unpoliced


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


@pytest.mark.parametrize("sql", QUERIES)
def test_policed_queries_on_duckdb(sql):
    policed = outcome(planner_with(POLICY, OTHER), sql, False)
    if isinstance(policed, tuple):
        return  # a refusal applies nothing wrongly
    data = "(VALUES (1, 10), (-1, 20), (2, NULL), (0, 30)) AS d(a, b)"
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t AS SELECT * FROM {data}")
    con.execute(f"CREATE TABLE u AS SELECT * FROM {data}")
    got = rows(con, policed)
    con.execute("DELETE FROM t WHERE NOT (a > 0)")
    assert got == rows(con, sql)
