"""Queries judged inside queries that are judged themselves, and the clauses
that read a wrap's rows from outside it, on DuckDB, SQLite, PostgreSQL and
ClickHouse (chDB).

A RELATION UDF policy has each query that reads its source judged as one
batch: `pass_clean` lets a batch's rows through only when none of them fails
`orders.amount > 100`. A subquery, a derived table or a CTE body is a query of
its own and is judged by itself; the query around it is judged too. Every
statement is run on two databases that differ only in the values of one row
the policy hides: on the clean one (the row passes) the rewrite returns what
the statement returns, on the dirty one what the statement returns with each
judged query that reads the failing row returning nothing (a scalar subquery
then reads NULL).

A KILL or UDF policy wraps the SELECT it judges; ClickHouse's LIMIT BY and an
ORDER BY of the query are read outside the wrap, over the wrap's outputs. A
key that no output carries, or that groups or windows (an aggregate,
GROUPING, a window call), has no meaning there, and the statement is refused;
every other statement runs and returns the original's rows when no row fails,
and stops when one does."""


import pytest

from policy_hunt import run
from test_action_forms_engines import engine  # noqa: F401 (the fixture)
from test_limit_oracle_engines import define_relation_udf
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")

CLEAN = [(1, "a", 150, "EU"), (2, "b", 200, "US"), (3, "c", 300, "EU"), (7, "d", 120, "EU"), (8, "e", 500, "US")]
# order 7 fails the policy; its other values stay
DIRTY = [row if row[0] != 7 else (7, "d", 10, "EU") for row in CLEAN]
CATALOG = {"tables": {"orders": {"columns": ["id", "customer", "amount", "region"]},
                      "cust": {"columns": ["name", "tier"]}}}
CUST = [("a", 1), ("b", 2), ("c", 3), ("d", 4), ("e", 5)]
ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]


def database(engine, orders, cust=CUST):
    con = engine.connect()
    con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR(5), amount INTEGER, region VARCHAR(5))")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", orders)
    con.execute("CREATE TABLE cust (name VARCHAR(5), tier INTEGER)")
    con.executemany("INSERT INTO cust VALUES (?, ?)", cust)
    if engine.name != "clickhouse":
        define_relation_udf(con, engine.name)
    else:
        con.session.query("CREATE FUNCTION IF NOT EXISTS pass_clean AS (v) -> NOT ifNull(v, true)")
        # (not folded: the call stops the query only when it is made)
        con.session.query("CREATE FUNCTION IF NOT EXISTS quorvel_kill AS () -> "
                          "throwIf(rand() >= 0, 'policy violated')")
    return con


def transform(constraint, on_fail, sql, dialect, source="orders"):
    return make_planner((source, constraint, on_fail), catalog=CATALOG).transform_registered(sql, dialect=dialect)


def rows_on(engine, orders, sql, cust=CUST):
    con = database(engine, orders, cust)
    try:
        return run(con, sql, engine.errors)
    finally:
        con.close()


