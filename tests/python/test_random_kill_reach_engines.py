"""The random kill oracle over the shapes where rows are read that never
reach the result (kill_reach_hunt.py): every table read through a CTE of its
own, SELECT DISTINCT with ORDER BY and LIMIT, LIMIT with OFFSET, and the
policed table read a second time through a plain derived table; per-row
and aggregate KILL policies, on DuckDB, SQLite, PostgreSQL and ClickHouse.
A statement must stop exactly when a failing row (or group) reaches its
result or is skipped by its OFFSET, and otherwise return its own rows."""

import pytest

import kill_reach_hunt

pytest.importorskip("veltrane")

SEEDS = range(24)


ENGINE_MODULES = {"duckdb": "duckdb", "sqlite": "sqlite3", "postgres": "psycopg", "clickhouse": "chdb"}


def hunt_all(engine_name, request, **draw):
    pytest.importorskip(ENGINE_MODULES[engine_name])
    cluster = request.getfixturevalue("cluster") if engine_name == "postgres" else None
    faults, judged = [], 0
    for seed in SEEDS:
        found, count, _ = kill_reach_hunt.hunt(seed, engine_name, cluster=cluster, **draw)
        faults += found
        judged += count
    return faults, judged


@pytest.mark.parametrize("engine_name", ["duckdb", "sqlite", "postgres", "clickhouse"])
def test_kill_stops_exactly_on_rows_that_reach_the_result(engine_name, request):
    faults, judged = hunt_all(engine_name, request)
    assert not faults, f"{len(faults)} faults: {faults[:3]}"
    assert judged > len(SEEDS) * 12 * 0.4


@pytest.mark.parametrize("engine_name", ["duckdb", "sqlite", "postgres", "clickhouse"])
def test_checks_in_cte_bodies_go_out_with_their_rows(engine_name, request):
    """Every table read through a CTE of its own, the statement's
    conditions, groups, DISTINCT and LIMIT outside the CTEs: a check stops
    the statement only for the rows (or groups) that reach its result."""
    faults, judged = hunt_all(engine_name, request, shapes=["cte"])
    assert not faults, f"{len(faults)} faults: {faults[:3]}"
    assert judged > len(SEEDS) * 12 * 0.6


@pytest.mark.parametrize("engine_name", ["duckdb", "sqlite", "postgres", "clickhouse"])
def test_a_second_read_reaches_the_groups_it_is_judged_in(engine_name, request):
    """The table read beside its own read through a derived table, under a
    policy over aggregates: both reads' rows are judged in the groups they
    reach, never one by one where the derived table reads them."""
    faults, judged = hunt_all(engine_name, request, shapes=["second read"], over_aggregates=True)
    assert not faults, f"{len(faults)} faults: {faults[:3]}"
    assert judged > len(SEEDS) * 12 * 0.8
