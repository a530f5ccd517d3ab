"""One verdict for one statement in every form, and the table of relation
kinds as the decision, on DuckDB, SQLite, PostgreSQL and ClickHouse (chDB)
where the syntax exists:

- a UNION ALL whose branches read the policed table through a CTE, directly,
  or one each way, is rewritten alike; one whose CTE branch reads another
  table is still refused as a branch that reads none of the policy's rows;
- a WITH nested in a derived table (or in a CTE body) that reads a CTE of the
  WITH around it carries the check to the SELECT that groups the rows;
- a CTE named like the policed table, in ClickHouse's letter case or read
  from a nested WITH, reads none of its rows: the statement is left as it is,
  while a read of the table beside it is still checked;
- a relation beside the table in a grouped derived table whose kind keeps
  the check at the read (UNNEST, ARRAY JOIN)
  gets the per-row form there, never the check of the groups above.

The judges are those of test_relation_handover_cases_engines.py: the group
oracle (the rewrite's rows are the statement's over the data without the
failing groups), pairs of databases whose failing groups hold other failing
values, and KILL stopping exactly when a group fails; for the per-row form,
the statement's rows over the data without the rows failing `amount > 100`."""

import pytest

from policy_hunt import run
from test_action_forms_engines import engine  # noqa: F401 (the fixture)
from test_relation_handover_cases_engines import (CONSTRAINTS, ENGINES, FAILING, PASSING, database, judge_groups,
                                                  planner, results)

veltrane = pytest.importorskip("veltrane")


# A UNION ALL of two halves of the table, each read directly or through a CTE.
DIRECT = "SELECT customer, amount FROM orders WHERE id < 4"
THROUGH = "SELECT x.customer, x.amount FROM c AS x WHERE x.id < 4"
OTHER_SIDE = "SELECT customer, amount FROM orders WHERE id >= 4"
OTHER_THROUGH = "SELECT y.customer, y.amount FROM c AS y WHERE y.id >= 4"
CTE = "WITH c AS (SELECT id, customer, amount FROM orders) "
UNION_FORMS = {
    "direct, direct": f"SELECT customer, sum(amount) AS s, count(*) AS n FROM ({DIRECT} UNION ALL {OTHER_SIDE}) t "
                      "GROUP BY customer",
    "cte, direct": f"{CTE}SELECT customer, sum(amount) AS s, count(*) AS n FROM ({THROUGH} UNION ALL {OTHER_SIDE}) t "
                   "GROUP BY customer",
    "direct, cte": f"{CTE}SELECT customer, sum(amount) AS s, count(*) AS n FROM ({DIRECT} UNION ALL {OTHER_THROUGH}) "
                   "t GROUP BY customer",
    "cte, cte": f"{CTE}SELECT customer, sum(amount) AS s, count(*) AS n FROM ({THROUGH} UNION ALL {OTHER_THROUGH}) t "
                "GROUP BY customer",
    "cte, direct, in a cte": f"{CTE}, u AS ({THROUGH} UNION ALL {OTHER_SIDE}) SELECT customer, sum(amount) AS s "
                             "FROM u GROUP BY customer",
    "cte, direct, renamed": f"{CTE}SELECT who, sum(a) AS s FROM (SELECT x.customer AS who, x.amount AS a FROM c AS x "
                            f"WHERE x.id < 4 UNION ALL {OTHER_SIDE}) t GROUP BY who",
}


@pytest.mark.parametrize("constraint", CONSTRAINTS)
@pytest.mark.parametrize("form", list(UNION_FORMS))
@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_a_union_all_through_a_cte_or_directly_gets_one_verdict(engine, form, constraint):
    judge_groups(engine, UNION_FORMS[form], constraint)


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("dialect", ENGINES)
def test_a_cte_branch_over_another_table_is_still_refused(dialect, on_fail):
    sql = ("WITH c AS (SELECT customer, amount FROM other) SELECT customer, sum(amount) AS s FROM "
           "(SELECT x.customer, x.amount FROM c AS x UNION ALL SELECT customer, amount FROM orders) t GROUP BY customer")
    with pytest.raises(veltrane.QuorvelRewriteError) as refused:
        planner("sum(orders.amount) > 100", on_fail).transform_registered(sql, dialect=dialect)
    assert "UNION ALL branch that reads none of the policy's rows" in str(refused.value)


