"""Averages in compiled policy constraints, judged by the engines: the
decomposition compiled for a dialect must keep, in that dialect's engine,
exactly the groups that the average itself keeps. PostgreSQL and SQLite
truncate a division of integers, so a plain sum / count would read 7 / 2 as 3."""

import sqlite3

import pytest

from build_tools import tab_answers
from engines import psql_text

duckdb = pytest.importorskip("duckdb")

# Groups of integers whose averages straddle the thresholds below.
ROWS = [(1, 3), (1, 4), (2, 3), (2, 3), (3, 4), (3, 4), (3, 5), (4, 1), (4, None), (5, -3), (5, -4), (6, None)]

CONSTRAINTS = [
    "avg(t.x) > 3.2",
    "avg(t.x) >= 3.5",
    "avg(t.x) < 3.4",
    "avg(t.x) > -3.6",
    "avg(DISTINCT t.x) <= 3.5 OR avg(t.x) > 4",
    "avg(t.x) * 2 > 7",
]


def decomposed(dialect, constraint):
    return tab_answers("policy_forms", [(f"decompose:{dialect}", constraint)])[0]


def kept_groups(run, condition):
    return run(f"SELECT g FROM t GROUP BY g HAVING {condition} ORDER BY g")


@pytest.fixture(scope="module")
def sqlite_run():
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (g INTEGER, x INTEGER)")
    con.executemany("INSERT INTO t VALUES (?, ?)", ROWS)
    yield lambda sql: [r[0] for r in con.execute(sql).fetchall()]
    con.close()


@pytest.fixture(scope="module")
def duckdb_run():
    con = duckdb.connect()
    con.execute("CREATE TABLE t (g INTEGER, x INTEGER)")
    con.executemany("INSERT INTO t VALUES (?, ?)", ROWS)
    yield lambda sql: [r[0] for r in con.execute(sql).fetchall()]
    con.close()


@pytest.fixture(scope="module")
def postgres_run(cluster):  # noqa: F811
    psycopg = pytest.importorskip("psycopg")

    values = ", ".join(f"({g}, {'NULL' if x is None else x})" for g, x in ROWS)
    setup = f"DROP TABLE IF EXISTS t; CREATE TABLE t (g integer, x integer); INSERT INTO t VALUES {values};"

    def run(sql):
        try:
            psql_text(cluster, setup)
            text = psql_text(cluster, sql)
        except psycopg.Error as error:
            raise AssertionError(str(error)) from error
        return [int(line) for line in text.split()]

    return run


@pytest.mark.parametrize("dialect,engine", [("postgres", "postgres_run"), ("sqlite", "sqlite_run"),
                                            ("duckdb", "duckdb_run")])
def test_decomposed_average_keeps_the_groups_of_the_average(dialect, engine, request):
    run = request.getfixturevalue(engine)
    for constraint in CONSTRAINTS:
        text = decomposed(dialect, constraint)
        assert "avg(" not in text and "mean(" not in text, text
        assert kept_groups(run, text) == kept_groups(run, constraint), (dialect, constraint, text)


def test_duckdb_texts_stay_an_exact_division():
    assert decomposed("duckdb", "avg(t.x) > 3.2") == "sum(t.x) / count(t.x) > 3.2"
    assert decomposed("postgres", "avg(t.x) > 3.2") == "sum(t.x) * 1.0 / count(t.x) > 3.2"


def test_plain_division_would_truncate(sqlite_run):
    # The fault the scaled form avoids: group 1 (3 and 4) averages 3.5.
    assert kept_groups(sqlite_run, "sum(t.x) / count(t.x) > 3.2") != kept_groups(sqlite_run, "avg(t.x) > 3.2")
