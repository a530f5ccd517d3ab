#!/usr/bin/env python3
"""What a policy costs the engine: TPC-H's 22 queries run as written, as
rewritten, and beside the engine's own way to apply the same row filter.

    python3 bench/engine_overhead.py [--scale 0.1] [--engines duckdb,postgres] [--actions remove,kill,aggregate]
                                     [--rounds 5] [--queries q02,q17] [--timeout 120] [--python-kill]
                                     [--pg-socket DIR] [--verbose]

The data is TPC-H-shaped and made on the spot (bench/tpch_data.py, SQL
alone); PostgreSQL is loaded from DuckDB's CSV copy of it, with the usual
keys and join indexes, and runs in a temporary cluster unless --pg-socket
names a running server's socket directory. Per action, the policies:
  - remove: a per-row REMOVE on each of lineitem, orders, customer, supplier
    and part (each drops a few rows);
  - kill: a per-row KILL on the same five tables, held by every row (so the
    statements run to their end); quorvel_kill as README defines it
    (DuckDB: a macro over error(); PostgreSQL: a plpgsql function declared
    PARALLEL SAFE and COST 1);
  - aggregate: REMOVE with count(*) >= 5 on lineitem, count(DISTINCT
    ps_suppkey) >= 2 on partsupp and sum(o_totalprice) > 1000 on orders.
Each query runs as written, as rewritten and, for remove and kill, over the
same filter applied by the engine: on DuckDB views of the five tables (in a
schema of their own, named first on the search path), on PostgreSQL row-level
security policies (read by a role without the superuser's bypass) and views
as on DuckDB. PostgreSQL plans a query over a table with row-level security
without its column statistics (for any operator not declared LEAKPROOF), so
its plans there can differ from the plans over the views and as written,
for better or worse; "written / row security" shows by how much. The
kill's views and security policies carry the rewrite's own check
(`c OR CASE WHEN c IS NOT TRUE THEN quorvel_kill() ELSE TRUE END`). Extra
columns: on PostgreSQL the rewrite beside a kill function left with
plpgsql's defaults (PARALLEL UNSAFE, COST 100); with --python-kill on DuckDB, beside a Python
function with side effects (very slow on q02, q17, q20: set --timeout).
Every variant of every query runs in turn in each round (after one warm-up
round, whose rows are compared: the rewrite must return what the engine's
filter does); the figures are medians in milliseconds, the ratios per query,
their geometric mean and the worst. A query the planner refuses is listed
and left out of the ratios; a run over --timeout seconds counts as the
timeout.
"""

import argparse
import contextlib
import json
import math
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
from full_push_bench import queries  # noqa: E402

CORPUS = pathlib.Path(os.environ.get("VELTRANE_CORPUS_DIR", "/work/main/build/corpus"))

# table: (a constraint that drops a few rows, one that every row meets)
ROW_POLICIES = {
    "lineitem": ("lineitem.l_quantity <= 49", "lineitem.l_quantity >= 1"),
    "orders": ("orders.o_totalprice > 1500", "orders.o_totalprice > 0"),
    "customer": ("customer.c_acctbal > -950", "customer.c_acctbal >= -999.99"),
    "supplier": ("supplier.s_acctbal > -950", "supplier.s_acctbal >= -999.99"),
    "part": ("part.p_size <= 49", "part.p_size >= 1"),
}
AGGREGATE_POLICIES = [("lineitem", "count(*) >= 5"), ("partsupp", "count(DISTINCT partsupp.ps_suppkey) >= 2"),
                      ("orders", "sum(orders.o_totalprice) > 1000")]
KILL_CHECK = "{c} OR CASE WHEN ({c}) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"
ACTIONS = ["remove", "kill", "aggregate"]

DUCKDB_KILL = "CREATE OR REPLACE MACRO quorvel_kill() AS error('policy violated')"
PG_KILL = ("CREATE OR REPLACE FUNCTION {name}() RETURNS boolean LANGUAGE plpgsql {marks} AS "
           "$$ BEGIN RAISE EXCEPTION 'policy violated'; END $$")


def policy_specs(action):
    if action == "aggregate":
        return [{"sources": [t], "constraint": c, "on_fail": "REMOVE"} for t, c in AGGREGATE_POLICIES]
    which = 0 if action == "remove" else 1
    return [{"sources": [t], "constraint": c[which], "on_fail": action.upper()} for t, c in ROW_POLICIES.items()]


def row_filter(action, table):
    constraint = ROW_POLICIES[table][0 if action == "remove" else 1]
    return constraint if action == "remove" else KILL_CHECK.format(c=constraint)


