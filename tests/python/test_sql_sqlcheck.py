"""The sqlcheck driver: canonical text or error per statement, the summary
line, the exit status, and printed SQL that DuckDB runs with the same
result as the original."""

import os
import pathlib
import subprocess

import pytest


def sqlcheck(*args, text=""):
    build = os.environ.get("VELTRANE_BUILD_DIR")
    if not build:
        pytest.skip("VELTRANE_BUILD_DIR is not set")
    path = pathlib.Path(build) / "tools" / "sqlcheck" / "sqlcheck"
    assert path.exists(), f"sqlcheck binary missing: {path}"
    return subprocess.run([str(path), *args], input=text.encode(), capture_output=True, timeout=60)


def test_prints_canonical_text_and_summary():
    proc = sqlcheck(text="select a,b from t where x != 1; select 2;")
    assert proc.returncode == 0
    lines = proc.stdout.decode().splitlines()
    assert lines == ["SELECT a, b FROM t WHERE x <> 1;", "SELECT 2;", "2 passed, 0 failed"]


def test_errors_fail_the_run():
    proc = sqlcheck("--lines", text="select 1\nselect 'open\n\nselect (2\n")
    assert proc.returncode == 1
    out = proc.stdout.decode().splitlines()
    assert out[0] == "SELECT 1;"
    assert out[1].startswith("ERROR [1]: sql parser error: unterminated string literal at line 1, column 8")
    assert out[2].startswith("ERROR [2]: sql parser error: expected \")\"")
    assert out[-1] == "1 passed, 2 failed"


def test_dialect_switch_and_unknown_dialect():
    assert sqlcheck("--dialect", "clickhouse", text="select `a` from t").stdout.decode().startswith("SELECT `a` FROM t;")
    assert sqlcheck(text="select `a` from t").returncode == 1
    assert sqlcheck("--dialect", "nope", text="select 1").returncode == 2


def test_files_and_hash_lines(tmp_path):
    f = tmp_path / "q.sql"
    f.write_text("-- header\n# execute: true\nselect 1;\n")
    assert sqlcheck(str(f)).returncode == 1
    proc = sqlcheck("--skip-hash-lines", str(f))
    assert proc.returncode == 0
    assert proc.stdout.decode().splitlines()[-1] == "1 passed, 0 failed"


NAMES = ['o x', 'a"b', 'select', 'order', 'user', 'x--y', 'x;y', 'a)b', 'Total', '1x', 'café']


def test_printed_names_mean_the_same_to_duckdb():
    duckdb = pytest.importorskip("duckdb")
    quoted = ['"' + n.replace('"', '""') + '"' for n in NAMES]
    sql = "SELECT " + ", ".join(f"{i} AS {q}" for i, q in enumerate(quoted)) + \
          " FROM (SELECT 1 AS " + quoted[0] + ") AS " + quoted[2] + " WHERE " + quoted[2] + "." + quoted[0] + " = 1"
    proc = sqlcheck(text=sql)
    assert proc.returncode == 0, proc.stdout
    printed = proc.stdout.decode().splitlines()[0].rstrip(";")
    con = duckdb.connect()
    want = con.execute(sql)
    want_names = [d[0] for d in want.description]
    want_rows = want.fetchall()
    got = con.execute(printed)
    assert [d[0] for d in got.description] == want_names == NAMES
    assert got.fetchall() == want_rows
