#!/usr/bin/env python3
"""What a KILL policy that no row fails costs the engine: TPC-H's 22 and
TPC-DS's 99 queries run as written and as rewritten, on DuckDB and
PostgreSQL, with the README's kill functions.

    python3 bench/kill_overhead.py [--sets tpch,tpcds] [--engines duckdb,postgres] [--forms row,group]
                                   [--tpch-scale 0.3] [--tpcds-scale 0.01] [--rounds 3]
                                   [--queries q04,q21,06] [--timeout 30] [--timeout-factor 20]
                                   [--quick] [--pg-socket DIR] [--verbose]

Data: TPC-H-shaped tables made with SQL (bench/tpch_data.py); TPC-DS from
`tpcgen-cli` (the `bench` extra), written as Parquet and loaded into each
engine (PostgreSQL from DuckDB's CSV copy, with TPC-H's keys and join
indexes; TPC-DS gets no index). PostgreSQL runs in a temporary cluster
unless --pg-socket names a running server's socket directory.

Policies, KILL on five tables, held by every row and every group (so each
query must return the rows it returns as written):
  - row (per-row constraints): TPC-H `lineitem.l_quantity >= 0`,
    `orders.o_totalprice > 0`, `customer.c_acctbal > -1000`,
    `supplier.s_acctbal > -1000`, `part.p_size > 0`; TPC-DS `ss_quantity`,
    `cs_quantity`, `ws_quantity` IS NULL OR >= 0, `c_customer_sk >= 0`,
    `i_item_sk >= 0`;
  - group (aggregate constraints, the same bounds on min() of the column:
    `min(lineitem.l_quantity) >= 0`, ..., `min(coalesce(store_sales.ss_quantity,
    0)) >= 0`, `min(item.i_item_sk) >= 0`). Every group passes but one of an
    aggregate over no rows, whose min() is NULL (a scalar subquery or an
    ungrouped SELECT whose conditions keep no row): a kill of a group-form
    query may be right.
quorvel_kill as README defines it: DuckDB `CREATE MACRO quorvel_kill() AS
error('policy violated')`, PostgreSQL a plpgsql function declared VOLATILE
PARALLEL SAFE COST 1.

Per query: one warm-up round runs the query as written (stopped at
--timeout seconds) and as rewritten; its rows are compared (a rewrite that
returns other rows is reported). Then --rounds rounds run both, in turn
(the order alternating by round), in this one process; the figure of a
query is median(rewritten) / median(as written) of the wall-clock time of
executing the statement and fetching its rows (the rewrite itself is not
timed). A rewritten run is stopped at --timeout-factor times the query's
as-written warm-up time (at least 1 s, at most --timeout): such a query
counts as timed out, and enters the geometric mean and the maximum at the
time it was stopped (a lower bound). Counted apart, and left out of the
ratios: queries the planner refuses (with the first line of its message),
rewritten runs the kill stops (under the row form each is an over-kill), that
run out of memory, or that fail otherwise, and queries that fail or time
out as written. DuckDB runs with memory_limit --memory.
--quick: TPC-H at scale 0.01 and TPC-DS at 0.002, one round, 10 s
timeout: a smoke run. Exit status 1 when a rewrite returns other rows than
the query as written, or a kill stops a query under the row form.
"""

import argparse
import contextlib
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import duckdb

import veltrane._quorvel as quorvel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tpch_data  # noqa: E402
from engine_overhead import (CORPUS, DUCKDB_KILL, PG_INDEXES, PG_KILL, connect_postgres, copy_tables,  # noqa: E402
                             geo_mean, normalized)
from full_push_bench import SHARED  # noqa: E402
from full_push_bench import queries as tpch_queries  # noqa: E402

SHARED_TPCDS = SHARED / "tpcds"

# set: [(table, per-row constraint, group constraint)]
POLICIES = {
    "tpch": [
        ("lineitem", "lineitem.l_quantity >= 0", "min(lineitem.l_quantity) >= 0"),
        ("orders", "orders.o_totalprice > 0", "min(orders.o_totalprice) > 0"),
        ("customer", "customer.c_acctbal > -1000", "min(customer.c_acctbal) > -1000"),
        ("supplier", "supplier.s_acctbal > -1000", "min(supplier.s_acctbal) > -1000"),
        ("part", "part.p_size > 0", "min(part.p_size) > 0"),
    ],
    "tpcds": [
        (t, f"{t}.{c} IS NULL OR {t}.{c} >= 0", f"min(coalesce({t}.{c}, 0)) >= 0")
        for t, c in (("store_sales", "ss_quantity"), ("catalog_sales", "cs_quantity"),
                     ("web_sales", "ws_quantity"))
    ] + [
        ("customer", "customer.c_customer_sk >= 0", "min(customer.c_customer_sk) >= 0"),
        ("item", "item.i_item_sk >= 0", "min(item.i_item_sk) >= 0"),
    ],
}
SCALES = {"tpch": 0.3, "tpcds": 0.01}
QUICK_SCALES = {"tpch": 0.01, "tpcds": 0.002}


