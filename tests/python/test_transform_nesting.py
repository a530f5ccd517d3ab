"""Deeply nested policed queries: a hundred levels of derived tables or
subqueries, each reading a policed table, transform and enforce every
policy on DuckDB; a thousand levels transform on the main thread. How deep
a statement may go follows from the stack of the thread that transforms it:
deeper nesting is refused with a clear error, never a crash, on the main
thread and on threads with small stacks, where what is accepted still
transforms."""

import threading

import pytest

import veltrane._quorvel as q
from engines import planner as make_planner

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
    "derived_in_subqueries": ("SELECT t0.a FROM t0",
                              "SELECT d{i}.a FROM (SELECT {t}.a FROM {t} WHERE {t}.a IN ({inner})) AS d{i}"),
    "plain_derived": ("SELECT t0.a FROM t0", "SELECT d{i}.a FROM ({inner}) AS d{i}"),
}


def nested(form, depth):
    """The form `depth` levels deep, built in one pass: each level's text
    before and after the query it wraps."""
    sql, level = FORMS[form]
    before, after = [], []
    for i in range(depth):
        head, tail = level.format(i=i, t=TABLES[i % 3 + 1], inner="\0").split("\0")
        before.append(head)
        after.append(tail)
    return "".join(reversed(before)) + sql + "".join(after)


def planner():
    return make_planner(*SPECS)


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


@pytest.mark.parametrize("form", FORMS)
def test_a_thousand_levels_transform_on_the_main_thread(form):
    rewritten = planner().transform_registered(nested(form, 1000))
    reads = 1 if form == "plain_derived" else 1001
    assert rewritten.count("a > 0") >= reads


@pytest.mark.parametrize("depth", [30000, 200000])
@pytest.mark.parametrize("form", FORMS)
def test_deeper_nesting_is_refused(form, depth):
    with pytest.raises(q.QuorvelRewriteError, match="recursion limit exceeded"):
        planner().transform_registered(nested(form, depth))


def deepest_accepted(form, p, high):
    """The deepest nesting of the form that transforms, by bisection, with
    the refusals met on the way."""
    low, refusals = 0, []
    while low + 1 < high:
        mid = (low + high) // 2
        try:
            p.transform_registered(nested(form, mid))
            low = mid
        except q.QuorvelRewriteError as e:
            refusals.append(str(e))
            high = mid
    return low, refusals


def on_thread(stack_size, run):
    outcome = []

    def target():
        try:
            outcome.append(run())
        except BaseException as e:  # handed to the test's thread
            outcome.append(e)
    old = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=target)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    assert len(outcome) == 1
    if isinstance(outcome[0], BaseException):
        raise outcome[0]
    return outcome[0]


# Threads whose stack a host may choose: Python's least, small ones, and the
# usual 8 MiB. Over each the deepest statement that transforms does, and a
# deeper one is refused with the parser's message.
@pytest.mark.parametrize("stack_kib", [64, 256, 1024, 8192])
@pytest.mark.parametrize("form", FORMS)
def test_each_thread_stack_transforms_what_it_accepts_and_refuses_the_rest(form, stack_kib):
    p = planner()

    def run():
        depth, refusals = deepest_accepted(form, p, 3000)
        p.transform_registered(nested(form, depth))
        with pytest.raises(q.QuorvelRewriteError, match="recursion limit exceeded"):
            p.transform_registered(nested(form, 30000))
        return depth, refusals
    depth, refusals = on_thread(stack_kib * 1024, run)
    assert all("recursion limit exceeded" in r for r in refusals), refusals
    if stack_kib >= 1024:
        assert depth >= 100
    if stack_kib >= 8192:
        assert depth >= 1000
