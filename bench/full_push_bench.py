#!/usr/bin/env python3
"""Full-push figures from one run, side by side, over the TPC-H and JOB queries.

    python3 bench/full_push_bench.py [--set tpch,job] [--corpus DIR] [--rounds N] [--others N]
                                     [--against BUILD] [--no-sqlglot] [--limits]

Per query, the median of transform_registered with
  - parse + print: a planner whose one policy names a table no query reads
    (parsed, analysed, looked up, printed; nothing rewritten);
  - 10 REMOVE policies on the set's tables (TPC-H: its 8 tables and 2 more
    on orders and lineitem; JOB: the 10 tables its queries read most);
  - the same 10 with --others (100,000) more policies on other tables;
  - sqlglot parsing the query, adding the same conjuncts to WHERE, printing
    (TPC-H only).
The queries whose 10-policy figure is over 3x their parse + print are listed
at the end of each set.

--limits times, under the 10 REMOVE policies, each query without a row
limit and with LIMIT 10 (its own LIMIT replaced), call for call
interleaved: a limited query's REMOVE policies are applied where the
unlimited one's are, so the two figures should match.

--against BUILD loads another build's module (a build directory, or the .so
file) beside the imported one and times both, call for call interleaved:
the before/after figures of a change in one run. --others is skipped then.
"""

import argparse
import pathlib
import re
import statistics
import time

import veltrane._quorvel as quorvel
from rewrite_timing import load_module, median_us, planner

REPO = pathlib.Path(__file__).resolve().parents[1]
SHARED = pathlib.Path("/work/shared/corpus")
TABLES = {"region": "r_regionkey", "nation": "n_nationkey", "part": "p_partkey", "supplier": "s_suppkey",
          "partsupp": "ps_partkey", "customer": "c_custkey", "orders": "o_orderkey", "lineitem": "l_orderkey"}
EXTRA = [("orders", "o_totalprice >= 0"), ("lineitem", "l_quantity > 0")]
JOB_TABLES = ["title", "movie_companies", "movie_keyword", "keyword", "company_name", "info_type", "movie_info",
              "cast_info", "name", "movie_info_idx"]


def queries(corpus):
    shared = SHARED / "tpch"
    if shared.is_dir():
        return [(p.stem, p.read_text().strip().rstrip(";")) for p in sorted(shared.glob("q*.sql"))]
    text = (corpus / "tpch" / "tpch.sql").read_text()
    blocks = re.split(r"^-+\n--[^\n]*\n-+\n", text, flags=re.M)
    found = [re.split(r";\s*$", b, flags=re.M)[0].strip() for b in blocks if b.strip()]
    return [(f"q{i:02d}", sql) for i, sql in enumerate(found, 1)]


def job_queries():
    folder = SHARED / "job"
    return [(p.stem, p.read_text().strip().rstrip(";")) for p in sorted(folder.glob("*.sql"), key=job_order)
            if p.name != "schema.sql"]


def job_order(path):
    m = re.match(r"(\d+)(\w*)", path.stem)
    return (int(m.group(1)), m.group(2)) if m else (0, path.stem)


def policies():
    specs = [{"sources": [t], "constraint": f"{t}.{c} IS NOT NULL", "on_fail": "REMOVE"} for t, c in TABLES.items()]
    specs += [{"sources": [t], "constraint": f"{t}.{c}", "on_fail": "REMOVE"} for t, c in EXTRA]
    return specs


def job_policies():
    return [{"sources": [t], "constraint": f"{t}.id IS NOT NULL", "on_fail": "REMOVE"} for t in JOB_TABLES]


def others(count):
    return [{"sources": [f"other_{i}"], "constraint": f"other_{i}.x > {i}", "on_fail": "REMOVE"} for i in range(count)]


BARE = [{"sources": ["unrelated"], "constraint": "unrelated.x > 0", "on_fail": "REMOVE"}]


def sqlglot_rewrite(sqlglot, exp):
    conds = {t: [f"{t}.{c} IS NOT NULL"] for t, c in TABLES.items()}
    for t, c in EXTRA:
        conds[t].append(f"{t}.{c}")

    def run(sql):
        tree = sqlglot.parse_one(sql, read="duckdb")
        for select in tree.find_all(exp.Select):
            for table in select.find_all(exp.Table):
                if table.parent_select is select and table.name in conds:
                    for cond in conds[table.name]:
                        select.where(cond.replace(f"{table.name}.", f"{table.alias_or_name}."), copy=False)
        return tree.sql(dialect="duckdb")
    return run


