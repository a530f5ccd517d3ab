"""Policies whose constraint names its sources by alias, divided between the
sides of a set operation and between the tables of an outer join; constant
per-row checks beside a correlated subquery on ClickHouse; `_OUTPUT_` in a
MERGE; INSERT output policies of another sink; a qualified source named by
its last part under a synced catalog; and the refusals that stay, by the form
they name. Every rewrite runs on the engines and is judged by them: its rows
on the full data against the statement's rows over the filtered copy (the
tables without the rows the policy's per-row form fails), or, for a MERGE,
the rows it leaves in its target against the statement's over that copy."""

import json

import pytest

from engines import planner as make_planner
from policy_hunt import Engine, close_connections, run

veltrane = pytest.importorskip("veltrane")

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
ROWS = {
    "a": [(0, 1, 12, 2), (1, 2, 4, 9), (2, 3, 15, None), (3, None, 11, 4), (4, 2, None, 1), (5, 4, 7, 10)],
    "b": [(0, 1, 2, 9), (1, 9, 13, 1), (2, 2, -1, 12), (3, 3, 6, None), (4, None, 3, 10), (5, 4, 14, 2)],
}


def load(con, filters=None):
    for name, rows in ROWS.items():
        holder = f"{name}_all"
        con.execute(f"CREATE TABLE {holder} (id INTEGER, k INTEGER, x INTEGER, y INTEGER)")
        con.executemany(f"INSERT INTO {holder} VALUES (?, ?, ?, ?)", rows)
        cond = (filters or {}).get(name)
        where = f" WHERE coalesce({cond}, false)" if cond else ""
        con.execute(f"CREATE TABLE {name} AS SELECT * FROM {holder} AS {name}{where}")


@pytest.fixture(scope="module", params=ENGINES)
def engine(request):
    name = request.param
    pytest.importorskip({"postgres": "psycopg", "duckdb": "duckdb", "clickhouse": "chdb"}.get(name, "sqlite3"))
    made = Engine(name, request.getfixturevalue("pg_cluster") if name == "postgres" else None)
    yield made
    made.close()


def judged(engine, policy, row_forms, statements):
    """The faults of each statement's rewrite: its rows on the full data
    against the statement's over the copy filtered by the per-row forms."""
    full, filtered = engine.connect(), engine.connect()
    try:
        load(full)
        load(filtered, row_forms)
        faults = []
        for sql in statements:
            want = run(filtered, sql, engine.errors)
            if want[0] != "rows":
                faults.append(("the oracle does not run", sql, want))
                continue
            try:
                rewritten = make_planner(policy).transform_registered(sql, dialect=engine.dialect)
            except veltrane.QuorvelRewriteError as error:
                faults.append(("refused", sql, str(error)))
                continue
            got = run(full, rewritten, engine.errors)
            if got != want:
                faults.append((sql, rewritten, got, want))
        return faults
    finally:
        close_connections([(full, _NoEngine()), (filtered, _NoEngine())])


class _NoEngine:
    def close(self):
        pass


# ---- a policy divided between the sides of a set operation

# (constraint, per-row forms): the same policy written with its aliases, its
# table names, and both mixed.
SET_OPERATION_POLICIES = [
    ("sum(x.x) > 10 AND max(b.y) > 8", {"a": "a.x > 10", "b": "b.y > 8"}),
    ("sum(x.x) > 10 AND max(y.y) > 8", {"a": "a.x > 10", "b": "b.y > 8"}),
    ("x.x > 3 AND y.y < 10", {"a": "a.x > 3", "b": "b.y < 10"}),
    ("a.x > 3 AND y.y < 10 AND x.k <> 2", {"a": "a.x > 3 AND a.k <> 2", "b": "b.y < 10"}),
]