# A WITH nested in a derived table or a CTE body reading a CTE of the WITH
# around it.
NESTED_READS = {
    "grouped inside": "WITH r AS (SELECT * FROM orders) SELECT customer, s FROM (WITH c AS (SELECT customer, amount "
                      "FROM r) SELECT customer, sum(amount) AS s, count(*) AS n FROM c GROUP BY customer) d",
    "grouped inside and above": "WITH r AS (SELECT * FROM orders) SELECT customer, max(s) AS s FROM (WITH c AS "
                                "(SELECT customer, amount FROM r) SELECT customer, sum(amount) AS s FROM c "
                                "GROUP BY customer) d GROUP BY customer",
    "grouped above": "WITH r AS (SELECT * FROM orders) SELECT customer, sum(amount) AS s FROM (WITH c AS "
                     "(SELECT customer, amount FROM r) SELECT customer, amount FROM c) d GROUP BY customer",
    "through a cte body": "WITH r AS (SELECT * FROM orders), q AS (SELECT * FROM (WITH c AS (SELECT customer, amount "
                          "FROM r) SELECT customer, sum(amount) AS s FROM c GROUP BY customer) d) "
                          "SELECT customer, s FROM q",
    "two nested withs": "WITH r AS (SELECT * FROM orders) SELECT customer, s FROM (WITH c AS (SELECT * FROM "
                        "(WITH e AS (SELECT customer, amount FROM r) SELECT customer, amount FROM e) f) "
                        "SELECT customer, sum(amount) AS s FROM c GROUP BY customer) d",
}


@pytest.mark.parametrize("constraint", CONSTRAINTS)
@pytest.mark.parametrize("form", list(NESTED_READS))
@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_a_nested_with_reading_an_outer_cte_carries_the_check(engine, form, constraint):
    judge_groups(engine, NESTED_READS[form], constraint)


# The hunt's statement: one group (no GROUP BY inside), grouped again above.
P2_SQL = ("WITH p2_r1 AS (SELECT * FROM p2) SELECT d4.c1 FROM (WITH c1 AS (SELECT a2.k AS c0 FROM p2_r1 AS a2) "
          "SELECT count(r3.c0) AS c1 FROM c1 AS r3) AS d4 GROUP BY d4.c1")


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_the_hunts_nested_with_over_an_outer_cte_is_judged_by_its_one_group(engine):
    def p2_results(rows, statements):
        con = database(engine, PASSING)
        try:
            con.execute("CREATE TABLE p2 (w INTEGER, g INTEGER, k INTEGER)")
            con.executemany("INSERT INTO p2 VALUES (?, ?, ?)", rows)
            return [run(con, sql, engine.errors) for sql in statements]
        finally:
            con.close()

    def rewritten(on_fail):
        p = veltrane.PyPlanner()
        p.sync_catalog('{"tables": {"p2": {"columns": ["w", "g", "k"]}}}')
        p.register_policy_specs('[{"sources": ["p2"], "constraint": "count(*) >= 4", "on_fail": "%s"}]' % on_fail)
        return p.transform_registered(P2_SQL, dialect=engine.dialect)

    remove, kill = rewritten("REMOVE"), rewritten("KILL")
    four = [(i, 1, i) for i in range(4)]
    # the one group passes: the statement's own rows
    assert p2_results(four, [remove, kill]) == p2_results(four, [P2_SQL]) * 2
    # it fails: no row of it, or the kill
    assert p2_results(four[:3], [remove, kill]) == [("rows", []), ("killed",)]


# ClickHouse reads a CTE by its name in its own letter case; one named like
# the table reads none of its rows. (`orders` beside `ORDERS` is the table.)
UNPOLICED = [
    ("WITH ORDERS AS (SELECT 1 AS id, 5 AS amount) SELECT id, amount FROM ORDERS", ENGINES),
    # (the other engines fold the case of both names)
    ("WITH ORDERS AS (SELECT 1 AS id, 5 AS amount) SELECT id, amount FROM orders", ["duckdb", "sqlite", "postgres"]),
    ('WITH "ORDERS" AS (SELECT 1 AS id, 5 AS amount) SELECT id, amount FROM "ORDERS"', ["postgres"]),
    ("WITH ORDERS AS (SELECT 1 AS id, 5 AS amount) SELECT id, amount FROM (SELECT * FROM ORDERS WHERE id > 0) t",
     ["clickhouse"]),
    ("WITH orders AS (SELECT 1 AS id, 5 AS amount) SELECT * FROM (WITH x AS (SELECT id, amount FROM orders) "
     "SELECT id, amount FROM x) t", ENGINES),
    ("WITH orders AS (SELECT 1 AS id, 5 AS amount), y AS (WITH x AS (SELECT id, amount FROM orders) SELECT * FROM x) "
     "SELECT id, amount FROM y", ENGINES),
]
UNPOLICED_CASES = [(sql, e) for sql, engines in UNPOLICED for e in engines]