def python_kill():
    raise RuntimeError("policy violated")


class Timeout(Exception):
    pass


class DuckDBEngine:
    name = "duckdb"

    def __init__(self, scale, args):
        self.con = duckdb.connect()
        self.con.execute("SET python_enable_replacements = false")
        tpch_data.make(self.con, scale)
        self.con.execute(DUCKDB_KILL)
        self.con.create_function("quorvel_kill_py", python_kill, [], "BOOLEAN", side_effects=True)
        self.timeout = args.timeout
        self.python_kill = args.python_kill

    def filtered(self, action):
        """Views of the five tables applying the action's filter, in a schema
        read before main."""
        self.con.execute(f"DROP SCHEMA IF EXISTS {action} CASCADE")
        self.con.execute(f"CREATE SCHEMA {action}")
        for table in ROW_POLICIES:
            self.con.execute(f"CREATE VIEW {action}.{table} AS SELECT * FROM main.{table} "
                             f"WHERE {row_filter(action, table)}")

    def variants(self, action):
        out = {"written": ("main", None)}
        out["rewritten"] = ("main", "rewrite")
        if action != "aggregate":
            out["views"] = (action, None)
            if action == "kill" and self.python_kill:
                out["rewritten, kill in Python"] = ("main", "python")
        return out

    def run(self, sql, where):
        self.con.execute(f"SET search_path = '{where},main'" if where != "main" else "SET search_path = 'main'")
        timer = threading.Timer(self.timeout, self.con.interrupt)
        timer.start()
        try:
            return self.con.execute(sql).fetchall()
        except duckdb.InterruptException as error:
            raise Timeout() from error
        finally:
            timer.cancel()

    def text(self, sql, form):
        return sql.replace("quorvel_kill()", "quorvel_kill_py()") if form == "python" else sql

    def close(self):
        self.con.close()


@contextlib.contextmanager
def temporary_cluster():
    """A PostgreSQL server of its own in a temporary directory: its socket
    directory."""
    found = sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin/initdb"))
    initdb = shutil.which("initdb") or (str(found[-1]) if found else None)
    if not initdb:
        raise SystemExit("PostgreSQL's server programs (initdb, pg_ctl) are not installed")
    bindir = pathlib.Path(initdb).parent
    as_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
    root = tempfile.mkdtemp(prefix="vt_engine_pg_")
    os.chmod(root, 0o777)
    data, sock = os.path.join(root, "data"), os.path.join(root, "sock")
    os.mkdir(sock)
    os.chmod(sock, 0o777)
    run = lambda *a: subprocess.run(as_user + list(a), capture_output=True, timeout=300, check=True)  # noqa: E731
    run(str(bindir / "initdb"), "-D", data, "-A", "trust", "-U", "postgres", "--no-sync")
    run(str(bindir / "pg_ctl"), "-D", data, "-w", "-l", os.path.join(root, "log"), "-o",
        f"-k {sock} -c listen_addresses='' -c fsync=off -c shared_buffers=512MB -c work_mem=64MB", "start")
    try:
        yield sock, root
    finally:
        subprocess.run(as_user + [str(bindir / "pg_ctl"), "-D", data, "-m", "immediate", "stop"],
                       capture_output=True, timeout=120)
        shutil.rmtree(root, ignore_errors=True)


def connect_postgres(socket, stack):
    """An autocommit connection to the server at the socket directory (a
    temporary cluster when empty), and a scratch directory; both closed
    with the stack."""
    import psycopg

    if socket:
        root = stack.enter_context(tempfile.TemporaryDirectory(prefix="vt_engine_csv_"))
    else:
        socket, root = stack.enter_context(temporary_cluster())
    con = psycopg.connect(host=socket, user="postgres", dbname="postgres", autocommit=True)
    stack.callback(con.close)
    return con, root


def copy_tables(source, con, schema, root):
    """The tables of `schema` ({table: [(column, type)]}) created on the
    PostgreSQL connection and filled from DuckDB's `source` through CSV
    files under root."""
    folder = tempfile.mkdtemp(prefix="csv_", dir=root)
    for table, columns in schema.items():
        con.execute(f"CREATE TABLE {table} ({', '.join(f'{c} {t}' for c, t in columns)})")
        path = os.path.join(folder, table + ".csv")
        source.execute(f"COPY {table} TO '{path}' (HEADER false)")
        with con.cursor() as cur, cur.copy(f"COPY {table} FROM STDIN (FORMAT csv)") as copy, open(path, "rb") as rows:
            while block := rows.read(1 << 20):
                copy.write(block)
        os.remove(path)


