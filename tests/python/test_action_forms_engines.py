"""The ON FAIL actions over statement forms that meet the SQL they add, run
on DuckDB, SQLite and PostgreSQL (and ClickHouse, chDB, where it has the
form). The policy is orders.amount > 100; order 7 (customer d) fails it.

A KILL wrap holds the SELECT in a CTE and checks its rows; a UDF wrap adds
three more CTEs that repair the failing rows. A SELECT that reads a CTE or
table named like one of them must still read its own relation (SQLite reads
a name in a CTE as a CTE of the same WITH, even one written after it). Under
KILL the rewritten statement stops exactly when a row it reads fails, and
otherwise returns what the original does; under a UDF it returns the
original's rows with each failing row's value replaced by the function's.

A UI action asks the host's function about each failing row in the scope's
WHERE; the window functions of the projection are computed over the rows it
keeps. When the function keeps no failing row, a query returns what it
returns over a copy without them; when it keeps every row, what it returns
over all of them."""

import json

import pytest

from policy_hunt import BoolOr, Engine
from engines import clickhouse_kill, is_kill_error, planner as make_planner

veltrane = pytest.importorskip("veltrane")

ORDERS = [(1, "a", 150, "EU"), (2, "b", 200, "US"), (3, "c", 300, "EU"), (7, "d", 10, "EU"), (8, "e", 500, "US")]
CUST = [("a", 1), ("b", 2), ("c", 3), ("d", 4), ("e", 5)]
CATALOG = {"tables": {"orders": {"columns": ["id", "customer", "amount", "region"]},
                      "archive": {"columns": ["id", "customer", "amount", "region"]},
                      "cust": {"columns": ["name", "tier"]}}}
ENGINES = ["duckdb", "sqlite", "postgres"]


def passes(row):
    return row[2] > 100


def planner(on_fail):
    return make_planner(("orders", "orders.amount > 100", on_fail), catalog=CATALOG)


@pytest.fixture
def engine(request):
    name = request.param
    pytest.importorskip({"postgres": "psycopg", "duckdb": "duckdb", "clickhouse": "chdb"}.get(name, "sqlite3"))
    engine = Engine(name, request.getfixturevalue("pg_cluster") if name == "postgres" else None)
    yield engine
    engine.close()


def database(engine, orders):
    con = engine.connect()
    if engine.name == "clickhouse":
        clickhouse_kill(con.session)
        con.session.query("CREATE FUNCTION IF NOT EXISTS fix_tier AS (t) -> -1")
        con.session.query("CREATE FUNCTION IF NOT EXISTS drop_it AS (v) -> NULL")
    for name, columns, rows in (("orders", "id INTEGER, customer VARCHAR(5), amount INTEGER, region VARCHAR(5)",
                                 orders),
                                ("archive", "id INTEGER, customer VARCHAR(5), amount INTEGER, region VARCHAR(5)", []),
                                ("cust", "name VARCHAR(5), tier INTEGER", CUST)):
        con.execute(f"CREATE TABLE {name} ({columns})")
        if rows:
            con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    # fix_tier repairs a tier to -1; drop_it repairs no value (NULL: the row is dropped)
    if engine.name == "duckdb":
        con.create_function("fix_tier", lambda t: -1, ["INTEGER"], "INTEGER", null_handling="special")
        con.execute("CREATE MACRO drop_it(v) AS NULL")
    elif engine.name == "sqlite":
        con.create_function("fix_tier", 1, lambda t: -1)
        con.create_function("drop_it", 1, lambda v: None)
    elif engine.name == "postgres":
        con.execute("CREATE FUNCTION fix_tier(integer) RETURNS integer AS 'SELECT -1' LANGUAGE sql")
        con.execute("CREATE FUNCTION drop_it(anyelement) RETURNS anyelement AS 'SELECT $1 WHERE false' LANGUAGE sql")
    return con


def define_judge_groups(con, engine):
    """judge_groups(violation), a RELATION UDF: returns the rows of a query
    that reads no failing row."""
    if engine.name == "duckdb":
        con.create_function("judge_groups", lambda v: not v, ["BOOLEAN"], "BOOLEAN", null_handling="special")
    elif engine.name == "sqlite":
        con.create_aggregate("bool_or", 1, BoolOr)
        con.create_function("judge_groups", 1, lambda v: not v)
    elif engine.name == "postgres":
        con.execute("CREATE FUNCTION judge_groups(boolean) RETURNS boolean AS 'SELECT $1 IS NOT TRUE' LANGUAGE sql")
    else:
        con.session.query("CREATE FUNCTION IF NOT EXISTS judge_groups AS (v) -> NOT v")
    return con