def policy_specs(bench, form):
    return [{"sources": [t], "constraint": row if form == "row" else group, "on_fail": "KILL"}
            for t, row, group in POLICIES[bench]]


def tpcds_queries():
    folder = SHARED_TPCDS if SHARED_TPCDS.is_dir() else CORPUS / "tpcds"
    found = sorted(folder.glob("[0-9][0-9].sql"))
    if not found:
        raise SystemExit(f"no TPC-DS queries (NN.sql) in {folder}")
    return [(p.stem, p.read_text().strip().rstrip(";").strip()) for p in found]


def tpcgen():
    found = shutil.which("tpcgen-cli")
    if not found:
        raise SystemExit("tpcgen-cli is not installed (pip install tpcgen-cli, or the project's bench extra)")
    return found


class Data:
    """The benchmark's tables, made once in DuckDB: the schema {table:
    [(column, type)]} and a DuckDB connection holding them."""

    def __init__(self, bench, scale, root):
        self.con = duckdb.connect()
        self.con.execute("SET python_enable_replacements = false")
        if bench == "tpch":
            tpch_data.make(self.con, scale)
            self.schema = tpch_data.SCHEMA
            return
        folder = os.path.join(root, "tpcds")
        subprocess.run([tpcgen(), "tpcds", "parquet", "-s", str(scale), "--output-dir", folder, "--overwrite"],
                       check=True, capture_output=True, timeout=600)
        self.schema = {}
        for path in sorted(pathlib.Path(folder).glob("*.parquet")):
            if path.stem == "dbgen_version":
                continue
            self.con.execute(f"CREATE TABLE {path.stem} AS SELECT * FROM read_parquet('{path}')")
            self.schema[path.stem] = [(r[0], r[1]) for r in self.con.execute(f"DESCRIBE {path.stem}").fetchall()]
        shutil.rmtree(folder, ignore_errors=True)

    def catalog(self, dialect):
        return {"dialect": dialect, "tables": {t: {"columns": [c for c, _ in cols], "types": dict(cols)}
                                               for t, cols in self.schema.items()}}


class Outcome(Exception):
    """A run that returned no rows: "timeout", "killed", "out of memory" or
    "error", with the engine's message."""

    def __init__(self, kind, message=""):
        super().__init__(kind)
        self.kind, self.message = kind, message.strip().splitlines()[0] if message.strip() else ""


def outcome_of(error):
    text = str(error)
    if "policy violated" in text:
        return Outcome("killed", text)
    if "out of memory" in text.lower():
        return Outcome("out of memory", text)
    return Outcome("error", text)


class DuckDBEngine:
    name = "duckdb"

    def __init__(self, data, args, stack):
        self.con = data.con
        self.con.execute(f"SET memory_limit = '{args.memory}'")
        if args.threads:
            self.con.execute(f"SET threads = {args.threads}")
        self.con.execute(DUCKDB_KILL)

    def run(self, sql, timeout):
        timer = threading.Timer(timeout, self.con.interrupt)
        timer.start()
        try:
            return self.con.execute(sql).fetchall()
        except duckdb.InterruptException as error:
            raise Outcome("timeout") from error
        except duckdb.OutOfMemoryException as error:
            raise Outcome("out of memory", str(error)) from error
        except duckdb.Error as error:
            raise outcome_of(error) from error
        finally:
            timer.cancel()


class PostgresEngine:
    name = "postgres"

    def __init__(self, data, args, stack):
        self.con, root = connect_postgres(args.pg_socket, stack)
        schema = "bench_" + data.bench
        self.con.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
        self.con.execute(f"CREATE SCHEMA {schema}")
        self.con.execute(f"SET search_path = {schema}")
        copy_tables(data.con, self.con, data.schema, root)
        if data.bench == "tpch":
            for sql in PG_INDEXES:
                self.con.execute(sql)
        self.con.execute("ANALYZE")
        self.con.execute(PG_KILL.format(name="quorvel_kill", marks="VOLATILE PARALLEL SAFE COST 1"))

    def run(self, sql, timeout):
        import psycopg

        self.con.execute(f"SET statement_timeout = '{max(int(timeout * 1000), 1)}'")
        try:
            return self.con.execute(sql).fetchall()
        except psycopg.errors.QueryCanceled as error:
            raise Outcome("timeout") from error
        except psycopg.errors.OutOfMemory as error:
            raise Outcome("out of memory", str(error)) from error
        except psycopg.Error as error:
            raise outcome_of(error) from error


