#!/usr/bin/env python3
"""Writes what transform_registered gives for a fixed set of statements and
policies, one record per statement, so that two builds can be compared byte
for byte (a change meant to make the rewrite faster must not change it).

    PYTHONPATH=build/pyinst python3 tools/rewrite_snapshot/rewrite_snapshot.py OUT [--seeds 1500]
    diff -u BEFORE OUT

The statements: the TPC-H, TPC-DS and JOB queries and the SQLite statements
of the corpus under the benchmark's policies and under one per-row policy on
every table of their schema, and under policies that take other paths
(aggregate, multi-source and KILL constraints); then the random queries of
the policy hunt (tests/python/policy_hunt.py) for the given number of seeds
on both engines' dialects. A record holds the rewritten SQL, or the error's
kind and message."""

import argparse
import json
import os
import pathlib
import re
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))
sys.path.insert(0, str(REPO / "bench"))

import veltrane  # noqa: E402

SHARED = pathlib.Path(os.environ.get("VELTRANE_SHARED_CORPUS_DIR") or "/work/shared/corpus")
FETCHED = pathlib.Path(os.environ.get("VELTRANE_CORPUS_DIR") or REPO / "build" / "corpus")

TPCH_TABLES = {"region": "r_regionkey", "nation": "n_nationkey", "part": "p_partkey", "supplier": "s_suppkey",
               "partsupp": "ps_partkey", "customer": "c_custkey", "orders": "o_orderkey",
               "lineitem": "l_orderkey"}
TPCDS_TABLES = ["date_dim", "time_dim", "item", "customer", "customer_address", "customer_demographics",
                "household_demographics", "income_band", "store", "promotion", "warehouse", "ship_mode", "reason",
                "call_center", "catalog_page", "web_site", "web_page", "store_sales", "store_returns",
                "catalog_sales", "catalog_returns", "web_sales", "web_returns", "inventory"]


def tpch_queries():
    if (SHARED / "tpch").is_dir():
        return [p.read_text() for p in sorted((SHARED / "tpch").glob("q*.sql"))]
    path = FETCHED / "tpch" / "tpch.sql"
    if not path.exists():
        return []
    blocks = re.split(r"^-+\n--[^\n]*\n-+\n", path.read_text(), flags=re.M)
    return [re.split(r";\s*$", b, flags=re.M)[0] for b in blocks if b.strip()]


def files(folder, pattern, skip=()):
    if not folder.is_dir():
        return []
    return [p.read_text() for p in sorted(folder.glob(pattern)) if p.name not in skip]


def job_tables():
    schema = SHARED / "job" / "schema.sql"
    if not schema.exists():
        return []
    return re.findall(r"CREATE TABLE (\w+) \(\s*(\w+)", schema.read_text(), flags=re.I)


def sqlite_statements():
    path = SHARED / "sqlite" / "statements.sql"
    if not path.exists():
        return []
    return [line for line in path.read_text().splitlines() if line.strip()]


def per_row(tables):
    return [{"sources": [t], "constraint": f"{t}.{c} IS NOT NULL", "on_fail": "REMOVE"} for t, c in tables]


def planner(specs, catalog=None):
    p = veltrane.PyPlanner()
    if catalog is not None:
        p.sync_catalog(json.dumps(catalog))
    p.register_policy_specs(json.dumps(specs))
    return p


def outcome(p, sql, **options):
    try:
        return p.transform_registered(sql, **options)
    except veltrane.QuorvelRewriteError as error:
        return f"ERROR {error.kind}: {error}"