PG_INDEXES = [
    "ALTER TABLE region ADD PRIMARY KEY (r_regionkey)", "ALTER TABLE nation ADD PRIMARY KEY (n_nationkey)",
    "ALTER TABLE part ADD PRIMARY KEY (p_partkey)", "ALTER TABLE supplier ADD PRIMARY KEY (s_suppkey)",
    "ALTER TABLE partsupp ADD PRIMARY KEY (ps_partkey, ps_suppkey)",
    "ALTER TABLE customer ADD PRIMARY KEY (c_custkey)", "ALTER TABLE orders ADD PRIMARY KEY (o_orderkey)",
    "ALTER TABLE lineitem ADD PRIMARY KEY (l_orderkey, l_linenumber)",
    "CREATE INDEX ON lineitem (l_partkey, l_suppkey)", "CREATE INDEX ON lineitem (l_suppkey)",
    "CREATE INDEX ON orders (o_custkey)", "CREATE INDEX ON partsupp (ps_suppkey)",
    "CREATE INDEX ON customer (c_nationkey)", "CREATE INDEX ON supplier (s_nationkey)",
]


class PostgresEngine:
    name = "postgres"

    def __init__(self, scale, args, stack):
        self.con, root = connect_postgres(args.pg_socket, stack)
        self.timeout = args.timeout
        self.con.execute("DROP SCHEMA IF EXISTS tpch CASCADE")
        self.con.execute("CREATE SCHEMA tpch")
        self.con.execute("SET search_path = tpch")
        source = duckdb.connect()
        tpch_data.make(source, scale)
        copy_tables(source, self.con, tpch_data.SCHEMA, root)
        source.close()
        for sql in PG_INDEXES:
            self.con.execute(sql)
        self.con.execute("ANALYZE")
        self.con.execute(PG_KILL.format(name="quorvel_kill", marks="VOLATILE PARALLEL SAFE COST 1"))
        self.con.execute(PG_KILL.format(name="quorvel_kill_defaults", marks=""))
        self.con.execute("DROP ROLE IF EXISTS quorvel_reader")
        self.con.execute("CREATE ROLE quorvel_reader")
        self.con.execute("GRANT USAGE ON SCHEMA tpch TO quorvel_reader")
        self.con.execute("GRANT SELECT ON ALL TABLES IN SCHEMA tpch TO quorvel_reader")
        self.con.execute(f"SET statement_timeout = '{int(self.timeout * 1000)}'")

    def filtered(self, action):
        """Row-level security on the five tables applying the action's filter,
        read by quorvel_reader (the superuser bypasses it), and views of them
        applying it in the schema filtered, named first on the search path."""
        self.con.execute("DROP SCHEMA IF EXISTS filtered CASCADE")
        self.con.execute("CREATE SCHEMA filtered")
        for table in ROW_POLICIES:
            self.con.execute(f"CREATE VIEW filtered.{table} AS SELECT * FROM tpch.{table} "
                             f"WHERE {row_filter(action, table)}")
        for table in ROW_POLICIES:
            self.con.execute(f"DROP POLICY IF EXISTS quorvel ON {table}")
            self.con.execute(f"CREATE POLICY quorvel ON {table} FOR SELECT USING ({row_filter(action, table)})")
            self.con.execute(f"ALTER TABLE {table} ENABLE ROW LEVEL SECURITY")

    def variants(self, action):
        out = {"written": ("postgres", None), "rewritten": ("postgres", "rewrite")}
        if action != "aggregate":
            out["row security"] = ("quorvel_reader", None)
            out["views"] = ("views", None)
            if action == "kill":
                out["rewritten, kill with plpgsql's defaults"] = ("postgres", "defaults")
        return out

    def run(self, sql, role):
        import psycopg

        if role == "views":
            self.con.execute("SET search_path = filtered, tpch")
        else:
            self.con.execute(f"SET ROLE {role}")
        try:
            return self.con.execute(sql).fetchall()
        except psycopg.errors.QueryCanceled as error:
            raise Timeout() from error
        finally:
            self.con.execute("RESET ROLE")
            self.con.execute("SET search_path = tpch")

    def text(self, sql, form):
        return sql.replace("quorvel_kill()", "quorvel_kill_defaults()") if form == "defaults" else sql

    def close(self):
        self.con.close()


def normalized(rows):
    """Rows compared across variants: numbers rounded (sums in another order
    differ in the last digits)."""
    def cell(v):
        try:
            return f"{float(v):.4g}" if not isinstance(v, (str, bytes)) else v
        except (TypeError, ValueError):
            return str(v)
    return sorted(tuple(cell(v) for v in row) for row in rows)


