"""Policy constraints that test a source column against values that are no
column references (BETWEEN, an IN list, IS [NOT] NULL, LIKE, ILIKE, GLOB,
SIMILAR TO) register once a catalog is synced, as the comparisons do, and
are enforced as without a catalog: the rewritten query's rows equal the
query's rows over the data without the failing rows, on DuckDB and SQLite.
Functions, arithmetic and column-to-column tests still need an aggregate."""

import json
import sqlite3

import pytest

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


# Each form on each engine that has it (a skip would fail under CI=true).
@pytest.mark.parametrize("constraint,test,engine",
                         [(constraint, test, engine) for constraint, test, engines in FORMS for engine in engines.split()])
def test_a_constraint_form_registers_with_a_catalog_and_holds(engine, constraint, test):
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
])
def test_functions_arithmetic_and_column_tests_still_need_an_aggregate(constraint, columns):
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps(CATALOG))
    with pytest.raises(veltrane.QuorvelRewriteError,
                       match=f"^Source columns in Policy constraints must be aggregated: {columns}$"):
        planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint,
                                                   "on_fail": "REMOVE"}]))
