"""The full-push rewrite judged by the engines. For random queries over t1
and random per-row REMOVE policies on t1, the rewritten query over the data
gives exactly the rows the original query gives over a copy of the data in
which t1 holds only its rows that pass the policy. Queries with LIMIT or
OFFSET and no ORDER BY may choose any rows, so they are kept apart."""

import random
import sqlite3

import pytest

from random_queries import Generator, outcome, table_rows
from engines import passing_copy_sql, planner as make_planner

veltrane = pytest.importorskip("veltrane")

QUERIES = 300

# Per-row constraints over t1 (the policy's source), and the same test as
# SQL over the table's own columns, for building the filtered copy.
POLICIES = [
    "t1.a > 40",
    "t1.b IS NOT NULL AND t1.c < 120",
    "t1.a % 3 <> 0 OR t1.e IS NULL",
    "coalesce(t1.d, 0) BETWEEN -10 AND 150",
    "t1.a < t1.b",
]


def planner(constraint):
    return make_planner(("t1", constraint))


def load(con, rows, where="TRUE"):
    con.execute("CREATE TABLE t1_all (a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER)")
    con.executemany("INSERT INTO t1_all VALUES (?, ?, ?, ?, ?)", rows)
    con.execute(passing_copy_sql("t1", "t1_all", where.replace('t1.', '')))


