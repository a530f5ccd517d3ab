"""README's recipes in which the host's own code decides (its "Per engine"),
run as written on DuckDB, SQLite and PostgreSQL: a repair that reads and
writes a column by name, a reviewer whose decision comes from the host's
Python, and DuckDB's edited-rows flow; the edited-rows mode refused on the
dialects whose grammar its follow-up does not fit; examples/host_calls.py
checked by mypy --strict.

The table holds four orders; the policy is examples.amount > 100, which
orders 1, 3 (NULL) and 4 fail."""

import ast
import json
import pathlib
import re
import sqlite3
import subprocess
import sys
import textwrap
import uuid

import pytest

from policy_hunt import PgConnection

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import host_calls  # noqa: E402

ROWS = [(1, "a", 50), (2, "b", 150), (3, "c", None), (4, "b", 70)]
ENGINES = {"duckdb": "DuckDB", "sqlite": "SQLite", "postgres": "PostgreSQL"}


def readme_block(marker):
    """The README's python block that holds `marker`, dedented."""
    text = (ROOT / "README.md").read_text()
    blocks = [textwrap.dedent(b) for b in re.findall(r"^ *```python\n(.*?)^ *```", text, re.S | re.M)]
    found = [b for b in blocks if marker in b]
    assert len(found) == 1, marker
    return found[0]


def for_engine(block, engine):
    """The statements of the block that concern the engine: a statement
    whose last line ends in a comment naming engines is kept for those."""
    lines = block.splitlines()
    kept = []
    for node in ast.parse(block).body:
        last = lines[node.end_lineno - 1]
        comment = last[last.index("#"):] if "#" in last and not last.rstrip().endswith('"') else ""
        named = {e for e, title in ENGINES.items() if title in comment}
        if not named or engine in named:
            kept.append("\n".join(lines[node.lineno - 1:node.end_lineno]))
    return "\n".join(kept)


def run_block(marker, engine, **names):
    scope = {"json": json, "uuid": uuid, "host_calls": host_calls, **names}
    exec(for_engine(readme_block(marker), engine), scope)
    return scope


@pytest.fixture(params=list(ENGINES))
def con(request):
    if request.param == "duckdb":
        made = duckdb.connect()
    elif request.param == "sqlite":
        made = sqlite3.connect(":memory:", isolation_level=None)
    else:
        pytest.importorskip("psycopg")
        made = PgConnection(request.getfixturevalue("pg_cluster"))
    made.execute("CREATE TABLE examples (id INTEGER, customer VARCHAR(5), amount INTEGER)")
    for row in ROWS:
        made.execute("INSERT INTO examples VALUES (" + ", ".join("NULL" if v is None else repr(v) for v in row) + ")")
    yield request.param, made
    made.close()


def planner(engine, on_fail, **catalog):
    made = veltrane.PyPlanner()
    made.sync_catalog(json.dumps({"dialect": engine, "tables": {"examples": {"columns": ["id", "customer", "amount"]}},
                                  **catalog}))
    made.register_policy_specs(json.dumps([{"sources": ["examples"], "constraint": "examples.amount > 100",
                                            "on_fail": on_fail}]))
    return made


def rows(con, sql):
    return sorted((tuple(r) for r in con.execute(sql).fetchall()), key=repr)


REPAIRED = "CASE WHEN amount > 100 THEN amount ELSE -1 END"
# (statement, the same with each failing row's amount repaired to -1)
UDF_CASES = [
    ("SELECT id, customer, amount FROM examples", f"SELECT id, customer, {REPAIRED} FROM examples"),
    ("SELECT amount FROM examples", f"SELECT {REPAIRED} FROM examples"),
    ("SELECT d.customer, d.amount FROM (SELECT customer, amount FROM examples) AS d WHERE d.customer <> 'x'",
     f"SELECT customer, {REPAIRED} FROM examples"),
]


@pytest.mark.parametrize("sql,repaired", UDF_CASES)
def test_a_repair_reads_the_columns_by_name(con, sql, repaired):
    engine, con = con
    # (the policy names the function in other letters: these engines match names in any case)
    rewritten = planner(engine, "UDF Fix_Row").transform_registered(sql)
    assert "Fix_Row(" in rewritten
    marker = "PostgresUdf" if engine == "postgres" else "DuckdbUdf"
    scope = run_block(marker, engine, con=con, rewritten=rewritten)
    assert sorted(map(tuple, scope["rows"]), key=repr) == rows(con, repaired), rewritten
    # a second recipe on the same connection, as a later statement's host would make it
    again = run_block(marker, engine, con=con, rewritten=rewritten)
    assert sorted(map(tuple, again["rows"]), key=repr) == rows(con, repaired)


def test_a_reviewer_decides_in_the_hosts_python(con):
    engine, con = con
    rewritten = planner(engine, "UI").transform_registered("SELECT id, customer, amount FROM examples")
    marker = "PostgresReview(con, review).run(rewritten)" if engine == "postgres" else "the host decides each row as it comes"
    scope = run_block(marker, engine, con=con, rewritten=rewritten)
    # the failing orders of customer b are not kept
    want = rows(con, "SELECT id, customer, amount FROM examples WHERE amount > 100 OR customer <> 'b'")
    assert sorted(map(tuple, scope["rows"]), key=repr) == want, rewritten


@pytest.mark.parametrize("edit,want", [
    (lambda row: {**row, "amount": 7} if row["id"] == 1 else None, [(1, "a", 7), (2, "b", 1150), (3, "c", None),
                                                                     (4, "b", 70)]),
    (lambda row: None, [(1, "a", 50), (2, "b", 1150), (3, "c", None), (4, "b", 70)]),
    (lambda row: {**row, "amount": None}, [(1, "a", None), (2, "b", 1150), (3, "c", None), (4, "b", None)]),
], ids=["one edited", "none edited", "edited to NULL"])
def test_the_edited_rows_flow_on_duckdb(edit, want):
    con = duckdb.connect()
    con.execute("CREATE TABLE examples (id INTEGER, customer VARCHAR, amount INTEGER)")
    con.executemany("INSERT INTO examples VALUES (?, ?, ?)", ROWS)
    made = planner("duckdb", "UI", unique_columns=[["examples", "id"]])
    scope = run_block('ui_update_mode="edited_rows"', "duckdb", con=con, planner=made, edit=edit,
                      update="UPDATE examples SET amount = amount + 1000")
    try:
        assert rows(con, "SELECT * FROM examples") == want
        assert [sorted(row) for row in scope["edited"]] == [["amount", "examples.amount", "id"]] * 3
    finally:
        pathlib.Path(scope["endpoint"]).unlink(missing_ok=True)


@pytest.mark.parametrize("dialect", ["postgres", "sqlite", "clickhouse", "generic"])
def test_edited_rows_are_refused_where_the_follow_up_does_not_parse(dialect):
    made = planner(dialect, "UI", unique_columns=[["examples", "id"]])
    with pytest.raises(veltrane.QuorvelRewriteError, match="UI edited UPDATE is served on DuckDB only") as info:
        made.transform_registered("UPDATE examples SET amount = 1", ui_stream_endpoint="/tmp/e.tsv",
                                  ui_update_mode="edited_rows")
    assert info.value.kind == "unsupported_statement"
    assert made.last_ui_followup_sql() is None  # nothing staged
    assert "quorvel_ui_approve(" in made.transform_registered("UPDATE examples SET amount = 1",
                                                              ui_update_mode="approval_only")


def test_host_calls_passes_mypy_strict():
    pytest.importorskip("mypy")
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir=/dev/null", "host_calls.py"],
                          cwd=ROOT / "examples", capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