@pytest.mark.parametrize("constraint", ["sum(orders.amount) > 100", "orders.amount > 100"])
@pytest.mark.parametrize("sql,engine", UNPOLICED_CASES, indirect=["engine"])
def test_a_cte_named_like_the_table_reads_none_of_its_rows(engine, sql, constraint):
    rows = PASSING + FAILING["sum(orders.amount) > 100"]
    for on_fail in ("REMOVE", "KILL"):
        rewritten = planner(constraint, on_fail).transform_registered(sql, dialect=engine.dialect)
        assert "amount > 100" not in rewritten, rewritten
        assert results(engine, rows, [rewritten]) == results(engine, rows, [sql]), rewritten


CASE_APART = [
    "WITH ORDERS AS (SELECT 1 AS id, 'z' AS customer, 5 AS amount) SELECT id, customer, amount FROM orders",
    "WITH ORDERS AS (SELECT * FROM orders) SELECT id, customer, amount FROM ORDERS",
]


@pytest.mark.parametrize("sql", CASE_APART)
@pytest.mark.parametrize("engine", ["clickhouse"], indirect=True)
def test_on_clickhouse_the_table_beside_a_cte_of_another_case_is_checked(engine, sql):
    remove = planner("orders.amount > 100").transform_registered(sql, dialect=engine.dialect)
    kill = planner("orders.amount > 100", "KILL").transform_registered(sql, dialect=engine.dialect)
    rows = PASSING + FAILING["sum(orders.amount) > 100"]
    passing = [row for row in rows if row[2] > 100]
    over_full, killed = results(engine, rows, [remove, kill])
    oracle, kill_over_copy = results(engine, passing, [sql, kill])
    assert over_full == oracle, remove
    assert killed == ("killed",), kill
    assert kill_over_copy == oracle, kill


# A relation beside the table whose kind keeps the check at the read.
BESIDE = {
    "unnest": {"duckdb": "unnest([1, 2]) AS u(x)", "postgres": "unnest(ARRAY[1, 2]) AS u(x)"},
}
BESIDE_CASES = [(kind, e, call) for kind, calls in BESIDE.items() for e, call in calls.items()]
BESIDE_CASES.append(("array join", "clickhouse", None))


@pytest.mark.parametrize("kind,engine,call", BESIDE_CASES, ids=[f"{k}-{e}" for k, e, _ in BESIDE_CASES],
                         indirect=["engine"])
def test_a_relation_beside_the_table_that_keeps_the_check_at_the_read(engine, kind, call):
    if call is None:
        inner = "SELECT o.customer, o.amount FROM orders o ARRAY JOIN [1, 2] AS k"
    else:
        inner = f"SELECT o.customer, o.amount FROM orders o CROSS JOIN {call}"
    sql = f"SELECT customer, sum(amount) AS s FROM ({inner}) t GROUP BY customer"
    constraint = "sum(orders.amount) > 100"
    remove = planner(constraint).transform_registered(sql, dialect=engine.dialect)
    kill = planner(constraint, "KILL").transform_registered(sql, dialect=engine.dialect)
    # (the check stays where the table is read: no HAVING over the repeated rows)
    assert "HAVING" not in remove, remove
    rows = PASSING + FAILING[constraint]
    passing = [row for row in rows if row[2] > 100]
    other = [(i, c, a - 7) if a <= 100 else (i, c, a) for i, c, a in rows]
    over_full, over_other, killed = results(engine, rows, [remove]) + results(engine, other, [remove, kill])
    oracle, kill_over_copy = results(engine, passing, [sql, kill])
    assert over_full == oracle == over_other, (remove, over_full, oracle)
    assert killed == ("killed",), kill
    assert kill_over_copy == oracle, kill