# (statement, what it returns on the dirty data: the same statement with
# each judged query that reads the failing row returning nothing)
NESTED = [
    # a scalar subquery in the projection, the outer query filtered past the
    # failing row: the inner batch fails, the outer one passes
    ("SELECT id, (SELECT max(amount) FROM orders) AS m FROM orders WHERE amount > 100",
     "SELECT id, NULL AS m FROM orders WHERE amount > 100"),
    # the inner batch filtered past it, the outer one not
    ("SELECT id, (SELECT max(amount) FROM orders WHERE region = 'US') AS m FROM orders",
     "SELECT id FROM orders WHERE false"),
    ("SELECT id FROM orders WHERE region = 'US' AND amount <= (SELECT max(amount) FROM orders)",
     "SELECT id FROM orders WHERE false"),
    ("SELECT id FROM orders WHERE amount > 100 AND amount < (SELECT max(amount) FROM orders WHERE amount > 100)",
     "SELECT id FROM orders WHERE amount > 100 AND amount < 500"),
    # a derived table and a CTE body, judged inside the judged query
    ("SELECT d.id, d.amount FROM (SELECT id, amount FROM orders WHERE region = 'US') AS d, orders "
     "WHERE orders.id = d.id",
     "SELECT d.id, d.amount FROM (SELECT id, amount FROM orders WHERE region = 'US') AS d, orders "
     "WHERE orders.id = d.id"),
    ("WITH big AS (SELECT id, amount FROM orders WHERE amount > 100) SELECT big.id FROM big, orders "
     "WHERE orders.id = big.id AND orders.region = 'US'",
     "WITH big AS (SELECT id, amount FROM orders WHERE amount > 100) SELECT big.id FROM big, orders "
     "WHERE orders.id = big.id AND orders.region = 'US'"),
    ("WITH every AS (SELECT id, amount FROM orders) SELECT every.id FROM every, orders "
     "WHERE orders.id = every.id AND orders.region = 'US'",
     "SELECT id FROM orders WHERE false"),
    # judged queries side by side that read a judged CTE
    ("WITH big AS (SELECT id, amount FROM orders WHERE amount > 100) SELECT x.id FROM "
     "(SELECT big.id FROM big, orders WHERE orders.id = big.id) AS x, "
     "(SELECT big.id FROM big, orders WHERE orders.id = big.id AND orders.region = 'EU') AS y WHERE x.id = y.id",
     "SELECT id FROM orders WHERE amount > 100 AND region = 'EU'"),
    ("WITH every AS (SELECT id, amount FROM orders) SELECT x.id FROM "
     "(SELECT every.id FROM every, orders WHERE orders.id = every.id AND orders.amount > 100) AS x, "
     "(SELECT every.id FROM every, orders WHERE orders.id = every.id AND orders.region = 'EU') AS y "
     "WHERE x.id = y.id",
     "SELECT id FROM orders WHERE false"),
    # two levels of scalar subqueries: the innermost batch passes, the
    # middle one reads the failing row
    ("SELECT id FROM orders WHERE amount > 100 AND amount >= (SELECT min(amount) FROM orders WHERE amount < "
     "(SELECT min(amount) FROM orders WHERE region = 'US'))",
     "SELECT id FROM orders WHERE false"),
    ("SELECT id FROM orders WHERE amount > 100 AND amount >= (SELECT min(amount) FROM orders WHERE amount > "
     "(SELECT min(amount) FROM orders WHERE region = 'US'))",
     "SELECT id FROM orders WHERE amount > 100 AND amount >= 300"),
]


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("sql,dirty_form", NESTED, ids=range(len(NESTED)))
def test_a_judged_query_inside_a_judged_query(engine, sql, dirty_form):
    rewritten = transform("orders.amount > 100", "RELATION UDF pass_clean", sql, engine.dialect)
    clean = rows_on(engine, CLEAN, sql)
    assert clean[0] == "rows", clean
    assert rows_on(engine, CLEAN, rewritten) == clean, rewritten
    want = rows_on(engine, DIRTY, dirty_form)
    assert want[0] == "rows", want
    assert rows_on(engine, DIRTY, rewritten) == want, rewritten


