"""Statement forms whose reads hide in new places, under a per-row REMOVE
policy on orders: a data-modifying CTE and WITH clauses before INSERT, UPDATE,
DELETE and MERGE are refused wherever the policed table is read in a way the
rewrite cannot filter; PIVOT and UNPIVOT sources (statements and FROM forms)
are filtered, and DuckDB judges the rows: the rewritten query over all rows
gives the original query's rows over the rows that pass."""

import json

import pytest

veltrane = pytest.importorskip("veltrane")

POLICY = {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "REMOVE"}
ROWS = [(1, "a", 2000, 50), (2, "a", 2010, 200), (3, "b", 2000, 300), (4, "b", 2010, 90), (5, "c", 2000, 150)]


def planner():
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([POLICY]))
    return p


REFUSED = [
    # The DELETE inside the CTE reads orders while the query returns its rows.
    ("postgres", "WITH d AS (DELETE FROM orders WHERE id > 1 RETURNING *) SELECT * FROM d",
     "data-modifying WITH"),
    ("postgres", "WITH u AS (UPDATE orders SET amount = 0 RETURNING *) SELECT sum(amount) FROM u",
     "data-modifying WITH"),
    ("postgres", "WITH i AS (INSERT INTO log SELECT * FROM orders RETURNING *) SELECT count(*) FROM i",
     "data-modifying WITH"),
    # A data-modifying CTE beside a policed read.
    ("postgres", "WITH d AS (DELETE FROM other RETURNING *) SELECT * FROM d, orders", "data-modifying WITH"),
    ("postgres", "WITH x AS (SELECT * FROM orders) DELETE FROM t WHERE id IN (SELECT id FROM x)",
     "outside its target"),
    ("duckdb", "WITH x AS (SELECT * FROM orders) DELETE FROM t WHERE id IN (SELECT id FROM x)",
     "outside its target"),
    ("postgres", "WITH d AS (DELETE FROM orders RETURNING *) DELETE FROM t WHERE id IN (SELECT id FROM d)",
     "outside its target"),
    ("postgres", "MERGE INTO t USING s JOIN orders ON s.id = orders.id ON t.id = s.id WHEN MATCHED THEN DELETE",
     "refused"),
    # A CTE that hides the policed table's name is not the table; the table
    # is not read at all, so nothing is left unapplied, but nothing is
    # filtered either: the statement is refused rather than guessed at.
    ("duckdb", "WITH orders AS (SELECT 1 AS amount) INSERT INTO t SELECT * FROM orders", "refused"),
]


@pytest.mark.parametrize("dialect,sql,message", REFUSED)
def test_reads_the_rewrite_cannot_filter_are_refused(dialect, sql, message):
    with pytest.raises(veltrane.QuorvelRewriteError, match=message):
        planner().transform_registered(sql, dialect=dialect)


# A policy whose sink a data-modifying CTE writes, whatever the statement
# around it (a query, another write, a write of another table), holds as it
# holds over that write made alone: the CTE's reads cannot be filtered, so the
# statement is refused. A data-modifying CTE writing another table is not its
# business.
SINK_POLICY = {"sources": ["orders"], "sink": "archive", "constraint": "orders.amount > 100", "on_fail": "REMOVE"}
SINK_WRITES_IN_CTES = [
    ("WITH x AS (INSERT INTO archive SELECT * FROM orders RETURNING id) SELECT 1", True),
    ("WITH x AS (INSERT INTO archive SELECT * FROM orders) SELECT 1", True),
    ("WITH x AS (INSERT INTO main.archive SELECT * FROM orders) SELECT 1", True),
    ("WITH x AS (UPDATE archive SET amount = (SELECT sum(amount) FROM orders) RETURNING id) SELECT count(*) FROM x",
     True),
    ("WITH x AS (INSERT INTO archive SELECT * FROM orders) INSERT INTO cust VALUES ('q', 1)", True),
    ("WITH x AS (INSERT INTO archive SELECT * FROM orders) UPDATE cust SET tier = 1", True),
    ("WITH x AS (INSERT INTO archive SELECT * FROM orders) DELETE FROM cust WHERE false", True),
    ("WITH x AS (INSERT INTO cust VALUES ('q', 1)) SELECT id FROM archive", False),
]


@pytest.mark.parametrize("sql,refused", SINK_WRITES_IN_CTES)
def test_a_data_modifying_cte_writing_a_policy_sink(sql, refused):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([SINK_POLICY]))
    if refused:
        with pytest.raises(veltrane.QuorvelRewriteError, match="data-modifying WITH"):
            p.transform_registered(sql, dialect="postgres")
    else:
        assert p.transform_registered(sql, dialect="postgres") == sql


# The query of a statement-level CTE is rewritten like any query: what the
# statement reads through the CTE has only the passing rows.
CTE_FILTERED = [
    ("postgres", "WITH x AS (SELECT * FROM orders) UPDATE t SET a = 1 FROM x WHERE t.id = x.id"),
    ("duckdb", "WITH x AS (SELECT * FROM orders) MERGE INTO t USING x ON t.id = x.id WHEN MATCHED THEN DELETE"),
]


@pytest.mark.parametrize("dialect,sql", CTE_FILTERED)
def test_statement_ctes_read_the_passing_rows(dialect, sql):
    rewritten = planner().transform_registered(sql, dialect=dialect)
    assert rewritten.startswith("WITH x AS (SELECT * FROM orders WHERE orders.amount > 100) "), rewritten


FILTERED = [
    "PIVOT orders ON year USING sum(amount) GROUP BY customer",
    "PIVOT orders ON year IN (2000, 2010) USING sum(amount) AS total, count(*) AS n GROUP BY customer",
    "PIVOT orders ON customer USING max(amount)",
    "UNPIVOT orders ON year, amount INTO NAME k VALUE v",
    "SELECT * FROM orders PIVOT (sum(amount) FOR year IN (2000, 2010) GROUP BY customer)",
    "SELECT * FROM orders o UNPIVOT (v FOR k IN (year, amount))",
    "WITH p AS (PIVOT orders ON year USING sum(amount) GROUP BY customer) SELECT * FROM p",
    "SELECT * FROM (PIVOT orders ON customer USING count(*)) AS p",
    "WITH x AS (SELECT * FROM orders) PIVOT x ON year USING sum(amount) GROUP BY customer",
]


@pytest.mark.parametrize("sql", FILTERED)
def test_pivot_sources_are_filtered(sql):
    duckdb = pytest.importorskip("duckdb")
    rewritten = planner().transform_query(sql)

    def rows(query, where):
        con = duckdb.connect()
        con.execute("CREATE TABLE all_orders (id INTEGER, customer VARCHAR, year INTEGER, amount INTEGER)")
        con.executemany("INSERT INTO all_orders VALUES (?, ?, ?, ?)", ROWS)
        con.execute(f"CREATE TABLE orders AS SELECT * FROM all_orders WHERE {where}")
        cursor = con.execute(query)
        columns = [d[0] for d in cursor.description]
        return columns, sorted(cursor.fetchall(), key=repr)

    assert rows(rewritten, "TRUE") == rows(sql, "amount > 100"), rewritten
    assert rows(sql, "TRUE") != rows(sql, "amount > 100")
