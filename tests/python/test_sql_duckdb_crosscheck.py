"""DuckDB's own parser must see the same statement in a text and in our
printer's rendering of it: json_serialize_sql of both agree once source
positions are removed."""

import json
import os
import pathlib
import subprocess

import pytest
from build_tools import tool_binary

duckdb = pytest.importorskip("duckdb")

REPO = pathlib.Path(__file__).resolve().parents[2]
CORPUS = pathlib.Path(os.environ.get("VELTRANE_CORPUS_DIR") or REPO / "build" / "corpus")
POSITION_KEYS = {"query_location", "query_location_length"}


def sqlcheck_binary():
    return tool_binary("sqlcheck")


def run_sqlcheck(args, text):
    proc = subprocess.run(
        [str(sqlcheck_binary()), "--json", *args],
        input=text.encode(),
        capture_output=True,
        timeout=300,
    )
    records = []
    for line in proc.stdout.decode().splitlines():
        if line.startswith("{"):
            records.append(json.loads(line))
    return records


def strip_positions(node):
    if isinstance(node, dict):
        return {k: strip_positions(v) for k, v in node.items() if k not in POSITION_KEYS}
    if isinstance(node, list):
        return [strip_positions(v) for v in node]
    return node


def serialized(con, sql):
    text = con.execute("SELECT json_serialize_sql(?::VARCHAR)", [sql]).fetchall()[0][0]
    data = json.loads(text)
    if data.get("error"):
        return None
    return strip_positions(data["statements"])


def corpus_text(name):
    path = CORPUS / name
    if not path.exists():
        pytest.skip(f"corpus not fetched: {path} (tools/fetch_corpus.sh)")
    lines = path.read_text().splitlines()
    return "\n".join(line for line in lines if not line.startswith("#")) + "\n"


@pytest.mark.parametrize("name", ["tpch/tpch.sql", "tpcds/tpcds.sql"])
def test_benchmark_corpus_matches_duckdb(name):
    text = corpus_text(name)
    records = run_sqlcheck([], text)
    originals = [s.query for s in duckdb.extract_statements(text)]
    assert records, "sqlcheck printed nothing"
    assert all("sql" in r for r in records), [r for r in records if "error" in r][:3]
    assert len(records) == len(originals)
    con = duckdb.connect()
    mismatches = []
    for original, record in zip(originals, records):
        want = serialized(con, original)
        got = serialized(con, record["sql"])
        if want != got:
            mismatches.append(record["sql"][:300])
    print(f"{name}: {len(records) - len(mismatches)} of {len(records)} statements agree with DuckDB")
    assert not mismatches, mismatches[:3]


def test_identity_lines_that_duckdb_accepts():
    path = CORPUS / "generic" / "sqlglot_identity.sql"
    if not path.exists():
        pytest.skip(f"corpus not fetched: {path}")
    con = duckdb.connect()
    lines = [line for line in path.read_text().splitlines() if line.strip()]
    accepted = []
    for line in lines:
        try:
            ok = serialized(con, line) is not None and len(duckdb.extract_statements(line)) == 1
        except Exception:
            ok = False
        if ok:
            accepted.append(line)
    records = run_sqlcheck(["--lines"], "\n".join(accepted) + "\n")
    assert len(records) >= len(accepted)
    by_input = {}
    for r in records:
        by_input.setdefault(r["input"], []).append(r)
    parsed = agree = 0
    failures = []
    for i, line in enumerate(accepted):
        recs = by_input.get(i, [])
        if len(recs) != 1 or "sql" not in recs[0]:
            failures.append((line, recs[0].get("error") if recs else "no output"))
            continue
        parsed += 1
        if serialized(con, recs[0]["sql"]) == serialized(con, line):
            agree += 1
        else:
            failures.append((line, recs[0]["sql"]))
    print(f"identity lines DuckDB accepts: {len(accepted)}; parsed and round-tripped: {parsed}; "
          f"same json_serialize_sql: {agree}")
    # Every line we parse must mean to DuckDB what the original means.
    wrong = [f for f in failures if f[1] and not str(f[1]).startswith("sql parser error")]
    assert not wrong, wrong[:5]


FORMS = [
    "SELECT TIMESTAMP WITH TIME ZONE '2020-01-01 00:00:00+00', TIMESTAMPTZ '2020-01-01'",
    "SELECT TIME WITH TIME ZONE '10:00:00+01', TIMESTAMP WITHOUT TIME ZONE '2020-01-01'",
    "SELECT CAST(x AS TIMESTAMP WITH TIME ZONE) FROM t",
    "SELECT * FROM a JOIN b JOIN c ON b.x = c.x ON a.x = b.x",
    "SELECT * FROM a LEFT JOIN b JOIN c USING (x) USING (x) JOIN d ON d.x = a.x",
    "SELECT * FROM a JOIN b JOIN c JOIN d ON c.x = d.x ON b.x = c.x ON a.x = b.x",
    "SELECT * FROM a NATURAL JOIN b JOIN c ON true",
    "SELECT @x, @ @x, - @x, 2 * @(x - 3) FROM t",
    "SELECT * FROM x OFFSET @skip FETCH NEXT @take ROWS ONLY",
    "SELECT a NOT NULL, NULL = NULL NOT NULL, NOT a NOT NULL FROM t",
    "SELECT a BETWEEN ASYMMETRIC 1 AND 3, a NOT BETWEEN ASYMMETRIC b AND 3 FROM t",
    "FROM cities PIVOT (sum(population) FOR year IN (2000, 2010) GROUP BY country)",
]


@pytest.mark.parametrize("sql", FORMS)
def test_forms_match_duckdb(sql):
    records = run_sqlcheck([], sql)
    assert len(records) == 1 and "sql" in records[0], records
    con = duckdb.connect()
    assert serialized(con, records[0]["sql"]) == serialized(con, sql) is not None
