"""A column that a policy check adds to a derived table never reaches a
statement's result through a wildcard. Under `sum(orders.amount) > 100` the
derived-policy pass gives the derived table a column of amounts, which the
outer HAVING sums; every wildcard of the outer SELECT over that table is
listed as the columns the statement asked for, or the statement is refused.
Judged on DuckDB, SQLite, PostgreSQL and ClickHouse: the rewritten statement's
rows are those of the oracle, the same question asked of the policed table
directly with the constraint in HAVING."""

import json
import sqlite3

import pytest
from engines import planner as make_planner, psql_text


veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

POLICY = "sum(orders.amount) > 100"
# Customer a passes with 50 + 70, b with 500; c's one order of 30 fails.
ORDERS = [(1, "a", "EU", 50), (2, "a", "US", 70), (3, "b", "EU", 500), (4, "c", "US", 30)]
NAMES = [("a", "ann"), ("b", "bob"), ("c", "cy")]
ALL = ("duckdb", "sqlite", "postgres", "clickhouse")

PASSING = "SELECT customer FROM orders GROUP BY customer HAVING sum(amount) > 100"
# (statement, oracle or None where the statement is refused, engines)
CASES = [
    ("SELECT t.* FROM (SELECT customer FROM orders) t GROUP BY t.customer", PASSING, ALL),
    ("SELECT * FROM (SELECT customer FROM orders) t GROUP BY customer", PASSING, ALL),
    ("SELECT T.* FROM (SELECT customer FROM orders) t GROUP BY t.customer", PASSING, ("duckdb", "sqlite",
                                                                                       "postgres")),
    ('SELECT "t".* FROM (SELECT o.customer AS "customer" FROM orders o) AS "t" GROUP BY "t".customer', PASSING,
     ALL),
    ("SELECT t.*, count(*) FROM (SELECT customer, region FROM orders) t GROUP BY t.customer, t.region",
     "SELECT customer, region, count(*) FROM orders GROUP BY customer, region HAVING sum(amount) > 100", ALL),
    ("SELECT * EXCLUDE (region) FROM (SELECT customer, region FROM orders) t GROUP BY customer, region",
     "SELECT customer FROM orders GROUP BY customer, region HAVING sum(amount) > 100", ("duckdb",)),
    ("SELECT * RENAME (customer AS who) FROM (SELECT customer FROM orders) t GROUP BY customer",
     "SELECT customer AS who FROM orders GROUP BY customer HAVING sum(amount) > 100", ("duckdb",)),
    ("SELECT t.* EXCLUDE (region) RENAME (customer AS who) FROM (SELECT customer, region FROM orders) t "
     "GROUP BY customer, region", "SELECT customer FROM orders GROUP BY customer, region HAVING sum(amount) > 100",
     ("duckdb",)),
    # A wildcard in a derived table over the widened one, and in a set
    # operation.
    ("SELECT u.* FROM (SELECT t.* FROM (SELECT customer FROM orders) t GROUP BY t.customer) u", PASSING, ALL),
    ("SELECT t.* FROM (SELECT customer FROM orders) t GROUP BY t.customer UNION ALL SELECT 'z'",
     PASSING + " UNION ALL SELECT 'z'", ALL),
    # Columns the statement cannot name, or a star over two relations.
    ("SELECT t.* FROM (SELECT * FROM orders) t GROUP BY t.id, t.customer, t.region, t.amount", None, ALL),
    ("SELECT COLUMNS(*) FROM (SELECT customer FROM orders) t GROUP BY customer", None, ("duckdb",)),
    ("SELECT * FROM (SELECT customer FROM orders) t JOIN names n ON n.customer = t.customer "
     "GROUP BY t.customer, n.customer, n.label", None, ALL),
    ("SELECT count(t.*) FROM (SELECT customer FROM orders) t GROUP BY t.customer", None, ("duckdb", "postgres")),
    # The table as a row value where rows are grouped or told apart: the
    # added column would split its groups by the hidden amounts.
    ("SELECT min(t.customer), count(*) FROM (SELECT customer FROM orders) t GROUP BY t", None, ("duckdb", "postgres")),
    ("SELECT min(t.customer), count(*) FROM (SELECT customer FROM orders) t GROUP BY t.customer, (t)", None,
     ("duckdb", "postgres")),
    ("SELECT count(*) FROM (SELECT customer FROM orders) t GROUP BY to_json(t)", None, ("duckdb",)),
    ("SELECT count() FROM (SELECT customer FROM orders) t GROUP BY t.*", None, ("clickhouse",)),
    ("SELECT DISTINCT ON (t) min(t.customer) FROM (SELECT customer FROM orders) t GROUP BY t", None, ("postgres",)),
    ("SELECT min(t.customer), rank() OVER w FROM (SELECT customer FROM orders) t GROUP BY t.customer "
     "WINDOW w AS (PARTITION BY t)", None, ("postgres",)),
]