@pytest.mark.parametrize("constraint, row_forms", SET_OPERATION_POLICIES)
def test_set_operation_sides_requalified_by_alias(engine, constraint, row_forms):
    policy = {"sources": ["a", "b"], "source_aliases": {"x": "a", "y": "b"}, "constraint": constraint,
              "on_fail": "REMOVE"}
    # (ClickHouse asks a bare UNION to say ALL or DISTINCT)
    union = "UNION DISTINCT" if engine.name == "clickhouse" else "UNION"
    statements = [f"SELECT id FROM a {op} SELECT id FROM b" for op in (union, "UNION ALL", "INTERSECT", "EXCEPT")]
    statements.append("SELECT id FROM b EXCEPT SELECT id FROM a")
    assert judged(engine, policy, row_forms, statements) == []


# ---- a policy divided between the tables of an outer join

JOIN_STATEMENTS = [
    "SELECT a.id, b.id FROM a LEFT JOIN b ON a.k = b.k",
    "SELECT a.id, b.id FROM b RIGHT JOIN a ON a.k = b.k",
    "SELECT a.id, b.id FROM a FULL JOIN b ON a.k = b.k",
    "SELECT a.id, b.id FROM a JOIN b ON a.k = b.k",
    "SELECT p.id, q.id FROM a AS p LEFT JOIN b AS q ON p.k = q.k WHERE q.id IS NULL",
]


@pytest.mark.parametrize("constraint", ["x.x > 3 AND y.y < 10", "a.x > 3 AND y.y < 10", "x.x > 3 AND b.y < 10"])
def test_outer_joins_keep_null_extended_rows_under_aliases(engine, constraint):
    policy = {"sources": ["a", "b"], "source_aliases": {"x": "a", "y": "b"}, "constraint": constraint,
              "on_fail": "REMOVE"}
    assert judged(engine, policy, {"a": "a.x > 3", "b": "b.y < 10"}, JOIN_STATEMENTS) == []


# ---- ClickHouse: a constant check beside a correlated subquery

# An outer scope that reads b under a join, its projection a scalar subquery
# correlated with b: ClickHouse runs it where the WHERE filters b, and fails
# ("can't find correlated column") where the WHERE folds to a constant.
CORRELATED = [
    "SELECT (SELECT min(c.x) FROM b AS c WHERE c.k = o.k) FROM a AS p CROSS JOIN b AS o WHERE o.k BETWEEN 1 AND 3",
    "SELECT (SELECT max(c.y) FROM b AS c WHERE c.k = o.k) FROM a AS p JOIN b AS o ON p.k = o.k WHERE o.k > 0",
    "SELECT p.id, (SELECT sum(c.x) FROM b AS c WHERE c.k = o.k) FROM a AS p, b AS o WHERE o.k < 4",
]


@pytest.mark.parametrize("constraint", ["count(*) >= 4", "count(*) >= 1", "count(*) >= 4 AND count(DISTINCT b.k) >= 2",
                                        "count(*) >= 1 AND min(b.x) > 0"])
def test_constant_checks_beside_correlated_subqueries(constraint):
    """ClickHouse runs each rewrite, with the rows DuckDB gives the same
    policy's rewrite."""
    pytest.importorskip("chdb")
    pytest.importorskip("duckdb")
    clickhouse, duckdb = Engine("clickhouse"), Engine("duckdb")
    ch, dk = clickhouse.connect(), duckdb.connect()
    try:
        load(ch)
        load(dk)
        policy = {"sources": ["b"], "constraint": constraint, "on_fail": "REMOVE"}
        for sql in CORRELATED:
            assert run(ch, sql, clickhouse.errors)[0] == "rows", sql
            on_clickhouse = make_planner(policy).transform_registered(sql, dialect="clickhouse")
            on_duckdb = make_planner(policy).transform_registered(sql)
            got = run(ch, on_clickhouse, clickhouse.errors)
            want = run(dk, on_duckdb, duckdb.errors)
            assert got[0] == "rows", (on_clickhouse, got)
            # (ClickHouse gives its values as text)
            assert sorted(str(tuple("None" if v in (None, "\\N") else str(v) for v in eval(r))) for r in got[1]) == \
                sorted(str(tuple("None" if v is None else str(v) for v in eval(r))) for r in want[1]), on_clickhouse
    finally:
        close_connections([(ch, clickhouse), (dk, duckdb)])


