"""The full-push rewrite by join shape, over groups, and in writes, judged by
DuckDB, SQLite and PostgreSQL. For per-row REMOVE policies the rewritten
statement gives what the original gives over a copy of the data from which
the violating rows were removed; for an aggregate REMOVE constraint in a
scope that groups, the groups whose aggregate passes; for UPDATE and MERGE,
the table the original write leaves over the passing data, with the
violating rows as they were."""

import itertools
import json
import random
import sqlite3
import uuid

import pytest

from random_queries import Generator, outcome, table_rows
from engines import duckdb_kill, passing_copy_sql, planner as make_planner, psql_text

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

T1_POLICY = "t1.a > 40 AND t1.b IS NOT NULL"
U_POLICY = "u.k < 160"


def planner(*policies):
    return make_planner(*policies)


class PgCon:
    """A PostgreSQL schema of its own, its rows read as psql prints them,
    with the two calls the tests use of a DB-API connection."""

    def __init__(self, cluster):
        self.cluster = cluster
        self.schema = "s" + uuid.uuid4().hex[:12]
        self.rows = []
        self._psql(f"CREATE SCHEMA {self.schema}")

    def _psql(self, sql):
        import psycopg

        try:
            text = psql_text(self.cluster, f"SET search_path = {self.schema};\n{sql};\n", "\x1f")
        except psycopg.Error as error:
            raise PgError(str(error)) from error
        return [tuple(line.split("\x1f")) for line in text.splitlines() if line]

    def execute(self, sql):
        self.rows = self._psql(sql)
        return self

    def executemany(self, sql, rows):
        values = ", ".join("(" + ", ".join("NULL" if v is None else str(v) for v in row) + ")" for row in rows)
        self.execute(sql.split(" VALUES ")[0] + " VALUES " + values)

    def fetchall(self):
        return self.rows


class PgError(Exception):
    pass


def engine(name, request):
    if name == "duckdb":
        return duckdb.connect, duckdb.Error, None
    if name == "sqlite":
        return (lambda: sqlite3.connect(":memory:")), sqlite3.Error, "sqlite"
    cluster = request.getfixturevalue("pg_cluster")
    return (lambda: PgCon(cluster)), PgError, "postgres"


def load(con, rows, t1_where="TRUE", u_where="TRUE"):
    con.execute("CREATE TABLE t1_all (a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER)")
    con.executemany("INSERT INTO t1_all VALUES (?, ?, ?, ?, ?)", rows)
    con.execute(passing_copy_sql("t1", "t1_all", t1_where.replace('t1.', '')))
    # u.a takes t1's values, so that joins on a meet rows on both sides of the policies.
    con.execute("CREATE TABLE u_all (k INTEGER, a INTEGER)")
    con.executemany("INSERT INTO u_all VALUES (?, ?)", [(i * 20, row[0]) for i, row in enumerate(rows[:14])])
    con.execute(passing_copy_sql("u", "u_all", u_where.replace('u.', '')))


def pair(connect, rows, policies):
    """The whole data, and the data with each policy's violating rows removed."""
    full, passing = connect(), connect()
    load(full, rows)
    where = dict(policies)
    load(passing, rows, where.get("t1", "TRUE"), where.get("u", "TRUE"))
    return full, passing


ENGINES = ["duckdb", "sqlite", "postgres"]
BOTH = [("t1", T1_POLICY), ("u", U_POLICY)]

