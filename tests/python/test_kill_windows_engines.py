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

from policy_hunt import BoolOr, Engine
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
    ("offset_expression", "SELECT id FROM orders ORDER BY id LIMIT 1 + 1 OFFSET 1 + 1", (), True),
    # a limit that is arithmetic counts the rows it comes to (on ClickHouse
    # too, where it could be a share), and one that is any other expression
    # is added up with its offset where the engine runs the statement
    ("limit_expression", "SELECT id FROM orders ORDER BY id DESC LIMIT 1 + 2", (), False),
    ("limit_expression_chooses_the_failing_row", "SELECT id FROM orders ORDER BY id LIMIT 3 - 1", (), True),
    ("offset_expression_past_the_failing_row", "SELECT id FROM orders ORDER BY id DESC LIMIT 2 OFFSET 1 + 1", (),
     False),
    ("comma_form_arithmetic", "SELECT id FROM orders ORDER BY id LIMIT 1 + 1, 1 + 1", ("duckdb", "postgres"), True),
    ("comma_form_arithmetic_past_the_failing_row", "SELECT id FROM orders ORDER BY id DESC LIMIT 3 - 2, 1 * 2",
     ("duckdb", "postgres"), False),
    ("fetch_arithmetic", "SELECT id FROM orders ORDER BY id OFFSET (1 + 1) ROWS FETCH FIRST (1 + 1) ROWS ONLY",
     ("sqlite", "duckdb", "clickhouse"), True),
    ("fetch_arithmetic_past_the_failing_row", "SELECT id FROM orders ORDER BY id DESC OFFSET (2 - 1) ROWS "
     "FETCH NEXT (3 - 1) ROWS ONLY", ("sqlite", "duckdb", "clickhouse"), False),
    ("function_counts", "SELECT id FROM orders ORDER BY id LIMIT abs(-1) OFFSET abs(-1)", ("clickhouse",), True),
    ("function_counts_past_the_failing_row", "SELECT id FROM orders ORDER BY id DESC LIMIT abs(-2) OFFSET abs(-1)",
     ("clickhouse",), False),
    # SQLite reads a negative LIMIT as none and a negative OFFSET as 0
    ("sqlite_negative_offset", "SELECT id FROM orders WHERE id IN (1, 2, 3, 4) ORDER BY id LIMIT 3 OFFSET -2",
     ("duckdb", "postgres", "clickhouse"), True),
    ("sqlite_negative_offset_past_the_failing_row", "SELECT id FROM orders ORDER BY id DESC LIMIT 3 OFFSET -2",
     ("duckdb", "postgres", "clickhouse"), False),
    ("sqlite_negative_limit", "SELECT id FROM orders ORDER BY id DESC LIMIT -2 OFFSET 5",
     ("duckdb", "postgres", "clickhouse"), True),
    ("sqlite_comma_negative_count", "SELECT id FROM orders ORDER BY id LIMIT 1, -2",
     ("duckdb", "postgres", "clickhouse"), True),
    ("sqlite_comma_negative_offset", "SELECT id FROM orders ORDER BY id DESC LIMIT -3, 3",
     ("duckdb", "postgres", "clickhouse"), False),
    ("sqlite_negative_arithmetic", "SELECT id FROM orders ORDER BY id DESC LIMIT 1 + 2 OFFSET 1 - 3",
     ("duckdb", "postgres", "clickhouse"), False),
    ("sqlite_negative_function_offset", "SELECT id FROM orders ORDER BY id DESC LIMIT abs(2) OFFSET -abs(3)",
     ("duckdb", "postgres", "clickhouse"), False),
    ("sqlite_negative_function_limit", "SELECT id FROM orders ORDER BY id DESC LIMIT -abs(1) OFFSET abs(1)",
     ("duckdb", "postgres", "clickhouse"), True),
    # ClickHouse counts a negative LIMIT from the end
    ("clickhouse_negative_limit", "SELECT id FROM orders ORDER BY id LIMIT -2", ("duckdb", "sqlite", "postgres"),
     False),
    ("clickhouse_negative_limit_from_the_end", "SELECT id FROM orders ORDER BY id DESC LIMIT -2",
     ("duckdb", "sqlite", "postgres"), True),
    ("clickhouse_negative_arithmetic_limit", "SELECT id FROM orders ORDER BY id LIMIT 1 - 2",
     ("duckdb", "sqlite", "postgres"), False),
    ("sorted_by_a_hidden_column", "SELECT customer FROM orders ORDER BY id LIMIT 1 OFFSET 1", (), True),
    ("descending", "SELECT id FROM orders ORDER BY id DESC LIMIT 2 OFFSET 3", (), True),
    ("aliased", "SELECT o.id FROM orders AS o WHERE o.id > 1 ORDER BY o.id LIMIT 1 OFFSET 1", (), True),
    # a CTE or derived table that the limited query reads and hands on
    ("cte_read_by_a_limited_query", "WITH o AS (SELECT id, customer FROM orders) SELECT id FROM o ORDER BY id DESC "
     "LIMIT 3", (), False),
    ("cte_read_by_a_limited_query_offset", "WITH o AS (SELECT id FROM orders) SELECT id FROM o ORDER BY id LIMIT 1 "
     "OFFSET 2", (), True),
    ("derived_table_read_by_a_limited_query", "SELECT t.id FROM (SELECT id FROM orders) AS t ORDER BY t.id DESC "
     "LIMIT 2", (), False),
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