DIALECTS = {"duckdb": "duckdb", "sqlite": "sqlite", "postgres": "postgres", "clickhouse": "clickhouse"}


def planner():
    return make_planner(("orders", POLICY))


def values(rows):
    return ", ".join("(" + ", ".join(repr(v) if isinstance(v, str) else str(v) for v in row) + ")" for row in rows)


SETUP = [
    "CREATE TABLE orders (id INTEGER, customer VARCHAR(8), region VARCHAR(8), amount INTEGER)",
    "INSERT INTO orders VALUES " + values(ORDERS),
    "CREATE TABLE names (customer VARCHAR(8), label VARCHAR(8))",
    "INSERT INTO names VALUES " + values(NAMES),
]


def rows_of(rows):
    return sorted(tuple(str(v) for v in row) for row in rows)


def duckdb_run(setup=SETUP):
    con = duckdb.connect()
    for s in setup:
        con.execute(s)
    return lambda sql: rows_of(con.execute(sql).fetchall())


def sqlite_run(setup=SETUP):
    con = sqlite3.connect(":memory:")
    for s in setup:
        con.execute(s)
    return lambda sql: rows_of(con.execute(sql).fetchall())


def postgres_run(cluster, setup=SETUP, schema="wildcards"):  # noqa: F811
    def psql(sql):
        import psycopg

        script = (f"DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema}; "
                  f"SET search_path = {schema};\n" + ";\n".join(setup) + ";\n" + sql + ";\n")
        try:
            text = psql_text(cluster, script, "\x1f")
        except psycopg.Error as error:
            raise AssertionError((sql, str(error))) from error
        return sorted(tuple(line.split("\x1f")) for line in text.splitlines() if line)
    return psql


def clickhouse_run(setup=SETUP, database="wildcards"):
    pytest.importorskip("chdb.session", reason="chdb (ClickHouse in process) is not installed")
    from chdb import session
    s = session.Session()
    s.query(f"CREATE DATABASE IF NOT EXISTS {database}")
    s.query(f"USE {database}")
    for statement in setup:
        s.query(statement.replace("VARCHAR(8)", "String").replace("INTEGER", "Int64")
                + (" ENGINE = Memory" if statement.startswith("CREATE") else ""))

    def run(sql):
        text = s.query(sql, "TabSeparated").bytes().decode()
        return sorted(tuple(line.split("\t")) for line in text.splitlines())
    return run


@pytest.fixture(scope="module")
def engines(request):
    made = {}

    def get(name):
        if name not in made:
            made[name] = {"duckdb": duckdb_run, "sqlite": sqlite_run, "clickhouse": clickhouse_run,
                          "postgres": lambda: postgres_run(request.getfixturevalue("cluster"))}[name]()
        return made[name]
    return get


PARAMS = [(sql, oracle, engine) for sql, oracle, where in CASES for engine in where]


@pytest.mark.parametrize("sql,oracle,engine", PARAMS, ids=[f"{e}-{s[:50]}" for s, _, e in PARAMS])
def test_no_added_column_reaches_the_result_through_a_wildcard(sql, oracle, engine, engines):
    if oracle is None:
        with pytest.raises(veltrane.QuorvelRewriteError, match="wildcard over the derived table"):
            planner().transform_registered(sql, dialect=DIALECTS[engine])
        return
    rewritten = planner().transform_registered(sql, dialect=DIALECTS[engine])
    assert "__quorvel" in rewritten, rewritten  # the pass carried the policy
    run = engines(engine)
    got = run(rewritten)
    assert got == run(oracle), rewritten
    assert got != run(sql), "the data must tell the policy's groups apart"


