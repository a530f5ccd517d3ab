#!/usr/bin/env python3
"""How the rewrite of a statement that hands a policed table's rows through
a chain of relations to a grouping SELECT grows with the chain, under an
aggregate policy (`sum(orders.amount) > 100`, REMOVE: the check is carried
through every link to the grouping SELECT's HAVING), from one run.

    python3 bench/carry_depth_bench.py --build BUILD [--rounds N]

BUILD is a CMake build with the test modules (VELTRANE_BUILD_TESTS=ON; or set
VELTRANE_BUILD_DIR). Two shapes, each at 100, 400 and 1,600 links:

  - a chain of CTEs, `WITH c0 AS (SELECT customer, amount FROM orders),
    c1 AS (SELECT customer, amount FROM c0), ... SELECT customer,
    sum(amount) FROM c<N-1> GROUP BY customer`;
  - nested derived tables of the same depth, `SELECT customer, sum(amount)
    FROM (SELECT customer, amount FROM (... orders ...) AS d1) AS d0 GROUP BY
    customer`.

For each: the transform's median time per link, its ratio to the same
statement's own parse + print (both timed in the same rounds, in turn), and
the time per link at N over the time per link at 100 (1.0 is linear). The
same figures under a per-row policy (`orders.amount > 100`) follow.
"""

import argparse
import json

from rewrite_timing import load_testing_module, paired_medians

LINKS = (100, 400, 1600)


def chain_sql(n):
    ctes = ["c0 AS (SELECT customer, amount FROM orders)"]
    ctes += [f"c{i} AS (SELECT customer, amount FROM c{i - 1})" for i in range(1, n)]
    return f"WITH {', '.join(ctes)} SELECT customer, sum(amount) AS s FROM c{n - 1} GROUP BY customer"


def nested_sql(n):
    sql = "SELECT customer, amount FROM orders"
    for i in range(n - 1, 0, -1):
        sql = f"SELECT customer, amount FROM ({sql}) AS d{i}"
    return f"SELECT customer, sum(amount) AS s FROM ({sql}) AS d0 GROUP BY customer"


def make_planner(module, constraint):
    p = module.PyPlanner()
    p.sync_catalog(json.dumps({"tables": {"orders": {"columns": ["id", "customer", "amount"]}}}))
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint, "on_fail": "REMOVE"}]))
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--rounds", type=int, default=11)
    args = ap.parse_args()
    module = load_testing_module(args.build)
    for constraint in ("sum(orders.amount) > 100", "orders.amount > 100"):
        planner = make_planner(module, constraint)
        for shape, make in (("chain of CTEs", chain_sql), ("nested derived tables", nested_sql)):
            first = None
            for n in LINKS:
                sql = make(n)
                carried = "HAVING" in planner.transform_registered(sql)
                (pp, t), _ = paired_medians(args.rounds, [module.parse_print, planner.transform_registered], sql)
                per_link = t / n
                first = first or per_link
                print(f"{constraint}: {shape}, {n:,} links: transform {per_link:.1f} us per link "
                      f"({t / pp:.2f}x its parse + print; per link {per_link / first:.2f}x that at {LINKS[0]})"
                      + ("" if carried or "sum" not in constraint else " [check not carried]"))


if __name__ == "__main__":
    main()
