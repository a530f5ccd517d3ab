#!/usr/bin/env python3
"""Full-push figures from one run, side by side, over the TPC-H queries.

    python3 bench/full_push_bench.py [--corpus DIR] [--rounds N] [--others N]

Per query, the median of transform_registered with
  - parse + print: a planner whose one policy names a table no query reads
    (parsed, analysed, looked up, printed; nothing rewritten);
  - 10 REMOVE policies on the TPC-H tables;
  - the same 10 with --others (100,000) more policies on other tables;
  - sqlglot parsing the query, adding the same conjuncts to WHERE, printing.
"""

import argparse
import pathlib
import re
import statistics
import time

from rewrite_timing import median_us, planner

REPO = pathlib.Path(__file__).resolve().parents[1]
TABLES = {"region": "r_regionkey", "nation": "n_nationkey", "part": "p_partkey", "supplier": "s_suppkey",
          "partsupp": "ps_partkey", "customer": "c_custkey", "orders": "o_orderkey", "lineitem": "l_orderkey"}
EXTRA = [("orders", "o_totalprice >= 0"), ("lineitem", "l_quantity > 0")]


def queries(corpus):
    shared = pathlib.Path("/work/shared/corpus/tpch")
    if shared.is_dir():
        return [p.read_text().strip().rstrip(";") for p in sorted(shared.glob("q*.sql"))]
    text = (corpus / "tpch" / "tpch.sql").read_text()
    blocks = re.split(r"^-+\n--[^\n]*\n-+\n", text, flags=re.M)
    return [re.split(r";\s*$", b, flags=re.M)[0].strip() for b in blocks if b.strip()]


def policies():
    specs = [{"sources": [t], "constraint": f"{t}.{c} IS NOT NULL", "on_fail": "REMOVE"} for t, c in TABLES.items()]
    specs += [{"sources": [t], "constraint": f"{t}.{c}", "on_fail": "REMOVE"} for t, c in EXTRA]
    return specs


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", type=pathlib.Path, default=REPO / "build" / "corpus")
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--others", type=int, default=100_000)
    args = ap.parse_args()
    qs = queries(args.corpus)
    bare = planner([{"sources": ["unrelated"], "constraint": "unrelated.x > 0", "on_fail": "REMOVE"}])
    ten = planner(policies())
    start = time.perf_counter()
    many = planner(policies() + [{"sources": [f"other_{i}"], "constraint": f"other_{i}.x > {i}", "on_fail": "REMOVE"}
                                 for i in range(args.others)])
    print(f"registered {args.others + 10} policies in {time.perf_counter() - start:.1f} s")
    try:
        import sqlglot
        from sqlglot import exp
        glot = sqlglot_rewrite(sqlglot, exp)
    except ImportError:
        glot = None
    rows = []
    for i, sql in enumerate(qs, 1):
        base = median_us(args.rounds, bare.transform_registered, sql)
        t10 = median_us(args.rounds, ten.transform_registered, sql)
        tmany = median_us(args.rounds, many.transform_registered, sql)
        tglot = median_us(max(args.rounds // 10, 5), glot, sql) if glot else float("nan")
        rows.append((base, t10, tmany, tglot))
        print(f"q{i:02d}  parse+print {base:7.1f} us  10 policies {t10:7.1f} us ({t10 / base:4.2f}x)  "
              f"+{args.others} {tmany:7.1f} us ({tmany / t10:4.2f}x)  sqlglot {tglot:8.1f} us ({tglot / t10:5.1f}x)")
    med = [statistics.median(col) for col in zip(*rows)]
    print(f"median  parse+print {med[0]:.1f} us  10 policies {med[1]:.1f} us ({med[1] / med[0]:.2f}x)  "
          f"+others {med[2]:.1f} us ({med[2] / med[1]:.2f}x)  sqlglot {med[3]:.1f} us ({med[3] / med[1]:.1f}x)")


if __name__ == "__main__":
    main()