def load_tables(con, tables):
    for table, (columns, rows) in tables.items():
        con.execute(f"CREATE TABLE {table} (" + ", ".join(
            f"{c} {'VARCHAR(5)' if c in ('customer', 'region') else 'INTEGER'}" for c in columns) + ")")
        con.executemany(f"INSERT INTO {table} VALUES (" + ", ".join("?" for _ in columns) + ")", rows)


def outcome(engine, sql, tables, in_order=False):
    """The sorted rows of `sql` (with `in_order`, as the engine returns
    them), or "killed"; `tables` maps each table to its columns and rows."""
    con = engine.connect()
    try:
        if engine.name == "clickhouse":
            clickhouse_kill(con.session)
        load_tables(con, tables)
        try:
            rows = list(map(repr, (tuple(str(v) for v in row) for row in con.execute(sql).fetchall())))
            return rows if in_order else sorted(rows)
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


# A group KILL judges the groups the statement returns (and those its limit
# skips), never groups it drops, wherever the groups' rows are read (a CTE
# chain, a derived table) and wherever the limit stands (the query's own, one
# inside a derived table or CTE); sum(orders.amount) > 100 fails for b only.
RETURNED_GROUPS = [
    ("cte_chain", "WITH o AS (SELECT * FROM orders) SELECT customer, sum(amount) AS s FROM o GROUP BY customer "
     "ORDER BY customer DESC LIMIT 2", False),
    ("cte_chain_chooses_the_failing_group", "WITH o AS (SELECT * FROM orders) SELECT customer, sum(amount) AS s "
     "FROM o GROUP BY customer ORDER BY customer LIMIT 2", True),
    ("cte_chain_offset_skips_the_failing_group", "WITH o AS (SELECT * FROM orders) SELECT customer, sum(amount) "
     "AS s FROM o GROUP BY customer ORDER BY customer LIMIT 2 OFFSET 2", True),
    ("derived_table_past_the_failing_group", "SELECT customer, sum(amount) AS s FROM (SELECT * FROM orders) AS o "
     "GROUP BY customer ORDER BY customer DESC LIMIT 2 OFFSET 1", False),
    ("limited_in_a_derived_table", "SELECT * FROM (SELECT customer, sum(amount) AS s FROM orders GROUP BY customer "
     "ORDER BY customer DESC LIMIT 2) AS g", False),
    ("limited_in_a_cte", "WITH g AS (SELECT customer, sum(amount) AS s FROM orders GROUP BY customer "
     "ORDER BY customer LIMIT 2) SELECT customer FROM g", True),
    ("grouped_in_a_cte_read_by_a_limited_query", "WITH g AS (SELECT customer, sum(amount) AS s FROM orders "
     "GROUP BY customer) SELECT customer, s FROM g ORDER BY customer DESC LIMIT 2", False),
    ("grouped_in_a_cte_read_by_a_limited_query_chooses_the_failing_group", "WITH g AS (SELECT customer, "
     "sum(amount) AS s FROM orders GROUP BY customer) SELECT customer, s FROM g ORDER BY customer LIMIT 2", True),
    ("grouped_in_a_derived_table_read_by_a_limited_query_offset", "SELECT g.customer FROM (SELECT customer, "
     "sum(amount) AS s FROM orders GROUP BY customer) AS g ORDER BY g.customer LIMIT 2 OFFSET 2", True),
    ("grouped_in_a_derived_table_renamed_by_the_limited_query", "SELECT customer AS c, s AS total FROM (SELECT "
     "customer, sum(amount) AS s FROM orders GROUP BY customer) AS g ORDER BY total DESC LIMIT 2", False),
    ("having_drops_the_failing_group", "SELECT customer, sum(amount) AS s FROM orders GROUP BY customer "
     "HAVING sum(amount) > 50", False),
    ("having_keeps_the_failing_group", "SELECT customer, sum(amount) AS s FROM orders GROUP BY customer "
     "HAVING count(*) > 0", True),
    ("having_beside_a_window", "SELECT customer, sum(amount) AS s, rank() OVER (ORDER BY sum(amount)) AS r "
     "FROM orders GROUP BY customer HAVING sum(amount) > 50", False),
    ("having_beside_a_window_in_a_cte_chain", "WITH o AS (SELECT * FROM orders) SELECT customer, sum(amount) AS s, "
     "count(*) OVER () AS n FROM o GROUP BY customer HAVING sum(amount) > 50", False),
    ("having_with_a_subquery", "SELECT customer, sum(amount) AS s FROM orders GROUP BY customer "
     "HAVING sum(amount) > (SELECT min(amount) FROM orders) + 50", False),
    ("having_with_a_subquery_beside_a_window", "SELECT customer, sum(amount) AS s, rank() OVER (ORDER BY "
     "customer) AS r FROM orders GROUP BY customer HAVING sum(amount) > (SELECT min(amount) FROM orders) + 50", False),
]
RETURNED_GROUP_CASES = [pytest.param(engine, sql, holds, id=f"{name}-{engine}") for name, sql, holds in RETURNED_GROUPS
                        for engine in ENGINES]