# Correlated subqueries judged by themselves: ClickHouse cannot run the
# judgement's join there, and refuses with the cause; the others judge it.
# (statement, what it returns on the dirty data)
CORRELATED = [
    ("SELECT id FROM cust, orders WHERE orders.customer = cust.name AND orders.amount >= "
     "(SELECT max(o.amount) FROM orders AS o WHERE o.customer = cust.name)",
     # (customer d's batch fails: its order meets no value and leaves the
     # outer batch, which then passes)
     "SELECT id FROM orders WHERE id <> 7"),
    # the outer query reads no orders: each customer's own batch is judged
    ("SELECT name FROM cust WHERE (SELECT count(*) FROM orders WHERE orders.customer = name) >= 1",
     "SELECT name FROM cust WHERE name <> 'd'"),
]


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("sql,dirty_form", CORRELATED, ids=range(len(CORRELATED)))
def test_a_judged_correlated_subquery(engine, sql, dirty_form):
    try:
        rewritten = transform("orders.amount > 100", "RELATION UDF pass_clean", sql, engine.dialect)
    except veltrane.QuorvelRewriteError as error:
        assert engine.name == "clickhouse", error
        assert "relation UDF resolution of a subquery that reads columns of the query around it, on ClickHouse" \
            in str(error), error
        return
    assert engine.name != "clickhouse", rewritten
    clean = rows_on(engine, CLEAN, sql)
    assert clean[0] == "rows" and clean[1], clean
    assert rows_on(engine, CLEAN, rewritten) == clean, rewritten
    assert rows_on(engine, DIRTY, rewritten) == rows_on(engine, DIRTY, dirty_form), rewritten


# LIMIT BY over a KILL wrap (ClickHouse): the keys read the wrap's outputs,
# and the kill judges the rows the LIMIT BY keeps of each key (whether order
# 7 is among them).
LIMITED_BY = [
    ("SELECT o.id, o.region FROM orders AS o ORDER BY o.id LIMIT 1 BY o.region", False),
    ("SELECT o.id, o.region AS r FROM orders AS o ORDER BY o.id DESC LIMIT 1 BY o.region", True),
    ("SELECT id, region FROM orders ORDER BY amount LIMIT 2 BY region", True),
    ("SELECT id, lower(region) AS lr FROM orders ORDER BY id LIMIT 1 BY lower(region)", False),
    ("SELECT id, lower(region) AS lr FROM orders ORDER BY id LIMIT 3 BY lower(region)", True),
    ("SELECT * FROM (SELECT o.id, o.region FROM orders AS o ORDER BY o.id LIMIT 1 BY o.region) AS d", False),
    ("SELECT * FROM (SELECT o.id, o.region FROM orders AS o ORDER BY o.id DESC LIMIT 1 BY o.region) AS d", True),
]


@pytest.mark.parametrize("engine", ["clickhouse"], indirect=True)
@pytest.mark.parametrize("sql,kills", LIMITED_BY)
def test_limit_by_reads_the_outputs_of_a_kill_wrap(engine, sql, kills):
    # (ORDER BY amount with no amount returned: the wrap's rows come out in
    # no order, and the sort of the outer query cannot read it)
    try:
        rewritten = transform("orders.amount > 100", "KILL", sql, engine.dialect)
    except veltrane.QuorvelRewriteError as error:
        assert "ORDER BY amount" in sql and "an ORDER BY over a column that a policy's wrap does not return" \
            in str(error), error
        return
    assert rows_on(engine, CLEAN, rewritten) == rows_on(engine, CLEAN, sql), rewritten
    assert rows_on(engine, DIRTY, rewritten) == (("killed",) if kills else rows_on(engine, DIRTY, sql)), rewritten


@pytest.mark.parametrize("on_fail", ["KILL", "UDF fix_row"])
def test_limit_by_over_what_a_wrap_hides_is_refused(on_fail):
    for sql in ["SELECT id FROM orders ORDER BY id LIMIT 1 BY region",
                "SELECT o.id FROM orders AS o LIMIT 1 BY o.id, o.customer"]:
        with pytest.raises(veltrane.QuorvelRewriteError, match="a LIMIT BY over what a policy's wrap does not "
                                                               "return"):
            transform("orders.amount > 100", on_fail, sql, "clickhouse")


