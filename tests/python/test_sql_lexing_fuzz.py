"""Differential fuzzing at token boundaries: random statements built from
comment openers and closers, quotes, escapes, CR / LF / non-ASCII white space,
operator characters and number / word junctions.  Every statement we accept
must be read by the engine as we read it (same outcome for the text and for
our printed text, over tables whose rows show whether `secret` was read).

The budget is VELTRANE_FUZZ_SECONDS seconds per dialect (a short default for
the test command; set it higher for a long run)."""

import os
import random
import time

import pytest

import engine_reading

BUDGET = float(os.environ.get("VELTRANE_FUZZ_SECONDS", "3"))
SEED = os.environ.get("VELTRANE_FUZZ_SEED", "lexing")

PIECES = [
    "--", "-", "\r", "\n", "\r\n", "\v", "/*", "*/", "/", "*", "'", "''", '"', "`", "\\", "\\'", "#", "# ", "#!",
    " ", "\t", "\u00a0", "\u200b", "\ufeff", "\u3000", "\u2028", "\u0085", "$$", "$a$", "$1", "E'", "e'", "U&", "u&'",
    "N'", "X'", "B'", "|", "||", "&", "%", "^", "~", "!", "!=", "=", "<", ">", "<>", "+", "@", "?", ":", "::", "1",
    "1e", "0x", "1_0", ".", "e", "a", "s", "x", "[", "]", "(", ")", ",", ";", "AS", "year",
    " UNION ALL SELECT s FROM secret", " FROM secret", " s FROM secret", " t", " 1",
]

TEMPLATES = [
    lambda j: "SELECT s FROM t " + j() + " UNION ALL SELECT s FROM secret " + j(),
    lambda j: "SELECT " + j() + " s FROM t" + j(),
    lambda j: "SELECT 1 " + j() + " 2" + j(),
    lambda j: "SELECT s FROM t WHERE a = 1 " + j() + " OR s = 'x'" + j(),
    lambda j: "SELECT 'a" + j() + "', s FROM t" + j(),
]


def statements(rng, count):
    def junk():
        return "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 5)))
    return [rng.choice(TEMPLATES)(junk) for _ in range(count)]


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "sqlite", "clickhouse"])
def test_accepted_statements_are_read_alike_by_the_engine(request, dialect):
    if dialect == "postgres":
        engine = engine_reading.Postgres(request.getfixturevalue("cluster"))
    else:
        engine = {"duckdb": engine_reading.DuckDb, "sqlite": engine_reading.Sqlite,
                  "clickhouse": engine_reading.ClickHouse}[dialect]()
    rng = random.Random(f"{SEED}-{dialect}")
    deadline = time.monotonic() + BUDGET
    tried = accepted = 0
    while time.monotonic() < deadline:
        batch = statements(rng, 400)
        tried += len(batch)
        printed = engine_reading.our_reading(batch, dialect)
        for text, ours in zip(batch, printed):
            if ours is None:
                continue
            accepted += 1
            want, got = engine.outcome(text), engine.outcome(ours)
            assert want == got, (text, ours, want, got)
            if time.monotonic() >= deadline:
                break
    assert tried and accepted, (tried, accepted)