def geo_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def measure(engine, action, statements, rounds):
    planner = quorvel.PyPlanner()
    planner.sync_catalog(json.dumps(tpch_data.catalog(engine.name)))
    planner.register_policy_specs(json.dumps(policy_specs(action)))
    if action != "aggregate":
        engine.filtered(action)
    variants = engine.variants(action)
    texts, refused = {}, {}
    for name, sql in statements:
        try:
            rewritten = planner.transform_registered(sql, dialect=engine.name)
        except quorvel.QuorvelRewriteError as error:
            refused[name] = str(error).splitlines()[0]
            continue
        texts[name] = {label: engine.text(rewritten, form) if form else sql for label, (_, form) in variants.items()}
    times = {name: {label: [] for label in variants} for name in texts}
    mismatched = []
    for turn in range(rounds + 1):
        for name, forms in texts.items():
            rows = {}
            for label, (where, _) in variants.items():
                start = time.perf_counter()
                try:
                    rows[label] = engine.run(forms[label], where)
                    took = time.perf_counter() - start
                except Timeout:
                    took = engine.timeout
                if turn:
                    times[name][label].append(took)
            if not turn:
                compared = [normalized(r) for label, r in rows.items() if label != "written"]
                if any(c != compared[0] for c in compared):
                    mismatched.append(name)
    medians = {name: {label: statistics.median(t) * 1e3 for label, t in per.items()} for name, per in times.items()}
    return variants, medians, refused, mismatched


def report(engine, action, variants, medians, refused, mismatched, verbose):
    labels = list(variants)
    others = [label for label in labels if label != "rewritten"]
    print(f"\n## {engine.name}, {action}: {', '.join(s['constraint'] for s in policy_specs(action))}")
    if verbose:
        print("| query | " + " | ".join(f"{label} ms" for label in labels) + " |")
        print("|---" * (len(labels) + 1) + "|")
        for name, per in medians.items():
            print(f"| {name} | " + " | ".join(f"{per[label]:.1f}" for label in labels) + " |")
    for other in others:
        if other.startswith("rewritten,"):
            ratios = {name: per[other] / per["rewritten"] for name, per in medians.items()}
            label = f"({other.split(', ', 1)[1]}) / rewritten"
        else:
            ratios = {name: per["rewritten"] / per[other] for name, per in medians.items()}
            label = f"rewritten / {other}"
        worst = max(ratios, key=ratios.get) if ratios else None
        shown = f"{geo_mean(list(ratios.values())):.2f}x (worst {worst} {ratios[worst]:.2f}x)" if worst else "-"
        print(f"{label}: {shown}")
    # The engine's own filter against the query as written: how much of the
    # rewrite's ratio to it is the engine planning the filtered tables
    # otherwise (PostgreSQL's row-level security), not the rewrite.
    for other in others:
        if other != "written" and not other.startswith("rewritten,"):
            ratios = [per["written"] / per[other] for per in medians.values()]
            print(f"as written / {other}: {geo_mean(ratios):.2f}x" if ratios else f"as written / {other}: -")
    print("refused: " + (", ".join(f"{n} ({why})" for n, why in refused.items()) if refused else "none"))
    if mismatched:
        print("rows differ from the engine's filter: " + ", ".join(mismatched))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=float, default=0.1)
    ap.add_argument("--engines", default="duckdb,postgres")
    ap.add_argument("--actions", default=",".join(ACTIONS))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--queries", default="", help="a comma-separated subset, e.g. q02,q17")
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds one run may take")
    ap.add_argument("--python-kill", action="store_true")
    ap.add_argument("--pg-socket", default="")
    ap.add_argument("--verbose", action="store_true", help="every query's medians")
    args = ap.parse_args()
    statements = queries(CORPUS)
    if args.queries:
        wanted = set(args.queries.split(","))
        statements = [(n, s) for n, s in statements if n in wanted]
    print(f"TPC-H-shaped data at scale factor {args.scale}, {args.rounds} rounds, medians")
    failed = False
    for name in args.engines.split(","):
        with contextlib.ExitStack() as stack:
            start = time.perf_counter()
            engine = DuckDBEngine(args.scale, args) if name == "duckdb" else PostgresEngine(args.scale, args, stack)
            print(f"\n# {name} (data made in {time.perf_counter() - start:.1f} s)")
            try:
                for action in args.actions.split(","):
                    result = measure(engine, action, statements, args.rounds)
                    report(engine, action, *result, args.verbose)
                    failed = failed or bool(result[3])
            finally:
                engine.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
