"""The timing the rewrite benchmarks share: per-query medians of
transform_registered on planners built from policy specs."""

import json
import statistics
import time

import veltrane._quorvel as quorvel


def planner(specs):
    """A planner with the given policy specs registered."""
    p = quorvel.PyPlanner()
    p.register_policy_specs(json.dumps(specs))
    return p


def median_us(rounds, fn, sql):
    """The median of `rounds` timed calls fn(sql), in microseconds."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn(sql)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6
