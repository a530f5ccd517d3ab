"""Multi-source policies on outer joins and set operations, and policies
carried out of derived tables, judged by DuckDB and SQLite through
PyPlanner.transform_registered. The oracle: the original query over copies of
the tables from which each source's violating rows (by the policy's
conjuncts about that source) were removed; null-extended rows stay as the
join makes them."""

import json
import sqlite3

import pytest

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

A = [(1, 5), (2, 20), (3, None), (4, 40), (5, 11), (6, 2)]
B = [(1, 1), (2, 9), (4, 3), (5, None), (7, 0), (8, 4)]

# (constraint over a and b, the same per table)
POLICIES = [
    ("a.x > 10 AND b.y < 5", "x > 10", "y < 5"),
    ("b.y IS NOT NULL AND (a.x < 30 OR a.x IS NULL) AND b.y <> 9", "(x < 30 OR x IS NULL)",
     "y IS NOT NULL AND y <> 9"),
]

QUERIES = [
    "SELECT a.id, b.id FROM a LEFT JOIN b ON a.id = b.id",
    "SELECT a.id, b.y FROM a RIGHT JOIN b ON a.id = b.id",
    "SELECT a.id, b.id FROM a FULL JOIN b ON a.id = b.id",
    "SELECT a.id, count(b.id) FROM a LEFT JOIN b ON a.id = b.id GROUP BY a.id",
    "SELECT id FROM a UNION SELECT id FROM b",
    "SELECT id FROM a UNION ALL SELECT id FROM b",
    "SELECT id FROM a INTERSECT SELECT id FROM b",
    "SELECT id FROM a EXCEPT SELECT id FROM b",
    "SELECT id FROM b EXCEPT SELECT id FROM a",
    "SELECT q.id FROM (SELECT id FROM a UNION SELECT id FROM b) q",
]


def engines():
    def duck():
        return duckdb.connect()

    def lite():
        return sqlite3.connect(":memory:")

    return [duck, lite]


def load(con, a_where="TRUE", b_where="TRUE"):
    con.execute("CREATE TABLE a_all (id INTEGER, x INTEGER)")
    con.execute("CREATE TABLE b_all (id INTEGER, y INTEGER)")
    con.executemany("INSERT INTO a_all VALUES (?, ?)", A)
    con.executemany("INSERT INTO b_all VALUES (?, ?)", B)
    con.execute(f"CREATE TABLE a AS SELECT * FROM a_all WHERE coalesce({a_where}, false)")
    con.execute(f"CREATE TABLE b AS SELECT * FROM b_all WHERE coalesce({b_where}, false)")
    return con


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


def planner(policies):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps(policies))
    return p


@pytest.mark.parametrize("connect", engines(), ids=["duckdb", "sqlite"])
@pytest.mark.parametrize("policy", POLICIES, ids=["conjunction", "or-conjunct"])
def test_split_policies_give_the_rows_of_the_filtered_tables(connect, policy):
    constraint, a_where, b_where = policy
    p = planner([{"sources": ["a", "b"], "constraint": constraint, "on_fail": "REMOVE"}])
    full = load(connect())
    passing = load(connect(), a_where, b_where)
    for sql in QUERIES:
        rewritten = p.transform_registered(sql)
        assert rewritten != sql, sql
        assert rows(full, rewritten) == rows(passing, sql), (sql, rewritten)


@pytest.mark.parametrize("connect", engines(), ids=["duckdb", "sqlite"])
def test_spanning_policies_that_cannot_be_split_are_refused(connect):
    p = planner([{"sources": ["a", "b"], "constraint": "max(a.x) > min(b.y)", "on_fail": "REMOVE"}])
    for sql in ["SELECT id FROM a UNION SELECT id FROM b", "SELECT id FROM a EXCEPT SELECT id FROM b",
                "SELECT id FROM a INTERSECT SELECT id FROM b"]:
        with pytest.raises(veltrane.QuorvelRewriteError) as refused:
            p.transform_registered(sql)
        assert refused.value.kind == "unsupported_statement", sql


ORDERS = [(1, "EU", 60), (2, "EU", 70), (3, "US", 20), (4, "US", 150), (5, None, 5), (6, "APAC", 101)]


def load_orders(con):
    con.execute("CREATE TABLE orders (id INTEGER, r VARCHAR(10), amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", ORDERS)
    return con


@pytest.mark.parametrize("connect", engines(), ids=["duckdb", "sqlite"])
def test_carried_policies_keep_every_other_read_of_the_table(connect):
    # The aggregating side checks the groups of its derived table's rows; the
    # other side of the UNION and a scalar subquery read orders themselves
    # and keep the policy (on single rows, its per-row form).
    p = planner([{"sources": ["orders"], "constraint": "sum(amount) > 100", "on_fail": "REMOVE"}])
    con = load_orders(connect())
    cases = [
        ("SELECT r, sum(amount) FROM (SELECT * FROM orders) o GROUP BY r UNION ALL SELECT r, amount FROM orders",
         "SELECT r, sum(amount) FROM orders GROUP BY r HAVING sum(amount) > 100 "
         "UNION ALL SELECT r, amount FROM orders WHERE amount > 100"),
        ("SELECT r, count(*), (SELECT count(*) FROM orders) FROM (SELECT * FROM orders) o GROUP BY r",
         "SELECT r, count(*), (SELECT count(*) FROM orders HAVING sum(amount) > 100) FROM orders GROUP BY r "
         "HAVING sum(amount) > 100"),
        ("SELECT o.r, count(*) FROM (SELECT id, r, amount AS amt FROM orders WHERE id > 1) o GROUP BY o.r",
         "SELECT r, count(*) FROM orders WHERE id > 1 GROUP BY r HAVING sum(amount) > 100"),
    ]
    for sql, oracle in cases:
        rewritten = p.transform_registered(sql)
        assert rows(con, rewritten) == rows(con, oracle), (sql, rewritten)
