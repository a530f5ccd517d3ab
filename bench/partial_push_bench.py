#!/usr/bin/env python3
"""Partial-push figures from one run over the TPC-H queries.

    python3 bench/partial_push_bench.py [--rounds N]

Per query, the median of transform_registered with
  - parse + print: a planner whose one policy names a table no query reads;
  - a median(...) REMOVE policy on the query's first table the strategy can
    evaluate (lineitem, orders, customer, part, supplier in this order).
Queries the strategy refuses (policed tables read only in derived tables,
...) are listed with the refusal.
"""

import argparse
import pathlib
import re
import statistics

import veltrane._quorvel as quorvel
from rewrite_timing import median_us
from rewrite_timing import planner as planner_with

POLICIES = [("lineitem", "median(lineitem.l_quantity) > 1"), ("orders", "median(orders.o_totalprice) > 1"),
            ("customer", "median(customer.c_acctbal) > 1"), ("part", "median(part.p_size) > 1"),
            ("supplier", "median(supplier.s_acctbal) > 1")]


def queries():
    shared = pathlib.Path("/work/shared/corpus/tpch")
    return [(p.stem, p.read_text().strip().rstrip(";")) for p in sorted(shared.glob("q*.sql"))]


def planner(table, constraint):
    return planner_with([{"sources": [table], "constraint": constraint, "on_fail": "REMOVE"}])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=300)
    args = ap.parse_args()
    bare = planner("unrelated", "median(unrelated.x) > 0")
    planners = [(table, planner(table, c)) for table, c in POLICIES]
    ratios = []
    for name, sql in queries():
        chosen, refusals = None, []
        for table, p in planners:
            if not re.search(rf"\b{table}\b", sql):
                continue
            try:
                p.transform_registered(sql)
            except quorvel.QuorvelRewriteError as error:
                refusals.append(f"{table}: {error}")
                continue
            chosen = (table, p)
            break
        if chosen is None:
            print(f"{name}  refused  {refusals[0] if refusals else 'no policed table'}")
            continue
        base = median_us(args.rounds, bare.transform_registered, sql)
        took = median_us(args.rounds, chosen[1].transform_registered, sql)
        ratios.append(took / base)
        print(f"{name}  parse+print {base:7.1f} us  median policy on {chosen[0]:9s} {took:7.1f} us "
              f"({took / base:4.2f}x)")
    if ratios:
        print(f"rewritten {len(ratios)} queries, median ratio {statistics.median(ratios):.2f}x")


if __name__ == "__main__":
    main()
