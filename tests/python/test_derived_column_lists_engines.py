"""Aggregate policies carried out of derived tables whose aliases rename
their columns (`AS d(r, a)`), judged by DuckDB and PostgreSQL.

The outer query reads the derived table's columns by the names the list
gives them; the carried check must read the policy's column under that
name, or under its own where the list stops before it, a hidden column's
included. The rewrite gives exactly what the same query gives written over
the policed table directly with the policy checked per group, on two
databases that differ only in the amounts of rows the policy hides."""

import json

import pytest

from policy_hunt import run
from test_action_forms_engines import engine  # noqa: F401 (the fixture)

veltrane = pytest.importorskip("veltrane")

ORDERS = [(1, "EU", 150), (2, "US", 20), (3, "EU", 300), (7, "EU", 10), (8, "US", 50), (9, "AS", 500),
          (10, "AS", None)]
# the US group fails sum(amount) > 100 with other amounts too
OTHER_HIDDEN = [row if row[1] != "US" else (row[0], row[1], row[2] // 2) for row in ORDERS]
CATALOG = {"tables": {"orders": {"columns": ["id", "region", "amount"]}}}
CONSTRAINT = "sum(orders.amount) > 100"

# (statement over a renaming derived table, the same over orders directly
# with the policy checked per group)
CASES = [
    ("SELECT d.r, sum(d.a) FROM (SELECT region, amount FROM orders) AS d(r, a) GROUP BY d.r",
     "SELECT region, sum(amount) FROM orders GROUP BY region HAVING sum(amount) > 100"),
    ("SELECT d.r, count(*) FROM (SELECT region, amount FROM orders) AS d(r) GROUP BY d.r",
     "SELECT region, count(*) FROM orders GROUP BY region HAVING sum(amount) > 100"),
    # the policy's column is not projected: a hidden column past the list
    ("SELECT d.r, count(d.i) FROM (SELECT region, id FROM orders) AS d(r, i) GROUP BY d.r",
     "SELECT region, count(id) FROM orders GROUP BY region HAVING sum(amount) > 100"),
    ("SELECT d.r, max(d.id) FROM (SELECT region, id FROM orders WHERE id > 1) AS d(r) GROUP BY d.r",
     "SELECT region, max(id) FROM orders WHERE id > 1 GROUP BY region HAVING sum(amount) > 100"),
    # the list renames the column to the name of another
    ("SELECT d.id, sum(d.region) FROM (SELECT region, amount FROM orders) AS d(id, region) GROUP BY d.id",
     "SELECT region, sum(amount) FROM orders GROUP BY region HAVING sum(amount) > 100"),
    ("SELECT x.r, x.m FROM (SELECT d.r, max(d.a) AS m FROM (SELECT o.region, o.amount FROM orders AS o) "
     "AS d(r, a) GROUP BY d.r) AS x",
     "SELECT region, max(amount) FROM orders GROUP BY region HAVING sum(amount) > 100"),
    ("SELECT count(*) FROM (SELECT amount, region FROM orders) AS d(v)",
     "SELECT count(*) FROM orders HAVING sum(amount) > 100"),
]


def rows_on(engine, orders, sql):
    con = engine.connect()
    try:
        con.execute("CREATE TABLE orders (id INTEGER, region VARCHAR(5), amount INTEGER)")
        con.executemany("INSERT INTO orders VALUES (?, ?, ?)", orders)
        return run(con, sql, engine.errors)
    finally:
        con.close()


@pytest.mark.parametrize("engine", ["duckdb", "postgres"], indirect=True)
@pytest.mark.parametrize("sql,direct", CASES, ids=range(len(CASES)))
def test_a_renamed_column_carries_the_groups_check(engine, sql, direct):
    p = veltrane.PyPlanner()
    p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": CONSTRAINT, "on_fail": "REMOVE"}]))
    rewritten = p.transform_registered(sql, dialect=engine.dialect)
    assert "HAVING" in rewritten, rewritten
    for orders in (ORDERS, OTHER_HIDDEN):
        assert rows_on(engine, orders, sql)[0] == "rows"
        want = rows_on(engine, orders, direct)
        assert want[0] == "rows" and want[1], want
        assert rows_on(engine, orders, rewritten) == want, rewritten