def timed(engine, sql, timeout):
    """(seconds, rows) of one run; raises Outcome."""
    start = time.perf_counter()
    rows = engine.run(sql, timeout)
    return time.perf_counter() - start, rows


class Result:
    """One engine, set and form: per query the medians, the stops, the
    refusals."""

    def __init__(self):
        self.medians = {}        # query: (written ms, rewritten ms)
        self.timeouts = {}       # query: the time it was stopped at, ms
        self.stopped = {}        # query: (kind, message) of a rewritten run that failed
        self.written_failed = {}  # query: (kind, message) as written
        self.refused = {}        # query: the planner's message
        self.mismatched = []

    def ratios(self):
        out = {q: r / w for q, (w, r) in self.medians.items()}
        out.update({q: self.timeouts[q] / self.medians_written[q] for q in self.timeouts})
        return out


def measure(engine, data, bench, form, statements, args):
    planner = quorvel.PyPlanner()
    planner.sync_catalog(json.dumps(data.catalog(engine.name)))
    planner.register_policy_specs(json.dumps(policy_specs(bench, form)))
    result = Result()
    result.medians_written = {}
    texts = {}
    for name, sql in statements:
        try:
            texts[name] = (sql, planner.transform_registered(sql, dialect=engine.name))
        except quorvel.QuorvelRewriteError as error:
            result.refused[name] = str(error).splitlines()[0]
    limits, times = {}, {}
    for name, (written, rewritten) in list(texts.items()):
        try:
            took, rows = timed(engine, written, args.timeout)
        except Outcome as stop:
            result.written_failed[name] = (stop.kind, stop.message)
            del texts[name]
            continue
        limits[name] = min(max(args.timeout_factor * took, 1.0), args.timeout)
        times[name] = ([], [])
        try:
            _, again = timed(engine, rewritten, limits[name])
            if normalized(again) != normalized(rows):
                result.mismatched.append(name)
        except Outcome as stop:
            if stop.kind == "timeout":
                result.timeouts[name] = limits[name] * 1e3
            else:
                result.stopped[name] = (stop.kind, stop.message)
    for turn in range(args.rounds):
        for name, (written, rewritten) in texts.items():
            if name in result.stopped:
                continue
            order = [(0, written), (1, rewritten)]
            for which, sql in order if turn % 2 == 0 else order[::-1]:
                if which == 1 and name in result.timeouts:
                    continue
                try:
                    took, _ = timed(engine, sql, args.timeout if which == 0 else limits[name])
                except Outcome as stop:
                    if which == 0 or stop.kind != "timeout":
                        raise SystemExit(f"{engine.name} {bench} {name}: a run that passed before failed now: "
                                         f"{stop.kind} {stop.message}")
                    result.timeouts[name] = limits[name] * 1e3
                    continue
                times[name][which].append(took)
    for name, (written, rewritten) in times.items():
        if name in result.stopped:
            continue
        result.medians_written[name] = statistics.median(written) * 1e3
        if name not in result.timeouts:
            result.medians[name] = (result.medians_written[name], statistics.median(rewritten) * 1e3)
    return result


def summary(result):
    """The figures of one engine, set and form, as a dict."""
    ratios = result.ratios()
    worst = sorted(ratios, key=ratios.get, reverse=True)
    kinds = {}
    for name, (kind, _) in result.stopped.items():
        kinds.setdefault(kind, []).append(name)
    return {
        "timed": len(ratios), "geo_mean": geo_mean(list(ratios.values())) if ratios else float("nan"),
        "worst": [(q, ratios[q]) for q in worst[:3]], "above_2x": [q for q in worst if ratios[q] > 2],
        "timeouts": sorted(result.timeouts), "killed": kinds.get("killed", []),
        "out_of_memory": kinds.get("out of memory", []), "failed": kinds.get("error", []),
        "refused": result.refused, "written_failed": result.written_failed, "mismatched": result.mismatched,
    }


