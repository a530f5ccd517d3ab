"""Aggregate policies carried through the relations between a read of the
policed table and the SELECT that groups its rows, one fixed case per class
of relation that used to be misjudged, on DuckDB, SQLite, PostgreSQL and
ClickHouse (chDB) where the syntax exists:

- a WITH nested in a derived table or a CTE body, a CTE named like the
  table, and (on DuckDB, SQLite and ClickHouse) a derived table without an
  alias, with `* EXCEPT` / `* REPLACE` inside on ClickHouse: each hands on
  the rows one by one, and the statement is judged as its flat form is.
  The group oracle: the rewrite returns the statement's own rows over a copy
  of the data without the failing groups' rows; and it returns the same rows
  over a database whose failing groups hold other (still failing) values.
  A KILL stops exactly when a group fails, and returns the statement's rows
  over the copy.
- a UNION ALL with a branch that mixes in rows of its own (a constant row, a
  VALUES row, another table), a grouping derived table regrouped above under
  a constraint that passing groups can break (KILL `sum(...) < 300`,
  `count(*) <= 2`, `avg(...) > 60`), ROLLUP over an unaliased derived table,
  and an OR of aggregates: refused, naming the relation.
- a UNION ALL of the table with itself counts each row once per branch, as a
  join that repeats rows does (the README says so)."""

import json

import pytest

from policy_hunt import run
from test_action_forms_engines import engine  # noqa: F401 (the fixture)
from engines import clickhouse_kill

veltrane = pytest.importorskip("veltrane")

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]

# Groups by customer: a (60 + 70) and b (200 + 200) pass `sum > 100` and
# `count(*) >= 2`; h (150 and -100: sum 50, its 150 row passes the per-row
# form) and s (one row of 500) fail one or the other.
PASSING = [(1, "a", 60), (2, "a", 70), (3, "b", 200), (4, "b", 200)]
FAILING = {"sum(orders.amount) > 100": [(5, "h", 150), (6, "h", -100)],
           "count(*) >= 2": [(7, "s", 500)],
           "sum(orders.amount) > 100 AND count(*) >= 2": [(5, "h", 150), (6, "h", -100), (7, "s", 500)]}
# The same groups with other values that fail too.
OTHER_FAILING = {"sum(orders.amount) > 100": [(5, "h", 170), (6, "h", -150)],
                 "count(*) >= 2": [(7, "s", 900)],
                 "sum(orders.amount) > 100 AND count(*) >= 2": [(5, "h", 170), (6, "h", -150), (7, "s", 900)]}
CONSTRAINTS = list(FAILING)


def database(engine, rows):
    con = engine.connect()
    if engine.name == "clickhouse":
        clickhouse_kill(con.session)
    con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR(5), amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", rows)
    con.execute("CREATE TABLE other (customer VARCHAR(5), amount INTEGER)")
    con.executemany("INSERT INTO other VALUES (?, ?)", [("h", 1), ("z", 5)])
    con.execute("CREATE TABLE sink (customer VARCHAR(5), s INTEGER)")
    return con


def planner(constraint, on_fail="REMOVE"):
    p = veltrane.PyPlanner()
    p.sync_catalog(json.dumps({"tables": {"orders": {"columns": ["id", "customer", "amount"]},
                                          "other": {"columns": ["customer", "amount"]},
                                          "sink": {"columns": ["customer", "s"]}}}))
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint, "on_fail": on_fail}]))
    return p


def results(engine, rows, statements):
    """The rows of each statement over a database of `rows`."""
    con = database(engine, rows)
    try:
        return [run(con, sql, engine.errors) for sql in statements]
    finally:
        con.close()


def sink_after(engine, rows, statement):
    """The sink's rows after the statement ran, or its failure."""
    con = database(engine, rows)
    try:
        done = run(con, statement, engine.errors)
        return done if done[0] != "rows" else run(con, "SELECT customer, s FROM sink", engine.errors)
    finally:
        con.close()


