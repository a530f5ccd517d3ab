"""Mutated statements: real statements with tokens deleted, inserted, spliced
in from another statement or swapped, in every grammar. Each must either fail
to parse cleanly or print to text that parses back to an equal tree; the
driver must never crash."""

import json
import random
import re
import subprocess

import pytest

import test_sql_postgres_engine
import test_sql_sqlite_engine
from sqlcheck_run import sqlcheck_binary

CLICKHOUSE = [
    "SELECT s, a, b FROM t LEFT ARRAY JOIN arr AS a, [1, 2] AS b WHERE a > 1",
    "WITH (SELECT max(a) FROM t) AS m, c AS (SELECT 1 AS y) SELECT m, y, t.1, t.2.1, (a, b).1 FROM c",
    "SELECT quantile(0.5)(x) FROM t FINAL SAMPLE 1 / 10 OFFSET 0.5 GLOBAL ANY LEFT JOIN u USING (a) "
    "PREWHERE a = 1 LIMIT 2 BY a SETTINGS k = 1 FORMAT JSON",
    "SELECT arrayMap(x -> x * 2, arr), sumIf(a, b > 1), now() - INTERVAL 1 DAY FROM t",
]
OTHERS = [
    "SELECT * FROM a JOIN b JOIN c ON b.x = c.x ON a.x = b.x",
    "SELECT TIMESTAMP WITH TIME ZONE '2020-01-01', @ x, 1 .a FROM t ORDER BY a USING <",
    "CREATE TABLE t AS SELECT 1; COPY t TO 'x.csv'; DROP VIEW v; EXPLAIN SELECT 1",
]
TOKEN = re.compile(r"\s+|\w+|'[^']*'|\"[^\"]*\"|`[^`]*`|\S")
PER_GRAMMAR = 1500


def seeds():
    return [
        s.replace("\n", " ")
        for s in test_sql_postgres_engine.STATEMENTS + test_sql_sqlite_engine.QUERIES + CLICKHOUSE + OTHERS
    ]


def mutate(rng, statements):
    tokens = TOKEN.findall(rng.choice(statements))
    donor = TOKEN.findall(rng.choice(statements))
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(len(tokens) + 1)
        r = rng.random()
        if r < 0.3 and tokens:
            del tokens[min(i, len(tokens) - 1)]
        elif r < 0.6:
            tokens.insert(i, rng.choice(donor))
        elif r < 0.8:
            start = rng.randrange(len(donor))
            tokens[i:i] = donor[start:start + rng.randint(1, 6)]
        elif tokens:
            j, k = rng.randrange(len(tokens)), min(i, len(tokens) - 1)
            tokens[j], tokens[k] = tokens[k], tokens[j]
    return "".join(tokens)


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "sqlite", "clickhouse", "generic"])
def test_mutated_statements_fail_cleanly_or_round_trip(dialect):
    rng = random.Random(f"mutations-{dialect}")
    statements = seeds()
    lines = [mutate(rng, statements) for _ in range(PER_GRAMMAR)]
    proc = subprocess.run(
        [str(sqlcheck_binary()), "--dialect", dialect, "--lines", "--json"],
        input=("\n".join(lines) + "\n").encode(),
        capture_output=True,
        timeout=300,
    )
    assert proc.returncode in (0, 1), proc.stderr.decode()[-2000:]
    rows = [json.loads(r) for r in proc.stdout.decode().splitlines() if r.startswith("{")]
    assert rows, "sqlcheck printed nothing"
    # A statement that parses but does not print back to itself is a printer fault.
    faults = [(lines[r["input"]], r["error"]) for r in rows if "printed text" in r.get("error", "")]
    assert not faults, faults[:5]