# Each join shape with where the policies of t1 and u go. A null-supplied
# table is filtered before its join (a derived table) unless its join's ON
# can take the predicate; a preserved table is filtered in WHERE.
PLACEMENTS = [
    ("SELECT t1.a, u.k FROM t1 JOIN u ON t1.a = u.a",
     "SELECT t1.a, u.k FROM t1 JOIN u ON t1.a = u.a AND u.k < 160 WHERE t1.a > 40 AND t1.b IS NOT NULL"),
    ("SELECT t1.a, u.k FROM u LEFT JOIN t1 ON t1.a = u.a",
     "SELECT t1.a, u.k FROM u LEFT JOIN t1 ON t1.a = u.a AND t1.a > 40 AND t1.b IS NOT NULL WHERE u.k < 160"),
    ("SELECT t1.a, u.k FROM t1 RIGHT JOIN u ON t1.a = u.a",
     "SELECT t1.a, u.k FROM t1 RIGHT JOIN u ON t1.a = u.a AND t1.a > 40 AND t1.b IS NOT NULL WHERE u.k < 160"),
    ("SELECT t1.a, u.k FROM t1 FULL JOIN u ON t1.a = u.a",
     "SELECT t1.a, u.k FROM (SELECT * FROM t1 WHERE t1.a > 40 AND t1.b IS NOT NULL) AS t1 "
     "FULL JOIN (SELECT * FROM u WHERE u.k < 160) AS u ON t1.a = u.a"),
    ("SELECT * FROM u LEFT JOIN t1 USING (a)",
     "SELECT * FROM u LEFT JOIN (SELECT * FROM t1 WHERE t1.a > 40 AND t1.b IS NOT NULL) AS t1 USING (a) "
     "WHERE u.k < 160"),
    ("SELECT * FROM t1 RIGHT JOIN u USING (a)",
     "SELECT * FROM (SELECT * FROM t1 WHERE t1.a > 40 AND t1.b IS NOT NULL) AS t1 RIGHT JOIN u USING (a) "
     "WHERE u.k < 160"),
    ("SELECT x.a, y.a FROM t1 AS x JOIN t1 AS y ON x.a = y.b",
     "SELECT x.a, y.a FROM t1 AS x JOIN t1 AS y ON x.a = y.b AND y.a > 40 AND y.b IS NOT NULL "
     "WHERE x.a > 40 AND x.b IS NOT NULL"),
    ("SELECT t1.a FROM t1 JOIN u USING (a) RIGHT JOIN u AS v ON v.k = u.k",
     "SELECT t1.a FROM t1 JOIN (SELECT * FROM u WHERE u.k < 160) AS u USING (a) "
     "RIGHT JOIN u AS v ON v.k = u.k AND t1.a > 40 AND t1.b IS NOT NULL WHERE v.k < 160"),
    ("SELECT u.k FROM u JOIN (u AS v JOIN t1 ON t1.a = v.a) ON u.k = v.k",
     "SELECT u.k FROM u JOIN ((SELECT * FROM u AS v WHERE v.k < 160) AS v JOIN "
     "(SELECT * FROM t1 WHERE t1.a > 40 AND t1.b IS NOT NULL) AS t1 ON t1.a = v.a) ON u.k = v.k WHERE u.k < 160"),
    ("WITH c AS (SELECT a FROM t1) SELECT c.a FROM c JOIN u ON c.a = u.a",
     "WITH c AS (SELECT a FROM t1 WHERE t1.a > 40 AND t1.b IS NOT NULL) SELECT c.a FROM c JOIN u ON c.a = u.a "
     "AND u.k < 160"),
    ("SELECT a FROM t1 UNION SELECT a FROM u EXCEPT SELECT k FROM u",
     "SELECT a FROM t1 WHERE t1.a > 40 AND t1.b IS NOT NULL UNION SELECT a FROM u WHERE u.k < 160 "
     "EXCEPT SELECT k FROM u WHERE u.k < 160"),
    ("SELECT u.k FROM u WHERE u.a IN (SELECT a FROM t1) OR u.k > (SELECT max(b) FROM t1)",
     "SELECT u.k FROM u WHERE (u.a IN (SELECT a FROM t1 WHERE t1.a > 40 AND t1.b IS NOT NULL) OR "
     "u.k > (SELECT max(b) FROM t1 WHERE t1.a > 40 AND t1.b IS NOT NULL)) AND u.k < 160"),
]