@pytest.mark.parametrize("engine_name,sql,holds", RETURNED_GROUP_CASES)
def test_a_group_kill_judges_the_groups_the_statement_returns(engine_name, sql, holds, request):
    engine = session_for(engine_name, request)
    planner = kill_planner("sum(orders.amount) > 100")
    try:
        judge_window(engine, planner, sql, holds, lambda rows: {"orders": (COLUMNS, rows)})
    finally:
        engine.close()


def kill_planner(constraint):
    return make_planner(("orders", constraint, "KILL"), catalog={"tables": {"orders": {"columns": COLUMNS}}})


@pytest.mark.parametrize("engine_name,constraint,sql,holds", WINDOW_CASES)
def test_kill_judges_the_rows_and_groups_an_offset_skips(engine_name, constraint, sql, holds, request):
    engine = session_for(engine_name, request)
    try:
        judge_window(engine, kill_planner(constraint), sql, holds, lambda rows: {"orders": (COLUMNS, rows)})
    finally:
        engine.close()


# The rows a negative LIMIT or OFFSET chooses where the engine counts it from
# the end (ClickHouse) are no window the skipped rows could be told by; the
# engines that reject a negative one (DuckDB, PostgreSQL) are not handed a
# statement that runs.
NEGATIVE_WINDOWS = [
    ("clickhouse", "SELECT id FROM orders ORDER BY id LIMIT 3 OFFSET -2"),
    ("clickhouse", "SELECT id FROM orders ORDER BY id LIMIT -3 OFFSET 1"),
    ("clickhouse", "SELECT id FROM orders ORDER BY id LIMIT -1, 2"),
    ("clickhouse", "SELECT id FROM orders ORDER BY id LIMIT 2 OFFSET 1 - 2"),
    ("duckdb", "SELECT id FROM orders ORDER BY id LIMIT 2 OFFSET -1"),
    ("postgres", "SELECT id FROM orders ORDER BY id LIMIT 2 OFFSET -1"),
    ("postgres", "SELECT id FROM orders ORDER BY id OFFSET -1 ROWS FETCH FIRST 2 ROWS ONLY"),
]


@pytest.mark.parametrize("engine_name,sql", NEGATIVE_WINDOWS)
@pytest.mark.parametrize("on_fail", ["KILL", "RELATION UDF pass_clean"])
def test_a_negative_window_counted_from_the_end_is_refused(engine_name, sql, on_fail):
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 100",
                                               "on_fail": on_fail}]))
    dialect = {"duckdb": None, "postgres": "postgres", "clickhouse": "clickhouse"}[engine_name]
    with pytest.raises(veltrane.QuorvelRewriteError, match="negative LIMIT or OFFSET"):
        planner.transform_registered(sql, dialect=dialect)


