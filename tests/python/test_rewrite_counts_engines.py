"""What a rewrite applies and counts where its policies land in WHERE, ON or a
filtered derived table: of two REMOVE bounds on one expression only the
stricter filters the read, counted as dominated as the explain report counts
it, and the rows are those of the query over the data without the failing
rows (DuckDB and SQLite judge). A DELETE, which is left as written, has no
query scope; a MERGE logs the scopes of its USING query and its own step."""

import json
import sqlite3

import pytest
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

ROWS = [(i, i % 4, None if i % 7 == 0 else i) for i in range(1, 16)]


def planner_with(*constraints):
    return make_planner(*[("a", c) for c in constraints])


def connections(rows_of_a):
    """DuckDB and SQLite, each with a holding `rows_of_a` and b all rows."""
    cons = [duckdb.connect(), sqlite3.connect(":memory:")]
    for con in cons:
        for table, rows in (("a", rows_of_a), ("b", ROWS)):
            con.execute(f"CREATE TABLE {table} (id INTEGER, k INTEGER, x INTEGER)")
            con.executemany(f"INSERT INTO {table} VALUES (?, ?, ?)", rows)
    return cons


# (stricter, weaker): the weaker is dominated whichever is registered first.
BOUNDS = [
    ("a.x > 10", "a.x > 5"),
    ("a.x > 10", "a.x >= 10"),
    ("a.x < 5", "a.x < 8"),
    ("a.x <= 3", "a.x <= 3.5"),
]

QUERIES = [
    ("SELECT * FROM a", 1),
    ("SELECT id FROM a WHERE k = 1", 1),
    ("SELECT a.id, b.id FROM a JOIN b ON a.id = b.id", 1),
    ("SELECT b.id FROM b LEFT JOIN a ON a.id = b.id", 1),
    ("SELECT id FROM b WHERE id IN (SELECT id FROM a)", 1),
    ("SELECT s.id FROM (SELECT * FROM a) AS s JOIN a AS t ON s.id = t.id", 2),
]


@pytest.mark.parametrize("stricter,weaker", BOUNDS)
@pytest.mark.parametrize("sql,reads", QUERIES)
def test_the_stricter_of_two_bounds_filters_each_read(stricter, weaker, sql, reads):
    for order in ((stricter, weaker), (weaker, stricter)):
        planner = planner_with(*order)
        rewritten = planner.transform_registered(sql, collect_stats=True)
        bound = weaker.removeprefix("a.")
        assert bound not in rewritten.replace(stricter.removeprefix("a."), ""), rewritten
        stats = planner.last_rewrite_stats()
        assert stats.dominated_policies == reads and stats.applicable_policies >= reads, rewritten
        report = json.loads(planner.explain_rewrite_registered(sql))
        assert report["policy_plan"]["dominated_policies"] == stats.dominated_policies
        kept = [r for r in ROWS if r[2] is not None and eval(stricter.replace("a.x", str(r[2])))]
        for full, passing in zip(connections(ROWS), connections(kept)):
            got, want = full.execute(rewritten).fetchall(), passing.execute(sql).fetchall()
            assert sorted(got, key=repr) == sorted(want, key=repr), rewritten


@pytest.mark.parametrize("constraints", [("a.x = 3", "a.x = 5"), ("a.x > 5", "a.x < 10"), ("a.x > 5", "a.k > 10"),
                                         ("a.x <> 3", "a.x <> 5")])
def test_bounds_that_imply_nothing_of_each_other_both_stay(constraints):
    planner = planner_with(*constraints)
    rewritten = planner.transform_registered("SELECT * FROM a", collect_stats=True)
    assert all(c in rewritten for c in constraints), rewritten
    assert planner.last_rewrite_stats().dominated_policies == 0


@pytest.mark.parametrize("sql", ["DELETE FROM a", "DELETE FROM a WHERE k = 1", "DELETE FROM b WHERE id > 3",
                                 "DELETE FROM b WHERE id IN (SELECT id FROM b WHERE k = 2)"])
def test_a_delete_counts_no_query_scope(sql):
    planner = planner_with("a.x > 5")
    assert planner.transform_registered(sql, collect_stats=True) == sql
    assert planner.last_rewrite_stats().query_nodes == 0
    planner.transform_registered("SELECT id FROM a WHERE id IN (SELECT id FROM a)", collect_stats=True)
    assert planner.last_rewrite_stats().query_nodes == 2


@pytest.mark.parametrize("sql,scopes", [
    ("MERGE INTO b USING (SELECT id, x FROM a) AS s ON b.id = s.id WHEN MATCHED THEN UPDATE SET x = s.x", 2),
    ("MERGE INTO b USING (SELECT s.id FROM (SELECT id FROM a) AS s) AS u ON b.id = u.id "
     "WHEN MATCHED THEN UPDATE SET x = 0", 3),
    ("MERGE INTO b USING a ON b.id = a.id WHEN MATCHED THEN UPDATE SET x = a.x", 1),
])
def test_a_merge_logs_the_scopes_of_its_source_and_its_own_step(sql, scopes):
    planner = planner_with("a.x > 5")
    rewritten = planner.transform_registered(sql)
    assert "x > 5" in rewritten
    summary = planner.last_statement_rewrite_summary()
    assert summary.scope_count == scopes
    assert summary.applicable_policies == 2 if scopes > 1 else 1


@pytest.mark.parametrize("constraint,row_test", [("sum(a.x) > 10", "x > 10"), ("a.x >= 4", "x >= 4")])
def test_the_in_rewrites_join_partner_is_walked_like_a_derived_table(constraint, row_test):
    # The partner's own read of a is filtered as any read (it keeps the same
    # keys), and no check of its key groups is carried out of it.
    planner = planner_with(constraint)
    sql = "SELECT id FROM b WHERE k IN (SELECT k FROM a WHERE id > 2)"
    rewritten = planner.transform_registered(sql, collect_stats=True)
    assert "__quorvel_filter_in_metric_0" in rewritten and "HAVING" not in rewritten, rewritten
    assert planner.last_rewrite_stats().select_scopes_analyzed == 3, rewritten
    kept = [r for r in ROWS if r[2] is not None and eval(row_test.replace("x", str(r[2])))]
    for full, passing in zip(connections(ROWS), connections(kept)):
        assert sorted(full.execute(rewritten).fetchall()) == sorted(passing.execute(sql).fetchall()), rewritten