# ---- `_OUTPUT_` in a MERGE, on the engines that run MERGE

ORDERS = [(1, 150), (2, 50), (3, 300), (4, None), (5, 120)]
SOURCE = "(SELECT * FROM (VALUES (1, 170), (2, 500), (3, 80), (6, 900), (7, 20), (5, NULL)) AS v(id, amount))"

# (MERGE clauses, whether the source rows whose written amount fails are
# skipped: the clauses write the source's amount)
MERGE_FORMS = [
    ("WHEN MATCHED THEN UPDATE SET amount = s.amount", True),
    ("WHEN NOT MATCHED THEN INSERT (id, amount) VALUES (s.id, s.amount)", True),
    ("WHEN MATCHED THEN UPDATE SET amount = s.amount WHEN NOT MATCHED THEN INSERT (id, amount) VALUES (s.id, s.amount)",
     True),
    ("WHEN MATCHED AND s.id > 1 THEN UPDATE SET amount = s.amount WHEN NOT MATCHED THEN INSERT (amount, id) VALUES (s.amount, s.id)",
     True),
    ("WHEN MATCHED THEN DELETE", False),
]


@pytest.mark.parametrize("engine_name", ["duckdb", "postgres"])
@pytest.mark.parametrize("clauses, skips_failing", MERGE_FORMS)
@pytest.mark.parametrize("sink, target", [(None, "orders"), (None, "orders AS o"), ("orders", "orders")])
def test_merge_reads_output_as_the_written_row(request, engine_name, clauses, skips_failing, sink, target):
    """The rows the rewrite leaves: the hidden ones as they were, beside what
    the MERGE leaves over the visible ones, its failing writes skipped."""
    pytest.importorskip({"postgres": "psycopg", "duckdb": "duckdb"}[engine_name])
    engine = Engine(engine_name, request.getfixturevalue("pg_cluster") if engine_name == "postgres" else None)
    policy = {"sources": ["orders"], "constraint": "_OUTPUT_.amount > 100", "on_fail": "REMOVE"}
    if sink:
        policy = {**policy, "sources": [], "sink": sink}
    reference = target.split()[-1]
    sql = f"MERGE INTO {target} USING {SOURCE} AS s ON {reference}.id = s.id {clauses}"
    full, copy = engine.connect(), engine.connect()
    try:
        try:
            rewritten = make_planner(policy).transform_registered(sql, dialect=engine.dialect)
        except veltrane.QuorvelRewriteError as error:
            # a sink policy is judged in the MERGE's queries, which it cannot
            # be without the table's columns
            assert sink, error
            return
        assert "_OUTPUT_" not in rewritten, rewritten
        hidden_rows = ORDERS if sink else [r for r in ORDERS if not (r[1] is not None and r[1] > 100)]
        for con, rows in ((full, ORDERS), (copy, [r for r in ORDERS if r not in hidden_rows])):
            con.execute("CREATE TABLE orders (id INTEGER, amount INTEGER)")
            con.executemany("INSERT INTO orders VALUES (?, ?)", rows)
        source = f"(SELECT * FROM {SOURCE} AS f WHERE f.amount > 100)" if skips_failing else SOURCE
        copy.execute(f"MERGE INTO {target} USING {source} AS s ON {reference}.id = s.id {clauses}")
        full.execute(rewritten)
        got = sorted(map(repr, full.execute("SELECT id, amount FROM orders").fetchall()))
        left = [tuple(r) for r in copy.execute("SELECT id, amount FROM orders").fetchall()]
        if sink:
            hidden_rows = []
        assert got == sorted(map(repr, left + hidden_rows)), rewritten
    finally:
        close_connections([(full, _NoEngine()), (copy, engine)])


# ---- INSERT output policies of another sink

OUTPUT_CONSTRAINT = "count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = _OUTPUT_.region"
INSERTS = [
    "INSERT INTO region_report WITH base AS (SELECT * FROM orders), agg AS (SELECT orders.region AS region, "
    "sum(orders.amount) AS total FROM base AS orders GROUP BY orders.region) SELECT region, total FROM agg",
    "INSERT INTO region_report WITH agg AS (SELECT orders.region AS region, sum(orders.amount) AS total "
    "FROM orders GROUP BY orders.region) SELECT region, total FROM agg",
    "INSERT INTO region_report SELECT orders.region AS region, sum(orders.amount) AS total FROM orders "
    "GROUP BY orders.region",
]


