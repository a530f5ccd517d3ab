"""Policy predicates placed into queries, judged by DuckDB: the query with
the predicate gives exactly the rows of the original query run over a copy of
the data from which the policy's violating rows were removed (for an
aggregating scope: the groups whose aggregate passes)."""

import subprocess

import pytest

from build_tools import tab_answers, tool_binary
from engines import passing_copy_sql

duckdb = pytest.importorskip("duckdb")

ORDERS = [
    (1, 10, "ok", "EU"),
    (2, 0, "ok", "US"),
    (3, None, "new", "EU"),
    (4, 55, "bad", "US"),
    (5, 3, "new", None),
    (6, 30, None, "EU"),
    (7, 80, "ok", "EU"),
]


def connect(where="TRUE"):
    con = duckdb.connect()
    con.execute("CREATE TABLE all_orders (id INTEGER, amount INTEGER, status VARCHAR, region VARCHAR)")
    con.executemany("INSERT INTO all_orders VALUES (?, ?, ?, ?)", ORDERS)
    con.execute(passing_copy_sql("orders", "all_orders", where))
    return con


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


def rewrite(kind, sources, aliases, constraint, sql):
    (answer,) = tab_answers("policy_predicates", [(kind, sources, aliases, constraint, sql)])
    return answer


# (request kind, sources, policy aliases, constraint, query, the rows that pass
# the policy, as a predicate over the table's own columns)
PER_ROW_CASES = [
    ("scope", "orders", "", "sum(orders.amount) > 5", "SELECT o.id FROM orders o", "amount > 5"),
    ("scope", "orders", "o=orders", "o.amount > 0 AND o.status IN ('ok', 'new')",
     'SELECT "O".id, p.id FROM orders AS "O" JOIN orders p ON "O".region = p.region',
     "amount > 0 AND status IN ('ok', 'new')"),
    ("insert", "orders", "", "orders.amount BETWEEN 1 AND 50",
     "SELECT o1.id, o2.id FROM orders o1, orders o2 WHERE o1.region = o2.region", "amount BETWEEN 1 AND 50"),
    # A read under the table's own name next to a quoted alias.
    ("insert", "orders", "", "orders.amount > 5 OR orders.status = 'new'",
     'SELECT orders.id, "select".id FROM orders, orders AS "select" WHERE orders.region = "select".region',
     "amount > 5 OR status = 'new'"),
    ("insert", "Orders", "x=Orders",
     "CAST(x.amount AS INTEGER) IS NOT NULL AND CASE WHEN x.region = 'EU' THEN x.amount < 40 ELSE TRUE END",
     "SELECT a.id FROM orders a JOIN orders b ON a.id = b.id + 1",
     "amount IS NOT NULL AND CASE WHEN region = 'EU' THEN amount < 40 ELSE TRUE END"),
    ("insert", "orders", "o=orders", "max(o.status) LIKE '%k' OR min(o.amount) IS NULL",
     "SELECT t.id, t.status FROM orders t", "status LIKE '%k' OR amount IS NULL"),
    ("scope", "orders", "", "(SELECT median(orders.amount) FROM orders) < 1000 AND orders.id <> 4",
     "SELECT t.id, t.amount FROM orders t", "id <> 4"),
]


@pytest.mark.parametrize("kind,sources,aliases,constraint,sql,passing", PER_ROW_CASES)
def test_per_row_predicates_remove_exactly_the_violating_rows(kind, sources, aliases, constraint, sql, passing):
    rewritten = rewrite(kind, sources, aliases, constraint, sql)
    assert rows(connect(), rewritten) == rows(connect(passing), sql), rewritten


def test_whole_table_aggregate_is_wrapped_over_the_source():
    sql = "SELECT t.id FROM orders t"
    for constraint, holds in (("median(orders.amount) > 5", True), ("median(orders.amount) > 50", False)):
        rewritten = rewrite("scope", "orders", "", constraint, sql)
        assert "(SELECT median(orders.amount)" in rewritten
        con = connect()
        assert rows(con, rewritten) == (rows(con, sql) if holds else [])


def test_output_reference_in_an_aggregating_scope_keeps_the_passing_groups():
    sql = "SELECT o.region, sum(o.amount) AS total FROM orders o GROUP BY o.region"
    rewritten = rewrite("insert", "orders", "", "_OUTPUT_.total > 40", sql)
    assert rewritten.endswith("HAVING sum(o.amount) > 40")
    con = connect()
    assert rows(con, rewritten) == [r for r in rows(con, sql) if r[1] is not None and r[1] > 40]


def test_bound_predicates_hold_for_groups_of_one_value():
    (bounds,) = tab_answers("policy_predicates", [("bounds", "orders", "5 < orders.amount")])
    assert bounds == "count(DISTINCT orders.amount) = 1 AND min(orders.amount) > 5 AND max(orders.amount) > 5"
    con = connect()
    got = rows(con, f"SELECT orders.region FROM orders GROUP BY orders.region HAVING {bounds}")
    assert got == []
    got = rows(con, f"SELECT orders.id FROM orders GROUP BY orders.id HAVING {bounds}")
    assert got == [(i,) for (i, a, _, _) in sorted(ORDERS) if a is not None and a > 5]


def test_refusals_reach_the_caller():
    request = "\t".join(("insert", "orders", "", "(median(orders.amount) > 5 AND orders.region = 'EU')",
                         "SELECT t.id FROM orders t")) + "\n"
    out = subprocess.run([str(tool_binary("policy_predicates"))], input=request.encode(), capture_output=True,
                         check=True).stdout.decode()
    assert out == ("error\tunsupported query form: non-distributive policy aggregate(s) require Partial-Push: "
                   "median(t.amount)\n")