def corpus_cases():
    """(label, planner, statements) for every corpus set and policy set."""
    from full_push_bench import policies as bench_policies

    tpch = tpch_queries()
    job = files(SHARED / "job", "*.sql", skip=("schema.sql",))
    tpcds = files(SHARED / "tpcds", "*.sql")
    jt = job_tables()
    sqlite_tables = [(f"t{i}", c) for i in range(1, 65) for c in ("a", f"a{i}")]
    tpch_other = [
        {"sources": ["lineitem"], "constraint": "sum(lineitem.l_quantity) > 10", "on_fail": "REMOVE"},
        {"sources": ["orders", "customer"], "constraint": "orders.o_custkey = customer.c_custkey",
         "on_fail": "REMOVE"},
        {"sources": ["part"], "constraint": "part.p_size > 3", "on_fail": "KILL"},
        {"sources": ["supplier"], "constraint": "max(supplier.s_acctbal) < 1000", "on_fail": "REMOVE"},
    ]
    # Schema-qualified names on either side: policies on main.lineitem and
    # orders over the queries as written and with main.orders, main.lineitem
    # in their FROM lists.
    qualified = [{"sources": ["main.lineitem"], "constraint": "main.lineitem.l_quantity > 0", "on_fail": "REMOVE"},
                 {"sources": ["orders"], "constraint": "orders.o_orderkey IS NOT NULL", "on_fail": "REMOVE"},
                 {"sources": ["main.customer"], "constraint": "main.customer.c_custkey IS NOT NULL",
                  "on_fail": "REMOVE"}]
    tpch_main = [re.sub(r"(?m)^(\s+)(orders|lineitem)(,?)$", r"\1main.\2\3", q) for q in tpch]
    return [
        ("tpch/qualified", planner(qualified), tpch),
        ("tpch/qualified-main", planner(qualified), tpch_main),
        ("tpch/bench-main", planner(bench_policies()), tpch_main),
        ("tpch/bench", planner(bench_policies()), tpch),
        ("tpch/per-row", planner(per_row(TPCH_TABLES.items())), tpch),
        ("tpch/other", planner(tpch_other), tpch),
        ("job/per-row", planner(per_row(jt)), job),
        ("job/ten", planner(job_ten_policies()), job),
        ("tpcds/per-row", planner(per_row((t, t.split("_")[0] + "_x") for t in TPCDS_TABLES)), tpcds),
        ("sqlite/per-row", planner(per_row(sqlite_tables)), sqlite_statements()),
    ]


def job_ten_policies():
    from full_push_bench import job_policies

    return job_policies()


def hunt_records(seeds):
    import policy_hunt

    for engine in ("duckdb", "sqlite"):
        for seed in range(seeds):
            rng, tables, policy, with_catalog = policy_hunt.draw_case(seed, engine)
            p = veltrane.PyPlanner()
            if with_catalog:
                p.sync_catalog(policy_hunt.catalog_json(tables))
            try:
                p.register_policy_specs(json.dumps([policy.spec()]))
            except veltrane.QuorvelRewriteError as error:
                yield f"hunt/{engine}/{seed}", repr(policy), f"ERROR {error.kind}: {error}"
                continue
            dialect = {"dialect": engine} if engine == "sqlite" else {}
            for n in range(10):
                gen = policy_hunt.QueryGen(rng, tables, engine, aggregates=not policy.aggregate,
                                           one_scope=len(policy.sources) > 1)
                sql = gen.query()
                yield f"hunt/{engine}/{seed}/{n} {policy!r}", sql, outcome(p, sql, **dialect)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out", type=pathlib.Path)
    ap.add_argument("--seeds", type=int, default=1500)
    args = ap.parse_args()
    count = 0
    with args.out.open("w") as out:
        for label, p, statements in corpus_cases():
            for i, sql in enumerate(statements):
                sql = sql.strip().rstrip(";")
                out.write(f"### {label} {i}\n{sql}\n=>\n{outcome(p, sql)}\n")
                count += 1
        for label, sql, result in hunt_records(args.seeds):
            out.write(f"### {label}\n{sql}\n=>\n{result}\n")
            count += 1
    print(f"{count} records written to {args.out}")


if __name__ == "__main__":
    main()