# The judged SELECT reads a column that two derived tables of its FROM have
# (ClickHouse names it `a.rnk` then) and that their own queries read bare:
# the wrap and the judgement read it back by the name they give it.
SHARED_COLUMN = ("SELECT a.rnk, c.name FROM (SELECT * FROM (SELECT id, customer, rank() OVER (ORDER BY amount) AS rnk "
                 "FROM orders) AS v WHERE rnk < 4) AS a, (SELECT * FROM (SELECT id, rank() OVER (ORDER BY amount "
                 "DESC) AS rnk FROM orders) AS v2 WHERE rnk < 4) AS b, cust AS c WHERE c.name = a.customer AND "
                 "a.rnk = b.rnk ORDER BY a.rnk{limit}")
# customer d's tier fails the policy on the dirty data
DIRTY_CUST = [row if row[0] != "d" else ("d", 9) for row in CUST]


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("on_fail", ["KILL", "RELATION UDF pass_clean"])
@pytest.mark.parametrize("limit", ["", " LIMIT 2"])
def test_a_column_two_derived_tables_share_is_read_back(engine, on_fail, limit):
    sql = SHARED_COLUMN.format(limit=limit)
    rewritten = transform("cust.tier < 6", on_fail, sql, engine.dialect, source="cust")
    clean = rows_on(engine, CLEAN, sql)
    assert clean[0] == "rows" and clean[1], clean
    assert rows_on(engine, CLEAN, rewritten) == clean, rewritten
    got = rows_on(engine, CLEAN, rewritten, DIRTY_CUST)
    assert got == (("killed",) if on_fail == "KILL" else ("rows", [])), rewritten


# ORDER BY keys that group or window, over a wrap or a judgement: refused,
# never handed to the engine over the wrap's outputs. (policy, statement)
GROUPED_ORDER = [
    ("orders.amount > 100", "RELATION UDF pass_clean",
     "SELECT region, customer, count(*) AS n FROM orders GROUP BY ROLLUP (region, customer) "
     "ORDER BY region, customer, grouping(region) LIMIT 3"),
    ("orders.amount > 100", "RELATION UDF pass_clean",
     "SELECT region FROM orders GROUP BY region ORDER BY sum(amount) LIMIT 1"),
    ("orders.amount > 100", "RELATION UDF pass_clean",
     "SELECT id FROM orders ORDER BY row_number() OVER (ORDER BY amount DESC) LIMIT 2"),
]
# the same keys, carried by an output (or, through a kill wrap, by a hidden
# column of its own): rewritten, and read over the outputs
CARRIED_ORDER = [
    ("sum(orders.amount) > 100", "KILL",
     "SELECT region FROM orders GROUP BY region ORDER BY count(*) DESC, region"),
    ("sum(orders.amount) > 100", "KILL",
     "SELECT region FROM orders GROUP BY region ORDER BY max(amount)"),
    ("sum(orders.amount) > 100", "KILL",
     "SELECT region, count(*) AS n FROM orders GROUP BY region ORDER BY count(*) DESC, region"),
    ("orders.amount > 100", "RELATION UDF pass_clean",
     "SELECT region, sum(amount) AS s FROM orders GROUP BY region ORDER BY sum(amount) LIMIT 1"),
]


@pytest.mark.parametrize("engine", ["duckdb", "postgres", "clickhouse"], indirect=True)
@pytest.mark.parametrize("constraint,on_fail,sql", GROUPED_ORDER + CARRIED_ORDER,
                         ids=range(len(GROUPED_ORDER + CARRIED_ORDER)))
def test_sort_keys_that_group_never_reach_the_outputs(engine, constraint, on_fail, sql):
    try:
        rewritten = transform(constraint, on_fail, sql, engine.dialect)
    except veltrane.QuorvelRewriteError as error:
        assert (constraint, on_fail, sql) in GROUPED_ORDER, error
        assert "ORDER BY" in str(error), error
        return
    assert (constraint, on_fail, sql) in CARRIED_ORDER, rewritten
    clean = rows_on(engine, CLEAN, sql)
    assert clean[0] == "rows"
    got = rows_on(engine, CLEAN, rewritten)
    assert got == clean, rewritten
