"""Runs the random policy hunt over many seeds and prints every fault found.

    PYTHONPATH=build/pyinst python3 tools/policy_hunt/policy_hunt.py --seeds 0:2000
        [--engine duckdb|sqlite|postgres|both] [--queries 20] [--limit 20] [--known] [--udf | --limit-first | --writes]

With --udf the policies are UDF and RELATION UDF ones, judged on DuckDB
(tests/python/single_scope_hunt.py); with --limit-first the queries choose
their rows by ORDER BY ... LIMIT and the policies then check them; with
--writes the statements are INSERT ... SELECT, UPDATE and MERGE.

PostgreSQL runs in a throw-away cluster of its own (PostgreSQL's server
programs and psycopg are needed).

Each fault is printed as one JSON object with its seed, engine, policy,
query and rewrite; a seed reproduces its case exactly. Exits non-zero when a
fault was found."""

import argparse
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))

from policy_hunt import hunt, write_hunt  # noqa: E402
from single_scope_hunt import limit_hunt, udf_hunt  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", default="0:500", help="first:last (last excluded)")
    parser.add_argument("--engine", default="both", choices=["duckdb", "sqlite", "postgres", "both"])
    parser.add_argument("--queries", type=int, default=20, help="queries per seed")
    parser.add_argument("--limit", type=int, default=50, help="stop after this many faults")
    parser.add_argument("--known", action="store_true", help="also draw the shapes of the known faults")
    parser.add_argument("--udf", action="store_true", help="UDF and RELATION UDF policies, on DuckDB")
    parser.add_argument("--limit-first", action="store_true", help="queries with ORDER BY ... LIMIT, REMOVE and KILL")
    parser.add_argument("--writes", action="store_true", help="INSERT ... SELECT, UPDATE and MERGE under REMOVE")
    args = parser.parse_args()
    first, last = (int(x) for x in args.seeds.split(":"))
    engines = ["duckdb", "sqlite"] if args.engine == "both" else [args.engine]
    if args.udf:
        engines = ["duckdb"]
    cluster, stop = None, None
    if "postgres" in engines:
        from test_sql_postgres_engine import cluster as start_cluster

        stop = start_cluster.__wrapped__()
        cluster = next(stop)
    try:
        return run(args, engines, first, last, cluster)
    finally:
        if stop is not None:
            next(stop, None)


def run(args, engines, first, last, cluster):
    found, compared, refused = [], 0, 0
    for seed in range(first, last):
        for engine in engines:
            if args.udf:
                faults, c, r = udf_hunt(seed, args.queries)
            elif args.limit_first:
                faults, c, r = limit_hunt(seed, engine, args.queries)
            elif args.writes:
                faults, c, r = write_hunt(seed, engine, args.queries, cluster)
            else:
                faults, c, r = hunt(seed, engine, args.queries, args.known, cluster)
            compared += c
            refused += r
            for fault in faults:
                print(json.dumps(fault), flush=True)
            found += faults
        if len(found) >= args.limit:
            break
    print(f"seeds {first}:{seed + 1}: {compared} compared, {refused} refused, {len(found)} faults", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
