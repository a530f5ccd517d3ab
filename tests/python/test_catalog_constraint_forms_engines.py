"""Policy constraints that test a source column against values that are no
column references (BETWEEN, an IN list, IS [NOT] NULL, IS [NOT] DISTINCT
FROM, <=>, LIKE, ILIKE, GLOB, SIMILAR TO, the regular-expression operators,
a quantified comparison over a list) register once a catalog is synced, as
the comparisons do, and are enforced as without a catalog: the rewritten
query's rows equal the query's rows over the data without the failing rows,
on every engine that has the form. Functions, arithmetic and column-to-column
tests still need an aggregate."""

import json
import sqlite3

import pytest

from policy_hunt import Engine

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

ROWS = [(1, "EU", 3), (2, "US", 7), (3, None, 1), (4, "asia", None), (5, "ap", 5), (6, "EU", 12)]
CATALOG = {"tables": {"orders": {"columns": ["id", "region", "amount"]}}}

# (constraint, the same test in SQL both engines run, engines)
FORMS = [
    ("orders.region IN ('EU', 'US')", "region IN ('EU', 'US')", "duckdb sqlite"),
    ("orders.region NOT IN ('EU')", "region NOT IN ('EU')", "duckdb sqlite"),
    ("orders.amount BETWEEN 1 AND 5", "amount BETWEEN 1 AND 5", "duckdb sqlite"),
    ("orders.amount NOT BETWEEN 2 AND 2 * 3", "amount NOT BETWEEN 2 AND 6", "duckdb sqlite"),
    ("orders.region IS NOT NULL", "region IS NOT NULL", "duckdb sqlite"),
    ("orders.amount IS NULL OR orders.amount > 4", "amount IS NULL OR amount > 4", "duckdb sqlite"),
    ("orders.region LIKE 'a%'", "region LIKE 'a%'", "duckdb sqlite"),
    ("NOT (orders.region LIKE 'E%')", "NOT (region LIKE 'E%')", "duckdb sqlite"),
    ("orders.region ILIKE 'e%'", "lower(region) LIKE 'e%'", "duckdb"),
    ("orders.region GLOB 'a*'", "region GLOB 'a*'", "duckdb sqlite"),
    ("orders.region SIMILAR TO 'a.*'", "regexp_full_match(region, 'a.*')", "duckdb"),
    ("orders.region ~~ 'a%'", "region LIKE 'a%'", "duckdb"),
]


def oracle_connections(engine, rows):
    con = duckdb.connect() if engine == "duckdb" else sqlite3.connect(":memory:")
    con.execute("CREATE TABLE orders (id INTEGER, region VARCHAR(8), amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", rows)
    return con


@pytest.mark.parametrize("constraint,test,engine",
                         [(constraint, test, engine) for constraint, test, engines in FORMS
                          for engine in engines.split()])
def test_a_constraint_form_registers_with_a_catalog_and_holds(constraint, test, engine):
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps(CATALOG))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint,
                                               "on_fail": "REMOVE"}]))
    dialect = {"dialect": "sqlite"} if engine == "sqlite" else {}
    full = oracle_connections(engine, ROWS)
    kept = [r[0] for r in full.execute(f"SELECT id FROM orders WHERE {test}").fetchall()]
    passing = oracle_connections(engine, [r for r in ROWS if r[0] in kept])
    for sql in ["SELECT id, region FROM orders", "SELECT count(*) FROM orders WHERE amount > 2",
                "SELECT o.region, max(o.amount) FROM orders AS o GROUP BY o.region"]:
        rewritten = planner.transform_registered(sql, **dialect)
        assert sorted(full.execute(rewritten).fetchall(), key=repr) == \
            sorted(passing.execute(sql).fetchall(), key=repr), rewritten


