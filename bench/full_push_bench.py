#!/usr/bin/env python3
"""Full-push figures from one run, side by side, over the TPC-H and JOB queries.

    python3 bench/full_push_bench.py --build BUILD [--set tpch,job] [--corpus DIR] [--rounds N]
                                     [--others N] [--against BUILD2] [--no-sqlglot] [--limits]

BUILD is a CMake build with the test modules (VELTRANE_BUILD_TESTS=ON; or set
VELTRANE_BUILD_DIR): every figure comes from its _quorvel_testing module, one
binary. Per query, the medians of these calls, made in turn in every round:
  - parse + print: our parser reading the statement and our printer writing
    it back (parse_print), the least any transform does;
  - unread-table planner: transform_registered on a planner whose one policy
    names a table no query reads (nothing is rewritten);
  - 10 policies: transform_registered under 10 REMOVE policies on the set's
    tables (TPC-H: its 8 tables and 2 more on orders and lineitem; JOB: the 10
    tables its queries read most);
  - the same 10 with --others (100,000) more policies on other tables;
and, timed on their own, sqlglot parsing the query, adding the same conjuncts
to WHERE and printing (TPC-H only). Ratios are to parse + print. Cold is the
first call of each function on each statement (nothing of that statement
seen before by it), warm the median. The queries whose 10-policy figure is
over 3x their parse + print are listed at the end of each set.

--limits times, under the 10 REMOVE policies, each query without a row
limit and with LIMIT 10 (its own LIMIT replaced), call for call
interleaved: a limited query's REMOVE policies are applied where the
unlimited one's are, so the two figures should match.

--against BUILD2 loads another build's module beside it and times both
builds' 10-policy transforms and parse + print, call for call interleaved:
the before/after figures of a change in one run. --others is skipped then.
"""

import argparse
import pathlib
import re
import statistics
import time

from rewrite_timing import load_module, load_testing_module, median_us, paired_medians, planner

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


def run_set(name, qs, specs, args, glot, module):
    bare = planner(BARE, module)
    ten = planner(specs, module)
    many = None
    if args.others and not args.against:
        start = time.perf_counter()
        many = planner(specs + others(args.others), module)
        print(f"{name}: registered {args.others + len(specs)} policies in {time.perf_counter() - start:.1f} s")
    rows, colds, over = [], [], []
    for label, sql in qs:
        try:
            ten.transform_registered(sql)
        except module.QuorvelRewriteError as error:
            print(f"{label:6s} refused: {error}")
            continue
        fns = [module.parse_print, bare.transform_registered, ten.transform_registered]
        if many:
            fns.append(many.transform_registered)
        warm, cold = paired_medians(args.rounds, fns, sql)
        pp, base, t10 = warm[:3]
        tmany = warm[3] if many else float("nan")
        tglot = median_us(max(args.rounds // 10, 5), glot, sql) if glot else float("nan")
        rows.append((pp, base, t10, tmany, tglot))
        colds.append((cold[0] / pp, cold[2] / t10))
        if t10 / pp > 3:
            over.append((label, t10 / pp))
        line = (f"{label:6s} parse+print {pp:7.1f} us  unread-table planner {base:7.1f} us ({base / pp:4.2f}x)  "
                f"10 policies {t10:7.1f} us ({t10 / pp:4.2f}x)  +{args.others} {tmany:7.1f} us ({tmany / t10:4.2f}x "
                f"of 10)  cold/warm parse+print {cold[0] / pp:4.1f}x 10 policies {cold[2] / t10:4.1f}x")
        if glot:
            line += f"  sqlglot {tglot:8.1f} us ({tglot / t10:5.1f}x of 10)"
        print(line)
    med = [statistics.median(col) for col in zip(*rows)]
    ratios = [t10 / pp for pp, _, t10, _, _ in rows]
    unread = [base / pp for pp, base, _, _, _ in rows]
    line = (f"{name} median  parse+print {med[0]:.1f} us  unread-table planner {med[1]:.1f} us "
            f"(median of ratios {statistics.median(unread):.2f}x)  10 policies {med[2]:.1f} us "
            f"(median of ratios {statistics.median(ratios):.2f}x, max {max(ratios):.2f}x)  "
            f"+others {med[3]:.1f} us ({med[3] / med[2]:.2f}x of 10)  "
            f"cold/warm median parse+print {statistics.median(c[0] for c in colds):.1f}x "
            f"10 policies {statistics.median(c[1] for c in colds):.1f}x")
    if glot:
        line += f"  sqlglot {med[4]:.1f} us ({med[4] / med[2]:.1f}x of 10)"
    print(line)
    print(f"{name} over 3x of parse+print: " + (", ".join(f"{label} {r:.2f}x" for label, r in over) or "none"))


def run_against(name, qs, specs, args, module):
    """Before (the --against module) and after (this build's), call for call
    interleaved: parse + print and the 10-policy transform of each."""
    other = load_module(args.against)
    before, after = planner(specs, other), planner(specs, module)
    sums = []
    for label, sql in qs:
        try:
            after.transform_registered(sql)
        except module.QuorvelRewriteError:
            continue
        fns = [module.parse_print, before.transform_registered, after.transform_registered]
        (pp, t0, t1), _ = paired_medians(args.rounds, fns, sql)
        sums.append((pp, t0, t1))
        print(f"{label:6s} parse+print {pp:7.1f} us  10 policies before {t0:7.1f} us ({t0 / pp:4.2f}x)  "
              f"after {t1:7.1f} us ({t1 / pp:4.2f}x)  after/before {t1 / t0:4.2f}")
    print(f"{name} median of ratios to parse+print  before {statistics.median(t0 / pp for pp, t0, _ in sums):.2f}x"
          f"  after {statistics.median(t1 / pp for pp, _, t1 in sums):.2f}x   max before "
          f"{max(t0 / pp for pp, t0, _ in sums):.2f}x after {max(t1 / pp for pp, _, t1 in sums):.2f}x")


LIMIT_TAIL = re.compile(r"\s+limit\s+\d+\s*$", re.I)


def run_limits(name, qs, specs, args, module):
    """Each query without and with LIMIT 10 under the same policies, the two
    calls interleaved."""
    ten = planner(specs, module)
    pairs = []
    for label, sql in qs:
        plain = LIMIT_TAIL.sub("", sql)
        limited = plain + " LIMIT 10"
        try:
            ten.transform_registered(plain)
            ten.transform_registered(limited)
        except module.QuorvelRewriteError as error:
            print(f"{label:6s} refused: {error}")
            continue
        (unlimited_us, limited_us), _ = paired_medians(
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
    ap.add_argument("--build", type=pathlib.Path)
    ap.add_argument("--set", default="tpch,job")
    ap.add_argument("--corpus", type=pathlib.Path, default=REPO / "build" / "corpus")
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--others", type=int, default=100_000)
    ap.add_argument("--against", type=pathlib.Path)
    ap.add_argument("--no-sqlglot", action="store_true")
    ap.add_argument("--limits", action="store_true")
    args = ap.parse_args()
    module = load_testing_module(args.build)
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
            run_limits(name, qs, specs, args, module)
        elif args.against:
            run_against(name, qs, specs, args, module)
        else:
            run_set(name, qs, specs, args, set_glot, module)


if __name__ == "__main__":
    main()
