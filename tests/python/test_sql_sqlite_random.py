"""Random queries (random_queries.py) and their printed text (SQLite
grammar) run in Python's sqlite3 and must give the same rows, or both fail."""

import random
import sqlite3

import sqlcheck_run
from random_queries import Generator, table_rows

QUERIES = 1500


def run(con, sql):
    try:
        return ("rows", sorted(map(repr, con.execute(sql).fetchall())))
    except sqlite3.Error as error:
        return ("error", type(error).__name__)


def test_random_queries_give_the_same_rows_after_printing():
    rng = random.Random(20261215)
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t1 (a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER)")
    con.executemany("INSERT INTO t1 VALUES (?, ?, ?, ?, ?)", table_rows(rng))
    gen = Generator(rng)
    queries = [gen.query() for _ in range(QUERIES)]
    printed = sqlcheck_run.printed("\n".join(queries) + "\n", "sqlite", lines=True)
    assert len(printed) == len(queries)
    differ = []
    succeeded = 0
    for original, text in zip(queries, printed):
        want = run(con, original)
        succeeded += want[0] == "rows"
        if run(con, text) != want:
            differ.append((original, text))
    assert not differ, differ[:5]
    # The generator must mostly make queries SQLite runs, or the test shows little.
    assert succeeded > QUERIES * 0.8
