"""Policies carried out of derived tables, judged by DuckDB and SQLite: an
aggregating query over a derived table, after the derived-policy pass, gives
exactly the groups of the same query written over the policed table directly
with the policy's constraint checked per group, i.e. the groups whose rows
pass the policy as a whole."""

import sqlite3
import subprocess

import pytest

from build_tools import tool_binary
from pair_engines import pair_fixture
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")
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
    ("SELECT status, count(*) FROM (SELECT status, id, amount FROM orders ORDER BY id) o GROUP BY status",
     "SELECT status, count(*) FROM orders GROUP BY status HAVING {policy}"),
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
    assert answers[0] == ["ok", "SELECT count(*) FROM (SELECT * FROM orders) AS o HAVING count(*) >= 3"]
    # (a column of the statement's own named like the hidden one: the hidden
    # one takes the next name, first, where the wildcard may bring one)
    assert answers[1] == ["ok", "SELECT count(*) FROM (SELECT orders.amount AS __quorvel_filter_policy_0_orders_amount_2, "
                                "1 AS __quorvel_filter_policy_0_orders_amount, * FROM orders) AS o "
                                "HAVING sum(o.__quorvel_filter_policy_0_orders_amount_2) > 1"]
    assert answers[2] == ["error", "unsupported query form: partial-push policy constraint uses unsupported "
                                   "comparison operator"]


# A derived table whose rows are not its table's rows one by one (windows,
# row limits, QUALIFY, LIMIT BY, DISTINCT ON, a call or join that repeats
# rows) reads the failing groups' rows before an outer HAVING could drop
# them: the policy stays where the table is read. Judged on a pair of
# databases that differ only in rows of failing groups (each row of them
# also fails the per-row form): the rewrite gives the same rows over both,
# those of the statement over the passing rows alone.
PAIR_POLICY = "sum(orders.amount) > 100"
PASSING_ROWS = [(2, "b", 200), (3, "c", 300), (5, "d", 150), (6, "b", 250)]
FAILING_ROWS = [(1, "a", 50), (4, "a", 40), (7, "e", 10)]
EVERY = ("duckdb", "sqlite", "postgres", "clickhouse")
OUTER = "SELECT c, count(*) AS k, max(x) AS x FROM ({}) d GROUP BY c"
ROW_READING_FORMS = [
    ("SELECT customer AS c, amount, count(*) OVER () AS x FROM orders", EVERY),
    ("SELECT customer AS c, amount, lag(customer) OVER (ORDER BY customer, id) AS x FROM orders", EVERY),
    ("SELECT customer AS c, amount, sum(amount) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS x "
     "FROM orders", EVERY),
    ("SELECT customer AS c, amount, count(*) OVER w AS x FROM orders WINDOW w AS (ORDER BY id)",
     ("duckdb", "sqlite", "postgres")),
    ("SELECT customer AS c, amount, id AS x FROM orders ORDER BY row_number() OVER (ORDER BY id) LIMIT 3",
     ("duckdb", "sqlite", "postgres")),
    ("SELECT customer AS c, amount, id AS x FROM orders ORDER BY id LIMIT 3", EVERY),
    ("SELECT customer AS c, amount, id AS x FROM orders ORDER BY id LIMIT 100 OFFSET 2", EVERY),
    ("SELECT customer AS c, amount, id AS x FROM orders ORDER BY id OFFSET 2", ("duckdb", "postgres")),
    ("SELECT customer AS c, amount, id AS x FROM orders ORDER BY customer FETCH FIRST 3 ROWS WITH TIES",
     ("postgres",)),
    ("SELECT customer AS c, amount, id AS x FROM orders ORDER BY customer LIMIT 3 WITH TIES", ("clickhouse",)),
    ("SELECT customer AS c, amount, id AS x FROM orders ORDER BY id LIMIT 1 BY amount > 100", ("clickhouse",)),
    ("SELECT customer AS c, amount, id AS x FROM orders QUALIFY row_number() OVER (ORDER BY id) <= 3",
     ("duckdb", "clickhouse")),
    ("SELECT DISTINCT ON (amount > 100) customer AS c, amount, id AS x FROM orders ORDER BY amount > 100, id",
     ("duckdb", "postgres")),
    ("SELECT customer AS c, amount, unnest([1, 2, 3]) AS x FROM orders", ("duckdb",)),
    ("SELECT customer AS c, amount, unnest(ARRAY[1, 2, 3]) AS x FROM orders", ("postgres",)),
    ("SELECT customer AS c, amount, generate_series(1, 3) AS x FROM orders", ("postgres",)),
    ("SELECT customer AS c, amount, arrayJoin([1, 2, 3]) AS x FROM orders", ("clickhouse",)),
    ("SELECT customer AS c, amount, k AS x FROM orders ARRAY JOIN [1, 2, 3] AS k", ("clickhouse",)),
]


pairs = pair_fixture(PASSING_ROWS, FAILING_ROWS)


def pair_planner():
    return make_planner(("orders", PAIR_POLICY))


ROW_READING = [(inner, engine) for inner, engines in ROW_READING_FORMS for engine in engines]


@pytest.mark.parametrize("inner,engine", ROW_READING, ids=[f"{e}-{i[40:90]}" for i, e in ROW_READING])
@pytest.mark.parametrize("statement", ["{}", "WITH w AS ({}) SELECT * FROM w"], ids=["select", "cte"])
def test_a_derived_table_that_reads_across_rows_keeps_the_policy(inner, engine, statement, pairs):
    sql = statement.format(OUTER.format(inner))
    rewritten = pair_planner().transform_registered(sql, dialect=engine)
    assert "HAVING" not in rewritten, rewritten  # not lifted into the outer groups
    passing, every = pairs(engine)
    assert every(sql) != passing(sql), "the data must tell the failing groups apart"
    assert every(rewritten) == passing(rewritten) == passing(sql), rewritten


def test_a_derived_table_that_reads_across_rows_keeps_the_policy_in_the_tool():
    # (The tool reads DuckDB's grammar, which has no ClickHouse clauses, and
    # judges calls as DuckDB does: its generate_series gives one list per row.)
    list_call = "SELECT customer AS c, amount, generate_series(1, 3) AS x FROM orders"
    forms = [inner for inner, engines in ROW_READING_FORMS if engines != ("clickhouse",) and inner != list_call]
    answers = carried([("orders", PAIR_POLICY, OUTER.format(inner)) for inner in forms])
    assert [status for status, _ in answers] == ["skip"] * len(forms), answers
    assert carried([("orders", PAIR_POLICY, OUTER.format(list_call))])[0][0] == "ok"
    answers = carried([("orders", PAIR_POLICY, OUTER.format("SELECT customer AS c, amount, id AS x FROM orders "
                                                            "ORDER BY id"))])
    assert answers[0][0] == "ok", answers
