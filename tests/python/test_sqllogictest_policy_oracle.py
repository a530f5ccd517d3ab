"""SQLite's sqllogictest queries (select1 to select5) under a per-row REMOVE
policy on every table: each query transforms, and its rewrite over the data
gives the rows the original query gives over a copy of the data from which
every row that fails its table's policy was removed. The threshold keeps two
thirds of each table's rows, so the policy changes most results."""

import json
import os
import pathlib
import re
import sqlite3

import pytest

veltrane = pytest.importorskip("veltrane")

SHARED = pathlib.Path(os.environ.get("VELTRANE_SHARED_CORPUS_DIR") or "/work/shared/corpus")


def scripts():
    corpus = SHARED / "sqlite" / "statements.sql"
    if not corpus.exists():
        pytest.skip(f"corpus not found: {corpus}")
    # The file is the scripts one after another; each starts by creating t1.
    found = []
    for line in corpus.read_text().splitlines():
        if not line.strip():
            continue
        if re.match(r"CREATE TABLE t1\s*\(", line) or not found:
            found.append([])
        found[-1].append(line)
    return found


def database(setup):
    con = sqlite3.connect(":memory:")
    for statement in setup:
        con.execute(statement)
    return con


def sort_key(row):
    return tuple((value is None, type(value).__name__, value if value is not None else 0) for value in row)


@pytest.mark.parametrize("with_catalog", [True, False], ids=["catalog", "no-catalog"])
def test_sqllogictest_queries_match_the_filtered_copy(with_catalog):
    found = scripts()
    assert len(found) >= 5
    compared = changed = 0
    differ, refused = [], []
    for script in found:
        setup = [s for s in script if not s.startswith("SELECT")]
        full = database(setup)
        tables = [name for (name,) in full.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        catalog, policies, removals = {"tables": {}}, [], []
        for table in tables:
            columns = [row[1] for row in full.execute(f"PRAGMA table_info({table})")]
            catalog["tables"][table] = {"columns": columns}
            first = columns[0]
            values = sorted(v for (v,) in full.execute(f"SELECT {first} FROM {table} WHERE {first} IS NOT NULL"))
            cut = values[len(values) // 3] if values else 0
            policies.append({"sources": [table], "constraint": f"{table}.{first} > {cut}", "on_fail": "REMOVE"})
            removals.append(f"DELETE FROM {table} WHERE ({first} > {cut}) IS NOT TRUE")
        filtered = database(setup + removals)
        planner = veltrane.PyPlanner()
        if with_catalog:
            planner.sync_catalog(json.dumps(catalog))
        planner.register_policy_specs(json.dumps(policies))
        for sql in (s for s in script if s.startswith("SELECT")):
            try:
                rewritten = planner.transform_registered(sql, dialect="sqlite")
            except veltrane.QuorvelRewriteError as error:
                refused.append((sql[:100], str(error)))
                continue
            try:
                want = filtered.execute(sql).fetchall()
            except sqlite3.Error:
                # Queries SQLite itself rejects (the scripts test errors too).
                continue
            try:
                got = full.execute(rewritten).fetchall()
            except sqlite3.Error as error:
                differ.append((sql[:100], rewritten[:300], f"engine error: {error}"))
                continue
            compared += 1
            if sorted(want, key=sort_key) != sorted(got, key=sort_key):
                differ.append((sql[:100], rewritten[:300], f"want {want[:4]}, got {got[:4]}"))
            elif want != full.execute(sql).fetchall():
                changed += 1
    assert not refused, refused[:3]
    assert not differ, differ[:3]
    # The policies must matter for the comparison to mean anything.
    assert changed > compared // 2 > 1000