@pytest.mark.parametrize("constraint,columns", [
    ("lower(orders.region) LIKE 'e%'", "orders.region"),
    ("orders.amount + 1 BETWEEN 1 AND 5", "orders.amount"),
    ("orders.region LIKE orders.id", "orders.region, orders.id"),
    ("orders.amount IN (orders.id, 3)", "orders.amount, orders.id"),
    ("orders.amount BETWEEN orders.id AND 9", "orders.amount, orders.id"),
    ("abs(orders.amount) IS NULL", "orders.amount"),
    ("orders.region IS DISTINCT FROM orders.id", "orders.region, orders.id"),
    ("orders.amount + 1 IS NOT DISTINCT FROM 2", "orders.amount"),
    ("orders.region ~ orders.id", "orders.region, orders.id"),
    ("orders.amount = ANY([orders.id])", "orders.amount, orders.id"),
])
def test_functions_arithmetic_and_column_tests_still_need_an_aggregate(constraint, columns):
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps(CATALOG))
    with pytest.raises(veltrane.QuorvelRewriteError,
                       match=f"^Source columns in Policy constraints must be aggregated: {columns}$"):
        planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint,
                                                   "on_fail": "REMOVE"}]))


# The null-safe comparisons and the operator forms of a pattern match, each
# on the engines that run it; the oracle is the engine's own reading of the
# constraint over the table.
NULL_SAFE_AND_OPERATOR_FORMS = [
    ("orders.region IS DISTINCT FROM 'EU'", "duckdb sqlite postgres clickhouse"),
    ("orders.region IS NOT DISTINCT FROM 'EU'", "duckdb sqlite postgres clickhouse"),
    ("'US' IS DISTINCT FROM orders.region", "duckdb sqlite postgres clickhouse"),
    ("orders.amount IS NOT DISTINCT FROM NULL OR orders.amount > 6", "duckdb sqlite postgres clickhouse"),
    ("NOT (orders.amount IS DISTINCT FROM 7)", "duckdb sqlite postgres clickhouse"),
    ("orders.region <=> 'EU'", "clickhouse"),
    ("(orders.amount > 4) IS TRUE", "duckdb sqlite postgres clickhouse"),
    ("(orders.amount > 4) IS NOT FALSE", "duckdb sqlite postgres clickhouse"),
    ("orders.region ~ '^a'", "duckdb postgres clickhouse"),
    ("orders.region !~ 'U'", "duckdb postgres clickhouse"),
    ("orders.region ~* '^e'", "duckdb postgres"),
    ("orders.region !~* '^e'", "duckdb postgres"),
    ("orders.region ^@ 'a'", "duckdb postgres"),
    ("orders.amount = ANY([1, 3, 12])", "duckdb"),
    ("orders.amount <> ALL(ARRAY[1, 3])", "duckdb postgres"),
]


@pytest.fixture
def engine(request):
    name = request.node.callspec.params["engine_name"]
    pytest.importorskip({"clickhouse": "chdb", "postgres": "psycopg"}.get(name, "sqlite3"))
    made = Engine(name, request.getfixturevalue("pg_cluster") if name == "postgres" else None)
    yield made
    made.close()


def engine_orders(engine, rows):
    con = engine.connect()
    text = "Nullable(String)" if engine.name == "clickhouse" else "VARCHAR(8)"
    con.execute(f"CREATE TABLE orders (id INTEGER, region {text}, amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", rows)
    return con


@pytest.mark.parametrize("constraint,engine_name",
                         [(constraint, name) for constraint, names in NULL_SAFE_AND_OPERATOR_FORMS
                          for name in names.split()])
def test_a_null_safe_or_operator_form_registers_with_a_catalog_and_holds(constraint, engine_name, engine):
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps(CATALOG))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint,
                                               "on_fail": "REMOVE"}]))
    full = engine_orders(engine, ROWS)
    kept = {str(r[0]) for r in full.execute(f"SELECT id FROM orders WHERE {constraint}").fetchall()}
    assert 0 < len(kept) < len(ROWS), kept  # the form tells rows apart
    passing = engine_orders(engine, [r for r in ROWS if str(r[0]) in kept])
    try:
        for sql in ["SELECT id, region FROM orders", "SELECT count(*) FROM orders WHERE amount > 2",
                    "SELECT o.region, max(o.amount) FROM orders AS o GROUP BY o.region"]:
            rewritten = planner.transform_registered(sql, dialect=engine.dialect)
            assert sorted(full.execute(rewritten).fetchall(), key=repr) == \
                sorted(passing.execute(sql).fetchall(), key=repr), rewritten
    finally:
        full.close()
        passing.close()