# (name, statement, engines): each groups the rows of orders by customer
# after a relation that hands them on one by one.
HANDED_ON = [
    ("nested with in a derived table",
     "SELECT customer, sum(amount) AS s, count(*) AS n FROM (WITH x AS (SELECT customer, amount FROM orders) "
     "SELECT * FROM x) t GROUP BY customer", ENGINES),
    ("nested with in a derived table, two ctes",
     "SELECT customer, sum(amount) AS s FROM (WITH x AS (SELECT customer, amount FROM orders), "
     "y AS (SELECT amount, customer FROM x) SELECT customer, amount FROM y) t GROUP BY customer", ENGINES),
    ("nested with in a cte body",
     "WITH c AS (WITH x AS (SELECT customer, amount FROM orders) SELECT * FROM x) "
     "SELECT customer, sum(amount) AS s FROM c GROUP BY customer", ENGINES),
    ("nested with two levels down",
     "SELECT customer, count(*) AS n FROM (SELECT * FROM (WITH x AS (SELECT * FROM orders) SELECT customer, amount "
     "FROM x) u) t GROUP BY customer", ENGINES),
    ("cte named like the table",
     "WITH orders AS (SELECT * FROM orders) SELECT customer, sum(amount) AS s FROM orders GROUP BY customer",
     ["duckdb", "postgres"]),
    ("cte named like the table, in a chain",
     "WITH orders AS (SELECT * FROM orders), o2 AS (SELECT customer, amount FROM orders) "
     "SELECT customer, sum(amount) AS s, count(*) AS n FROM o2 GROUP BY customer", ["duckdb", "postgres"]),
    ("derived table without an alias",
     "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders) GROUP BY customer",
     ["duckdb", "sqlite", "clickhouse"]),
    ("two derived tables without an alias",
     "SELECT customer, sum(amount) AS s, count(*) AS n FROM (SELECT * FROM (SELECT customer, amount FROM orders)) "
     "GROUP BY customer", ["duckdb", "sqlite", "clickhouse"]),
    ("parenthesised query", "SELECT customer, sum(amount) AS s, count(*) AS n FROM ((SELECT customer, amount "
                            "FROM orders)) t GROUP BY customer", ["duckdb", "sqlite", "postgres"]),
    ("parenthesised join in a derived table",
     "SELECT customer, sum(amount) AS s FROM (SELECT o.customer, o.amount FROM (orders o JOIN (SELECT 1 AS one) k "
     "ON k.one = 1)) t GROUP BY customer", ["duckdb", "sqlite", "postgres"]),
    ("a CTE's column list renamed again by its read",
     "WITH t(a, c) AS (SELECT amount, customer FROM orders) SELECT c2 AS customer, sum(a2) AS s, count(*) AS n "
     "FROM t AS x(a2, c2) GROUP BY c2", ["duckdb", "postgres"]),
    ("two column lists over an expression",
     "WITH t(c, a) AS (SELECT customer, amount * 2 FROM orders) SELECT c2 AS customer, sum(a2) AS s "
     "FROM t AS x(c2, a2) GROUP BY c2", ["duckdb", "postgres"]),
    ("unaliased, * EXCEPT", "SELECT customer, sum(amount) AS s FROM (SELECT * EXCEPT (id) FROM orders) "
                            "GROUP BY customer", ["clickhouse"]),
    ("unaliased, * REPLACE", "SELECT customer, sum(amount) AS s FROM (SELECT * REPLACE (amount AS amount) "
                             "FROM orders) GROUP BY customer", ["clickhouse"]),
]
HANDED_ON_CASES = [(name, sql, e) for name, sql, engines in HANDED_ON for e in engines]


@pytest.mark.parametrize("constraint", CONSTRAINTS)
@pytest.mark.parametrize("name,sql,engine", HANDED_ON_CASES, ids=[f"{n}-{e}" for n, _, e in HANDED_ON_CASES],
                         indirect=["engine"])
def test_a_relation_that_hands_rows_on_gets_the_check_of_the_groups(engine, name, sql, constraint):
    judge_groups(engine, sql, constraint)


def judge_groups(engine, sql, constraint):
    """The group oracle, the database pair and the kill, under REMOVE and KILL."""
    remove = planner(constraint).transform_registered(sql, dialect=engine.dialect)
    kill = planner(constraint, "KILL").transform_registered(sql, dialect=engine.dialect)
    full = PASSING + FAILING[constraint]
    over_full, killed, original = results(engine, full, [remove, kill, sql])
    oracle, kill_over_copy = results(engine, PASSING, [sql, kill])
    (over_other,) = results(engine, PASSING + OTHER_FAILING[constraint], [remove])
    assert oracle[0] == "rows", oracle
    # the statement's own rows over the data without the failing groups
    assert over_full == oracle, (remove, over_full, oracle)
    # the failing groups' values do not show
    assert over_other == oracle, (remove, over_other)
    # (the data tells the failing groups apart)
    assert original != oracle
    assert killed == ("killed",), kill
    assert kill_over_copy == oracle, kill


@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "clickhouse"], indirect=True)
def test_an_insert_from_an_unaliased_derived_table_writes_the_passing_groups(engine):
    sql = ("INSERT INTO sink SELECT customer, sum(amount) FROM (SELECT customer, amount FROM orders) "
           "GROUP BY customer")
    constraint = "sum(orders.amount) > 100"
    rewritten = planner(constraint).transform_registered(sql, dialect=engine.dialect)
    written = sink_after(engine, PASSING + FAILING[constraint], rewritten)
    assert written == sink_after(engine, PASSING, sql), rewritten
    assert ("'h'" not in str(written)) and written[0] == "rows"


