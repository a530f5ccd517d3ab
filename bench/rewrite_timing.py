"""The timing the rewrite benchmarks share: per-query medians of
transform_registered on planners built from policy specs."""

import importlib.util
import json
import pathlib
import statistics
import time

import veltrane._quorvel as quorvel


def load_module(path):
    """Another build's extension module, loaded beside the imported one (for
    before/after figures in one run): `path` is the .so file or a directory
    holding veltrane/_quorvel*.so or _quorvel*.so."""
    path = pathlib.Path(path)
    if path.is_dir():
        found = sorted(path.glob("_quorvel*.so")) or sorted(path.glob("veltrane/_quorvel*.so"))
        if not found:
            raise SystemExit(f"no _quorvel module under {path}")
        path = found[0]
    spec = importlib.util.spec_from_file_location("veltrane._quorvel", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def planner(specs, module=quorvel):
    """A planner with the given policy specs registered."""
    p = module.PyPlanner()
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