def define_ui_function(con, engine, keeps):
    """address_violating_rows(amount, id, constraint, description, names,
    endpoint): whether the failing row stays."""
    if engine.name == "duckdb":
        con.create_function("address_violating_rows", lambda amount, id_, constraint, text, names, endpoint: keeps,
                            ["INTEGER", "INTEGER", "VARCHAR", "VARCHAR", "VARCHAR", "VARCHAR"], "BOOLEAN")
    elif engine.name == "sqlite":
        con.create_function("address_violating_rows", 6, lambda *args: keeps)
    else:
        con.execute("CREATE FUNCTION address_violating_rows(integer, integer, text, text, text, text) "
                    f"RETURNS boolean AS 'SELECT {str(keeps).lower()}' LANGUAGE sql")


def rows(engine, orders, sql, ui_keeps=None):
    con = database(engine, orders)
    if ui_keeps is not None:
        define_ui_function(con, engine, ui_keeps)
    try:
        return sorted(tuple(map(str, r)) for r in con.execute(sql).fetchall())
    except engine.errors as error:
        # (SQLite does not pass on the function's own message)
        assert is_kill_error(error), (sql, error)
        return "killed"
    finally:
        if hasattr(con, "close"):
            con.close()


# Statements reading a CTE named like a CTE of the wraps, in FROM, in an IN
# subquery, in a scalar subquery and beside an ORDER BY the wrap rebinds;
# {n} is the name. (template, the same statement with each order's tier
# repaired as the UDF repairs it, or None where the output is no tier)
NAMED_READS = [
    ("WITH {n} AS (SELECT name, tier FROM cust) SELECT {n}.tier FROM orders, {n} WHERE {n}.name = orders.customer",
     "WITH {n} AS (SELECT name, tier FROM cust) SELECT CASE WHEN orders.amount > 100 THEN {n}.tier ELSE -1 END "
     "FROM orders, {n} WHERE {n}.name = orders.customer"),
    ("WITH {n} AS (SELECT name, tier FROM cust) SELECT tier FROM orders JOIN {n} ON {n}.name = orders.customer "
     "ORDER BY tier DESC",
     "WITH {n} AS (SELECT name, tier FROM cust) SELECT CASE WHEN orders.amount > 100 THEN tier ELSE -1 END "
     "FROM orders JOIN {n} ON {n}.name = orders.customer"),
    ("WITH {n} AS (SELECT name, tier FROM cust) SELECT id FROM orders WHERE customer IN "
     "(SELECT name FROM {n} WHERE tier < 5)", None),
    ("WITH {n} AS (SELECT name, tier FROM cust) SELECT id, (SELECT max(tier) FROM {n}) AS top FROM orders", None),
    # the name the wrap would take next is read too
    ("WITH {n} AS (SELECT name, tier FROM cust), {n}_2 AS (SELECT name FROM cust WHERE tier > 1) "
     "SELECT {n}.tier FROM orders, {n}, {n}_2 WHERE {n}.name = orders.customer AND {n}_2.name = {n}.name",
     "WITH {n} AS (SELECT name, tier FROM cust), {n}_2 AS (SELECT name FROM cust WHERE tier > 1) "
     "SELECT CASE WHEN orders.amount > 100 THEN {n}.tier ELSE -1 END "
     "FROM orders, {n}, {n}_2 WHERE {n}.name = orders.customer AND {n}_2.name = {n}.name"),
]
WRAP_NAMES = ["t1", "t2", "t3", "t4", "T1"]


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("name", WRAP_NAMES)
@pytest.mark.parametrize("template,repaired", NAMED_READS, ids=range(len(NAMED_READS)))
def test_a_relation_named_like_a_wrap_cte_is_still_read(engine, name, template, repaired):
    sql = template.format(n=name)
    visible = [r for r in ORDERS if passes(r)]
    killing = planner("KILL").transform_registered(sql, dialect=engine.dialect)
    assert rows(engine, ORDERS, killing) == "killed", killing
    assert rows(engine, visible, killing) == rows(engine, visible, sql), killing
    if repaired is None:
        return
    fixing = planner("UDF fix_tier").transform_registered(sql, dialect=engine.dialect)
    assert rows(engine, ORDERS, fixing) == rows(engine, ORDERS, repaired.format(n=name)), fixing


def test_the_wrap_keeps_its_names_where_the_statement_reads_none_of_them():
    # (a SELECT that groups keeps its kill wrap; one that hands its rows on
    # judges them in its first column, with no wrap)
    p = planner("KILL")
    assert "WITH t1 AS (" in p.transform_registered("SELECT t1.region, count(*) AS n FROM orders AS t1 GROUP BY t1.region")
    assert "WITH t1_2 AS (" in p.transform_registered(
        "WITH t1 AS (SELECT name FROM cust) SELECT orders.region, count(*) AS n FROM orders, t1 "
        "WHERE t1.name = orders.customer GROUP BY orders.region")
    udf = planner("UDF fix_tier").transform_registered(
        "WITH t3 AS (SELECT name FROM cust) SELECT id FROM orders, t3 WHERE t3.name = orders.customer")
    assert all(f"{n} AS (" in udf for n in ("t1", "t2", "t3_2", "t4")), udf


