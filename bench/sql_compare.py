#!/usr/bin/env python3
"""Compares our SQL parser with the parsers a user would pick instead, on the
TPC-H and TPC-DS corpora, every parser timed in this one process over the
same statement texts.

    python3 bench/sql_compare.py --build BUILD [--rounds N] [--warm WARM] [--corpus DIR] [--against BUILD2]

BUILD is a CMake build with the test modules (VELTRANE_BUILD_TESTS=ON; or set
VELTRANE_BUILD_DIR): ours is its _quorvel_testing module's parse_only (parse)
and parse_print (parse, then print the tree back). The statements are split
once, by duckdb.extract_statements, and each parser gets the same texts.
Per statement, every parser is called in each of the N rounds, in turn
(interleaved); its figures for the statement are its first call (cold) and
the median of its timed calls (warm), each made after WARM untimed calls of
the same parser on the same text (default 3: after a peer that runs long in
Python, one call was not enough to give the caches back, and the parser
timed first in a round paid for it: our parse alone came out slower than
our parse + print, timed right after it). A parser's figure for a corpus
is the mean over the statements it accepts of those medians, and its ratio
to ours is over those same statements. Peers: duckdb.extract_statements and
json_serialize_sql; sqlglot.parse_one, and with .sql(); pglast's
parse_sql_json (libpg_query); polyglot-sql's parse and transpile; sqloxide's
parse_sql (sqlparser-rs). Parsers whose package is not installed are skipped
(pip install '.[bench]').

With --against BUILD2 (another build with the test modules, such as the
tree before a change), the peers are left out: BUILD2's parse_only and
parse_print ("against parse", "against parse+print") are timed in the same
rounds beside ours, and their ratio to ours is BUILD2's time over BUILD's.
"""

import argparse
import pathlib
import statistics
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))

from rewrite_timing import load_testing_module  # noqa: E402


def statements(path):
    import duckdb

    lines = [l for l in path.read_text().splitlines() if not l.startswith("#")]
    return [s.query for s in duckdb.extract_statements("\n".join(lines))]


def parsers(module):
    """(label, function, compared with) for ours and each installed peer."""
    out = [("ours parse", module.parse_only, None), ("ours parse+print", module.parse_print, None)]
    try:
        import duckdb

        con = duckdb.connect()
        out.append(("duckdb extract_statements", duckdb.extract_statements, "ours parse"))
        out.append(("duckdb json_serialize_sql",
                    lambda s: con.execute("SELECT json_serialize_sql(?::VARCHAR)", [s]).fetchall(), "ours parse"))
    except ImportError:
        pass
    try:
        import sqlglot

        out.append(("sqlglot parse_one", lambda s: sqlglot.parse_one(s, read="duckdb"), "ours parse"))
        out.append(("sqlglot parse_one + sql", lambda s: sqlglot.parse_one(s, read="duckdb").sql(dialect="duckdb"),
                    "ours parse+print"))
    except ImportError:
        pass
    try:
        import pglast.parser

        out.append(("pglast parse_sql_json", pglast.parser.parse_sql_json, "ours parse"))
    except ImportError:
        pass
    try:
        import polyglot_sql

        out.append(("polyglot-sql parse", lambda s: polyglot_sql.parse(s, dialect="duckdb"), "ours parse"))
        out.append(("polyglot-sql transpile", lambda s: polyglot_sql.transpile(s, read="duckdb", write="duckdb"),
                    "ours parse+print"))
    except ImportError:
        pass
    try:
        import sqloxide

        out.append(("sqloxide parse_sql", lambda s: sqloxide.parse_sql(s, dialect="duckdb"), "ours parse"))
    except ImportError:
        pass
    return out


def accepts(fn, sql):
    try:
        fn(sql)
    except Exception:  # noqa: BLE001 - any rejection
        return False
    return True


def time_corpus(stmts, fns, rounds, warm=3):
    """Per parser, per statement: (warm median, cold first call) in
    microseconds, or None where it rejects the statement. The first call is
    made before any check of the statement, so it is the parser's first
    sight of that text."""
    out = [[None] * len(stmts) for _ in fns]
    for i, sql in enumerate(stmts):
        times = [[] for _ in fns]
        ok = [True] * len(fns)
        for _ in range(rounds):
            for j, fn in enumerate(fns):
                if not ok[j]:
                    continue
                # After the first round each timed call follows `warm`
                # untimed ones of the same parser, so that no parser is timed
                # in the caches another left.
                if times[j]:
                    for _ in range(warm):
                        fn(sql)
                start = time.perf_counter()
                try:
                    fn(sql)
                except Exception:  # noqa: BLE001 - any rejection
                    ok[j] = False
                    continue
                times[j].append(time.perf_counter() - start)
        for j in range(len(fns)):
            if ok[j]:
                out[j][i] = (statistics.median(times[j][1:] or times[j]) * 1e6, times[j][0] * 1e6)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--warm", type=int, default=3, help="untimed calls before each timed one")
    ap.add_argument("--corpus", type=pathlib.Path, default=REPO / "build" / "corpus")
    ap.add_argument("--against", help="another build whose parse is timed beside ours instead of the peers")
    args = ap.parse_args()
    module = load_testing_module(args.build)
    if args.against:
        other = load_testing_module(args.against)
        table = [("ours parse", module.parse_only, None), ("ours parse+print", module.parse_print, None),
                 ("against parse", other.parse_only, "ours parse"),
                 ("against parse+print", other.parse_print, "ours parse+print")]
    else:
        table = parsers(module)
    labels = [label for label, _, _ in table]
    for name in ["tpch/tpch.sql", "tpcds/tpcds.sql"]:
        stmts = statements(args.corpus / name)
        figures = time_corpus(stmts, [fn for _, fn, _ in table], args.rounds, args.warm)
        print(f"{name} ({len(stmts)} statements, {args.rounds} rounds, medians; cold = first call)")
        for (label, _, against), per in zip(table, figures):
            kept = [i for i, f in enumerate(per) if f is not None]
            if not kept:
                print(f"  {label:26s} rejects every statement")
                continue
            warm = statistics.mean(per[i][0] for i in kept)
            cold = statistics.mean(per[i][1] for i in kept)
            line = f"  {label:26s} warm {warm:9.2f} us/stmt  cold {cold:9.2f} us/stmt ({cold / warm:4.1f}x)"
            if against is not None:
                ours = figures[labels.index(against)]
                both = [i for i in kept if ours[i] is not None]
                ratio = sum(per[i][0] for i in both) / sum(ours[i][0] for i in both)
                # Before/after figures differ by percents, peers by multiples.
                line += f"  {ratio:6.3f}x {against}" if args.against else f"  {ratio:6.1f}x {against}"
            if len(kept) < len(stmts):
                line += f"  ({len(kept)}/{len(stmts)} statements)"
            print(line)


if __name__ == "__main__":
    main()
