"""Policies carried out of derived tables, judged by DuckDB and SQLite: an
aggregating query over a derived table, after the derived-policy pass, gives
exactly the groups of the same query written over the policed table directly
with the policy's constraint checked per group, i.e. the groups whose rows
pass the policy as a whole."""

import sqlite3
import subprocess

import pytest

from build_tools import tool_binary

duckdb = pytest.importorskip("duckdb")

ORDERS = [
    (1, 1, "EU", 10, "ok"),
    (2, 1, "US", 0, "ok"),
    (3, 2, "EU", None, "new"),
    (4, 2, "US", 55, "bad"),
    (5, 3, None, 3, "new"),
    (6, 3, "EU", 30, None),
    (7, 1, "EU", 80, "ok"),
    (8, 2, "US", 120, "ok"),
    (9, 4, "APAC", 7, "ok"),
    (10, 4, "APAC", 7, "bad"),
]
CUSTOMERS = [(1, "ann"), (2, "bob"), (3, "cy"), (4, "dee")]

# (policy constraint, whether the pass must carry it)
POLICIES = [
    ("sum(amount) > 50", True),
    ("sum(orders.amount) > 50", True),
    ("count(DISTINCT id) >= 2", True),
    ("max(amount) < 80", True),
    ("min(orders.amount) >= 5", True),
    ("count(amount) <> 1", True),
    ("avg(amount) > 20", True),
    ("sum(amount * 2) <= 200", True),
    ("sum(amount) FILTER (WHERE status = 'ok') > 10", False),
    ("orders.amount > 5", False),
]

# (query over a derived table, the same query over orders directly, with
# "{policy}" where the policy's check goes in its HAVING)
CASES = [
    ("SELECT region, sum(amount) FROM (SELECT * FROM orders) o GROUP BY region",
     "SELECT region, sum(amount) FROM orders GROUP BY region HAVING {policy}"),
    ("SELECT o.region, count(*) FROM (SELECT * FROM orders WHERE status <> 'bad') o GROUP BY o.region",
     "SELECT region, count(*) FROM orders WHERE status <> 'bad' GROUP BY region HAVING {policy}"),
    ("SELECT region, count(*) FROM (SELECT region, amount AS amt, id FROM orders x) o GROUP BY region "
     "HAVING count(*) > 1",
     "SELECT region, count(*) FROM orders GROUP BY region HAVING count(*) > 1 AND {policy}"),
    ("SELECT c.name, sum(o.amount) FROM customers c JOIN (SELECT * FROM orders) o ON c.cust_id = o.cid GROUP BY c.name",
     "SELECT c.name, sum(orders.amount) FROM customers c JOIN orders ON c.cust_id = orders.cid GROUP BY c.name "
     "HAVING {policy}"),
    ("SELECT count(*), max(o.amount) FROM (SELECT id, amount, status FROM orders) o",
     "SELECT count(*), max(amount) FROM orders HAVING {policy}"),
    ("SELECT status, count(*) FROM (SELECT status, id, amount FROM orders ORDER BY id LIMIT 8) o GROUP BY status",
     "SELECT status, count(*) FROM (SELECT * FROM orders ORDER BY id LIMIT 8) orders GROUP BY status "
     "HAVING {policy}"),
]


def carried(requests):
    text = "".join("\t".join(r) + "\n" for r in requests)
    proc = subprocess.run([str(tool_binary("derived_policies"))], input=text.encode(), capture_output=True,
                          timeout=60, check=True)
    answers = [line.split("\t", 1) for line in proc.stdout.decode().splitlines()]
    assert len(answers) == len(requests)
    return answers


def duckdb_engine():
    con = duckdb.connect()
    con.execute("CREATE TABLE orders (id INTEGER, cid INTEGER, region VARCHAR, amount INTEGER, status VARCHAR)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?, ?)", ORDERS)
    con.execute("CREATE TABLE customers (cust_id INTEGER, name VARCHAR)")
    con.executemany("INSERT INTO customers VALUES (?, ?)", CUSTOMERS)
    return lambda sql: con.execute(sql).fetchall()


def sqlite_engine():
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE orders (id INTEGER, cid INTEGER, region TEXT, amount INTEGER, status TEXT)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?, ?)", ORDERS)
    con.execute("CREATE TABLE customers (cust_id INTEGER, name TEXT)")
    con.executemany("INSERT INTO customers VALUES (?, ?)", CUSTOMERS)
    return lambda sql: con.execute(sql).fetchall()


def normalised(rows):
    return sorted((tuple(round(v, 6) if isinstance(v, float) else v for v in row) for row in rows), key=repr)


@pytest.mark.parametrize("engine", [duckdb_engine, sqlite_engine], ids=["duckdb", "sqlite"])
def test_carried_checks_give_the_groups_of_the_direct_read(engine):
    run = engine()
    requests = [("orders", policy, query) for policy, _ in POLICIES for query, _ in CASES]
    answers = iter(carried(requests))
    for policy, must_carry in POLICIES:
        for query, direct in CASES:
            status, sql = next(answers)
            assert status in ("ok", "skip"), (policy, query, sql)
            assert (status == "ok") == must_carry, (policy, query, sql)
            if status == "skip":
                continue
            oracle = normalised(run(direct.format(policy=policy)))
            assert normalised(run(sql)) == oracle, (policy, query, sql)


def test_refusals_and_reserved_names():
    answers = carried([
        ("orders", "count(*) >= 3", "SELECT count(*) FROM (SELECT * FROM orders) o"),
        ("orders", "sum(amount) > 1",
         "SELECT count(*) FROM (SELECT 1 AS __quorvel_filter_policy_0_orders_amount, * FROM orders) o"),
        ("orders", "sum(amount) + 1", "SELECT count(*) FROM (SELECT * FROM orders) o"),
    ])
    assert answers[0] == ["error", "unsupported query form: policy aggregate is missing an argument"]
    assert answers[1][0] == "error" and "__quorvel_filter_policy_0_orders_amount" in answers[1][1]
    assert answers[2] == ["error", "unsupported query form: partial-push policy constraint uses unsupported "
                                   "comparison operator"]
