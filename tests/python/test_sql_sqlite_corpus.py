"""SQLite's own sqllogictest statements (select1 to select5, one statement
per line): every one parses in the SQLite grammar and round-trips, and
replaying the printed statements in SQLite gives each query the same rows as
replaying the originals."""

import os
import pathlib
import sqlite3

import pytest

import sqlcheck_run

SHARED = pathlib.Path(os.environ.get("VELTRANE_SHARED_CORPUS_DIR") or "/work/shared/corpus")


def outcome(con, sql):
    try:
        return ("rows", con.execute(sql).fetchall())
    except sqlite3.Error as error:
        return ("error", type(error).__name__)


def test_sqllogictest_statements_replay_alike_after_printing():
    corpus = SHARED / "sqlite" / "statements.sql"
    if not corpus.exists():
        pytest.skip(f"corpus not found: {corpus}")
    originals = [line for line in corpus.read_text().splitlines() if line.strip()]
    texts = sqlcheck_run.printed("\n".join(originals) + "\n", "sqlite", lines=True)
    assert len(texts) == len(originals) > 10000
    before, after = sqlite3.connect(":memory:"), sqlite3.connect(":memory:")
    differ = []
    for original, text in zip(originals, texts):
        want, got = outcome(before, original), outcome(after, text)
        if want != got:
            differ.append((original, text, want, got))
    assert not differ, differ[:3]