def paired_medians(rounds, fns, sql):
    """Medians in microseconds of the calls fn(sql), the functions called in
    turn in every round."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for fn, out in zip(fns, times):
            start = time.perf_counter()
            fn(sql)
            out.append(time.perf_counter() - start)
    return [statistics.median(t) * 1e6 for t in times]


def run_set(name, qs, specs, args, glot):
    bare = planner(BARE)
    ten = planner(specs)
    many = None
    if args.others and not args.against:
        start = time.perf_counter()
        many = planner(specs + others(args.others))
        print(f"{name}: registered {args.others + len(specs)} policies in {time.perf_counter() - start:.1f} s")
    rows, over = [], []
    for label, sql in qs:
        try:
            ten.transform_registered(sql)
        except quorvel.QuorvelRewriteError as error:
            print(f"{label:6s} refused: {error}")
            continue
        base = median_us(args.rounds, bare.transform_registered, sql)
        t10 = median_us(args.rounds, ten.transform_registered, sql)
        tmany = median_us(args.rounds, many.transform_registered, sql) if many else float("nan")
        tglot = median_us(max(args.rounds // 10, 5), glot, sql) if glot else float("nan")
        rows.append((base, t10, tmany, tglot))
        if t10 / base > 3:
            over.append((label, t10 / base))
        line = (f"{label:6s} parse+print {base:7.1f} us  10 policies {t10:7.1f} us ({t10 / base:4.2f}x)  "
                f"+{args.others} {tmany:7.1f} us ({tmany / t10:4.2f}x)")
        if glot:
            line += f"  sqlglot {tglot:8.1f} us ({tglot / t10:5.1f}x)"
        print(line)
    med = [statistics.median(col) for col in zip(*rows)]
    ratios = [t10 / base for base, t10, _, _ in rows]
    line = (f"{name} median  parse+print {med[0]:.1f} us  10 policies {med[1]:.1f} us ({med[1] / med[0]:.2f}x; "
            f"median of ratios {statistics.median(ratios):.2f}x, max {max(ratios):.2f}x)  "
            f"+others {med[2]:.1f} us ({med[2] / med[1]:.2f}x)")
    if glot:
        line += f"  sqlglot {med[3]:.1f} us ({med[3] / med[1]:.1f}x)"
    print(line)
    print(f"{name} over 3x: " + (", ".join(f"{label} {r:.2f}x" for label, r in over) or "none"))


def run_against(name, qs, specs, args):
    """Before (the --against module) and after (the imported one), call for
    call interleaved."""
    other = load_module(args.against)
    planners = [(planner(BARE, other), planner(specs, other)), (planner(BARE), planner(specs))]
    sums = []
    for label, sql in qs:
        try:
            planners[1][1].transform_registered(sql)
        except quorvel.QuorvelRewriteError:
            continue
        fns = [planners[0][0].transform_registered, planners[0][1].transform_registered,
               planners[1][0].transform_registered, planners[1][1].transform_registered]
        b0, t0, b1, t1 = paired_medians(args.rounds, fns, sql)
        sums.append((b0, t0, b1, t1))
        print(f"{label:6s} before {b0:7.1f} / {t0:7.1f} us ({t0 / b0:4.2f}x)   "
              f"after {b1:7.1f} / {t1:7.1f} us ({t1 / b1:4.2f}x)   10 policies after/before {t1 / t0:4.2f}")
    med = [statistics.median(col) for col in zip(*sums)]
    print(f"{name} median  before {med[0]:.1f} / {med[1]:.1f} us ({statistics.median(t / b for b, t, _, _ in sums):.2f}x)"
          f"   after {med[2]:.1f} / {med[3]:.1f} us ({statistics.median(t / b for _, _, b, t in sums):.2f}x)"
          f"   max ratio before {max(t / b for b, t, _, _ in sums):.2f}x after {max(t / b for _, _, b, t in sums):.2f}x")


LIMIT_TAIL = re.compile(r"\s+limit\s+\d+\s*$", re.I)


def run_limits(name, qs, specs, args):
    """Each query without and with LIMIT 10 under the same policies, the two
    calls interleaved."""
    ten = planner(specs)
    pairs = []
    for label, sql in qs:
        plain = LIMIT_TAIL.sub("", sql)
        limited = plain + " LIMIT 10"
        try:
            ten.transform_registered(plain)
            ten.transform_registered(limited)
        except quorvel.QuorvelRewriteError as error:
            print(f"{label:6s} refused: {error}")
            continue
        unlimited_us, limited_us = paired_medians(
            args.rounds, [lambda _: ten.transform_registered(plain), lambda _: ten.transform_registered(limited)], None)
        pairs.append((unlimited_us, limited_us))
        print(f"{label:6s} no limit {unlimited_us:7.1f} us   LIMIT 10 {limited_us:7.1f} us "
              f"({limited_us / unlimited_us:4.2f}x)")
    ratios = [b / a for a, b in pairs]
    print(f"{name} median  no limit {statistics.median(a for a, _ in pairs):.1f} us   LIMIT 10 "
          f"{statistics.median(b for _, b in pairs):.1f} us   median of ratios {statistics.median(ratios):.2f}x, "
          f"max {max(ratios):.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", default="tpch,job")
    ap.add_argument("--corpus", type=pathlib.Path, default=REPO / "build" / "corpus")
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--others", type=int, default=100_000)
    ap.add_argument("--against", type=pathlib.Path)
    ap.add_argument("--no-sqlglot", action="store_true")
    ap.add_argument("--limits", action="store_true")
    args = ap.parse_args()
    glot = None
    if not args.no_sqlglot and not args.against:
        try:
            import sqlglot
            from sqlglot import exp
            glot = sqlglot_rewrite(sqlglot, exp)
        except ImportError:
            pass
    sets = {"tpch": lambda: (queries(args.corpus), policies(), glot),
            "job": lambda: (job_queries(), job_policies(), None)}
    for name in args.set.split(","):
        qs, specs, set_glot = sets[name]()
        if not qs:
            print(f"{name}: no queries found")
            continue
        if args.limits:
            run_limits(name, qs, specs, args)
        elif args.against:
            run_against(name, qs, specs, args)
        else:
            run_set(name, qs, specs, args, set_glot)


if __name__ == "__main__":
    main()
