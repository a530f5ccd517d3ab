"""Mutated statements through the whole rewrite: real statements with tokens
deleted, inserted, spliced in from another statement or swapped, transformed
by planners holding every kind of policy, in every dialect. Each must come
back as text or be refused with a RewriteError that names its kind and says
why; nothing else may escape, and a rewritten text must parse again. The
module runs in this process, so a crash of the native code fails the run.

The budget is VELTRANE_FUZZ_SECONDS seconds per dialect (a short default for
the test command; set it higher for a long run)."""

import os
import random
import time

import pytest

from test_full_push_corpus import TPCH_SCHEMA, tpch_queries
from test_sql_mutations import mutate
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")

BUDGET = float(os.environ.get("VELTRANE_FUZZ_SECONDS", "3"))

SMALL = {"orders": ["id", "customer", "amount", "region"], "cust": ["name", "tier"],
         "archive": ["id", "customer", "amount", "region"]}

# Statements of the forms the rewrite treats apart, over the small schema.
STATEMENTS = [
    "SELECT o.customer, sum(o.amount) AS s FROM orders AS o JOIN cust AS c ON c.name = o.customer "
    "WHERE c.tier > 1 GROUP BY o.customer HAVING count(*) > 1 ORDER BY s DESC LIMIT 3",
    "WITH t AS (SELECT id, amount FROM orders WHERE region = 'EU') SELECT * FROM t "
    "WHERE amount > (SELECT avg(amount) FROM orders)",
    "SELECT id, lag(amount) OVER (PARTITION BY customer ORDER BY id) AS p FROM orders ORDER BY amount LIMIT 2 OFFSET 1",
    "SELECT customer FROM orders UNION ALL SELECT name FROM cust EXCEPT SELECT customer FROM archive",
    "SELECT * FROM cust WHERE EXISTS (SELECT 1 FROM orders WHERE orders.customer = cust.name AND amount > 5)",
    "SELECT c.name, x.m FROM cust AS c LEFT JOIN LATERAL (SELECT max(amount) AS m FROM orders "
    "WHERE orders.customer = c.name) AS x ON TRUE",
    "SELECT DISTINCT customer, count(*) FILTER (WHERE amount > 1) FROM orders GROUP BY ROLLUP (customer)",
    "INSERT INTO archive (id, customer, amount, region) SELECT id, customer, amount, region FROM orders WHERE id > 2",
    "INSERT INTO orders VALUES (20, 'x', 50, 'EU'), (21, 'y', 500, 'US')",
    "UPDATE orders SET amount = amount - 1 WHERE id IN (SELECT id FROM archive)",
    "UPDATE archive SET amount = o.amount FROM orders AS o WHERE o.id = archive.id",
    "MERGE INTO orders AS t USING archive AS s ON t.id = s.id WHEN MATCHED THEN UPDATE SET amount = s.amount "
    "WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.customer, s.amount, s.region)",
    "DELETE FROM orders WHERE id IN (SELECT id FROM archive)",
    "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
    "SELECT r.n, o.amount FROM r JOIN orders AS o ON o.id = r.n",
]

# Planners over the small schema, one per kind of policy, and one over the
# TPC-H schema with a policy of each action on its tables.
SMALL_POLICIES = [
    [{"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "REMOVE"}],
    [{"sources": ["orders"], "constraint": "sum(orders.amount) > 100", "on_fail": "REMOVE"}],
    [{"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "KILL"}],
    [{"sources": ["orders"], "constraint": "max(orders.amount) > 100", "on_fail": "UDF fix_rows"}],
    [{"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "RELATION UDF audit"}],
    [{"sources": ["orders", "cust"], "constraint": "sum(orders.amount) > max(cust.tier)", "on_fail": "REMOVE"}],
    [{"sources": ["orders"], "constraint": "max(c.tier) < 5 AND c.name = max(orders.customer)", "on_fail": "REMOVE",
      "dimensions": ["cust"], "dimension_aliases": {"c": "cust"}}],
    [{"sources": ["orders"], "sink": "archive", "constraint": "orders.amount > 100", "on_fail": "REMOVE"}],
    [{"sources": ["orders"], "constraint": "count(*) > 5", "on_fail": "REMOVE"},
     {"sources": ["orders"], "constraint": "count(*) > 10", "on_fail": "REMOVE"},
     {"sources": ["cust"], "constraint": "cust.tier > 1", "on_fail": "KILL"}],
]
ACTIONS = ["REMOVE", "KILL", "UDF fix_rows", "REMOVE"]


def planner(tables, policies):
    return make_planner(*policies, catalog={"tables": {t: {"columns": cols} for t, cols in tables.items()},
                                            "unique_columns": [["cust", "name"]] if "cust" in tables else []})


def planners():
    tpch = {t: [c.split()[0] for c in cols.split(", ")] for t, cols in TPCH_SCHEMA.items()}
    tpch_policies = [{"sources": [t], "constraint": f"{'sum' if i % 2 else ''}({t}.{cols[0]}) > 1"
                      if i % 2 else f"{t}.{cols[0]} > 1", "on_fail": ACTIONS[i % len(ACTIONS)]}
                     for i, (t, cols) in enumerate(tpch.items())]
    return [planner(SMALL, p) for p in SMALL_POLICIES] + [planner(tpch, tpch_policies)]


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "sqlite", "clickhouse"])
def test_mutated_statements_are_rewritten_or_refused_cleanly(dialect):
    rng = random.Random(f"transform-mutations-{dialect}")
    statements = STATEMENTS + [q.strip().rstrip(";") for q in tpch_queries()]
    every = planners()
    # A planner whose one policy is on a table nothing reads parses what it
    # is given and prints it back: the check that a rewrite parses again.
    reparse = planner({"zz_unread": ["a"]}, [{"sources": ["zz_unread"], "constraint": "zz_unread.a > 1",
                                              "on_fail": "REMOVE"}])
    faults, deadline = [], time.monotonic() + BUDGET
    while time.monotonic() < deadline and len(faults) < 5:
        sql = mutate(rng, statements) if rng.random() < 0.9 else rng.choice(statements)
        for each in every:
            try:
                out = each.transform_registered(sql, dialect=dialect)
            except veltrane.QuorvelRewriteError as error:
                if not str(error).strip() or not error.kind:
                    faults.append((sql, f"refusal without a message or kind: {error!r}"))
                continue
            except Exception as error:  # noqa: BLE001: anything else escaping is the fault
                faults.append((sql, repr(error)))
                continue
            if not isinstance(out, str):
                faults.append((sql, f"returned {out!r}"))
                continue
            try:
                reparse.transform_registered(out, dialect=dialect)
            except veltrane.QuorvelRewriteError as error:
                if error.kind == "dialect_parse_failure":
                    faults.append((sql, f"rewrite does not parse again: {out} ({error})"))
    assert not faults, faults
