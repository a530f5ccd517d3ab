#!/usr/bin/env python3
"""How the transform's cost grows with the statement and the registry, from
one run, every figure a ratio of medians timed side by side in this process.

    python3 bench/shape_bench.py --build BUILD [--rounds N] [--policies N]

BUILD is a CMake build with the test modules (VELTRANE_BUILD_TESTS=ON; or set
VELTRANE_BUILD_DIR); its _quorvel_testing module gives the planner and our
parse + print (parse_print). Every table below has a per-row REMOVE policy.

  - UNION ALL of N policed SELECTs: transform time per branch at N = 1,000
    over the same at N = 100 (1.0 is linear);
  - INSERT whose source is that UNION ALL (a set operation N deep): the
    same per branch, 1,000 over 100;
  - N-way join: transform time per joined table at 16 tables over 4;
  - nested policed subqueries: the deepest nesting that transforms, its
    transform time over its parse + print, and what one level more gives;
    and the transform time per level at depth 100 over the same at depth 10
    (1.0 is linear);
  - the TPC-H-like join under --policies (100,000) policies on other tables
    over the same under 10;
  - memory per registered policy at --policies, per-row and aggregate
    (resident set growth of this process over the count).
"""

import argparse
import json
import subprocess
import sys
import time

from rewrite_timing import load_testing_module, paired_medians


def specs(tables):
    return [{"sources": [t], "constraint": f"{t}.a > 0", "on_fail": "REMOVE"} for t in tables]


def make_planner(module, policy_specs):
    p = module.PyPlanner()
    p.register_policy_specs(json.dumps(policy_specs))
    return p


def union_sql(n):
    return " UNION ALL ".join(f"SELECT t{i % 8}.a, t{i % 8}.b FROM t{i % 8} WHERE t{i % 8}.b > {i}" for i in range(n))


def join_sql(n):
    joins = " ".join(f"JOIN t{i} ON t{i}.a = t0.a" for i in range(1, n))
    return f"SELECT t0.a, t{n - 1}.b FROM t0 {joins} WHERE t0.b > 1"


def nested_sql(depth):
    sql = "SELECT t0.a, t0.b FROM t0"
    for i in range(depth):
        sql = f"SELECT s{i}.a, s{i}.b FROM ({sql}) AS s{i} JOIN t{(i % 7) + 1} ON t{(i % 7) + 1}.a = s{i}.a"
    return sql


def interleaved(rounds, fn, statements):
    """paired_medians of fn over several statements, called in turn."""
    return paired_medians(rounds, [lambda _, sql=sql: fn(sql) for sql in statements], None)


def resident_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


MEMORY_SPECS = {
    "per-row": lambda i: {"sources": [f"m{i}"], "constraint": f"m{i}.x > {i}", "on_fail": "REMOVE"},
    "aggregate": lambda i: {"sources": [f"g{i}"], "constraint": f"sum(g{i}.x) > {i}", "on_fail": "REMOVE"},
}


def per_policy_bytes(args, kind):
    """Resident set growth per policy of a fresh process registering
    args.policies policies of the kind (the JSON text made beforehand)."""
    out = subprocess.run([sys.executable, __file__, "--memory-of", kind, "--policies", str(args.policies)]
                         + (["--build", args.build] if args.build else []),
                         capture_output=True, text=True, check=True).stdout
    return float(out.strip())


def memory_of(module, kind, count):
    text = json.dumps([MEMORY_SPECS[kind](i) for i in range(count)])
    p = module.PyPlanner()
    before = resident_kb()
    p.register_policy_specs(text)
    print((resident_kb() - before) * 1024 / count)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--policies", type=int, default=100_000)
    ap.add_argument("--memory-of", choices=sorted(MEMORY_SPECS), help=argparse.SUPPRESS)
    args = ap.parse_args()
    module = load_testing_module(args.build)
    if args.memory_of:
        memory_of(module, args.memory_of, args.policies)
        return
    tables = [f"t{i}" for i in range(16)]
    planner = make_planner(module, specs(tables))

    small, large = union_sql(100), union_sql(1000)
    (s, l), _ = interleaved(args.rounds, planner.transform_registered, [small, large])
    print(f"UNION ALL of N policed SELECTs: {s / 100:.1f} us per branch at N = 100, {l / 1000:.1f} us at "
          f"N = 1,000 ({l / 1000 / (s / 100):.2f}x); {l / 1000:.1f} ms in all at N = 1,000")

    small, large = "INSERT INTO sink " + small, "INSERT INTO sink " + large
    (s, l), _ = interleaved(args.rounds, planner.transform_registered, [small, large])
    print(f"INSERT over a UNION ALL of N policed SELECTs: {s / 100:.1f} us per branch at N = 100, {l / 1000:.1f} us "
          f"at N = 1,000 ({l / 1000 / (s / 100):.2f}x); {l / 1000:.1f} ms in all at N = 1,000")

    four, sixteen = join_sql(4), join_sql(16)
    (a, c), _ = interleaved(args.rounds, planner.transform_registered, [four, sixteen])
    print(f"N-way join: {a / 4:.1f} us per table at 4 tables, {c / 16:.1f} us at 16 ({c / 16 / (a / 4):.2f}x)")

    deepest = 0
    for depth in (25, 50, 100, 150, 200, 300, 400):
        try:
            planner.transform_registered(nested_sql(depth))
            deepest = depth
        except (module.QuorvelRewriteError, ValueError) as error:
            print(f"nested policed subqueries: depth {depth} refused: {str(error)[:100]}")
            break
    if deepest:
        sql = nested_sql(deepest)
        (pp, t), _ = paired_medians(args.rounds, [module.parse_print, planner.transform_registered], sql)
        print(f"nested policed subqueries: depth {deepest} transforms in {t:.0f} us ({t / pp:.2f}x its parse + print)")
    shallow, deep = nested_sql(10), nested_sql(100)
    (d10, d100), _ = interleaved(args.rounds, planner.transform_registered, [shallow, deep])
    print(f"nested policed subqueries, cost per level: {d10 / 10:.1f} us per level at depth 10, {d100 / 100:.1f} us "
          f"at depth 100 ({d100 / 100 / (d10 / 10):.2f}x)")

    query = join_sql(8)
    ten = make_planner(module, specs(tables[:8]) + specs([f"x{i}" for i in range(2)]))
    start = time.perf_counter()
    many = make_planner(module, specs(tables[:8]) + specs([f"other_{i}" for i in range(args.policies)]))
    took = time.perf_counter() - start
    (t10, tmany), _ = paired_medians(args.rounds, [ten.transform_registered, many.transform_registered], query)
    print(f"{args.policies:,} other policies / 10 policies: {tmany / t10:.2f}x ({t10:.1f} us, {tmany:.1f} us; "
          f"registered in {took:.1f} s)")
    del many

    row, agg = per_policy_bytes(args, "per-row"), per_policy_bytes(args, "aggregate")
    print(f"memory per registered policy at {args.policies:,}: per-row {row / 1024:.2f} KB, "
          f"aggregate {agg / 1024:.2f} KB")


if __name__ == "__main__":
    main()
