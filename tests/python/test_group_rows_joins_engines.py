"""Aggregate policies judged over groups whose rows are not the policed rows
as read: an outer join that may null-extend the policed table pads the
groups with rows count(*) counts, a semi or anti join keeps none of its rows
in any group, a NATURAL join would also match on the column a carried check
adds, and ClickHouse's WITH FILL adds rows to a derived table. Each such
statement is refused; the same joins with the policed table on the kept side
are rewritten and hold on DuckDB against the group oracle."""

import json

import pytest

import veltrane

duckdb = pytest.importorskip("duckdb")

CATALOG = {"tables": {"orders": {"columns": ["id", "customer", "amount"]}, "customers": {"columns": ["name"]}}}
ROWS = [(1, "a", 1), (2, "a", 2), (3, "a", 5), (4, "c", 500), (5, "b", 3), (6, "b", 4)]


@pytest.fixture(scope="module")
def con():
    con = duckdb.connect()
    con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", ROWS)
    con.execute("CREATE TABLE customers (name VARCHAR)")
    con.execute("INSERT INTO customers VALUES ('a'), ('b'), ('c'), ('q')")
    return con


def planner(constraint, dialect="duckdb"):
    p = veltrane.PyPlanner()
    p.sync_catalog(json.dumps(dict(CATALOG, dialect=dialect)))
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint, "on_fail": "REMOVE"}]))
    return p


REFUSED = [
    # (dialect, constraint, statement)
    ("duckdb", "count(*) >= 3", "SELECT coalesce(o.customer, p.k) AS g, count(*) FROM orders o "
                                "FULL JOIN (SELECT 'c' AS k FROM range(5)) p ON false GROUP BY g"),
    ("duckdb", "count(*) >= 2", "SELECT customer, count(*) FROM orders o RIGHT JOIN range(10) r ON o.id = r.range "
                                "GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "SELECT customer, count(*) FROM range(10) r LEFT JOIN orders o ON o.id = r.range "
                                "GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "SELECT customer, count(*) FROM (SELECT * FROM orders) o RIGHT JOIN range(10) r "
                                "ON o.id = r.range GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "WITH d AS (SELECT * FROM orders) SELECT customer, count(*) FROM range(10) r "
                                "LEFT JOIN d ON d.id = r.range GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "SELECT customer, count(*) FROM range(10) r LEFT JOIN (customers c JOIN orders o "
                                "ON o.customer = c.name) ON o.id = r.range GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "SELECT customer, count(*) FROM orders o POSITIONAL JOIN range(10) r GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "SELECT name, count(*) FROM customers SEMI JOIN orders ON customer = name GROUP BY name"),
    ("duckdb", "sum(orders.amount) > 4", "SELECT name, count(*) FROM customers ANTI JOIN (SELECT * FROM orders) o "
                                         "ON customer = name GROUP BY name"),
    ("clickhouse", "count(*) >= 2", "SELECT name, count(*) FROM customers LEFT SEMI JOIN orders ON customer = name "
                                    "GROUP BY name"),
    ("postgres", "count(*) >= 2", "SELECT customer, count(*) FROM generate_series(0, 9) r(k) LEFT JOIN orders o "
                                  "ON o.id = r.k GROUP BY customer"),
    ("duckdb", "avg(orders.amount) < 3.5", "SELECT customer, count(*) FROM (SELECT customer FROM orders) a "
                                           "NATURAL JOIN (SELECT customer FROM orders) b GROUP BY customer"),
    ("duckdb", "avg(orders.amount) < 3.5", "WITH a AS (SELECT customer FROM orders) SELECT customer, count(*) "
                                           "FROM a NATURAL JOIN (SELECT customer FROM orders) b GROUP BY customer"),
]


@pytest.mark.parametrize("dialect,constraint,sql", REFUSED)
def test_groups_that_do_not_hold_the_policed_rows_as_read_are_refused(dialect, constraint, sql):
    with pytest.raises(veltrane.QuorvelRewriteError):
        planner(constraint, dialect).transform_registered(sql, dialect=dialect)


def test_with_fill_in_a_derived_table_carries_no_group_check():
    sql = ("SELECT customer, count(*) FROM (SELECT id, customer FROM orders ORDER BY id WITH FILL FROM 0 TO 10) d "
           "GROUP BY customer")
    out = planner("count(*) >= 2", "clickhouse").transform_registered(sql, dialect="clickhouse")
    assert "HAVING" not in out.upper()


KEPT_SIDE = [
    "SELECT o.customer, count(*) AS n FROM orders o LEFT JOIN customers c ON c.name = o.customer GROUP BY o.customer",
    "SELECT d.customer, count(*) AS n FROM (SELECT customer FROM orders) d LEFT JOIN customers c "
    "ON c.name = d.customer GROUP BY d.customer",
    "WITH d AS (SELECT customer FROM orders) SELECT d.customer, count(*) AS n FROM d "
    "LEFT JOIN customers c ON c.name = d.customer GROUP BY d.customer",
    "SELECT customer, count(*) AS n FROM orders SEMI JOIN customers ON customer = name GROUP BY customer",
]


@pytest.mark.parametrize("sql", KEPT_SIDE)
def test_the_policed_table_on_the_kept_side_is_judged_over_its_groups(con, sql):
    rewritten = planner("count(*) >= 2").transform_registered(sql, dialect="duckdb")
    got = sorted(con.execute(rewritten).fetchall())
    # the oracle: the groups of fewer than two orders gone
    want = sorted(row for row in con.execute(sql).fetchall() if row[1] >= 2)
    assert got == want
    assert ("c", 1) not in got


# Aggregates that skip NULLs see no padding row: the policy is judged over
# the groups of an outer join whichever side the policed table is on.
NULL_SKIPPING = [
    ("sum(orders.amount) > 4", "sum(o.amount) > 4"),
    ("count(DISTINCT orders.id) >= 2", "count(DISTINCT o.id) >= 2"),
    ("max(orders.amount) < 100", "max(o.amount) < 100"),
]


@pytest.mark.parametrize("constraint,having", NULL_SKIPPING)
def test_null_skipping_aggregates_hold_over_an_outer_join_that_pads_the_table(con, constraint, having):
    sql = "SELECT c.name, count(o.id) AS n FROM customers c LEFT JOIN orders o ON o.customer = c.name GROUP BY c.name"
    rewritten = planner(constraint).transform_registered(sql, dialect="duckdb")
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(sql + " HAVING " + having).fetchall())
