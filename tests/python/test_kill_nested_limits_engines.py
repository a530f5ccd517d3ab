"""KILL over a query with LIMIT, OFFSET or FETCH that another query or a
statement reads. The enclosing query's own conditions may be evaluated before
any check of the rows the limit chose, so a check of the chosen rows would
fire or not by values the user never sees. A limited derived table or CTE of
one table that the statement's SELECT reads (LIMIT or FETCH, no OFFSET)
hands each chosen row's verdict out with it, judged where the statement's
result is formed: those statements return their rows, row 7 never being
chosen. Any other such query is checked where its table is read, before the
limit chooses. Two databases that differ only in a failing row's values
must give the same outcome (the same rows, or a kill), on every engine. So
is a query there sorted, without a limit, by a column it does not return,
which a check of its returned rows could not keep the sort of.

The policy is orders.amount > 100; row 7 fails it. In the second database
row 7 sorts last instead of first by customer."""

import json

import pytest

from policy_hunt import Engine
from engines import clickhouse_kill, is_kill_error

veltrane = pytest.importorskip("veltrane")

ROWS = [(1, "a", 150, "EU"), (2, "b", 200, "US"), (3, "c", 300, "EU"), (7, "x", 10, "EU"), (8, "y", 500, "US")]
OTHER = [r if r[0] != 7 else (7, "0", 10, "EU") for r in ROWS]

# (name, statement, engines that lack its form, whether the check stands
# where the table is read)
NESTED = [
    ("derived_table", "SELECT id FROM (SELECT id, customer FROM orders ORDER BY customer DESC LIMIT 1) AS t "
     "WHERE id = 8", (), False),
    ("derived_table_sorted_by_another_column", "SELECT id FROM (SELECT id FROM orders ORDER BY customer DESC "
     "LIMIT 1) AS t WHERE id = 8", (), False),
    ("count_over_derived_table", "SELECT count(*) FROM (SELECT id FROM orders ORDER BY customer DESC LIMIT 1) AS t "
     "WHERE id = 8", (), False),
    ("offset", "SELECT id FROM (SELECT id FROM orders ORDER BY customer LIMIT 1 OFFSET 3) AS t WHERE id = 8", (), True),
    ("fetch", "SELECT id FROM (SELECT id FROM orders ORDER BY customer DESC FETCH FIRST 1 ROWS ONLY) AS t "
     "WHERE id = 8", ("sqlite", "duckdb"), False),
    ("cte", "WITH t AS (SELECT id FROM orders ORDER BY customer DESC LIMIT 1) SELECT id FROM t WHERE id = 8", (),
     False),
    ("in_subquery", "SELECT id FROM orders WHERE id IN (SELECT id FROM orders ORDER BY customer DESC LIMIT 1) "
     "AND id = 8", (), True),
    ("scalar_subquery", "SELECT (SELECT id FROM orders ORDER BY customer DESC LIMIT 1) = 8 AS chosen", (), True),
    ("exists", "SELECT 1 AS one WHERE EXISTS (SELECT 1 FROM (SELECT id FROM orders ORDER BY customer DESC "
     "LIMIT 1) AS t WHERE t.id = 8)", ("clickhouse",), True),
    ("set_operation_branch", "SELECT id FROM (SELECT id FROM orders ORDER BY customer DESC LIMIT 1) AS t "
     "WHERE id = 8 UNION ALL SELECT 0", (), True),
    # sorted by a column not returned, without a limit
    ("sorted_derived_table", "SELECT max(amount) FROM (SELECT amount FROM orders ORDER BY id) AS t", (), True),
    ("sorted_cte", "WITH t AS (SELECT id FROM orders ORDER BY customer DESC, amount) SELECT count(*) FROM t", (), True),
    ("sorted_in_subquery", "SELECT c.v FROM (SELECT 7 AS v UNION ALL SELECT 9) AS c WHERE c.v IN (SELECT id "
     "FROM orders ORDER BY region, amount)", (), True),
    ("sorted_scalar_subquery", "SELECT (SELECT max(a) FROM (SELECT amount AS a FROM orders ORDER BY "
     "upper(customer)) AS t) AS top", (), True),
    ("sorted_update_source", "UPDATE archive SET amount = (SELECT max(amount) FROM (SELECT amount FROM orders "
     "ORDER BY id) AS t)", ("clickhouse",), True),
    ("sorted_insert_source", "INSERT INTO archive SELECT id, customer, amount, region FROM (SELECT * FROM orders "
     "WHERE id > 2 ORDER BY customer) AS t", (), True),
]
ENGINES = ["duckdb", "sqlite", "postgres", "chdb"]
CASES = [pytest.param(engine, sql, at_read, id=f"{name}-{engine}") for name, sql, lacks, at_read in NESTED
         for engine in ENGINES if ("clickhouse" if engine == "chdb" else engine) not in lacks]


def outcome(engine, rows, sql):
    con = engine.connect()
    try:
        if engine.name == "clickhouse":
            clickhouse_kill(con.session)
        for table in ("orders", "archive"):
            con.execute(f"CREATE TABLE {table} (id INTEGER, customer VARCHAR(5), amount INTEGER, region VARCHAR(5))")
        con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", rows)
        con.executemany("INSERT INTO archive VALUES (?, ?, ?, ?)", [(1, "z", 1, "EU")])
        try:
            if not sql.startswith("SELECT") and not sql.startswith("WITH"):
                con.execute(sql)
                sql = "SELECT * FROM archive"
            return sorted(map(repr, con.execute(sql).fetchall()))
        except engine.errors as error:
            assert is_kill_error(error), error
            return "killed"
    finally:
        con.close()


@pytest.mark.parametrize("engine_name,sql,at_read", CASES)
def test_a_failing_rows_values_never_decide_whether_a_nested_limit_kills(engine_name, sql, at_read, request):
    pytest.importorskip({"chdb": "chdb", "postgres": "psycopg", "duckdb": "duckdb"}.get(engine_name, "sqlite3"))
    cluster = request.getfixturevalue("pg_cluster") if engine_name == "postgres" else None
    engine = Engine("clickhouse" if engine_name == "chdb" else engine_name, cluster)
    planner = veltrane.PyPlanner()
    columns = {"columns": ["id", "customer", "amount", "region"]}
    planner.sync_catalog(json.dumps({"tables": {"orders": columns, "archive": columns}}))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 100",
                                               "on_fail": "KILL"}]))
    try:
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        first, second = outcome(engine, ROWS, rewritten), outcome(engine, OTHER, rewritten)
        assert first == second, rewritten
        # Row 7 is read wherever the limit may choose it: the query kills;
        # or the chosen rows are judged, which it is not among.
        assert first == ("killed" if at_read else outcome(engine, ROWS, sql)), rewritten
    finally:
        engine.close()


def test_a_top_level_limit_still_kills_only_for_the_rows_it_chose():
    pytest.importorskip("duckdb")
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 100",
                                               "on_fail": "KILL"}]))
    engine = Engine("duckdb")
    sql = planner.transform_registered("SELECT id FROM orders ORDER BY customer LIMIT 2")
    assert outcome(engine, ROWS, sql) == ["(1,)", "(2,)"]
    assert outcome(engine, OTHER, sql) == "killed"
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 0",
                                               "on_fail": "UDF fix_rows"}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="inside another query or statement"):
        planner.transform_registered("SELECT id FROM (SELECT id FROM orders ORDER BY customer LIMIT 2) AS t")