@pytest.mark.parametrize("action", ["KILL", "UDF fix_report", "RELATION UDF audit"])
@pytest.mark.parametrize("sql", INSERTS)
def test_insert_output_policy_of_another_sink_leaves_the_insert(action, sql):
    planner = veltrane.PyPlanner()
    planner.register_aggregate_function_name("arbitrary")
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "sink": "other", "constraint": OUTPUT_CONSTRAINT,
                                               "on_fail": action}]))
    assert planner.transform_registered(sql) == sql


# ---- a qualified source named by its last part, under a synced catalog

@pytest.mark.parametrize("constraint, row_form", [("a.x > 3", "a.x > 3"), ("sum(a.x) > 3", "a.x > 3"),
                                                  ("a.x > 3 AND a.y IS NOT NULL", "a.x > 3 AND a.y IS NOT NULL")])
def test_qualified_source_by_its_last_part(engine, constraint, row_form):
    full, filtered = engine.connect(), engine.connect()

    def schema_of(con):
        # (each PostgreSQL connection is a schema, each ClickHouse one a database)
        return {"duckdb": "main", "sqlite": "main"}.get(engine.name) or getattr(con, "schema", None) or con.database

    try:
        schema = schema_of(full)
        load(full)
        load(filtered, {"a": row_form})
        planner = make_planner(catalog={"tables": {f"{schema}.a": {"columns": ["id", "k", "x", "y"]},
                                                   f"{schema}.b": {"columns": ["id", "k", "x", "y"]}}})
        planner.register_policy_specs(json.dumps([{"sources": [f"{schema}.a"], "constraint": constraint,
                                                   "on_fail": "REMOVE"}]))
        for sql in [f"SELECT id, x FROM {schema}.a", "SELECT id FROM a WHERE k > 1",
                    f"SELECT a.id, b.id FROM {schema}.a JOIN b ON a.k = b.k"]:
            rewritten = planner.transform_registered(sql, dialect=engine.dialect)
            oracle = sql.replace(f"{schema}.", f"{schema_of(filtered)}.")
            assert run(full, rewritten, engine.errors) == run(filtered, oracle, engine.errors), rewritten
    finally:
        close_connections([(full, _NoEngine()), (filtered, _NoEngine())])


def test_last_part_shared_by_two_sources_stays_refused():
    planner = make_planner(catalog={"tables": {"main.orders": {"columns": ["amount"]},
                                               "hr.orders": {"columns": ["amount"]}}})
    with pytest.raises(veltrane.QuorvelRewriteError, match="which is not in sources"):
        planner.register_policy_specs(json.dumps([{"sources": ["main.orders", "hr.orders"],
                                                   "constraint": "orders.amount > 1", "on_fail": "REMOVE"}]))


# ---- refusals that stay, by the form they refuse

@pytest.mark.parametrize("policy, sql, message", [
    ({"sources": ["a"], "sink": "r", "constraint": "_OUTPUT_.id > 1", "on_fail": "KILL"},
     "INSERT INTO r SELECT a.id, b.id FROM a JOIN b ON a.k = b.k",
     "the KILL check of a SELECT with two output columns named id is not supported yet"),
    ({"sources": ["orders"], "constraint": "_OUTPUT_.amount > 100", "on_fail": "REMOVE"},
     "MERGE INTO orders USING (SELECT * FROM orders) AS s ON orders.id = s.id WHEN MATCHED THEN UPDATE SET amount = 1",
     "_OUTPUT_.amount is not a projected output column of the query inside this MERGE that reads the policy's table"),
])
def test_refusals_name_the_form(policy, sql, message):
    with pytest.raises(veltrane.QuorvelRewriteError) as raised:
        make_planner(policy).transform_registered(sql)
    assert message in str(raised.value)
