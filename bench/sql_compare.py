#!/usr/bin/env python3
"""Compares our SQL parser with the parsers a user would pick instead, on the
TPC-H and TPC-DS corpora, in the same run.

    python3 bench/sql_compare.py [--bench BUILD/bench/sql_bench] [--rounds N]
                                 [--baseline OTHER_BUILD/bench/sql_bench]

Runs the Google Benchmark binary for our figures (tokenize, parse and
parse+print per statement), then times over the same statements:
duckdb.extract_statements and json_serialize_sql; sqlglot.parse_one with
.sql(); pglast's parse_sql_json (libpg_query); polyglot-sql's parse and
transpile; sqloxide's parse_sql (sqlparser-rs).  Prints microseconds per
statement and the ratios to ours.  A parser that rejects a statement is timed
over the statements it accepts, and the count is shown.  Parsers whose
package is not installed are skipped (pip install '.[bench]').  With
--baseline, a second build of the benchmark (say, of an earlier commit) is run
in the same process over the same corpus, and its figures are printed beside
ours.
"""

import argparse
import json
import os
import pathlib
import subprocess
import time

REPO = pathlib.Path(__file__).resolve().parents[1]


def statements(path):
    import duckdb

    lines = [l for l in path.read_text().splitlines() if not l.startswith("#")]
    return [s.query for s in duckdb.extract_statements("\n".join(lines))]


def per_statement_us(fn, stmts, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for s in stmts:
            fn(s)
        best = min(best, time.perf_counter() - start)
    return best / len(stmts) * 1e6


def accepted(fn, stmts):
    out = []
    for s in stmts:
        try:
            fn(s)
        except Exception:  # noqa: BLE001 - any rejection
            continue
        out.append(s)
    return out


def others(rounds):
    """(label, function, rounds, compared with) for each installed parser."""
    out = []
    try:
        import pglast.parser

        out.append(("pglast parse_sql_json", pglast.parser.parse_sql_json, rounds, "parse"))
    except ImportError:
        pass
    try:
        import polyglot_sql

        out.append(("polyglot-sql parse", lambda s: polyglot_sql.parse(s, dialect="duckdb"), rounds, "parse"))
        out.append(("polyglot-sql transpile",
                    lambda s: polyglot_sql.transpile(s, read="duckdb", write="duckdb"), rounds, "parse+print"))
    except ImportError:
        pass
    try:
        import sqloxide

        out.append(("sqloxide parse_sql", lambda s: sqloxide.parse_sql(s, dialect="duckdb"), rounds, "parse"))
    except ImportError:
        pass
    return out


def ours(bench):
    env = dict(os.environ)
    env.setdefault("SQL_BENCH_CORPUS", str(REPO / "build" / "corpus"))
    out = subprocess.run(
        [bench, "--benchmark_format=json", "--benchmark_filter=BM_Parse|BM_ParsePrint|BM_Tokenize"],
        capture_output=True, check=True, text=True, env=env).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        name, arg = b["name"].split("/")
        stmts = b["statements"]
        us = b["real_time"] / stmts  # real_time is in microseconds
        figures[(name, int(arg))] = (us, b["bytes_per_second"] / 1e6)
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=str(REPO / "build-sql" / "bench" / "sql_bench"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--baseline", help="another sql_bench binary to report beside ours")
    args = ap.parse_args()

    import duckdb
    import sqlglot

    figures = ours(args.bench)
    baseline = ours(args.baseline) if args.baseline else None
    con = duckdb.connect()
    for arg, name in enumerate(["tpch/tpch.sql", "tpcds/tpcds.sql"]):
        stmts = statements(REPO / "build" / "corpus" / name)
        duck_extract = per_statement_us(duckdb.extract_statements, stmts, args.rounds)
        duck_json = per_statement_us(
            lambda s: con.execute("SELECT json_serialize_sql(?::VARCHAR)", [s]).fetchall(), stmts, args.rounds)
        glot_parse = per_statement_us(lambda s: sqlglot.parse_one(s, read="duckdb"), stmts, max(1, args.rounds // 2))
        glot_both = per_statement_us(lambda s: sqlglot.parse_one(s, read="duckdb").sql(dialect="duckdb"), stmts,
                                     max(1, args.rounds // 2))
        tok_us, tok_mb = figures[("BM_Tokenize", arg)]
        parse_us, parse_mb = figures[("BM_Parse", arg)]
        pp_us, pp_mb = figures[("BM_ParsePrint", arg)]
        print(f"{name} ({len(stmts)} statements)")
        print(f"  ours tokenize        {tok_us:9.2f} us/stmt  {tok_mb:7.1f} MB/s")
        print(f"  ours parse           {parse_us:9.2f} us/stmt  {parse_mb:7.1f} MB/s")
        print(f"  ours parse+print     {pp_us:9.2f} us/stmt  {pp_mb:7.1f} MB/s")
        if baseline:
            b_tok, b_parse, b_pp = (baseline[(n, arg)][0] for n in ("BM_Tokenize", "BM_Parse", "BM_ParsePrint"))
            print(f"  baseline tokenize    {b_tok:9.2f} us/stmt")
            print(f"  baseline parse       {b_parse:9.2f} us/stmt  ours {b_parse / parse_us:5.2f}x faster")
            print(f"  baseline parse+print {b_pp:9.2f} us/stmt  ours {b_pp / pp_us:5.2f}x faster")
            print(f"  baseline parse+print / tokenize  {b_pp / b_tok:6.2f}x")
        print(f"  duckdb extract_statements {duck_extract:9.2f} us/stmt  ratio {duck_extract / parse_us:6.1f}x")
        print(f"  duckdb json_serialize_sql {duck_json:9.2f} us/stmt  ratio {duck_json / parse_us:6.1f}x")
        print(f"  sqlglot parse_one         {glot_parse:9.2f} us/stmt  ratio {glot_parse / parse_us:6.1f}x")
        print(f"  sqlglot parse+sql         {glot_both:9.2f} us/stmt  ratio {glot_both / pp_us:6.1f}x (vs parse+print)")
        for label, fn, rounds, against in others(args.rounds):
            ok = accepted(fn, stmts)
            if not ok:
                print(f"  {label:25s} rejects every statement")
                continue
            us = per_statement_us(fn, ok, rounds)
            base = parse_us if against == "parse" else pp_us
            print(f"  {label:25s} {us:9.2f} us/stmt  ratio {us / base:6.1f}x (vs {against}; "
                  f"{len(ok)}/{len(stmts)} statements)")
        print(f"  ours parse+print / tokenize  {pp_us / tok_us:6.2f}x")


if __name__ == "__main__":
    main()