REFUSED = [
    # a branch that mixes in rows of its own
    ("constant branch", "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders UNION ALL "
                        "SELECT 'h', 1) t GROUP BY customer", "sum(orders.amount) > 100", "REMOVE",
     "UNION ALL branch that reads no table", ENGINES),
    ("other table's branch", "SELECT customer, count(*) AS n FROM (SELECT customer, amount FROM orders UNION ALL "
                             "SELECT customer, amount FROM other) t GROUP BY customer", "count(*) >= 2", "KILL",
     "UNION ALL branch that reads none of the policy's rows", ENGINES),
    ("values branch", "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders UNION ALL "
                      "VALUES ('h', 1)) t GROUP BY customer", "sum(orders.amount) > 100", "REMOVE",
     "VALUES branch", ["duckdb", "sqlite", "postgres"]),
    ("constant branch in a cte", "WITH u AS (SELECT customer, amount FROM orders UNION ALL SELECT 'h', 1) "
                                 "SELECT customer, sum(amount) AS s FROM u GROUP BY customer",
     "sum(orders.amount) > 100", "KILL", "the CTE 'u'", ENGINES),
    # a grouping derived table regrouped above
    ("regrouped, sum below", "SELECT customer, sum(s) AS s FROM (SELECT customer, id, sum(amount) AS s FROM orders "
                             "WHERE customer = 'b' GROUP BY customer, id) t GROUP BY customer",
     "sum(orders.amount) < 300", "KILL", "the derived table 't'", ENGINES),
    ("regrouped, count above", "SELECT customer, sum(n) AS n FROM (SELECT customer, id, count(*) AS n FROM orders "
                               "GROUP BY customer, id) t GROUP BY customer", "count(*) <= 2", "REMOVE",
     "the derived table 't'", ENGINES),
    ("regrouped, average", "WITH g AS (SELECT customer, id, avg(amount) AS m FROM orders GROUP BY customer, id) "
                           "SELECT customer, max(m) AS m FROM g GROUP BY customer", "avg(orders.amount) > 60",
     "REMOVE", "the CTE 'g'", ENGINES),
    ("regrouped through TABLE", "WITH c AS (SELECT customer, amount FROM orders LIMIT 100) "
                                "SELECT customer, sum(amount) AS s FROM (TABLE c) t GROUP BY customer",
     "sum(orders.amount) < 300", "REMOVE", "the CTE 'c'", ["duckdb", "postgres"]),
    # no form of the groups' check
    ("or over a derived table", "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders) t "
                                "GROUP BY customer", "sum(orders.amount) > 100 OR count(*) > 3", "REMOVE",
     "the derived table 't'", ENGINES),
    ("or over a cte", "WITH c AS (SELECT customer, amount FROM orders) SELECT customer, sum(amount) AS s FROM c "
                      "GROUP BY customer", "sum(orders.amount) > 100 OR count(*) > 3", "KILL", "the CTE 'c'",
     ENGINES),
    # the grouping a check of groups cannot judge, unaliased as aliased
    ("unaliased rollup", "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders) "
                         "GROUP BY customer WITH ROLLUP", "sum(orders.amount) > 100", "REMOVE", "ROLLUP",
     ["clickhouse"]),
    ("unaliased totals", "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders) "
                         "GROUP BY customer WITH TOTALS", "sum(orders.amount) > 100", "KILL", "ROLLUP",
     ["clickhouse"]),
]
REFUSED_CASES = [(name, sql, c, a, words, e) for name, sql, c, a, words, engines in REFUSED for e in engines]


@pytest.mark.parametrize("name,sql,constraint,on_fail,words,dialect", REFUSED_CASES,
                         ids=[f"{n}-{e}" for n, _, _, _, _, e in REFUSED_CASES])
def test_a_relation_the_check_cannot_be_carried_through_is_refused_by_name(name, sql, constraint, on_fail, words,
                                                                         dialect):
    with pytest.raises(veltrane.QuorvelRewriteError) as refused:
        planner(constraint, on_fail).transform_registered(sql, dialect=dialect)
    assert words in str(refused.value), str(refused.value)


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_a_union_all_of_the_table_with_itself_counts_its_rows_once_per_branch(engine):
    # (as a join that repeats rows does: the README says so)
    sql = ("SELECT customer, count(*) AS n FROM (SELECT customer, amount FROM orders UNION ALL "
           "SELECT customer, amount FROM orders) t GROUP BY customer")
    rewritten = planner("count(*) >= 2").transform_registered(sql, dialect=engine.dialect)
    over_full, as_produced = results(engine, PASSING + FAILING["count(*) >= 2"],
                                     [rewritten, sql.replace("GROUP BY customer", "GROUP BY customer "
                                                             "HAVING count(*) >= 2")])
    assert over_full == as_produced, rewritten
