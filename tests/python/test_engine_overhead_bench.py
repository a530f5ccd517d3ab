"""bench/engine_overhead.py runs to its end at a tiny scale on DuckDB and
PostgreSQL: every TPC-H query, as written, as rewritten and over the
engine's own filter (on PostgreSQL row-level security and views), with rows
the rewrite and the engine's filters agree on (it exits non-zero otherwise).
bench/kill_overhead.py runs the same way in its quick mode over TPC-H's
queries with subqueries and joins (its TPC-DS data needs the bench extra's
tpcgen-cli): per-row and group KILL, every query returning its rows as
written (it exits non-zero on other rows or a kill under the per-row form)."""

import os
import pathlib
import subprocess
import sys

import pytest


pytest.importorskip("veltrane._quorvel")
pytest.importorskip("duckdb")

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "engine_overhead.py"
KILL_BENCH = BENCH.with_name("kill_overhead.py")


@pytest.mark.parametrize("engine", ["duckdb", "postgres"])
def test_the_bench_runs(engine, request):
    args = [sys.executable, str(BENCH), "--scale", "0.002", "--rounds", "1", "--engines", engine]
    if engine == "postgres":
        pytest.importorskip("psycopg")
        args += ["--pg-socket", request.getfixturevalue("pg_cluster")[1]]
    done = subprocess.run(args, capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert done.returncode == 0, done.stdout + done.stderr
    filtered = ["views"] if engine == "duckdb" else ["row security", "views"]
    for action in ("remove", "kill", "aggregate"):
        assert f"## {engine}, {action}:" in done.stdout, done.stdout
    for each in filtered:
        assert done.stdout.count(f"rewritten / {each}:") == 2, done.stdout


@pytest.mark.parametrize("engine", ["duckdb", "postgres"])
def test_the_kill_bench_runs(engine, request):
    args = [sys.executable, str(KILL_BENCH), "--quick", "--sets", "tpch", "--queries", "q02,q04,q17,q18,q21,q22",
            "--engines", engine]
    if engine == "postgres":
        pytest.importorskip("psycopg")
        args += ["--pg-socket", request.getfixturevalue("pg_cluster")[1]]
    done = subprocess.run(args, capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert done.returncode == 0, done.stdout + done.stderr
    for form in ("row", "group"):
        assert f"## {engine}, tpch, {form} KILL:" in done.stdout, done.stdout
    assert done.stdout.count("rewritten / as written, execution time, medians, over 6 queries:") >= 1, done.stdout
