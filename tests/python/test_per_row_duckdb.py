"""Per-row forms and average decompositions of policy constraints, judged by
DuckDB: a per-row form must give, row by row, what the constraint gives over a
group of that one row, and a decomposition what the average gives over any
group, NULLs included."""

import itertools
import math

import pytest

from build_tools import tab_answers

duckdb = pytest.importorskip("duckdb")


def forms(op, constraints):
    return tab_answers("policy_forms", [(op, c) for c in constraints])


XS = [None, 0, 1, 3]
BOOLS = [None, False, True]


@pytest.fixture(scope="module")
def con():
    c = duckdb.connect()
    c.execute("CREATE TABLE t (id INTEGER, g INTEGER, x INTEGER, y INTEGER, b BOOLEAN, c BOOLEAN)")
    rows = []
    for i, (x, y, b, cc) in enumerate(itertools.product(XS, XS, BOOLS, BOOLS)):
        rows.append((i, i % 5, x, y, b, cc))
    c.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", rows)
    # A group whose x values are all NULL, and one whose filter keeps nothing.
    c.execute("INSERT INTO t VALUES (1000, 7, NULL, NULL, NULL, NULL), (1001, 8, 2, -1, TRUE, FALSE)")
    yield c
    c.close()


def assert_same_rows(want, got, context):
    assert len(want) == len(got), context
    for (wkey, w), (gkey, g) in zip(want, got):
        assert wkey == gkey, context
        assert same(g, w), (context, wkey, w, g)


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None:
            return a is b
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)
    return a == b


PER_ROW = [
    "sum(t.x)",
    "sum(DISTINCT t.x)",
    "max(t.x)",
    "min(DISTINCT t.x)",
    "any_value(t.x)",
    "bool_and(t.b)",
    "bool_or(t.b)",
    "count(*)",
    "count(t.x)",
    "count(DISTINCT t.x)",
    "count(ALL t.x)",
    "regr_count(t.y, t.x)",
    "approx_count_distinct(t.x)",
    "array_agg(t.x)",
    "list(t.x)",
    "sum(t.x) > 1",
    "count(DISTINCT t.x) = 1",
    "(count(DISTINCT t.x) = 1)",
    "count(t.x) = 1",
    "count(t.x) >= 1",
    "count(DISTINCT t.x) = 1 AND sum(t.y) > 0",
    "sum(t.x + t.y) * 2 > 4",
    "2 * sum(t.x - t.y) > 1",
    "10 - sum(t.x - t.y) > 8",
    "-sum(t.x + t.y) < -2",
    "coalesce(max(t.x), 0) > 1",
    "CAST(sum(t.x) AS VARCHAR)",
    "sum(t.x)::VARCHAR",
    "sum(t.x) IS NULL",
    "max(t.x) BETWEEN 1 AND 3",
    "max(t.x) IN (0, 3)",
    "max(t.x) IS DISTINCT FROM 1",
    "NOT bool_or(t.b AND t.c)",
    "bool_and(t.b OR t.c) AND count(*) = 1",
    "bool_or(NOT t.b) = TRUE",
    "max(t.x = t.y) = TRUE",
    "count(t.b OR t.c) = 1",
    "max(t.x BETWEEN 1 AND 2) IN (TRUE)",
    "max(t.x::VARCHAR LIKE '1')::VARCHAR LIKE 'true'",
    "sum(t.x) > 1 AND max(t.y) < 3",
]


@pytest.mark.parametrize("constraint", PER_ROW)
def test_per_row_form_matches_single_row_groups(con, constraint):
    (per_row,) = forms("per_row", [constraint])
    grouped = con.execute(f"SELECT id, {constraint} FROM t GROUP BY id ORDER BY id").fetchall()
    rows = con.execute(f"SELECT id, {per_row} FROM t ORDER BY id").fetchall()
    assert_same_rows(grouped, rows, (constraint, per_row))


@pytest.mark.parametrize("constraint, condition", [("count_if(t.x > 1)", "t.x > 1"), ("countif(t.b)", "t.b")])
def test_count_if_per_row(con, constraint, condition):
    # DuckDB's count_if gives NULL for a group whose conditions are all NULL,
    # where the per-row form counts 0; rows with a known condition agree.
    (per_row,) = forms("per_row", [constraint])
    grouped = con.execute(
        f"SELECT id, {constraint} FROM t WHERE ({condition}) IS NOT NULL GROUP BY id ORDER BY id").fetchall()
    rows = con.execute(f"SELECT id, {per_row} FROM t WHERE ({condition}) IS NOT NULL ORDER BY id").fetchall()
    assert grouped == rows
    assert con.execute(f"SELECT {per_row} FROM t WHERE id = 1000").fetchall() == [(0,)]


@pytest.mark.parametrize(
    "constraint",
    [
        "sum(t.x) FILTER (WHERE t.y > 0) > 1",
        "sum(t.x) OVER () > 1",
        "median(t.x) > 1",
        "sum(t.x) / count(t.x) > 1",
    ],
)
def test_calls_without_a_row_form_keep_their_aggregate(constraint):
    (per_row,) = forms("per_row", [constraint])
    assert per_row == constraint


DECOMPOSE = [
    "avg(t.x)",
    "mean(t.x)",
    "avg(DISTINCT t.x)",
    "avg(t.x) FILTER (WHERE t.y > 0)",
    "avg(DISTINCT t.x) FILTER (WHERE t.b)",
    "avg(t.x) > 1",
    "10 / avg(t.x + 1) < 6",
    "2 * avg(t.x)",
    "avg(t.x) ^ 2",
    "-avg(t.x)",
    "1 - avg(t.y) > 0",
    "coalesce(avg(t.x), -1)",
    "avg(t.x) * avg(t.y) + avg(t.x) / 2",
]


@pytest.mark.parametrize("constraint", DECOMPOSE)
def test_decomposition_matches_the_average(con, constraint):
    (decomposed,) = forms("decompose", [constraint])
    assert "avg(" not in decomposed and "mean(" not in decomposed
    want = con.execute(f"SELECT g, {constraint} FROM t GROUP BY g ORDER BY g").fetchall()
    got = con.execute(f"SELECT g, {decomposed} FROM t GROUP BY g ORDER BY g").fetchall()
    assert_same_rows(want, got, (constraint, decomposed))