def test_an_insert_source_gets_only_its_own_columns(engines):
    sql = "INSERT INTO passing SELECT t.* FROM (SELECT customer FROM orders) t GROUP BY t.customer"
    for engine in ("duckdb", "sqlite"):
        rewritten = planner().transform_registered(sql, dialect=engine)
        run = engines(engine)
        run("CREATE TABLE passing (customer VARCHAR(8))")
        run(rewritten)
        assert run("SELECT customer FROM passing") == run(PASSING), rewritten


# The columns a star leaves out keep the keyword the engine reads: ClickHouse
# spells EXCLUDE as EXCEPT, and reads no EXCLUDE.
EXCLUDED = [
    ("clickhouse", "SELECT * EXCEPT (amount) FROM orders", "SELECT id, customer, region FROM orders WHERE amount < 100"),
    ("clickhouse", "SELECT o.* EXCEPT (region, amount) FROM orders AS o",
     "SELECT id, customer FROM orders WHERE amount < 100"),
    ("duckdb", "SELECT * EXCLUDE (amount) FROM orders", "SELECT id, customer, region FROM orders WHERE amount < 100"),
    ("duckdb", "SELECT o.* EXCLUDE (region, amount) FROM orders AS o",
     "SELECT id, customer FROM orders WHERE amount < 100"),
]


@pytest.mark.parametrize("engine,sql,oracle", EXCLUDED, ids=[f"{e}-{s}" for e, s, _ in EXCLUDED])
def test_a_star_keeps_the_spelling_of_its_excluded_columns(engine, sql, oracle, engines):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount < 100",
                                         "on_fail": "REMOVE"}]))
    rewritten = p.transform_registered(sql, dialect=engine)
    run = engines(engine)
    assert run(rewritten) == run(oracle) != run(sql), rewritten


# A derived table that has a column named like the one the check adds, in
# another letter case (DuckDB and SQLite match names so) or through a
# wildcard over a relation that projects it, spells that name in the
# statement: the added column takes the first of its forms with _2, _3, ...
# that the statement and the catalog spell nowhere, and the HAVING reads it,
# never the statement's value of 1000 (which would pass customer c).
HIDDEN = "__quorvel_filter_policy_0_orders_amount"
CATALOG = json.dumps({"tables": {"orders": {"columns": ["id", "customer", "region", "amount"]},
                                 "names": {"columns": ["customer", "label"]}}})
SPELLED = [
    (f"SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, x.* FROM orders, (SELECT 1000 AS {HIDDEN}) x) t "
     f"GROUP BY k", ("duckdb", "sqlite", "postgres")),
    (f"SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, X.* FROM orders, (SELECT 1000 AS "
     f"{HIDDEN.upper()}) x) t GROUP BY k", ("duckdb", "sqlite", "postgres")),
    (f"SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, * FROM orders, (SELECT 1000 AS {HIDDEN}) x) t "
     f"GROUP BY k", ("duckdb", "sqlite", "postgres")),
]
SPELLED_ORACLE = "SELECT customer, sum(amount) FROM orders GROUP BY customer HAVING sum(amount) > 100"


@pytest.mark.parametrize("sql,engine", [(sql, e) for sql, es in SPELLED for e in es],
                         ids=[f"{e}-{i}" for i, (_, es) in enumerate(SPELLED) for e in es])
def test_a_column_named_like_the_added_one_is_the_statements_own(sql, engine, engines):
    p = planner()
    p.sync_catalog(CATALOG)
    rewritten = p.transform_registered(sql, dialect=DIALECTS[engine])
    assert HIDDEN + "_2" in rewritten, rewritten
    run = engines(engine)
    assert run(rewritten) == run(SPELLED_ORACLE) != run(sql), rewritten


# A wildcard over a relation whose columns the walk does not list (a CTE, a
# VALUES list named by its alias, a relation nothing tells), or that brings
# names the statement never spells as names, may bring the added column's:
# refused.
SHADOWED = [
    f"WITH x AS (SELECT 1000 AS {HIDDEN}) SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, x.* "
    f"FROM orders, x) t GROUP BY k",
    f"SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, v.* FROM orders, (VALUES (1000)) AS v({HIDDEN})) t "
    f"GROUP BY k",
    "SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, x.* FROM orders, unknown_table x) t GROUP BY k",
]
SHADOW_CASES = [(sql, engine) for sql in SHADOWED for engine in ("duckdb", "sqlite", "postgres")]
# A struct's fields made columns (DuckDB's unnest of a struct, a struct
# column's `s.*`) and ClickHouse's untuple bring names the statement never
# spells.
SHADOW_CASES += [(sql, "duckdb") for sql in (
    f"SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, s.* FROM orders, (SELECT {{'{HIDDEN}': 1000}} AS s) "
    f"z) t GROUP BY k",
)]
SHADOW_CASES += [(f"SELECT k, sum(a) FROM (SELECT customer AS k, amount + 0 AS a, untuple(CAST(tuple(1000), 'Tuple({HIDDEN} Int32)')) "
                  f"FROM orders) AS t GROUP BY k", "clickhouse")]