@pytest.mark.parametrize("name", ENGINES)
def test_placements_by_join_shape(name, request):
    connect, errors, dialect = engine(name, request)
    rows = table_rows(random.Random(5))
    full, passing = pair(connect, rows, BOTH)
    p = planner(*BOTH)
    for sql, placed in PLACEMENTS:
        if name == "sqlite" and ("FULL" in sql or "RIGHT" in sql):
            continue
        rewritten = p.transform_registered(sql, dialect=dialect)
        assert rewritten == placed, sql
        want = outcome(passing, sql, errors)
        assert want[0] == "rows", (sql, want)
        assert outcome(full, rewritten, errors) == want, rewritten


# Aggregate constraints decide about groups: (query, the same query over the
# groups whose aggregate passes, written out by hand).
GROUPED = [
    ("sum(t1.a) > 150",
     "SELECT t1.b % 3 AS g, count(*) AS n FROM t1 GROUP BY t1.b % 3",
     "SELECT g, n FROM (SELECT b % 3 AS g, count(*) AS n, sum(a) AS s FROM t1 GROUP BY b % 3) AS q WHERE s > 150"),
    ("count(*) >= 3",
     "SELECT u.k, max(t1.c) AS m FROM t1 JOIN u ON t1.a = u.a GROUP BY u.k",
     "SELECT k, m FROM (SELECT u.k, max(t1.c) AS m, count(*) AS n FROM t1 JOIN u ON t1.a = u.a GROUP BY u.k) AS q "
     "WHERE n >= 3"),
    ("max(t1.c) < 200",
     "SELECT count(*) AS n FROM t1",
     "SELECT n FROM (SELECT count(*) AS n, max(c) AS m FROM t1) AS q WHERE m < 200"),
    ("avg(t1.a) > 110",
     "SELECT t1.e > 100 AS big, sum(t1.d) AS s FROM t1 GROUP BY t1.e > 100 HAVING count(*) > 1",
     "SELECT big, s FROM (SELECT e > 100 AS big, sum(d) AS s, avg(a) AS v, count(*) AS n FROM t1 "
     "GROUP BY e > 100) AS q WHERE v > 110 AND n > 1"),
]


@pytest.mark.parametrize("name", ENGINES)
def test_aggregate_constraints_remove_groups(name, request):
    connect, errors, dialect = engine(name, request)
    con = connect()
    load(con, table_rows(random.Random(11)))
    for constraint, sql, groups in GROUPED:
        rewritten = planner(("t1", constraint)).transform_registered(sql, dialect=dialect)
        want = outcome(con, groups, errors)
        assert want[0] == "rows", (groups, want)
        assert outcome(con, sql, errors) != want, "the data do not tell the policy apart"
        assert outcome(con, rewritten, errors) == want, rewritten


# Writes: the statement, the policies, the table it writes.
WRITES = [
    ("UPDATE t1 SET c = c + 1000 WHERE d > 0", [("t1", T1_POLICY)], "t1"),
    ("UPDATE t1 SET c = 7 WHERE a IN (SELECT a FROM u)", BOTH, "t1"),
    ("UPDATE u SET k = k + 1 FROM t1 WHERE t1.a = u.a", BOTH, "u"),
    # A table named twice: each read gets its predicate.
    ("UPDATE t1 SET c = 1 FROM u, u AS u2 WHERE u2.a = t1.a AND u.k = u2.k + 20", [("u", U_POLICY)], "t1"),
    ("UPDATE u SET a = u2.a FROM u AS u2 WHERE u2.k = u.k - 20", [("u", U_POLICY)], "u"),
    ("UPDATE u SET k = u2.k + 1 FROM u AS u2 WHERE u2.k = u.k + 20", [("u", U_POLICY)], "u"),
    ("MERGE INTO t1 USING u ON t1.a = u.a WHEN MATCHED THEN UPDATE SET c = u.k", [("u", U_POLICY)], "t1"),
    ("MERGE INTO t1 USING (SELECT a, k FROM u WHERE k > 20) AS s ON t1.a = s.a "
     "WHEN MATCHED THEN UPDATE SET c = s.k WHEN NOT MATCHED THEN INSERT (a, c) VALUES (s.a, s.k)",
     [("u", U_POLICY)], "t1"),
]


