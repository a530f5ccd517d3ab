#!/usr/bin/env python3
"""Compares our SQL parser with the parsers a user would pick instead, on the
TPC-H and TPC-DS corpora, in the same run.

    python3 bench/sql_compare.py [--bench BUILD/bench/sql_bench] [--rounds N]

Runs the Google Benchmark binary for our figures (tokenize, parse and
parse+print per statement), then times over the same statements, each through
its PyPI package: duckdb.extract_statements and json_serialize_sql, sqlglot
parse_one(read="duckdb") and .sql(), pglast (PostgreSQL's own parser,
libpg_query) parse_sql_json, polyglot-sql parse and transpile, and sqloxide
(sqlparser-rs) parse_sql.  It prints microseconds per statement and the ratio
to our parse (or, for the forms that also print, to our parse+print).  A
parser whose package is not installed is skipped with a line saying so; the
packages are for this benchmark only (pip install pglast polyglot-sql
sqloxide sqlglot).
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


def ours(bench, corpus):
    out = subprocess.run(
        [bench, "--benchmark_format=json", "--benchmark_filter=BM_Parse|BM_ParsePrint|BM_Tokenize"],
        capture_output=True, check=True, text=True, env=dict(os.environ, SQL_BENCH_CORPUS=str(corpus))).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        name, arg = b["name"].split("/")
        stmts = b["statements"]
        us = b["real_time"] / stmts  # real_time is in microseconds
        figures[(name, int(arg))] = (us, b["bytes_per_second"] / 1e6)
    return figures


def reads(fn, stmt):
    try:
        fn(stmt)
        return True
    except Exception:  # each package raises its own error type
        return False


def competitors(con):
    """(label, package, function of one statement, compared with) for each
    parser; `compared with` is "parse" or "parse+print"."""
    import importlib

    def load(module):
        try:
            return importlib.import_module(module)
        except ImportError:
            return None

    rows = []
    duckdb = load("duckdb")
    rows.append(("duckdb extract_statements", "duckdb", duckdb and duckdb.extract_statements, "parse"))
    rows.append(("duckdb json_serialize_sql", "duckdb",
                 duckdb and (lambda s: con.execute("SELECT json_serialize_sql(?::VARCHAR)", [s]).fetchall()), "parse"))
    glot = load("sqlglot")
    rows.append(("sqlglot parse_one", "sqlglot", glot and (lambda s: glot.parse_one(s, read="duckdb")), "parse"))
    rows.append(("sqlglot parse+sql", "sqlglot",
                 glot and (lambda s: glot.parse_one(s, read="duckdb").sql(dialect="duckdb")), "parse+print"))
    pglast = load("pglast.parser")
    rows.append(("pglast parse_sql_json", "pglast", pglast and pglast.parse_sql_json, "parse"))
    poly = load("polyglot_sql")
    rows.append(("polyglot-sql parse", "polyglot-sql", poly and (lambda s: poly.parse(s, read="duckdb")), "parse"))
    rows.append(("polyglot-sql transpile", "polyglot-sql",
                 poly and (lambda s: poly.transpile(s, read="duckdb", write="duckdb")), "parse+print"))
    oxide = load("sqloxide")
    rows.append(("sqloxide parse_sql", "sqloxide", oxide and (lambda s: oxide.parse_sql(s, dialect="duckdb")), "parse"))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=str(REPO / "build-sql" / "bench" / "sql_bench"))
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    import duckdb

    corpus = pathlib.Path(os.environ.get("VELTRANE_CORPUS_DIR") or REPO / "build" / "corpus")
    figures = ours(args.bench, corpus)
    con = duckdb.connect()
    rows = competitors(con)
    for label, package, fn, _ in rows:
        if fn is None:
            print(f"skipped: {label} (package {package} is not installed)")
    for arg, name in enumerate(["tpch/tpch.sql", "tpcds/tpcds.sql"]):
        stmts = statements(corpus / name)
        tok_us, tok_mb = figures[("BM_Tokenize", arg)]
        parse_us, parse_mb = figures[("BM_Parse", arg)]
        pp_us, pp_mb = figures[("BM_ParsePrint", arg)]
        print(f"{name} ({len(stmts)} statements)")
        print(f"  ours tokenize             {tok_us:9.2f} us/stmt  {tok_mb:7.1f} MB/s")
        print(f"  ours parse                {parse_us:9.2f} us/stmt  {parse_mb:7.1f} MB/s")
        print(f"  ours parse+print          {pp_us:9.2f} us/stmt  {pp_mb:7.1f} MB/s")
        for label, _, fn, against in rows:
            if fn is None:
                continue
            read = [s for s in stmts if reads(fn, s)]
            if not read:
                print(f"  {label:<25} reads none of the statements")
                continue
            us = per_statement_us(fn, read, args.rounds)
            base = parse_us if against == "parse" else pp_us
            note = "" if len(read) == len(stmts) else f", over the {len(read)} statements it reads"
            print(f"  {label:<25} {us:9.2f} us/stmt  ratio {us / base:6.1f}x (vs {against}{note})")


if __name__ == "__main__":
    main()
