"""Random queries (random_queries.py) and their printed text (SQLite
grammar) run in Python's sqlite3 and must give the same rows, or both fail."""

import random
import sqlite3

import sqlcheck_run
from random_queries import Generator, load_table, outcome

QUERIES = 1500



def test_random_queries_give_the_same_rows_after_printing():
    rng = random.Random(20261215)
    con = sqlite3.connect(":memory:")
    load_table(con, rng)
    gen = Generator(rng)
    queries = [gen.query() for _ in range(QUERIES)]
    printed = sqlcheck_run.printed("\n".join(queries) + "\n", "sqlite", lines=True)
    assert len(printed) == len(queries)
    differ = []
    succeeded = 0
    for original, text in zip(queries, printed):
        want = outcome(con, original, sqlite3.Error)
        succeeded += want[0] == "rows"
        if outcome(con, text, sqlite3.Error) != want:
            differ.append((original, text))
    assert not differ, differ[:5]
    # The generator must mostly make queries SQLite runs, or the test shows little.
    assert succeeded > QUERIES * 0.8