@pytest.mark.parametrize("sql", ["SELECT id FROM orders ORDER BY id LIMIT toUInt8(2)",
                                 "SELECT id FROM orders ORDER BY id LIMIT 2 OFFSET abs(-1)"])
@pytest.mark.parametrize("on_fail", ["KILL", "RELATION UDF pass_clean"])
def test_a_clickhouse_limit_that_may_be_a_count_or_a_share_is_refused(sql, on_fail):
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 100",
                                               "on_fail": on_fail}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="neither a number nor arithmetic"):
        planner.transform_registered(sql, dialect="clickhouse")


def relation_udf_outcome(engine, sql, tables):
    """The outcome of `sql` with pass_clean, which returns the rows only when
    none of those judged fails."""
    con = engine.connect()
    try:
        if engine.name == "clickhouse":
            con.session.query("CREATE FUNCTION IF NOT EXISTS pass_clean AS (v) -> NOT coalesce(v, true)")
        elif engine.name == "sqlite":
            con.create_function("pass_clean", 1, lambda v: 0 if v is None or v else 1)
            con.create_aggregate("bool_or", 1, BoolOr)  # the host provides bool_or
        elif engine.name == "duckdb":
            con.execute("CREATE MACRO pass_clean(v) AS NOT coalesce(v, true)")
        else:
            con.execute("CREATE FUNCTION pass_clean(boolean) RETURNS boolean AS 'SELECT NOT coalesce($1, true)' "
                        "LANGUAGE sql")
        load_tables(con, tables)
        return sorted(map(repr, (tuple(str(v) for v in row) for row in con.execute(sql).fetchall())))
    finally:
        con.close()


# (the forms whose window a RELATION UDF judges the same way, but for a sort
# by a column the query does not return, which it refuses, and a read of a
# CTE or derived table, which it judges whole)
RELATION_WINDOW_CASES = [case for case in WINDOW_CASES if case.values[1] == "orders.amount > 100" and
                         not case.id.startswith(("sorted_by_a_hidden_column", "cte_read_by_a_limited_query",
                                                 "derived_table_read_by"))]


@pytest.mark.parametrize("engine_name,constraint,sql,holds", RELATION_WINDOW_CASES)
def test_a_relation_udf_judges_the_rows_an_offset_skips(engine_name, constraint, sql, holds, request):
    """Told that a row fails when one the limit chooses or its offset skips
    does (pass_clean then returns none), on both databases alike; else the
    query's own rows."""
    engine = session_for(engine_name, request)
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": COLUMNS}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint,
                                               "on_fail": "RELATION UDF pass_clean"}]))
    try:
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        first = relation_udf_outcome(engine, rewritten, {"orders": (COLUMNS, ROWS)})
        assert first == relation_udf_outcome(engine, rewritten, {"orders": (COLUMNS, OTHER)}), rewritten
        assert first == ([] if holds else outcome(engine, sql, {"orders": (COLUMNS, ROWS)})), rewritten
    finally:
        engine.close()


# ClickHouse's LIMIT n BY: the rows it keeps of each key, and those its
# offset skips, are judged; sum(orders.amount) > 100 fails for row 2 (region
# US). In the second database the failing row differs in its amount only.
LIMIT_BY = [
    ("first_of_each_key", "SELECT id, region FROM orders ORDER BY id DESC LIMIT 1 BY region", False),
    ("first_of_each_key_fails", "SELECT id, region FROM orders ORDER BY id LIMIT 1 BY region", True),
    ("offset_per_key", "SELECT id, region FROM orders ORDER BY id DESC LIMIT 1, 1 BY region", False),
    ("offset_per_key_skips_the_failing_row", "SELECT id, region FROM orders ORDER BY id LIMIT 1, 1 BY region", True),
    ("groups_per_key", "SELECT region, customer, sum(amount) AS s FROM orders GROUP BY region, customer "
     "ORDER BY customer DESC LIMIT 2 BY region", False),
]
SAME_REGION = [r if r[0] != 2 else (2, "b", 0, "US") for r in ROWS]


