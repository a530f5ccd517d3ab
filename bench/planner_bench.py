#!/usr/bin/env python3
"""Planner figures from one run, through the Python module as a host calls it.

    python3 bench/planner_bench.py [--corpus build/corpus] [--rounds N]

1. transform_query on a planner without active policies (the input returns
   without parsing) against a bare Python function of the same arity: the
   binding's own cost.
2. transform_registered over the TPC-H statements with collect_stats on and
   off, on a planner whose policy names a table the statements do not read
   (every statement is parsed, analysed, looked up and printed): what
   collecting the statistics adds.
"""

import argparse
import json
import pathlib
import time

import veltrane._quorvel as quorvel

REPO = pathlib.Path(__file__).resolve().parents[1]


def best_of(rounds, fn):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def tpch_statements(corpus):
    text = (corpus / "tpch" / "tpch.sql").read_text()
    lines = [line for line in text.splitlines() if not line.startswith("--")]
    return [s.strip() for s in "\n".join(lines).split(";") if s.strip()]


def no_policy_call(rounds, calls):
    planner = quorvel.PyPlanner()
    query = "SELECT customer, sum(amount) FROM orders GROUP BY customer"

    def bare(q):
        return q

    transform = planner.transform_query

    def run_planner():
        for _ in range(calls):
            transform(query)

    def run_bare():
        for _ in range(calls):
            bare(query)

    ours = best_of(rounds, run_planner) / calls * 1e9
    baseline = best_of(rounds, run_bare) / calls * 1e9
    return ours, baseline


def stats_overhead(rounds, statements):
    planner = quorvel.PyPlanner()
    planner.register_policy_specs(json.dumps(
        [{"sources": ["audit_log"], "constraint": "count(audit_log.id) > 1", "on_fail": "REMOVE"}]))

    def run(collect):
        for sql in statements:
            planner.transform_registered(sql, collect_stats=collect)

    without = best_of(rounds, lambda: run(False)) / len(statements) * 1e6
    with_stats = best_of(rounds, lambda: run(True)) / len(statements) * 1e6
    return without, with_stats


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", type=pathlib.Path, default=REPO / "build" / "corpus")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    ours, baseline = no_policy_call(args.rounds, 200_000)
    print(f"transform_query without policies: {ours:.0f} ns per call; bare Python function: {baseline:.0f} ns "
          f"({ours / baseline:.2f}x)")
    statements = tpch_statements(args.corpus)
    without, with_stats = stats_overhead(args.rounds, statements)
    print(f"TPC-H transform ({len(statements)} statements, policy on another table): {without:.1f} us without "
          f"statistics, {with_stats:.1f} us with ({(with_stats / without - 1) * 100:+.1f}%)")


if __name__ == "__main__":
    main()