@pytest.mark.parametrize("name", ["duckdb", "postgres"])
@pytest.mark.parametrize("write", WRITES, ids=lambda w: w[0][:40])
def test_writes_change_only_what_passes(name, write, request):
    sql, policies, written = write
    connect, errors, dialect = engine(name, request)
    rows = table_rows(random.Random(17))
    where = dict(policies)
    full, passing = pair(connect, rows, policies)
    rewritten = planner(*policies).transform_registered(sql, dialect=dialect)
    full.execute(rewritten)
    passing.execute(sql)
    # The written table's violating rows stay as they were; the rest is what
    # the write makes of the passing data.
    policy = where.get(written, "TRUE").replace(f"{written}.", "")
    kept = f"SELECT * FROM {written}_all WHERE NOT coalesce({policy}, false)"
    got = outcome(full, f"SELECT * FROM {written}", errors)
    want = outcome(passing, f"SELECT * FROM {written} UNION ALL {kept}", errors)
    assert got[0] == "rows" and got == want, rewritten
    before = outcome(passing, f"SELECT * FROM {written}_all", errors)
    assert got != before, "the write changed nothing"


def test_a_write_under_another_action_is_refused_or_killed():
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["u"], "constraint": U_POLICY, "on_fail": "KILL"}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="not supported yet"):
        p.transform_registered("MERGE INTO t1 USING u ON t1.a = u.a WHEN MATCHED THEN UPDATE SET c = u.k")
    # An UPDATE raises exactly when it reads a violating row of u.
    rewritten = p.transform_registered("UPDATE t1 SET c = 1 FROM u WHERE u.a = t1.a")

    for joined_k, violates in ((100, False), (170, True), (None, True)):
        con = duckdb.connect()
        con.execute("CREATE TABLE t1 (a INTEGER, c INTEGER)")
        con.execute("CREATE TABLE u (a INTEGER, k INTEGER)")
        con.execute("INSERT INTO t1 VALUES (1, 0), (2, 0)")
        con.execute("INSERT INTO u VALUES (1, ?), (3, 500)", [joined_k])
        duckdb_kill(con)
        if violates:
            with pytest.raises(duckdb.Error, match="policy violated"):
                con.execute(rewritten)
        else:
            con.execute(rewritten)
            assert sorted(con.execute("SELECT * FROM t1").fetchall()) == [(1, 1), (2, 0)]


@pytest.mark.parametrize("sql", [
    "UPDATE t1 SET c = 1 FROM u, u AS u2 WHERE u2.a = t1.a",
    "UPDATE u SET k = 1 FROM u AS u2 WHERE u2.a = u.a",
])
def test_an_update_naming_a_table_twice_under_a_sink_policy_is_refused(sql):
    # A policy on the written values has no form yet for a second read of
    # its table.
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["u"], "sink": "t1", "constraint": U_POLICY, "on_fail": "REMOVE"},
                                        {"sources": ["u"], "sink": "u", "constraint": U_POLICY, "on_fail": "REMOVE"}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="names one table twice"):
        p.transform_registered(sql)


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL", "UI"])
@pytest.mark.parametrize("sql", [
    "UPDATE t1 SET c = 1 FROM v LEFT JOIN u ON v.a = u.a WHERE v.a = t1.a",
    "UPDATE t1 SET c = 1 FROM u RIGHT JOIN v ON v.a = u.a WHERE v.a = t1.a",
    "UPDATE t1 SET c = 1 FROM v FULL JOIN u ON v.a = u.a WHERE v.a = t1.a",
])
def test_an_update_reading_a_table_a_join_may_null_extend_is_refused(sql, on_fail):
    # The UPDATE's predicates judge its joined rows: a row of t1 that joins no
    # row of u would be left unwritten (REMOVE) or stop the statement (KILL)
    # for the NULLs of u's side, which no policy judges.
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["u"], "constraint": U_POLICY, "on_fail": on_fail}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="one of its joins may null-extend it"):
        p.transform_registered(sql)
    # Read where its rows are kept, the table is judged in WHERE as before.
    kept = "UPDATE t1 SET c = 1 FROM u LEFT JOIN v ON v.a = u.a WHERE u.a = t1.a"
    assert "WHERE" in p.transform_registered(kept)