def run_oracle(connect, errors, sqlite, seed, dialect=None, qualifiers=()):
    rng = random.Random(seed)
    rows = table_rows(rng)
    gen = Generator(rng, sqlite=sqlite, qualifiers=qualifiers, variety=random.Random(f"variety-{seed}"))
    differ, refused, compared = [], [], 0
    for constraint in POLICIES:
        full, passing = connect(), connect()
        load(full, rows)
        load(passing, rows, constraint)
        p = planner(constraint)
        for _ in range(QUERIES // len(POLICIES)):
            sql = gen.query()
            if " LIMIT " in sql or " OFFSET " in sql:
                continue
            want = outcome(passing, sql, errors)
            if want[0] != "rows":
                continue
            try:
                rewritten = p.transform_registered(sql, dialect=dialect)
            except veltrane.QuorvelRewriteError as error:
                refused.append((sql, str(error)))
                continue
            compared += 1
            if outcome(full, rewritten, errors) != want:
                differ.append((constraint, sql, rewritten))
    assert not differ, differ[:3]
    assert not refused, refused[:3]
    assert compared > QUERIES * 0.2


def test_duckdb_rows_equal_the_rows_over_passing_data():
    duckdb = pytest.importorskip("duckdb")
    # (t1 also under its schema and the in-memory database's catalog)
    run_oracle(duckdb.connect, duckdb.Error, False, 27,
               qualifiers=["main", "memory", "memory.main", '"memory"', "MEMORY"])


def test_sqlite_rows_equal_the_rows_over_passing_data():
    run_oracle(lambda: sqlite3.connect(":memory:"), sqlite3.Error, True, 2027, "sqlite",
               qualifiers=["main", '"main"', "[main]"])


@pytest.mark.parametrize("sql", ["SELECT a FROM t1 LIMIT 3", "SELECT a FROM t1 ORDER BY a OFFSET 2",
                                 "SELECT a FROM t1 ORDER BY b NULLS FIRST, a LIMIT 4 OFFSET 1"])
def test_queries_with_a_limit_choose_among_the_passing_rows(sql):
    # The policy filters the rows before the limit chooses among them: the
    # rows of the query over the passing data, in its order.
    duckdb = pytest.importorskip("duckdb")
    rows = table_rows(random.Random(5))
    full, passing = duckdb.connect(), duckdb.connect()
    load(full, rows)
    load(passing, rows, "t1.a > 40")
    got = full.execute(planner("t1.a > 40").transform_query(sql)).fetchall()
    if "ORDER BY" in sql:
        assert got == passing.execute(sql).fetchall()
    else:
        assert len(got) == len(passing.execute(sql).fetchall())
        assert all(a is not None and a > 40 for (a,) in got)


# Reads of the policed table in every kind of place; u is not policed.
SHAPES = [
    "SELECT t1.a, u.k FROM t1 FULL JOIN u ON t1.a = u.a",
    "SELECT t1.a, u.k FROM u LEFT JOIN t1 ON t1.a = u.a",
    "SELECT t1.a, u.k FROM t1 RIGHT JOIN u ON t1.a = u.a",
    "SELECT * FROM u LEFT JOIN t1 USING (a)",
    "SELECT * FROM u NATURAL LEFT JOIN t1",
    "SELECT u.k FROM u WHERE u.a NOT IN (SELECT a FROM t1 WHERE a IS NOT NULL)",
    "SELECT u.k FROM u WHERE NOT EXISTS (SELECT 1 FROM t1 WHERE t1.a = u.a)",
    "SELECT CAST((SELECT max(a) FROM t1) AS TEXT)",
    "SELECT u.k FROM u ORDER BY (SELECT count(*) FROM t1 WHERE t1.b > u.k) % 3, u.k LIMIT 4",
    "SELECT u.k, count(*) FROM u GROUP BY u.k HAVING u.k <= (SELECT count(*) FROM t1) * 8",
    "SELECT * FROM (SELECT * FROM t1) AS exists_subquery",
    "WITH c AS (SELECT a FROM t1) SELECT * FROM c UNION ALL SELECT a FROM t1",
    "SELECT u.k FROM u JOIN (u AS v JOIN t1 ON t1.a = v.a) ON u.k = v.k",
    "SELECT (SELECT sum(x.b) FROM t1 AS x WHERE x.a BETWEEN u.a AND u.k) FROM u",
    # The table read under its own name next to an aliased read, and next to
    # a derived table that calls its own read of the table by the outer alias.
    "SELECT t1.a, x.a FROM t1, t1 AS x WHERE t1.c = x.c",
    "SELECT t1.a, x.b FROM t1, (SELECT * FROM t1 AS x) AS x WHERE t1.c = x.c",
    "SELECT x.a FROM u, t1 AS x, t1 WHERE u.a = t1.a AND x.c = t1.c",
]


def load_u(con, rows):
    # u.a takes t1's values, so that joins on a meet rows on both sides of the policy.
    con.execute("CREATE TABLE u (k INTEGER, a INTEGER)")
    con.executemany("INSERT INTO u VALUES (?, ?)", [(i * 20, row[0]) for i, row in enumerate(rows[:12])])


# TABLE t reads t as SELECT * FROM t does (DuckDB and PostgreSQL only).
TABLE_SHAPES = [
    "TABLE t1",
    "SELECT (SELECT count(*) FROM (TABLE t1) AS x)",
    "SELECT u.k FROM u WHERE EXISTS (SELECT 1 FROM (TABLE t1) AS x WHERE x.a = u.a)",
    "SELECT a, b FROM t1 UNION ALL SELECT a, b FROM (TABLE t1) AS x",
    "SELECT u.k FROM u WHERE u.a IN (SELECT a FROM (SELECT * FROM t1 WHERE false UNION TABLE t1))",
    "SELECT (SELECT count(*) FROM (TABLE t1 UNION ALL TABLE t1) AS x)",
]


@pytest.mark.parametrize("engine,sql", [(e, q) for q in SHAPES for e in ("duckdb", "sqlite")]
                         + [("duckdb", q) for q in TABLE_SHAPES])
def test_every_place_of_a_read_is_filtered(engine, sql):
    if engine == "duckdb":
        duckdb = pytest.importorskip("duckdb")
        connect, errors, dialect = duckdb.connect, duckdb.Error, None
    else:
        connect, errors, dialect = (lambda: sqlite3.connect(":memory:")), sqlite3.Error, "sqlite"
    rows = table_rows(random.Random(5))
    constraint = "t1.a > 40 AND t1.b IS NOT NULL"
    full, passing = connect(), connect()
    load(full, rows)
    load(passing, rows, constraint)
    load_u(full, rows)
    load_u(passing, rows)
    want = outcome(passing, sql, errors)
    assert want[0] == "rows", want
    assert outcome(full, sql, errors) != want, "the data do not tell the policy apart"
    rewritten = planner(constraint).transform_registered(sql, dialect=dialect)
    assert outcome(full, rewritten, errors) == want, rewritten
