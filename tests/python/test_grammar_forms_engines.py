"""Forms that one engine reads and the other grammars need not: PostgreSQL's
LIMIT ALL, ONLY t and ONLY (t), LATERAL f(...) and LATERAL unnest(...), ROWS
FROM (...), GROUP BY DISTINCT and GROUP BY ALL before the items, and quoted
aliases that differ from a bare one only in letter case; DuckDB's LIMIT ALL,
* RENAME (...) and AS 'alias'; SQLite's string aliases; ClickHouse's ORDER BY
... WITH FILL. Each statement is rewritten under a per-row REMOVE policy on
`orders` and judged on its engine: its rows are those of the oracle, the
statement asked of the table without the rows the policy removes, and differ
from the statement's own rows."""

import json

import pytest

import test_derived_wildcards_engines as wildcards  # its runners over a setup of ours
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

# Order 3 (500) fails `orders.amount < 100`; PostgreSQL also has a child
# table of `orders` (inheritance), whose rows ONLY leaves out.
ORDERS = [(1, "a", 50), (2, "a", 70), (3, "b", 500), (4, "c", 30)]
SETUP = ["CREATE TABLE orders (id INTEGER, customer VARCHAR(8), amount INTEGER)",
         "INSERT INTO orders VALUES " + ", ".join(f"({i}, '{c}', {a})" for i, c, a in ORDERS)]
POSTGRES_SETUP = SETUP + ["CREATE TABLE orders_2 () INHERITS (orders)",
                          "INSERT INTO orders_2 VALUES (7, 'd', 60), (8, 'd', 900)"]
KEPT = "(SELECT * FROM orders WHERE amount < 100)"

# (engine, statement, oracle)
CASES = [
    ("postgres", "SELECT id FROM orders LIMIT ALL", "SELECT id FROM orders WHERE amount < 100"),
    ("postgres", "SELECT id FROM orders ORDER BY id LIMIT ALL OFFSET 1",
     "SELECT id FROM orders WHERE amount < 100 ORDER BY id OFFSET 1"),
    ("duckdb", "SELECT id FROM orders LIMIT ALL", "SELECT id FROM orders WHERE amount < 100"),
    ("postgres", "SELECT id FROM ONLY orders", "SELECT id FROM ONLY orders WHERE amount < 100"),
    ("postgres", "SELECT id FROM ONLY (orders)", "SELECT id FROM ONLY orders WHERE amount < 100"),
    ("postgres", "SELECT o.id FROM ONLY (orders) AS o WHERE o.id > 1",
     "SELECT id FROM ONLY orders WHERE amount < 100 AND id > 1"),
    ("postgres", "SELECT count(*) FROM ONLY orders JOIN orders AS a ON a.id = orders.id",
     "SELECT count(*) FROM (SELECT * FROM ONLY orders WHERE amount < 100) AS o "
     "JOIN (SELECT * FROM orders WHERE amount < 100) AS a ON a.id = o.id"),
    ("postgres", "SELECT o.id, g.k FROM orders AS o, LATERAL generate_series(1, o.id) AS g(k)",
     "SELECT o.id, g.k FROM (SELECT * FROM orders WHERE amount < 100) AS o, generate_series(1, o.id) AS g(k)"),
    ("postgres", "SELECT o.id, r.k FROM orders AS o, LATERAL ROWS FROM (generate_series(1, o.id)) AS r(k)",
     "SELECT o.id, r.k FROM (SELECT * FROM orders WHERE amount < 100) AS o, generate_series(1, o.id) AS r(k)"),
    ("postgres", "SELECT r.k, r.n FROM ROWS FROM (generate_series(1, (SELECT max(id) FROM orders))) "
     "WITH ORDINALITY AS r(k, n)", "SELECT k, k FROM generate_series(1, (SELECT max(id) FROM "
     "(SELECT * FROM orders WHERE amount < 100) AS o)) AS g(k)"),
    ("postgres", "SELECT o.id, z FROM orders AS o, LATERAL unnest(ARRAY[o.id, 10]) AS z",
     f"SELECT o.id, z FROM {KEPT} AS o, unnest(ARRAY[o.id, 10]) AS z"),
    ("postgres", "SELECT o.id, u.z, u.n FROM orders AS o CROSS JOIN LATERAL unnest(ARRAY[o.id]) WITH ORDINALITY "
     "AS u(z, n)", f"SELECT o.id, o.id, 1 FROM {KEPT} AS o"),
    ("postgres", "SELECT customer, count(*) FROM orders GROUP BY DISTINCT customer",
     f"SELECT customer, count(*) FROM {KEPT} AS o GROUP BY customer"),
    ("postgres", "SELECT customer, id > 1, count(*) FROM orders GROUP BY DISTINCT ROLLUP (customer), "
     "ROLLUP (customer, id > 1)", f"SELECT customer, id > 1, count(*) FROM {KEPT} AS o "
     "GROUP BY GROUPING SETS ((customer, id > 1), (customer), ())"),
    ("postgres", "SELECT customer FROM orders GROUP BY ALL customer",
     f"SELECT customer FROM {KEPT} AS o GROUP BY customer"),
    # "A" and a are two names on PostgreSQL
    ("postgres", 'SELECT "A".id, a.amount FROM orders AS "A" JOIN orders AS a ON a.id = "A".id',
     f"SELECT x.id, y.amount FROM {KEPT} AS x JOIN {KEPT} AS y ON y.id = x.id"),
    ("postgres", 'SELECT "O".id FROM orders AS "O" WHERE "O".id IN (SELECT o.id FROM orders AS o)',
     f"SELECT id FROM {KEPT} AS x WHERE id IN (SELECT id FROM {KEPT} AS y)"),
    ("postgres", 'SELECT "A".id, a.n FROM orders AS "A" JOIN (SELECT 3 AS id, 2 AS n) AS a ON a.id = "A".id',
     f"SELECT x.id, 2 FROM {KEPT} AS x WHERE x.id = 3"),
    ("postgres", 'SELECT "Ab".id FROM orders AS "Ab", orders AS "aB", orders AS ab '
     'WHERE "aB".id = "Ab".id AND ab.id = "Ab".id', f"SELECT id FROM {KEPT} AS x"),
    ("duckdb", "SELECT * RENAME (amount AS paid) FROM orders",
     "SELECT id, customer, amount AS paid FROM orders WHERE amount < 100"),
    ("duckdb", "SELECT o.* EXCLUDE (customer) RENAME (id AS n, amount AS paid) FROM orders AS o",
     "SELECT id AS n, amount AS paid FROM orders WHERE amount < 100"),
    ("duckdb", "SELECT o.id FROM orders AS 'o'", "SELECT id FROM orders WHERE amount < 100"),
    ("sqlite", "SELECT o.id FROM orders AS 'o'", "SELECT id FROM orders WHERE amount < 100"),
    ("sqlite", "SELECT o.id FROM orders 'o' JOIN orders AS 'O p' ON \"O p\".id = o.id",
     "SELECT id FROM orders WHERE amount < 100"),
    ("sqlite", "SELECT d.id FROM (SELECT id FROM orders) 'd'", "SELECT id FROM orders WHERE amount < 100"),
    ("clickhouse", "SELECT id, amount FROM orders ORDER BY id WITH FILL FROM 0 TO 6 STEP 1",
     "SELECT id, amount FROM orders WHERE amount < 100 ORDER BY id WITH FILL FROM 0 TO 6 STEP 1"),
    ("clickhouse", "SELECT id, amount FROM orders ORDER BY id DESC WITH FILL, amount",
     "SELECT id, amount FROM orders WHERE amount < 100 ORDER BY id DESC WITH FILL, amount"),
]


