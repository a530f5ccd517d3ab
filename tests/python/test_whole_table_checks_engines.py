"""A check over the whole table (the scalar subquery that a constraint with
no per-row form becomes in a scope that does not group) reads the table the
scope reads, whatever else answers to the table's bare name: a CTE named like
it, a table of that name in another schema, or the name folded to another
case. Each case runs on a pair of databases that differ only in whether the
policed table passes as a whole: the query must return nothing from it when
it fails, and what it returns unchanged when it passes."""


import pytest

from policy_hunt import Engine, Table, load, run
from engines import planner as make_planner

PASSING = [(1, 0, 900, 0), (2, 0, -5, 0)]
FAILING = [(1, 0, -7, 0), (2, 0, -5, 0)]
CONSTRAINTS = ["avg(t.x) > 0", "count(DISTINCT t.k) = 1 AND avg(t.x) > 0"]

# {s}: the schema the engine's connection works in.
QUERIES = [
    ("cte_decoy", "WITH t AS (SELECT 1000 AS x) SELECT q.id, q.x FROM {s}.t AS q"),
    ("cte_decoy_derived", "WITH t AS (SELECT 1000 AS x) SELECT d.id FROM (SELECT q.id FROM {s}.t AS q) AS d"),
    ("cte_decoy_exists", "WITH t AS (SELECT 1000 AS x) SELECT 1 AS one WHERE EXISTS (SELECT 1 FROM {s}.t AS q)"),
    ("cte_decoy_union", "WITH t AS (SELECT 1000 AS x) SELECT q.x FROM {s}.t AS q UNION ALL SELECT -1"),
    ("cte_decoy_unaliased", "WITH t AS (SELECT 1000 AS x) SELECT id, x FROM {s}.t"),
    ("cte_decoy_nested_with", "SELECT d.id FROM (WITH t AS (SELECT 1000 AS x) SELECT q.id FROM {s}.t AS q) AS d"),
]
ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]


def schema_of(engine, con):
    if engine.name == "postgres":
        return con.schema
    if engine.name == "clickhouse":
        return con.execute("SELECT currentDatabase()").fetchall()[0][0]
    return "main"


def connected(engine_name, request):
    if engine_name in ("duckdb", "postgres", "clickhouse"):
        pytest.importorskip({"duckdb": "duckdb", "postgres": "psycopg", "clickhouse": "chdb"}[engine_name])
    cluster = request.getfixturevalue("pg_cluster") if engine_name == "postgres" else None
    return Engine(engine_name, cluster)


def planner_for(constraint, source="t"):
    return make_planner((source, constraint))


def outcome(engine, planner, tables, sql_of, filters=None):
    """The query's rows without and with the rewrite, over `tables` (each
    keeping the rows that meet its filter)."""
    con = engine.connect()
    try:
        load(con, tables, filters)
        sql = sql_of(schema_of(engine, con))
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        return run(con, sql, engine.errors), run(con, rewritten, engine.errors), rewritten
    finally:
        con.close()


@pytest.mark.parametrize("constraint", CONSTRAINTS)
@pytest.mark.parametrize("name,query", QUERIES, ids=[q[0] for q in QUERIES])
@pytest.mark.parametrize("engine_name", ENGINES)
def test_a_decoy_cte_does_not_answer_the_whole_table_check(engine_name, name, query, constraint, request):
    engine = connected(engine_name, request)
    try:
        planner = planner_for(constraint)
        sql_of = query.format_map
        plain, passing, text = outcome(engine, planner, [Table("t", PASSING)], lambda s: sql_of({"s": s}))
        assert passing == plain, text
        _, failing, text = outcome(engine, planner, [Table("t", FAILING)], lambda s: sql_of({"s": s}))
        empty, _, _ = outcome(engine, planner, [Table("t", FAILING)], lambda s: sql_of({"s": s}), {"t": "false"})
        assert failing == empty, text
    finally:
        engine.close()


@pytest.mark.parametrize("engine_name", ["duckdb", "postgres"])
def test_a_table_of_the_same_name_in_another_schema_is_checked_itself(engine_name, request):
    # The policy on t covers s2.t as well; s2.t fails as a whole while the
    # connection's own t passes: nothing of s2.t may come back.
    engine = connected(engine_name, request)
    try:
        planner = planner_for("avg(t.x) > 0")
        con = engine.connect()
        try:
            load(con, [Table("t", PASSING)])
            con.execute("CREATE SCHEMA s2" if engine_name == "duckdb" else "DROP SCHEMA IF EXISTS s2 CASCADE")
            if engine_name == "postgres":
                con.execute("CREATE SCHEMA s2")
            con.execute("CREATE TABLE s2.t (id INTEGER, k INTEGER, x INTEGER, y INTEGER)")
            for rows, expected in ((FAILING, ("rows", [])), (PASSING, None)):
                con.execute("DELETE FROM s2.t")
                con.executemany("INSERT INTO s2.t VALUES (?, ?, ?, ?)" if engine_name == "duckdb"
                                else "INSERT INTO s2.t VALUES (%s, %s, %s, %s)", rows)
                sql = "SELECT id, x FROM s2.t"
                rewritten = planner.transform_registered(sql, dialect=engine.dialect)
                got = run(con, rewritten, engine.errors)
                assert got == (expected or run(con, sql, engine.errors)), rewritten
        finally:
            if engine_name == "postgres":
                con.execute("DROP SCHEMA s2 CASCADE")
            con.close()
    finally:
        engine.close()


def test_a_quoted_mixed_case_table_is_checked_by_its_own_name(request):
    # PostgreSQL folds an unquoted name: a check naming "Orders" bare would
    # read orders, another table, which passes.
    engine = connected("postgres", request)
    try:
        planner = planner_for('avg(Orders.x) > 0', source='Orders')
        con = engine.connect()
        try:
            load(con, [Table("orders", PASSING), Table("Orders", FAILING)])
            sql = 'SELECT id, x FROM "Orders"'
            rewritten = planner.transform_registered(sql, dialect="postgres")
            assert run(con, rewritten, engine.errors) == ("rows", []), rewritten
        finally:
            con.close()
    finally:
        engine.close()


def test_a_read_of_the_parent_alone_is_checked_over_the_parent_alone(request):
    # PostgreSQL's ONLY leaves the child tables out: the check over the
    # whole table reads the table as the statement does, not with the
    # children's rows, which would lift the average.
    engine = connected("postgres", request)
    try:
        planner = planner_for("avg(t.x) > 0")
        con = engine.connect()
        try:
            load(con, [Table("t", FAILING)])
            con.execute("CREATE TABLE t_child () INHERITS (t)")
            con.execute("INSERT INTO t_child VALUES (9, 0, 1000, 0)")
            for sql in ("SELECT id, x FROM ONLY t", "SELECT q.id FROM ONLY t AS q"):
                rewritten = planner.transform_registered(sql, dialect="postgres")
                assert run(con, rewritten, engine.errors) == ("rows", []), rewritten
            rewritten = planner.transform_registered("SELECT id FROM t", dialect="postgres")
            assert run(con, rewritten, engine.errors) == run(con, "SELECT id FROM t", engine.errors), rewritten
        finally:
            con.close()
    finally:
        engine.close()