def report(engine, bench, form, result, args):
    figures = summary(result)
    print(f"\n## {engine.name}, {bench}, {form} KILL: "
          + "; ".join(s["constraint"] for s in policy_specs(bench, form)))
    if args.verbose:
        print("| query | as written ms | rewritten ms | rewritten / as written |")
        print("|---|---|---|---|")
        for name, ratio in result.ratios().items():
            rewritten = f">{result.timeouts[name]:.0f} (timeout)" if name in result.timeouts \
                else f"{result.medians[name][1]:.1f}"
            print(f"| {name} | {result.medians_written[name]:.1f} | {rewritten} | {ratio:.2f} |")
    worst = ", ".join(f"{q} {r:.2f}x" for q, r in figures["worst"]) or "-"
    print(f"rewritten / as written, execution time, medians, over {figures['timed']} queries: "
          f"geo-mean {figures['geo_mean']:.2f}x; worst {worst}")
    print("above 2x: " + (", ".join(figures["above_2x"]) or "none"))
    print(f"rewritten timed out (stopped at {args.timeout_factor:g}x its as-written time, within 1 to {args.timeout:g} s): "
          + (", ".join(figures["timeouts"]) or "none"))
    killed = "rewritten stopped by the kill (" + ("over-kills" if form == "row" else "a min() over no rows fails") + ")"
    for key, label in (("killed", killed),
                       ("out_of_memory", "rewritten out of memory"), ("failed", "rewritten failed")):
        shown = ", ".join(f"{q} ({result.stopped[q][1]})" for q in figures[key])
        print(f"{label}: {len(figures[key])}" + (f": {shown}" if shown else ""))
    print(f"refused: {len(result.refused)}" + ("".join(f"\n  {q}: {why}" for q, why in result.refused.items())))
    if result.written_failed:
        print(f"failed or timed out as written (left out): {len(result.written_failed)}: "
              + ", ".join(f"{q} ({kind}: {why})" for q, (kind, why) in result.written_failed.items()))
    if result.mismatched:
        print("rows differ from the query as written: " + ", ".join(result.mismatched))
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sets", default="tpch,tpcds")
    ap.add_argument("--engines", default="duckdb,postgres")
    ap.add_argument("--forms", default="row,group")
    ap.add_argument("--tpch-scale", type=float, default=SCALES["tpch"])
    ap.add_argument("--tpcds-scale", type=float, default=SCALES["tpcds"])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--queries", default="", help="a comma-separated subset, e.g. q04,q21,06")
    ap.add_argument("--timeout", type=float, default=30.0, help="seconds one run may take at most")
    ap.add_argument("--timeout-factor", type=float, default=20.0,
                    help="a rewritten run is stopped at this many times its query's as-written time")
    ap.add_argument("--memory", default="8GB", help="DuckDB's memory_limit")
    ap.add_argument("--threads", type=int, default=0, help="DuckDB's threads (0: its default)")
    ap.add_argument("--quick", action="store_true", help="tiny scales, one round: a smoke run")
    ap.add_argument("--json", default="", help="write the figures to this file (after each form)")
    ap.add_argument("--pg-socket", default="")
    ap.add_argument("--verbose", action="store_true", help="every query's medians")
    args = ap.parse_args()
    scales = {"tpch": args.tpch_scale, "tpcds": args.tpcds_scale}
    if args.quick:
        scales, args.rounds, args.timeout = dict(QUICK_SCALES), 1, 10.0
    wanted = set(args.queries.split(",")) if args.queries else None
    failed, figures = False, {}
    with tempfile.TemporaryDirectory(prefix="vt_kill_data_") as root:
        for bench in args.sets.split(","):
            statements = tpch_queries(CORPUS) if bench == "tpch" else tpcds_queries()
            if wanted:
                statements = [(n, s) for n, s in statements if n in wanted]
            start = time.perf_counter()
            data = Data(bench, scales[bench], root)
            data.bench = bench
            print(f"\n# {bench} at scale factor {scales[bench]} (data made in {time.perf_counter() - start:.1f} s), "
                  f"{args.rounds} rounds, medians")
            for name in args.engines.split(","):
                with contextlib.ExitStack() as stack:
                    engine = (DuckDBEngine if name == "duckdb" else PostgresEngine)(data, args, stack)
                    for form in args.forms.split(","):
                        result = measure(engine, data, bench, form, statements, args)
                        shown = report(engine, bench, form, result, args)
                        figures[f"{name} {bench} {form}"] = shown
                        if args.json:
                            pathlib.Path(args.json).write_text(json.dumps(figures, indent=1))
                        failed = failed or bool(result.mismatched) or (form == "row" and bool(shown["killed"]))
            data.con.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
