"""A join without a condition as the right operand of one that has it,
written without parentheses: `t AS a JOIN u AS b CROSS JOIN "Items" AS c ON
a.k = b.k`, which DuckDB and PostgreSQL read as `a JOIN (b CROSS JOIN c) ON
...` and SQLite from the left. Each form (inner, LEFT, RIGHT, FULL, several
levels, a join after it) is judged on the engines that run it, under
policies on each of the three tables and on all of them, by policy_hunt's
oracle: the rewritten query over all rows gives the original's rows over
the rows the policies keep."""

import pytest

from policy_hunt import fixed_cases
from test_random_policy_oracle import engine_cluster

pytest.importorskip("veltrane")

ITEMS = '"Items"'
FORMS = [
    ("inner", f"SELECT a.id, b.id, c.id FROM t AS a JOIN u AS b CROSS JOIN {ITEMS} AS c ON a.k = b.k"),
    ("left", f"SELECT a.id, b.id, c.id FROM t AS a LEFT JOIN u AS b CROSS JOIN {ITEMS} AS c ON a.k = b.k"),
    ("right", f"SELECT a.id, b.id, c.id FROM t AS a RIGHT JOIN u AS b CROSS JOIN {ITEMS} AS c ON a.k = b.k"),
    ("full", f"SELECT a.id, b.id, c.id FROM t AS a FULL JOIN u AS b CROSS JOIN {ITEMS} AS c ON a.k = c.k"),
    ("two_crosses", f"SELECT a.id, b.id, c.id, d.x FROM t AS a LEFT JOIN u AS b CROSS JOIN {ITEMS} AS c "
                    "CROSS JOIN t AS d ON a.k = b.k AND d.y = c.y"),
    ("two_levels", f"SELECT a.id, b.id, c.id, d.x FROM t AS a LEFT JOIN u AS b LEFT JOIN {ITEMS} AS c "
                   "CROSS JOIN t AS d ON c.k = d.k ON a.k = b.k"),
    ("joined_then_crossed", f"SELECT a.id, b.id, c.id, d.x FROM t AS a LEFT JOIN u AS b JOIN {ITEMS} AS c "
                            "ON b.k = c.k CROSS JOIN t AS d ON a.k = b.k"),
    ("join_after", f"SELECT a.id, b.id, c.id, d.x FROM t AS a JOIN u AS b CROSS JOIN {ITEMS} AS c ON a.k = b.k "
                   "LEFT JOIN t AS d ON d.k = c.k"),
    ("grouped", f"SELECT a.k, count(*) AS n, sum(c.x) AS s FROM t AS a LEFT JOIN u AS b CROSS JOIN {ITEMS} AS c "
                "ON a.k = b.k GROUP BY a.k"),
    ("derived", f"SELECT s.k, s.cx FROM (SELECT a.k, c.x AS cx FROM t AS a JOIN u AS b CROSS JOIN {ITEMS} AS c "
                "ON a.k = b.k) AS s"),
]
POLICIES = [
    ("left_table", [("t", "t.x > 2", "REMOVE")]),
    ("right_table", [("u", "u.x > 2", "REMOVE")]),
    ("crossed_table", [("Items", f"{ITEMS}.y >= 4", "REMOVE")]),
    ("every_table", [("t", "t.x > 2", "REMOVE"), ("u", "u.y IS NOT NULL", "REMOVE"),
                     ("Items", f"{ITEMS}.x > 0", "REMOVE")]),
    ("aggregate", [("u", "sum(u.x) > 3", "REMOVE")]),
    ("kill", [("Items", f"{ITEMS}.y >= 0", "KILL")]),
]
# ClickHouse reads neither this form nor a JOIN b JOIN c ON p ON q.
ENGINES = ["duckdb", "sqlite", "postgres"]


@pytest.mark.parametrize("engine", ENGINES)
def test_a_cross_join_in_a_right_operand_keeps_every_policy(engine, request):
    cluster = engine_cluster(engine, request)
    # SQLite reads no a JOIN b JOIN c ON p ON q; an aggregate constraint
    # holds per row (the oracle's reading) only where the query does not
    # aggregate the table itself
    cases = [(f"{form}-{policy}", policies, sql) for form, sql in FORMS for policy, policies in POLICIES
             if not (engine == "sqlite" and form == "two_levels") and not (form == "grouped" and policy == "aggregate")]
    verdicts = fixed_cases(engine, [(policies, sql) for _, policies, sql in cases], cluster=cluster)
    faults = [(name, sql, verdict) for (name, _, sql), verdict in zip(cases, verdicts) if verdict != "compared"]
    assert not faults, faults[:3]