def planner():
    return make_planner(("orders", "orders.amount < 100"))


def duckdb_names(sql):
    """The names of the columns DuckDB gives the statement's result."""
    con = duckdb.connect()
    for s in SETUP:
        con.execute(s)
    return [d[0] for d in con.execute(sql).description]


@pytest.fixture(scope="module")
def engines(request):
    made = {}

    def get(name):
        if name not in made:
            made[name] = {
                "duckdb": lambda: wildcards.duckdb_run(SETUP),
                "sqlite": lambda: wildcards.sqlite_run(SETUP),
                "clickhouse": lambda: wildcards.clickhouse_run(SETUP, "grammar_forms"),
                "postgres": lambda: wildcards.postgres_run(request.getfixturevalue("cluster"), POSTGRES_SETUP,
                                                           "grammar_forms")}[name]()
        return made[name]
    return get


@pytest.mark.parametrize("engine,sql,oracle", CASES, ids=[f"{e}-{s[:60]}" for e, s, _ in CASES])
def test_the_form_is_read_and_policed_on_its_engine(engine, sql, oracle, engines):
    rewritten = planner().transform_registered(sql, dialect=engine)
    run = engines(engine)
    got = run(rewritten)
    assert got == run(oracle), rewritten
    assert got != run(sql), "the data must tell the policy's rows apart"
    if engine == "duckdb":  # the columns keep the names the statement gives them
        assert duckdb_names(rewritten) == duckdb_names(oracle), rewritten


# Under `sum(orders.amount) > 100` a derived table read through * RENAME gets
# the column its check sums; the outer star is listed as the statement's own
# columns under the names it renames them to.
RENAMED = [
    ("SELECT * RENAME (customer AS who) FROM (SELECT customer FROM orders) AS t GROUP BY customer",
     "SELECT customer AS who FROM orders GROUP BY customer HAVING sum(amount) > 100"),
    ("SELECT t.* RENAME (customer AS who, n AS m) FROM (SELECT customer, count(*) AS n FROM orders GROUP BY customer) "
     "AS t GROUP BY t.customer, t.n",
     "SELECT customer AS who, count(*) AS m FROM orders GROUP BY customer HAVING sum(amount) > 100"),
]


@pytest.mark.parametrize("sql,oracle", RENAMED, ids=[s[:60] for s, _ in RENAMED])
def test_a_renaming_star_over_a_checked_derived_table_keeps_its_names(sql, oracle, engines):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "sum(orders.amount) > 100",
                                         "on_fail": "REMOVE"}]))
    if oracle is None:
        with pytest.raises(veltrane.QuorvelRewriteError):
            p.transform_registered(sql)
        return
    rewritten = p.transform_registered(sql)
    run = engines("duckdb")
    assert run(rewritten) == run(oracle) != run(sql), rewritten
    assert duckdb_names(rewritten) == duckdb_names(oracle), rewritten


# The checks of the rows a LIMIT chooses would judge the rows WITH FILL adds
# as read ones (a filled row holds no table's values): refused.
@pytest.mark.parametrize("on_fail", ["KILL", "REMOVE"])
@pytest.mark.parametrize("constraint", ["orders.amount > 10", "sum(orders.amount) > 10"])
def test_a_limited_query_with_fill_is_refused_where_its_rows_are_checked(constraint, on_fail):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint, "on_fail": on_fail}]))
    sql = "SELECT id FROM orders ORDER BY id WITH FILL FROM 0 TO 9 LIMIT 3"
    try:
        rewritten = p.transform_registered(sql, dialect="clickhouse")
    except veltrane.QuorvelRewriteError as e:
        assert "WITH FILL" in str(e)
        return
    assert "__quorvel_limited" not in rewritten, rewritten  # checked where the table is read
