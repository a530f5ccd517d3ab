#!/usr/bin/env python3
"""Fails when a file of core/src includes a folder above its own, or when
includes inside core/src form a cycle.

The folders of core/src form layers, each including only itself and the
layers below it:

    base < sql < policy < catalog < registry < planner < rewriter < source_sets

    python3 tools/check_layers/check_layers.py [CORE_SRC]

Prints each upward include as `file:line: includes folder/header.h (layer
above folder)`, then `N passed, N failed` over the files checked, and exits 1
when a file failed. A folder that is not in the list above fails too, so a new
folder has to take its place in the list first.

A few headers of a higher layer are narrow entry points that a lower layer
may call through (NARROW: header -> the lowest layer that may include it).
Such a header may itself include nothing above that layer, so the call never
drags the higher layer's types down. There are two such hand-offs: from the
planner to the rewrite engine, and from the rewrite walk to the source-set
hooks.

Inside rewriter/, the folders are rooms (scope, predicates, actions, policy_inputs,
strategies). A room may reach another only through the headers ROOM_ENTRY
names for it, where it names any: a strategy calls the scope machinery
through rewriter/scope/scope_services.h alone (and may name the
RewriteContext type of rewrite_context.h). A file directly in rewriter/,
outside the rooms, fails.
"""

import pathlib
import re
import sys

LAYERS = ["base", "sql", "policy", "catalog", "registry", "planner", "rewriter", "source_sets"]
NARROW = {
    # The planner hands a statement to the rewrite engine: the full push
    # through the statement driver, the partial push through its strategy.
    "rewriter/scope/statement_rewrite.h": "planner",
    "rewriter/strategies/partial_push.h": "planner",
    # The rewrite walk asks the source-set splits and the derived policies
    # through this one header.
    "source_sets/scope_hooks.h": "rewriter",
}
ROOMS = ["scope", "predicates", "actions", "strategies", "policy_inputs"]
# room -> {other room: the only headers of it the room may include}
ROOM_ENTRY = {
    "strategies": {"scope": {"rewriter/scope/scope_services.h", "rewriter/scope/rewrite_context.h"}},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"(([a-z_]+)/[^"]+)"')


def check(root):
    problems = []
    files = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        files += 1
        folder = path.relative_to(root).parts[0]
        if folder not in LAYERS:
            problems.append(f"{path}: folder {folder} has no place among the layers")
            continue
        rank = LAYERS.index(folder)
        own = str(path.relative_to(root))
        parts = path.relative_to(root).parts
        room = None
        if folder == "rewriter":
            room = parts[1] if len(parts) > 2 else None
            if room not in ROOMS:
                problems.append(f"{path}: rewriter files live in one of the rooms {', '.join(ROOMS)}")
                continue
        if own in NARROW:
            rank = min(rank, LAYERS.index(NARROW[own]))
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(2) not in LAYERS:
                continue
            target = m.group(1).split("/")
            if room and target[0] == "rewriter" and len(target) > 2 and target[1] != room:
                allowed = ROOM_ENTRY.get(room, {}).get(target[1])
                if allowed is not None and m.group(1) not in allowed:
                    problems.append(f"{path}:{number}: includes {m.group(1)} (room {room} reaches {target[1]} only "
                                    f"through {', '.join(sorted(allowed))})")
                    continue
            narrow = NARROW.get(m.group(1))
            if narrow is not None and rank >= LAYERS.index(narrow):
                continue
            if LAYERS.index(m.group(2)) > rank:
                problems.append(f"{path}:{number}: includes {m.group(1)} (layer above {folder})")
    return files, problems


def cycles(root):
    """Include cycles among the files of core/src, each as a list of files."""
    graph = {}
    for path in root.rglob("*"):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        deps = []
        for line in path.read_text().splitlines():
            m = INCLUDE.match(line)
            if m and (root / m.group(1)).is_file():
                deps.append(root / m.group(1))
        graph[path] = deps
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for dep in graph.get(node, []):
            if state.get(dep) == 1:
                found.append(stack[stack.index(dep):] + [dep])
            elif dep not in state:
                visit(dep)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "core/src")
    files, problems = check(root)
    for cycle in cycles(root):
        problems.append(f"{cycle[0]}: include cycle " + " -> ".join(str(c.relative_to(root)) for c in cycle))
    for p in problems:
        print(p)
    failed = len({p.split(":")[0] for p in problems})
    print(f"{files - failed} passed, {failed} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