def test_an_update_reading_a_table_under_column_aliases_is_refused():
    # u AS v(a, k) swaps the names: a policy's v.k would read u.a.
    for sql in ("UPDATE t1 SET c = 1 FROM u AS v(a, k) WHERE v.a = t1.a",
                "UPDATE u AS v(a, k) SET k = 1 WHERE v.a > 0"):
        with pytest.raises(veltrane.QuorvelRewriteError, match="column aliases"):
            planner(("u", U_POLICY)).transform_registered(sql)


def test_postgres_random_queries_equal_the_rows_over_passing_data(request):
    connect, errors, dialect = engine("postgres", request)
    rng = random.Random(99)
    rows = table_rows(rng)
    gen = Generator(rng, sqlite=True)
    p = planner(("t1", "t1.a > 40"))
    full, passing = pair(connect, rows, [("t1", "t1.a > 40")])
    differ, compared = [], 0
    for sql in itertools.islice((gen.query() for _ in itertools.count()), 60):
        if " LIMIT " in sql or " OFFSET " in sql:
            continue
        want = outcome(passing, sql, errors)
        if want[0] != "rows":
            continue
        compared += 1
        rewritten = p.transform_registered(sql, dialect=dialect)
        if outcome(full, rewritten, errors) != want:
            differ.append((sql, rewritten))
    assert not differ, differ[:3]
    assert compared >= 5


@pytest.mark.parametrize("source", ["t1", "main.t1", "memory.main.t1"])
@pytest.mark.parametrize("read", ["t1", "main.t1", "memory.main.t1"])
def test_a_table_is_covered_however_qualified(source, read):
    # DuckDB's memory.main.t1, main.t1 and t1 are one table: a policy on any
    # spelling covers a read under any other.
    con = duckdb.connect()
    con.execute("CREATE TABLE t1 (a INTEGER, c INTEGER)")
    con.execute("INSERT INTO t1 VALUES (1, 0), (50, 0), (NULL, 0)")
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": [source], "constraint": f"{source}.a > 40", "on_fail": "REMOVE"}]))
    for sql in (f"SELECT a FROM {read}", f"SELECT x.a FROM {read} AS x", f"SELECT (SELECT max(a) FROM {read})"):
        rewritten = p.transform_registered(sql)
        assert con.execute(rewritten).fetchall() == [(50,)], rewritten
    with pytest.raises(veltrane.QuorvelRewriteError):
        p.transform_registered("SELECT a FROM t1 AS x(a, c)")


@pytest.mark.parametrize("sql,dialect,refused", [
    ("SELECT * FROM query_table('t1')", None, "query_table"),
    ("SELECT a FROM u WHERE a IN (SELECT a FROM query('SELECT * FROM t1'))", None, "query"),
    ("SELECT * FROM merge(currentDatabase(), '^t1$')", "clickhouse", "merge"),
    ("SELECT * FROM remote('localhost', default.t1)", "clickhouse", "remote"),
    ("SELECT * FROM range(3)", None, None),
    ("SELECT * FROM read_csv('rows.csv')", None, None),
])
def test_table_functions_that_read_tables_by_name_are_refused(sql, dialect, refused):
    # DuckDB's query_table('t1') reads t1 through a text no walk can see.
    p = planner(("t1", T1_POLICY))
    if refused is None:
        assert p.transform_registered(sql, dialect=dialect)
        return
    with pytest.raises(veltrane.QuorvelRewriteError) as error:
        p.transform_registered(sql, dialect=dialect)
    assert str(error.value) == (f"unsupported query form: the table function {refused}, which reads tables named "
                                "in its arguments, under policies is not supported yet")
    con = duckdb.connect()
    con.execute("CREATE TABLE t1 (a INTEGER)")
    if dialect is None and refused == "query_table":
        assert con.execute(sql).fetchall() == []  # the engine reads t1 there
