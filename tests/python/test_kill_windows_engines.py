"""KILL over a query with LIMIT and OFFSET, and KILL whose constraint reads a
correlated subquery under a limit, on every engine.

The rows an OFFSET skips are read and choose the window, so KILL judges them
too: the window is the first OFFSET + LIMIT rows in the query's order. A
failing row there kills the query; a failing row past the window does not,
and the query then returns its own rows. Two databases that differ only in a
failing row's values (not its place in the order) give the same outcome.

A constraint whose subquery names the policed table's row (`NOT EXISTS
(SELECT 1 FROM orders WHERE orders.ok = lineitem.ok)`) is computed where the
limited query reads that row, under the query's alias, and runs everywhere."""

import json

import pytest

from policy_hunt import Engine
from engines import clickhouse_kill, is_kill_error, planner as make_planner

veltrane = pytest.importorskip("veltrane")

COLUMNS = ["id", "customer", "amount", "region"]
# orders.amount > 100 fails for row 2 only; by id it is the second row.
ROWS = [(1, "a", 150, "EU"), (2, "b", 10, "US"), (3, "c", 300, "EU"), (4, "d", 200, "US"), (5, "e", 500, "EU"),
        (6, "f", 120, "US")]
# The failing row with other values, in the same place of every order below.
OTHER = [r if r[0] != 2 else (2, "b", 0, "EU") for r in ROWS]
ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]

# (name, query, engines that lack its form, whether the window holds row 2)
WINDOWS = [
    ("offset_skips_the_failing_row", "SELECT id, customer FROM orders ORDER BY id LIMIT 2 OFFSET 2", (), True),
    ("offset_alone", "SELECT id FROM orders ORDER BY id OFFSET 3", ("sqlite",), True),
    ("sqlite_offset_alone", "SELECT id FROM orders ORDER BY id LIMIT -1 OFFSET 3", ("duckdb", "postgres", "clickhouse"),
     True),
    ("comma_form", "SELECT id FROM orders ORDER BY id LIMIT 2, 2", ("duckdb", "postgres"), True),
    ("fetch", "SELECT id FROM orders ORDER BY id OFFSET 2 ROWS FETCH FIRST 2 ROWS ONLY", ("sqlite", "duckdb"), True),
    ("offset_expression", "SELECT id FROM orders ORDER BY id LIMIT 1 + 1 OFFSET 1 + 1", ("clickhouse",), True),
    ("sorted_by_a_hidden_column", "SELECT customer FROM orders ORDER BY id LIMIT 1 OFFSET 1", (), True),
    ("descending", "SELECT id FROM orders ORDER BY id DESC LIMIT 2 OFFSET 3", (), True),
    ("aliased", "SELECT o.id FROM orders AS o WHERE o.id > 1 ORDER BY o.id LIMIT 1 OFFSET 1", (), True),
    # the failing row lies past the window
    ("failing_row_past_the_window", "SELECT id FROM orders ORDER BY id DESC LIMIT 2 OFFSET 1", (), False),
    ("no_offset", "SELECT id FROM orders ORDER BY id DESC LIMIT 3", (), False),
    # a limit of no rows shows none and reads none
    ("limit_zero", "SELECT id FROM orders ORDER BY id LIMIT 0 OFFSET 2", (), False),
]
# Group checks under OFFSET: sum(orders.amount) > 100 fails for customer b.
GROUPS = [
    ("groups_offset", "SELECT customer, sum(amount) AS s FROM orders GROUP BY customer ORDER BY customer "
     "LIMIT 2 OFFSET 2", (), True),
    ("groups_past_the_window", "SELECT customer, sum(amount) AS s FROM orders GROUP BY customer "
     "ORDER BY customer DESC LIMIT 2 OFFSET 1", (), False),
]
WINDOW_CASES = [pytest.param(engine, constraint, sql, holds, id=f"{name}-{engine}")
                for constraint, cases in (("orders.amount > 100", WINDOWS), ("sum(orders.amount) > 100", GROUPS))
                for name, sql, lacks, holds in cases for engine in ENGINES if engine not in lacks]


def session_for(engine_name, request):
    pytest.importorskip({"clickhouse": "chdb", "postgres": "psycopg", "duckdb": "duckdb"}.get(engine_name, "sqlite3"))
    cluster = request.getfixturevalue("pg_cluster") if engine_name == "postgres" else None
    return Engine(engine_name, cluster)


