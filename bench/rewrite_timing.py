"""The timing the rewrite benchmarks share: per-query medians of
transform_registered on planners built from policy specs, and our own parse
+ print of a statement, timed beside them."""

import glob
import importlib.util
import json
import os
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


def load_testing_module(build=None):
    """The test-only module _quorvel_testing of a CMake build with the test
    modules (VELTRANE_BUILD_TESTS=ON): `build` or $VELTRANE_BUILD_DIR. Its
    parse_print(sql) is our parse + print of one statement; its PyPlanner is
    the same planner, built from the same sources in the same build."""
    build = build or os.environ.get("VELTRANE_BUILD_DIR")
    if not build:
        raise SystemExit("give --build BUILD (or set VELTRANE_BUILD_DIR): a CMake build with VELTRANE_BUILD_TESTS=ON")
    found = sorted(glob.glob(os.path.join(str(build), "py", "_quorvel_testing*.so")))
    if not found:
        raise SystemExit(f"no _quorvel_testing module under {build}/py")
    spec = importlib.util.spec_from_file_location("_quorvel_testing", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def paired_medians(rounds, fns, sql):
    """Medians in microseconds of the calls fn(sql), the functions called in
    turn in every round, and the first call of each (cold: the statement not
    seen before by that function)."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for fn, out in zip(fns, times):
            start = time.perf_counter()
            fn(sql)
            out.append(time.perf_counter() - start)
    return [statistics.median(t) * 1e6 for t in times], [t[0] * 1e6 for t in times]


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
