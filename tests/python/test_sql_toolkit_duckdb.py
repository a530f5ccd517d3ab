"""SQL built by the core's builders and expression helpers, judged by DuckDB:
the kill guard, the grouping of AND, filtered derived tables and qualifier
removal mean on a real engine what they are meant to mean."""

import itertools

import pytest

from build_tools import tab_answers
from engines import duckdb_kill, KILL_MESSAGE

duckdb = pytest.importorskip("duckdb")


def probe(*requests):
    return tab_answers("sqlkit_probe", requests)


VALUES = [None, 0, 5]


@pytest.fixture()
def con():
    c = duckdb.connect()
    duckdb_kill(c)
    c.execute("CREATE TABLE t (id INTEGER, v INTEGER, w INTEGER, ok BOOLEAN)")
    rows = []
    for i, (v, w) in enumerate(itertools.product(VALUES, VALUES)):
        rows.append((i, v, w, None if v is None else v > 1))
    c.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", rows)
    yield c
    c.close()


CONDITIONS = [
    "v > 1",
    "ok",
    "v > 1 AND w < 3",
    "v IS NULL OR w > 1",
    "NOT v > 1",
    "coalesce(v, 0) > 1",
    "(v > 1 OR w > 1)",
    "v BETWEEN 1 AND 6",
    "v IN (0, 5)",
    "w = v",
]


@pytest.mark.parametrize("condition", CONDITIONS)
def test_kill_guard_kills_exactly_where_the_condition_is_not_true(con, condition):
    (guard,) = probe(("kill", condition))
    ids = [r[0] for r in con.execute("SELECT id FROM t ORDER BY id").fetchall()]
    for row_id in ids:
        (truth,) = con.execute(f"SELECT ({condition}) FROM t WHERE id = ?", [row_id]).fetchone()
        query = f"SELECT count(*) FROM t WHERE id = ? AND ({guard})"
        if truth is True:
            assert con.execute(query, [row_id]).fetchone() == (1,)
        else:
            # Unknown (NULL) is no pass: the row that a filter on the
            # condition would drop reaches the kill call.
            with pytest.raises(duckdb.Error, match=KILL_MESSAGE):
                con.execute(query, [row_id]).fetchone()


def test_kill_guard_on_an_empty_aggregate(con):
    (guard,) = probe(("kill", "sum(v) > 1"))
    with pytest.raises(duckdb.Error, match=KILL_MESSAGE):
        con.execute(f"SELECT 1 FROM t WHERE id < 0 HAVING {guard}").fetchall()
    assert con.execute(f"SELECT 1 FROM t HAVING {guard}").fetchall() == [(1,)]


@pytest.mark.parametrize(
    "parts",
    [
        ["v > 1 OR w > 1", "ok"],
        ["ok", "v IS NULL OR w = 0", "w < 5 OR v = 0"],
        ["v = 0 OR v = 5 AND w = 0", "w IS NOT NULL"],
    ],
)
def test_and_keeps_the_grouping_of_each_operand(con, parts):
    (conjunction,) = probe(("and", *parts))
    reference = " AND ".join(f"({p})" for p in parts)
    got = con.execute(f"SELECT list(id ORDER BY id) FROM t WHERE {conjunction}").fetchone()
    want = con.execute(f"SELECT list(id ORDER BY id) FROM t WHERE {reference}").fetchone()
    assert got == want


def test_filtered_derived_tables_run_and_filter(con):
    con.execute('CREATE TABLE "Orders" (id INTEGER, amount INTEGER)')
    con.execute('INSERT INTO "Orders" VALUES (1, 10), (2, 20), (3, NULL)')
    cases = [
        ('SELECT "Orders".id FROM "Orders" ORDER BY 1', "amount > 10", [(2,)]),
        ("SELECT o.id FROM main.\"Orders\" AS o ORDER BY 1", "o.amount >= 10", [(1,), (2,)]),
        ('SELECT d.id FROM (SELECT * FROM "Orders") AS d ORDER BY 1', "amount > 10", [(1,), (2,), (3,)]),
    ]
    for sql, predicate, rows in cases:
        (answer,) = probe(("wrap", sql, predicate))
        applied, _, wrapped = answer.partition("\t")
        # A relation that cannot be wrapped says so; its rows are unfiltered.
        assert applied == ("not_applied" if "(SELECT" in sql else "applied")
        assert con.execute(wrapped).fetchall() == rows


def test_unqualified_constraint_runs_inside_the_table(con):
    (expr,) = probe(("unqualify", "sum(T.v) FILTER (WHERE t.w > 0) + coalesce(max(t.w), 0)", "t"))
    assert con.execute(f"SELECT {expr} FROM t").fetchone() == con.execute(
        "SELECT sum(v) FILTER (WHERE w > 0) + coalesce(max(w), 0) FROM t"
    ).fetchone()
