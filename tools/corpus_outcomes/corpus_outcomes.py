#!/usr/bin/env python3
"""Counts, for the statements of TPC-H, TPC-DS, JOB and SQLite's
sqllogictest (the shared corpus), how many are rewritten, refused (by
reason) and left unchanged under one policy of each ON FAIL action, and
prints the counts as Markdown tables.

    PYTHONPATH=build/pyinst python3 tools/corpus_outcomes/corpus_outcomes.py [--corpus DIR]

Each set has one policy, a per-row constraint on the table its statements
read most (REMOVE, KILL, UDF fix_row, RELATION UDF judge or UI). A statement
is unchanged when its rewrite equals what a planner whose policy no statement
reads prints for it; refused when the rewrite raises, the reason being the
message with its numbers and quoted names generalised."""

import argparse
import collections
import json
import pathlib
import re
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "rewrite_snapshot"))

import veltrane  # noqa: E402

ACTIONS = ["REMOVE", "KILL", "UDF fix_row", "RELATION UDF judge", "UI"]

# (set, policed table, constraint)
POLICIES = {
    "TPC-H": ("lineitem", "lineitem.l_quantity > 0"),
    "TPC-DS": ("date_dim", "date_dim.d_year > 1900"),
    "JOB": ("title", "title.production_year > 1900"),
    "sqllogictest": ("t1", "t1.a > 0"),
}


def statements(corpus):
    import rewrite_snapshot as snapshot

    snapshot.SHARED = corpus
    return {
        "TPC-H": snapshot.tpch_queries(),
        "TPC-DS": snapshot.files(corpus / "tpcds", "*.sql"),
        "JOB": snapshot.files(corpus / "job", "*.sql", skip=("schema.sql",)),
        "sqllogictest": snapshot.sqlite_statements(),
    }


def planner(table, constraint, action):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": [table], "constraint": constraint, "on_fail": action}]))
    return p


def reason(error):
    text = re.sub(r"'[^']*'", "'…'", str(error))
    return re.sub(r"\d+", "N", text)


def measure(sets, dialects):
    counts = {}
    reasons = collections.Counter()
    for name, sqls in sets.items():
        table, constraint = POLICIES[name]
        dialect = dialects.get(name)
        options = {"dialect": dialect} if dialect else {}
        baseline = planner("__no_table__", "__no_table__.x > 0", "REMOVE")
        texts = [sql.strip().rstrip(";") for sql in sqls]
        printed = []
        for sql in texts:
            try:
                printed.append(baseline.transform_registered(sql, **options))
            except veltrane.QuorvelRewriteError as error:
                printed.append(error)
        for action in ACTIONS:
            p = planner(table, constraint, action)
            tally = collections.Counter()
            for sql, plain in zip(texts, printed):
                try:
                    out = p.transform_registered(sql, **options)
                except veltrane.QuorvelRewriteError as error:
                    tally["refused"] += 1
                    reasons[(name, action.split()[0] if action != "RELATION UDF judge" else "RELATION UDF",
                             reason(error))] += 1
                    continue
                tally["unchanged" if out == plain else "rewritten"] += 1
            counts[(name, action)] = (len(texts), tally)
    return counts, reasons


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", type=pathlib.Path, default=pathlib.Path("/work/shared/corpus"))
    args = ap.parse_args()
    counts, reasons = measure(statements(args.corpus), {"sqllogictest": "sqlite"})
    print("| set | policy | ON FAIL | statements | rewritten | unchanged | refused |")
    print("| --- | --- | --- | ---: | ---: | ---: | ---: |")
    for (name, action), (total, tally) in counts.items():
        print(f"| {name} | `{POLICIES[name][1]}` | {action.split()[0] if 'RELATION' not in action else 'RELATION UDF'} "
              f"| {total} | {tally['rewritten']} | {tally['unchanged']} | {tally['refused']} |")
    print()
    print("| set | ON FAIL | refusals | reason |")
    print("| --- | --- | ---: | --- |")
    for (name, action, text), n in sorted(reasons.items(), key=lambda kv: (kv[0][0], kv[0][1], -kv[1])):
        print(f"| {name} | {action} | {n} | {text} |")


if __name__ == "__main__":
    main()
