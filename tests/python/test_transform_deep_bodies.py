"""Query bodies nested as deep as the parser allows, and deeper, through the
whole transform on threads with small and usual stacks: set operations
nested to the left and to the right (UNION ALL, UNION, INTERSECT, EXCEPT),
plain parentheses, each alone or inside a CTE, a derived table, an EXISTS
or an INSERT, in every dialect, under a per-row REMOVE, a per-row KILL and
an aggregate policy on the table they read. Every depth of a sweep from one
level to past the parser's limit gives a rewrite or the parser's "recursion
limit exceeded", never a signal: each stack runs in a child process, so a
crash is seen as the child's death, with the case it was running."""

import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("veltrane")

DIALECTS = ["duckdb", "postgres", "sqlite", "clickhouse", "generic"]
POLICIES = [
    ("remove", "orders.amount > 100", "REMOVE"),
    ("kill", "orders.amount > 100", "KILL"),
    ("aggregate", "sum(orders.amount) > 100", "REMOVE"),
]
OPERATORS = ["UNION ALL", "UNION", "INTERSECT", "EXCEPT"]
WRAPPERS = {
    "bare": "{body}",
    "cte": "WITH c AS ({body}) SELECT id, amount FROM c",
    "derived": "SELECT d.id, d.amount FROM ({body}) AS d",
    "exists": "SELECT id FROM orders WHERE EXISTS ({body})",
    "insert": "INSERT INTO sink {body}",
}

# The child: runs each case at each depth on a thread with the given stack
# and prints one line per transform, before the next starts.
CHILD = r'''
import json, sys, threading
import veltrane._quorvel as q

stack_kib, cases = json.loads(sys.argv[1])
BRANCH = "SELECT id, amount FROM orders WHERE id = {i}"
BASE = "SELECT id, amount FROM orders"

def body(shape, depth):
    kind, op = shape.split(":")
    if kind == "left":
        return "(" * depth + BASE + "".join(f" {op} {BRANCH.format(i=i)})" for i in range(depth))
    if kind == "right":
        return "".join(f"{BRANCH.format(i=i)} {op} (" for i in range(depth)) + BASE + ")" * depth
    return "(" * depth + BASE + ")" * depth

def run():
    for dialect, constraint, on_fail, shape, wrapper, depths in cases:
        planner = q.PyPlanner()
        planner.sync_catalog(json.dumps({"dialect": dialect, "tables": {
            "orders": {"columns": ["id", "customer", "amount"]}, "sink": {"columns": ["id", "amount"]}}}))
        planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint,
                                                   "on_fail": on_fail}]))
        for depth in depths:
            sql = wrapper.format(body=body(shape, depth))
            try:
                planner.transform_query(sql)
                verdict = "ok"
            except q.QuorvelRewriteError as e:
                verdict = "limit" if "recursion limit exceeded" in str(e) else "refused: " + str(e)
            print(json.dumps([dialect, on_fail, constraint, shape, wrapper, depth, verdict]), flush=True)

threading.stack_size(stack_kib * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
'''


def shapes():
    return [f"{kind}:{op}" for op in OPERATORS for kind in ("left", "right")] + ["parentheses:"]


def run_child(stack_kib, cases):
    """The child's lines, each parsed; fails with the last case it ran when
    the child dies."""
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps([stack_kib, cases])], capture_output=True,
                          text=True, env=os.environ, timeout=900)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert done.returncode == 0, (done.returncode, lines[-1:] or "before the first case", done.stderr[-2000:])
    return lines


# (stack, the depths swept, how many of the dialects meet each shape): the
# depths run in steps from one level to past the deepest the parser takes on
# that stack, so no window of depths between the two goes unseen. The three
# policies take turns over the shapes; on the small stack every dialect
# meets every shape in every wrapper, on the larger ones the dialects take
# turns too.
STACKS = [
    (128, list(range(1, 161, 3)), 5),
    (1024, list(range(1, 40, 4)) + list(range(40, 1500, 80)), 2),
    (8192, [1, 50, 1000, 4000, 7000, 10000, 13000], 1),
]


def drawn_cases(dialects_per_shape, depths):
    cases = []
    for s, shape in enumerate(shapes()):
        for w, wrapper in enumerate(WRAPPERS.values()):
            for k in range(dialects_per_shape):
                d = (s + w + k) % len(DIALECTS)
                _, constraint, on_fail = POLICIES[(s + w + d) % len(POLICIES)]
                cases.append([DIALECTS[d], constraint, on_fail, shape, wrapper, depths])
    return cases


@pytest.mark.parametrize("stack_kib,depths,dialects", STACKS, ids=[f"{s}KiB" for s, _, _ in STACKS])
def test_every_depth_transforms_or_hits_the_recursion_limit(stack_kib, depths, dialects):
    cases = drawn_cases(dialects, depths)
    lines = run_child(stack_kib, cases)
    assert len(lines) == sum(len(c[-1]) for c in cases)
    verdicts = {}
    for dialect, on_fail, constraint, shape, wrapper, depth, verdict in lines:
        verdicts.setdefault((dialect, on_fail, constraint, shape, wrapper), {})[depth] = verdict
    for case, by_depth in verdicts.items():
        # past the parser's limit the statement is refused for its depth
        assert by_depth[depths[-1]] == "limit", (case, depths[-1], by_depth[depths[-1]])
        # a refusal of another kind is the shape's, seen at one level already
        shallow = by_depth[depths[0]]
        odd = {d: v for d, v in by_depth.items() if v not in ("ok", "limit", shallow)}
        assert not odd, (case, sorted(odd.items())[:3])
