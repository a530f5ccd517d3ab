"""Random queries (random_queries.py) and their printed text (DuckDB
grammar) run in DuckDB and must give the same rows, or both fail. A query we
refuse must be one DuckDB's parser refuses too."""

import json
import random
import subprocess

import pytest

from random_queries import Generator, load_table, outcome
from sqlcheck_run import sqlcheck_binary

duckdb = pytest.importorskip("duckdb")

QUERIES = 1500



def duckdb_parses(con, sql):
    text = con.execute("SELECT json_serialize_sql(?::VARCHAR)", [sql]).fetchall()[0][0]
    return not json.loads(text).get("error")


def test_random_queries_give_the_same_rows_after_printing():
    rng = random.Random(20261215)
    con = duckdb.connect()
    load_table(con, rng)
    gen = Generator(rng, sqlite=False)
    queries = [gen.query() for _ in range(QUERIES)]
    proc = subprocess.run([str(sqlcheck_binary()), "--lines", "--json"], input=("\n".join(queries) + "\n").encode(),
                          capture_output=True, timeout=300)
    assert proc.returncode in (0, 1), proc.stderr.decode()[-2000:]
    records = {}
    for line in proc.stdout.decode().splitlines():
        if line.startswith("{"):
            record = json.loads(line)
            records[record["input"]] = record
    assert len(records) == len(queries)
    refused, differ, succeeded = [], [], 0
    for i, original in enumerate(queries):
        record = records[i]
        if "sql" not in record:
            assert "printed text" not in record["error"], (original, record["error"])
            if duckdb_parses(con, original):
                refused.append((original, record["error"]))
            continue
        want = outcome(con, original, duckdb.Error)
        succeeded += want[0] == "rows"
        if outcome(con, record["sql"], duckdb.Error) != want:
            differ.append((original, record["sql"]))
    assert not differ, differ[:5]
    assert not refused, [r[1] for r in refused][:40]
    # DuckDB refuses many of the mixed-type expressions at bind time; about a
    # third of the queries run, which is what the comparison stands on.
    assert succeeded > QUERIES * 0.3