@pytest.mark.parametrize("sql,engine", SHADOW_CASES, ids=[f"{e}-{s[40:100]}" for s, e in SHADOW_CASES])
def test_a_column_named_like_the_added_one_is_refused(sql, engine):
    p = planner()
    p.sync_catalog(CATALOG)
    with pytest.raises(veltrane.QuorvelRewriteError, match="a name the policy check reserves"):
        p.transform_registered(sql, dialect=DIALECTS[engine])


# An unnest, which may also repeat the rows (of a list), keeps the policy's
# per-row check where the derived table reads orders: no column is added.
UNNESTED = [
    f"SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, unnest({{'{HIDDEN}': 1000}}) FROM orders) t "
    f"GROUP BY k",
    f"SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, unnest({{'{HIDDEN}': 1000}}) AS u FROM orders) t "
    f"GROUP BY k",
    f"SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, unnest(s) FROM orders, (SELECT {{'{HIDDEN}': 1000}} "
    f"AS s) z) t GROUP BY k",
    f"SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, unnest([s], recursive := true) FROM orders, "
    f"(SELECT {{'x': {{'{HIDDEN}': 1000}}}} AS s) z) t GROUP BY k",
]


@pytest.mark.parametrize("sql", UNNESTED, ids=[s[40:100] for s in UNNESTED])
def test_an_unnest_in_the_derived_table_keeps_the_check_where_orders_is_read(sql, engines):
    p = planner()
    p.sync_catalog(CATALOG)
    rewritten = p.transform_registered(sql, dialect="duckdb")
    assert "AS " + HIDDEN not in rewritten and "orders.amount > 100" in rewritten, rewritten
    # Only b's order of 500 passes the check of each row.
    assert engines("duckdb")(rewritten) == [("b", "500")], rewritten


KEPT = [
    ("SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, * FROM orders) t GROUP BY k",
     "SELECT customer, sum(amount) FROM orders GROUP BY customer HAVING sum(amount) > 100"),
    ("SELECT k, sum(a) FROM (SELECT orders.customer k, amount + 0 AS a, n.* FROM orders JOIN names n "
     "ON n.customer = orders.customer) t GROUP BY k",
     "SELECT orders.customer, sum(amount) FROM orders JOIN names n ON n.customer = orders.customer "
     "GROUP BY orders.customer HAVING sum(amount) > 100"),
]
# A column of the statement's own spelled like the added one (any letter
# case, quoted or not) is the statement's: the added column takes the next
# free name (`_2`).
KEPT += [(f"SELECT k, sum(a) FROM (SELECT customer k, amount + 0 AS a, 1000 AS {name} FROM orders) t GROUP BY k",
          "SELECT customer, sum(amount) FROM orders GROUP BY customer HAVING sum(amount) > 100")
         for name in (HIDDEN, HIDDEN.upper(), "__Quorvel_Filter_Policy_0_Orders_Amount", f'"{HIDDEN.upper()}"')]
KEPT_CASES = [(sql, oracle, engine) for sql, oracle in KEPT for engine in ("duckdb", "sqlite", "postgres")]


@pytest.mark.parametrize("sql,oracle,engine", KEPT_CASES, ids=[f"{e}-{s[40:90]}" for s, _, e in KEPT_CASES])
def test_a_wildcard_over_told_columns_keeps_the_check(sql, oracle, engine, engines):
    p = planner()
    p.sync_catalog(CATALOG)
    rewritten = p.transform_registered(sql, dialect=DIALECTS[engine])
    assert HIDDEN in rewritten, rewritten
    run = engines(engine)
    got = run(rewritten)
    assert got == run(oracle), rewritten
    assert got != run(sql), "the data must tell the policy's groups apart"
