"""Which dialect a name selects, seen in what the planner does with
statements that the dialects read differently.

An accepted name gives its dialect in a catalog and in a transform alike; any
other name (a near miss such as "pg" included) is no error: in a catalog it
means DuckDB, in a transform the planner's dialect. A host that misspells its
engine's name therefore gets another engine's reading of its statements, and
these tests pin which.
"""


import pytest

import veltrane._quorvel as quorvel
from engines import planner as make_planner

LONG = "t" * 63
POLICIES = [
    {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "REMOVE"},
    # PostgreSQL reads a name as its first 63 bytes: only there is LONG_tail this table.
    {"sources": [LONG], "constraint": f"{LONG}.amount > 100", "on_fail": "REMOVE"},
]
TABLES = {name: {"columns": ["amount"]} for name in ("orders", LONG)}
# Statements whose rewrites tell the dialect families apart: PostgreSQL's
# 63-byte names, ClickHouse's FINAL, SQLite's (and ClickHouse's) `LIMIT o, n`,
# and backquoted names, which the DuckDB and PostgreSQL grammars refuse.
PROBES = [
    f"SELECT amount FROM {LONG}_tail",
    "SELECT amount FROM orders FINAL",
    "SELECT amount FROM orders LIMIT 1, 2",
    "SELECT `amount` FROM orders",
]
FAMILIES = {
    "duckdb": ["duckdb"],
    "postgres": ["postgres", "postgresql"],
    "sqlite": ["sqlite"],
    "clickhouse": ["clickhouse"],
    "generic": ["ansi", "generic", "generic_ansi", "datafusion", "umbra"],
}
NEAR_MISSES = ["pg", "psql", "postgre", "sqlite3", "ch", "click house", "duck db", "generic-ansi", "", "  "]


def planner(catalog_dialect=None):
    catalog = {"dialect": catalog_dialect, "tables": TABLES} if catalog_dialect is not None else None
    return make_planner(*POLICIES, catalog=catalog)


def reading(made, dialect=None):
    out = []
    for sql in PROBES:
        try:
            out.append(made.transform_registered(sql, dialect=dialect) if dialect is not None
                       else made.transform_query(sql))
        except quorvel.QuorvelRewriteError as error:
            out.append(f"error {error.kind}")
    return out


@pytest.fixture(scope="module")
def family_readings():
    return {family: reading(planner(), names[0]) for family, names in FAMILIES.items()}


def test_the_probes_tell_the_families_apart(family_readings):
    seen = [tuple(r) for r in family_readings.values()]
    assert len(set(seen)) == len(seen), family_readings


@pytest.mark.parametrize("family,name", [(f, n) for f, names in FAMILIES.items() for n in names])
def test_an_accepted_name_in_any_case_selects_its_dialect(family_readings, family, name):
    for written in (name, name.upper(), f" {name.title()}\t"):
        # In a transform ...
        assert reading(planner(), written) == family_readings[family], written
        # ... and as a catalog's dialect, which transform_query then uses.
        assert reading(planner(written)) == family_readings[family], written


@pytest.mark.parametrize("name", NEAR_MISSES)
def test_any_other_name_means_duckdb_in_a_catalog_and_the_planners_dialect_in_a_transform(
        family_readings, name):
    assert reading(planner(name)) == family_readings["duckdb"]
    assert reading(planner(), name) == family_readings["duckdb"]
    # Under a PostgreSQL catalog a near miss in the transform keeps PostgreSQL ...
    assert reading(planner("postgres"), name) == family_readings["postgres"]
    # ... and so does no dialect at all.
    assert reading(planner("postgres"), None) == family_readings["postgres"]
