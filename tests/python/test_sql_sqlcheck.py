"""The sqlcheck driver: canonical text or error per statement, the summary
line, the exit status, and printed SQL that DuckDB runs with the same
result as the original."""

import json
import subprocess

import pytest
from build_tools import tool_binary


def sqlcheck(*args, text=""):
    return subprocess.run([str(tool_binary("sqlcheck")), *args], input=text.encode(), capture_output=True, timeout=60)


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


SETUP = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b VARCHAR)",
    "CREATE TABLE s (id INTEGER, a INTEGER, del BOOLEAN)",
    "INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y'), (3, 30, 'z')",
    "INSERT INTO s VALUES (1, 11, false), (2, 0, true), (4, 44, false)",
]

WRITES = [
    "insert into t (id, a) select id + 10, a from s where not del returning id, a * 2 as twice",
    "insert or replace into t values (1, 100, 'r')",
    "insert into t by name select 9 as id, 'n' as b",
    "insert into t values (2, 0, 'c') on conflict (id) do update set a = excluded.a + t.a, b = 'upd' where t.a > 5",
    "insert into t values (3, 0, 'c') on conflict do nothing",
    "update t set a = s.a * 2, b = b || '!' from s where t.id = s.id and s.a <> 0 returning t.id, t.a",
    "update t set (a, b) = (a + 1, upper(b)) where id in (select id from s) or a between 25 and 35",
    "delete from t using s where t.id = s.id and s.del returning *",
    "merge into t using s on t.id = s.id when matched and s.del then delete "
    "when matched then update set a = s.a when not matched then insert (id, a, b) values (s.id, s.a, 'm')",
]


def test_printed_writes_change_duckdb_tables_alike():
    duckdb = pytest.importorskip("duckdb")
    for sql in WRITES:
        proc = sqlcheck(text=sql)
        assert proc.returncode == 0, proc.stdout
        printed = proc.stdout.decode().splitlines()[0].rstrip(";")
        results = []
        for text in (sql, printed):
            con = duckdb.connect()
            for stmt in SETUP:
                con.execute(stmt)
            returned = con.execute(text).fetchall()
            tables = [con.execute(f"SELECT * FROM {n} ORDER BY ALL").fetchall() for n in ("t", "s")]
            results.append((sorted(returned, key=repr), tables))
        assert results[0] == results[1], (sql, printed)


@pytest.mark.parametrize("value", ["abc", "", "0", "-1", "100001", "99999999999999999999"])
def test_a_bad_max_depth_is_refused_with_a_message(value):
    proc = subprocess.run([str(tool_binary("sqlcheck")), "--max-depth", value], input=b"SELECT 1",
                          capture_output=True, timeout=60)
    assert proc.returncode == 2
    assert b"--max-depth takes a whole number from 1 to 100000" in proc.stderr


def test_deep_nesting_at_the_highest_depth_fails_cleanly():
    deep = "SELECT " + "(" * 10000 + "1" + ")" * 10000
    proc = subprocess.run([str(tool_binary("sqlcheck")), "--max-depth", "1000"], input=deep.encode(),
                          capture_output=True, timeout=60)
    assert proc.returncode == 1
    assert b"recursion limit exceeded" in proc.stdout
    fits = "SELECT " + "(" * 990 + "1" + ")" * 990
    proc = subprocess.run([str(tool_binary("sqlcheck")), "--max-depth", "1000", "--quiet"], input=fits.encode(),
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stdout[-300:]


def test_json_output_stays_valid_utf8_for_malformed_input():
    proc = subprocess.run([str(tool_binary("sqlcheck")), "--json", "--lines", "--dialect", "postgres"],
                          input=b'SELECT "\xff\xfe"\nSELECT \xc3\n', capture_output=True, timeout=60)
    rows = [json.loads(line) for line in proc.stdout.decode("utf-8").split("\n") if line.startswith("{")]
    assert len(rows) == 2
    assert "\ufffd" in rows[0]["sql"]