@pytest.mark.parametrize("name,sql,holds", LIMIT_BY, ids=[case[0] for case in LIMIT_BY])
@pytest.mark.parametrize("constraint", ["orders.amount > 100", "sum(orders.amount) > 100"])
def test_kill_judges_the_rows_limit_by_keeps_and_skips(name, sql, holds, constraint, request):
    if constraint.startswith("sum") and not sql.startswith("SELECT region"):
        sql = sql.replace("SELECT id, region FROM orders", "SELECT id, region, sum(amount) AS s FROM orders") \
            .replace(" ORDER BY", " GROUP BY id, region ORDER BY")
    # (a check of rows judges the rows of the groups the query keeps: group
    # (US, b) holds the failing row, and LIMIT 2 BY region leaves it out)
    engine = session_for("clickhouse", request)
    try:
        judge_window(engine, kill_planner(constraint), sql, holds,
                     lambda rows: {"orders": (COLUMNS, ROWS if rows is ROWS else SAME_REGION)})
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


# lineitem (ok, ln) under KILL lineitem.ln < 10: line (5, 10) fails (in the
# second database as (5, 12)). A statement's own conditions that read a
# subquery drop it unless some line's ln is 5; the kill fires exactly when
# the statement returns it or a subquery reads it for a row it keeps
# (ClickHouse runs a correlated subquery as a join, and would check the
# subquery's rows before it pairs them with the outer ones).
SUBQUERY_CONDITIONS = [
    ("exists_drops_the_failing_line", "SELECT a.ok FROM lineitem AS a WHERE EXISTS (SELECT 1 FROM lineitem AS b "
     "WHERE b.ok = a.ln)", (), (), False),
    ("exists_reads_the_failing_line", "SELECT a.ok FROM lineitem AS a WHERE EXISTS (SELECT 1 FROM lineitem AS b "
     "WHERE b.ok = a.ln)", ((3, 5),), (), True),
    ("not_exists_returns_the_failing_line", "SELECT a.ok FROM lineitem AS a WHERE NOT EXISTS (SELECT 1 FROM "
     "lineitem AS b WHERE b.ok = a.ln)", (), (), True),
    ("correlated_scalar_drops_the_failing_line", "SELECT a.ok FROM lineitem AS a WHERE (SELECT count(*) FROM "
     "lineitem AS b WHERE b.ok = a.ln AND b.ln > 0) > 0", (), (), False),
    ("exists_beside_a_correlated_condition", "SELECT a.ok FROM lineitem AS a WHERE EXISTS (SELECT 1 FROM "
     "lineitem AS b WHERE b.ok = a.ln AND b.ln < a.ok + 5)", (), (), False),
    ("in_drops_the_failing_line", "SELECT a.ok FROM lineitem AS a WHERE a.ln IN (SELECT b.ok FROM lineitem AS b "
     "WHERE b.ln < 3)", (), (), False),
    ("in_beside_a_condition", "SELECT a.ok FROM lineitem AS a WHERE a.ok > 0 AND a.ln IN (SELECT b.ok FROM "
     "lineitem AS b WHERE b.ln < 3)", (), (), False),
    ("in_keeps_the_failing_line", "SELECT a.ok FROM lineitem AS a WHERE a.ln NOT IN (SELECT b.ok FROM lineitem "
     "AS b WHERE b.ln < 3)", (), (), True),
    ("grouped_in_drops_the_failing_line", "SELECT a.ok, count(*) AS n FROM lineitem AS a WHERE a.ln IN (SELECT "
     "b.ok FROM lineitem AS b WHERE b.ln < 3) GROUP BY a.ok", (), (), False),
]
SUBQUERY_CONDITION_CASES = [pytest.param(engine, sql, extra, holds, id=f"{name}-{engine}")
                            for name, sql, extra, lacks, holds in SUBQUERY_CONDITIONS for engine in ENGINES
                            if engine not in lacks]


@pytest.mark.parametrize("engine_name,sql,extra,holds", SUBQUERY_CONDITION_CASES)
def test_a_condition_that_reads_a_subquery_drops_a_failing_row_before_its_check(engine_name, sql, extra, holds,
                                                                               request):
    engine = session_for(engine_name, request)
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"lineitem": {"columns": ["ok", "ln"]}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["lineitem"], "constraint": "lineitem.ln < 10",
                                               "on_fail": "KILL"}]))
    lines = [(1, 2), (2, 1), *extra]

    def tables_of(rows):
        return {"lineitem": (["ok", "ln"], lines + [(5, 10) if rows is ROWS else (5, 12)])}
    try:
        judge_window(engine, planner, sql, holds, tables_of)
    finally:
        engine.close()