def outcome(engine, sql, tables):
    """The sorted rows of `sql`, or "killed"; `tables` maps each table to its
    columns and rows."""
    con = engine.connect()
    try:
        if engine.name == "clickhouse":
            clickhouse_kill(con.session)
        for table, (columns, rows) in tables.items():
            con.execute(f"CREATE TABLE {table} (" + ", ".join(
                f"{c} {'VARCHAR(5)' if c in ('customer', 'region') else 'INTEGER'}" for c in columns) + ")")
            con.executemany(f"INSERT INTO {table} VALUES (" + ", ".join("?" for _ in columns) + ")", rows)
        try:
            return sorted(map(repr, (tuple(str(v) for v in row) for row in con.execute(sql).fetchall())))
        except engine.errors as error:
            assert is_kill_error(error), (sql, error)
            return "killed"
    finally:
        con.close()


def judge_window(engine, planner, sql, holds, tables_of):
    """Killed when the window holds the failing row, else the query's own
    rows; the same outcome over the database whose failing row differs."""
    rewritten = planner.transform_registered(sql, dialect=engine.dialect)
    first = outcome(engine, rewritten, tables_of(ROWS))
    assert first == outcome(engine, rewritten, tables_of(OTHER)), rewritten
    assert first == ("killed" if holds else outcome(engine, sql, tables_of(ROWS))), rewritten


def kill_planner(constraint):
    return make_planner(("orders", constraint, "KILL"), catalog={"tables": {"orders": {"columns": COLUMNS}}})


@pytest.mark.parametrize("engine_name,constraint,sql,holds", WINDOW_CASES)
def test_kill_judges_the_rows_and_groups_an_offset_skips(engine_name, constraint, sql, holds, request):
    engine = session_for(engine_name, request)
    try:
        judge_window(engine, kill_planner(constraint), sql, holds, lambda rows: {"orders": (COLUMNS, rows)})
    finally:
        engine.close()


def test_kill_beside_a_repair_under_offset_is_refused():
    planner = kill_planner("orders.amount > 100")
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 0",
                                               "on_fail": "UDF fix_rows"}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="OFFSET"):
        planner.transform_registered("SELECT id FROM orders ORDER BY id LIMIT 2 OFFSET 2")


# lineitem (qty, ok) under KILL: a line whose ok some order has fails. Line
# qty 2 fails (order ok 20 exists); by qty it is the second line.
LINES = [(1, 10), (2, 20), (3, 30), (4, 40), (5, 50), (6, 60)]
ORDERS = [(20, 7)]
CONSTRAINTS = [
    ("not_exists", "NOT EXISTS (SELECT 1 FROM orders WHERE orders.ok = lineitem.ok)"),
    ("not_in", "lineitem.ok NOT IN (SELECT orders.ok FROM orders)"),
    ("scalar", "(SELECT count(*) FROM orders WHERE orders.ok = lineitem.ok) = 0"),
    ("all", "lineitem.ok <> ALL (SELECT orders.ok FROM orders)"),
]
# (name, query, engines that lack its form, whether the window holds qty 2)
CORRELATED_QUERIES = [
    ("aliased_limit", "SELECT l.qty FROM lineitem AS l ORDER BY 1 LIMIT 5", (), True),
    ("table_name_limit", "SELECT qty FROM lineitem ORDER BY qty LIMIT 3", (), True),
    ("aliased_offset", "SELECT l.qty FROM lineitem AS l ORDER BY l.qty LIMIT 2 OFFSET 2", (), True),
    ("outside_the_window", "SELECT l.qty FROM lineitem AS l ORDER BY l.qty DESC LIMIT 3", (), False),
    ("filtered", "SELECT l.qty FROM lineitem AS l WHERE l.qty > 2 ORDER BY 1 LIMIT 2", (), False),
    ("sorted_by_a_hidden_column", "SELECT l.ok FROM lineitem AS l ORDER BY l.qty LIMIT 2", (), True),
]
# SQLite has no ALL (subquery); ClickHouse gives a correlated count(*) that
# meets no row as NULL, so there the constraint fails for every line.
LACKS = {("sqlite", "all"), ("clickhouse", "scalar")}
CORRELATED_CASES = [pytest.param(engine, constraint, sql, holds, id=f"{cname}-{name}-{engine}")
                    for cname, constraint in CONSTRAINTS for name, sql, lacks, holds in CORRELATED_QUERIES
                    for engine in ENGINES if engine not in lacks and (engine, cname) not in LACKS]



@pytest.mark.parametrize("engine_name,constraint,sql,holds", CORRELATED_CASES)
def test_a_correlated_kill_constraint_runs_under_a_limit(engine_name, constraint, sql, holds, request):
    engine = session_for(engine_name, request)
    # (registered without a catalog, which would take only some of these
    # forms)
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["lineitem"], "constraint": constraint, "on_fail": "KILL"}]))

    def tables_of(rows):
        # the failing line keeps its place; its order's other value differs
        return {"lineitem": (["qty", "ok"], LINES),
                "orders": (["ok", "n"], ORDERS if rows is ROWS else [(20, 8)])}
    try:
        judge_window(engine, planner, sql, holds, tables_of)
    finally:
        engine.close()
