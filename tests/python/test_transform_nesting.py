"""Deeply nested policed queries: a hundred levels of derived tables or
subqueries, each reading a policed table, transform and enforce every
policy on DuckDB; deeper nesting is refused with a clear error, never a
crash, on the main thread and on a thread with a small stack."""

import json
import threading

import pytest

import veltrane._quorvel as q

duckdb = pytest.importorskip("duckdb")

TABLES = [f"t{i}" for i in range(4)]
SPECS = [{"sources": [t], "constraint": f"{t}.a > 0", "on_fail": "REMOVE"} for t in TABLES]


# Each form: the innermost query, then the level that wraps a query.
FORMS = {
    "derived": ("SELECT t0.a, t0.b FROM t0",
                "SELECT s{i}.a, s{i}.b FROM ({inner}) AS s{i} JOIN {t} ON {t}.a = s{i}.a"),
    "in_subqueries": ("SELECT t0.a FROM t0", "SELECT {t}.a FROM {t} WHERE {t}.a IN ({inner})"),
    "scalar_subqueries": ("SELECT max(t0.a) FROM t0",
                          "SELECT max({t}.a) FROM {t} WHERE {t}.b <= ({inner}) + 100"),
}


def nested(form, depth):
    sql, level = FORMS[form]
    for i in range(depth):
        sql = level.format(i=i, t=TABLES[i % 3 + 1], inner=sql)
    return sql


def planner():
    p = q.PyPlanner()
    p.register_policy_specs(json.dumps(SPECS))
    return p


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


@pytest.mark.parametrize("form", FORMS)
def test_a_hundred_levels_transform_and_enforce(form):
    sql = nested(form, 100)
    rewritten = planner().transform_registered(sql)
    con = duckdb.connect()
    for t in TABLES:
        con.execute(f"CREATE TABLE {t} AS SELECT * FROM (VALUES (1, 10), (-1, 20), (2, 30), (0, 40)) AS d(a, b)")
    got = rows(con, rewritten)
    for t in TABLES:
        con.execute(f"DELETE FROM {t} WHERE NOT (a > 0)")
    assert got == rows(con, sql)


@pytest.mark.parametrize("depth", [400, 5000])
@pytest.mark.parametrize("form", FORMS)
def test_deeper_nesting_is_refused(form, depth):
    with pytest.raises(q.QuorvelRewriteError, match="recursion limit exceeded"):
        planner().transform_registered(nested(form, depth))


def deepest_accepted(form, p):
    """The deepest nesting of the form that transforms, by bisection."""
    low, high = 100, 400
    while low + 1 < high:
        mid = (low + high) // 2
        try:
            p.transform_registered(nested(form, mid))
            low = mid
        except q.QuorvelRewriteError:
            high = mid
    return low


@pytest.mark.parametrize("form", FORMS)
def test_the_deepest_accepted_nesting_fits_a_small_thread_stack(form):
    p = planner()
    depth = deepest_accepted(form, p)
    outcome = []

    def run():
        outcome.append(p.transform_registered(nested(form, depth)))
        with pytest.raises(q.QuorvelRewriteError, match="recursion limit exceeded"):
            p.transform_registered(nested(form, depth + 1))
        outcome.append("refused")

    old = threading.stack_size(1024 * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    assert len(outcome) == 2 and outcome[1] == "refused"