# Each query returns id and windows over the rows the scope keeps.
WINDOWED = [
    "SELECT id, row_number() OVER (ORDER BY amount) FROM orders",
    "SELECT id, sum(amount) OVER (ORDER BY id) + 1 AS running FROM orders WHERE region = 'EU'",
    "SELECT id, lag(id) OVER (ORDER BY id) AS before, count(*) OVER () AS n FROM orders ORDER BY id",
    "SELECT id, CASE WHEN rank() OVER (PARTITION BY region ORDER BY amount DESC) = 1 THEN 'top' END AS top "
    "FROM orders",
]


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("sql", WINDOWED)
def test_windows_of_a_ui_scope_count_the_rows_the_function_keeps(engine, sql):
    p = veltrane.PyPlanner()
    p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 100",
                                         "on_fail": "UI", "description": "check"}]))
    rewritten = p.transform_registered(sql, dialect=engine.dialect)
    assert "OVER" not in rewritten.split("address_violating_rows", 1)[1], rewritten
    visible = [r for r in ORDERS if passes(r)]
    assert rows(engine, ORDERS, rewritten, ui_keeps=False) == rows(engine, visible, sql)
    assert rows(engine, ORDERS, rewritten, ui_keeps=True) == rows(engine, ORDERS, sql)


# Subqueries under a UDF that drops every failing row: each returns what it
# returns over a copy without the failing rows. ClickHouse does not run the
# resolution's UNION ALL over a subquery that reads the query around it; such
# a subquery is refused there. (statement, whether it reads the outer query)
SUBQUERIES = [
    ("SELECT tier FROM cust WHERE EXISTS (SELECT 1 FROM orders WHERE customer = name AND amount < 30)", True),
    ("SELECT tier FROM cust WHERE EXISTS (SELECT id FROM orders WHERE orders.customer = cust.name)", True),
    ("SELECT tier FROM cust AS c WHERE EXISTS (SELECT id FROM orders AS o WHERE o.customer = c.name)", True),
    ("SELECT tier FROM cust WHERE NOT EXISTS (SELECT id FROM orders WHERE customer = name AND region = 'EU')",
     True),
    ("SELECT tier FROM cust WHERE EXISTS (SELECT id FROM orders WHERE amount < 30)", False),
    ("SELECT tier FROM cust WHERE name IN (SELECT customer FROM orders WHERE region = 'EU')", False),
    ("SELECT tier FROM cust WHERE EXISTS (SELECT o.id FROM orders AS o JOIN cust AS c2 ON c2.name = o.customer "
     "WHERE c2.tier > 3)", False),
    ("SELECT x FROM (SELECT customer AS x FROM orders WHERE region = 'EU') AS t", False),
]
ALL_ENGINES = ENGINES + ["clickhouse"]


@pytest.mark.parametrize("engine", ALL_ENGINES, indirect=True)
@pytest.mark.parametrize("sql,outer", SUBQUERIES)
def test_a_udf_over_a_subquery_drops_its_failing_rows(engine, sql, outer):
    p = planner("UDF drop_it")
    if outer and engine.name == "clickhouse":
        with pytest.raises(veltrane.QuorvelRewriteError, match="reads columns of the query around it"):
            p.transform_registered(sql, dialect=engine.dialect)
        return
    rewritten = p.transform_registered(sql, dialect=engine.dialect)
    assert "drop_it" in rewritten, rewritten
    assert rows(engine, ORDERS, rewritten) == rows(engine, [r for r in ORDERS if passes(r)], sql), rewritten


# A per-row policy in a SELECT that groups is judged per group by KILL, UDF
# and RELATION UDF: a group passes when every row of it does, and so does the
# one group of an aggregate over no row, which holds no failing row
# (ClickHouse's min or max over no row is 0, where the others give NULL).
EMPTY_OR_PASSING_GROUPS = [
    "SELECT count(*) AS n FROM orders WHERE id > 100",
    "SELECT max(amount) AS top FROM orders WHERE amount > 1000",
    "SELECT n FROM (SELECT count(*) AS n FROM orders WHERE region = 'XX') AS c",
    "SELECT count(*) AS n FROM orders WHERE amount > 100 GROUP BY region",
    "SELECT sum(amount) AS total FROM orders WHERE customer = 'z' ORDER BY total LIMIT 1",
]


@pytest.mark.parametrize("engine", ENGINES + ["clickhouse"], indirect=True)
@pytest.mark.parametrize("action", ["KILL", "UDF drop_it", "RELATION UDF judge_groups"])
@pytest.mark.parametrize("sql", EMPTY_OR_PASSING_GROUPS)
def test_a_group_without_a_failing_row_passes(engine, action, sql):
    rewritten = planner(action).transform_registered(sql, dialect=engine.dialect)
    con = define_judge_groups(database(engine, ORDERS), engine)
    try:
        want = sorted(tuple(map(str, r)) for r in con.execute(sql).fetchall())
        assert sorted(tuple(map(str, r)) for r in con.execute(rewritten).fetchall()) == want, rewritten
    finally:
        con.close()
