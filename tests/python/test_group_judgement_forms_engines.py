"""Aggregate policies judged over the groups a query forms, on DuckDB,
SQLite, PostgreSQL and ClickHouse (chDB), where the form exists:

- a policy without a sink over the projection (`_OUTPUT_.total > 100`) in a
  grouping SELECT reads what the SELECT computes per group: the rewritten
  query gives the query's rows with `HAVING <output> > 100` over its own
  groups, and a KILL stops it exactly where such a group fails;
- the column that carries a policy's argument out of a derived table read
  through a wildcard is read by the outer HAVING even when the table has a
  column of that name (without a catalog nothing tells it has none);
- a policy over two sources whose rows the subquery's source decides, read
  through an IN or EXISTS subquery of the other source's scope, is judged as
  the scope that joins them judges each joined row;
- a PIVOT, which groups its source's rows, is refused under a policy over
  aggregates; UNPIVOT hands rows on and keeps the per-row check.

Each rewritten query runs over a pair of databases that differ only in the
rows of failing groups (or failing rows) and gives the oracle's rows on
both."""


import re

import pytest

from policy_hunt import run
from test_action_forms_engines import engine  # noqa: F401 (the fixture)
from engines import clickhouse_kill, is_kill_error, planner as make_planner

veltrane = pytest.importorskip("veltrane")

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
HIDDEN = "__quorvel_filter_policy_0_orders_amount"

# Groups by customer: a (130) and b (150) pass sum > 100 and have two rows or
# more; c (30) and d (95, whose rows of 200 would pass one by one) fail.
PASSING = [(1, "a", 60), (2, "a", 70), (3, "b", 150), (4, "b", 0)]
FAILING = [(5, "c", 10), (6, "c", 20), (7, "d", -5), (8, "d", 200), (9, "d", -100)]


def shadow(amount):
    """A value of the column named like the carried one that fails every
    passing group and passes every failing one."""
    return -1000 if amount >= 60 or amount == 0 else 1000


def orders_db(engine, rows, shadowed=None):
    """orders, with a column of the name `shadowed` (holding shadow values)
    when it is given."""
    con = engine.connect()
    if engine.name == "clickhouse":
        clickhouse_kill(con.session)
    extra = f", {shadowed} INTEGER" if shadowed else ""
    con.execute(f"CREATE TABLE orders (id INTEGER, customer VARCHAR(5), amount INTEGER{extra})")
    values = [row + (shadow(row[2]),) for row in rows] if shadowed else rows
    con.executemany(f"INSERT INTO orders VALUES ({', '.join('?' * len(values[0]))})", values)
    return con


def planner(constraint, on_fail="REMOVE", sources=("orders",), catalog=None):
    return make_planner((sources, constraint, on_fail), catalog=catalog or None)


def pair_check(engine, make, sql, rewritten, oracle):
    """The rewritten query over the passing rows and over all rows gives the
    oracle's rows over the passing rows; the original over all rows does
    not (the pair tells the failing rows apart)."""
    passing, everything = make(False), make(True)
    try:
        want = run(passing, oracle, engine.errors)
        assert want[0] == "rows", want
        assert run(passing, rewritten, engine.errors) == want, rewritten
        assert run(everything, rewritten, engine.errors) == want, rewritten
        assert run(everything, sql, engine.errors) != want, sql
    finally:
        passing.close()
        everything.close()


# ---- _OUTPUT_ over a grouping SELECT, no sink

# (policy over the projection, query, the output expression its check reads)
OUTPUT_CASES = [
    ("_OUTPUT_.total > 100", "SELECT customer, sum(amount) AS total FROM orders GROUP BY customer", "sum(amount)"),
    ("_output_.TOTAL > 100", "SELECT customer, sum(amount) AS Total FROM orders GROUP BY customer", "sum(amount)"),
    ('"_OUTPUT_".total > 100', "SELECT o.customer, sum(o.amount) AS total FROM orders o GROUP BY o.customer",
     "sum(o.amount)"),
    ("_OUTPUT_.total > 100", "SELECT customer, sum(amount) + 0 AS total, count(*) AS n FROM orders GROUP BY customer",
     "sum(amount) + 0"),
    ("_OUTPUT_.n >= 2 AND _OUTPUT_.total > 100",
     "SELECT customer, count(*) AS n, sum(amount) AS total FROM orders GROUP BY customer",
     "count(*) >= 2 AND sum(amount)"),
    ("_OUTPUT_.total > 100",
     "SELECT customer, sum(amount) AS total FROM orders WHERE id > 0 GROUP BY customer HAVING count(*) > 1",
     "sum(amount)"),
    ("_OUTPUT_.total > 100", "SELECT sum(amount) AS total FROM orders WHERE customer IN ('a', 'c') GROUP BY customer",
     "sum(amount)"),
]


def output_oracle(sql, reads):
    """The query with the check over its own groups in HAVING."""
    head, _, having = sql.partition(" HAVING ")
    return f"{head} HAVING {reads} > 100" + (f" AND {having}" if having else "")


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("constraint,sql,reads", OUTPUT_CASES, ids=range(len(OUTPUT_CASES)))
def test_an_output_policy_of_a_grouping_select_judges_its_groups(engine, constraint, sql, reads):
    rewritten = planner(constraint).transform_registered(sql, dialect=engine.dialect)
    assert " HAVING " in rewritten, rewritten
    make = lambda everything: orders_db(engine, PASSING + (FAILING if everything else []))  # noqa: E731
    pair_check(engine, make, sql, rewritten, output_oracle(sql, reads))


# An output that is a grouping key is judged on the rows as before.
@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_an_output_policy_over_a_key_stays_a_row_filter(engine):
    sql = "SELECT customer AS c, sum(amount) AS total FROM orders GROUP BY customer"
    rewritten = planner("_OUTPUT_.c <> 'c'").transform_registered(sql, dialect=engine.dialect)
    assert "WHERE" in rewritten and "HAVING" not in rewritten, rewritten
    con = orders_db(engine, PASSING + FAILING)
    try:
        assert run(con, rewritten, engine.errors) == run(con, sql.replace(" GROUP", " WHERE customer <> 'c' GROUP"),
                                                         engine.errors)
    finally:
        con.close()


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("constraint,sql,reads", OUTPUT_CASES[:2], ids=range(2))
def test_an_output_kill_of_a_grouping_select_stops_at_a_failing_group(engine, constraint, sql, reads):
    rewritten = planner(constraint, "KILL").transform_registered(sql, dialect=engine.dialect)
    for rows, killed in ((PASSING, False), (PASSING + FAILING, True),
                         # the group d has rows that pass one by one only
                         (PASSING + [(8, "d", 200), (9, "d", -150)], True),
                         # and the group e rows that fail one by one only
                         (PASSING + [(10, "e", 60), (11, "e", 50)], False)):
        con = orders_db(engine, rows)
        try:
            got = run(con, rewritten, engine.errors)
            assert got == (("killed",) if killed else run(con, sql, engine.errors)), (rows, rewritten)
        finally:
            con.close()


# ---- the carried column where a wildcard reads the policed table

# (query, engines, the name of the table's column that could answer for
# the carried one)
WILDCARDS = [
    ("SELECT o.customer, count(*) FROM (SELECT * FROM orders) o GROUP BY o.customer", ENGINES),
    # an item that projects the argument, beside a wildcard that may bring
    # in a column of its name first
    ("SELECT o.customer, count(*) FROM (SELECT *, amount AS a2 FROM orders) o GROUP BY o.customer", ENGINES, "a2"),
    ("SELECT o.customer, count(*) FROM (SELECT orders.*, orders.amount AS a2 FROM orders) o GROUP BY o.customer",
     ENGINES, "a2"),
    ("SELECT o.customer, sum(o.amount) FROM (SELECT orders.* FROM orders) o GROUP BY o.customer", ENGINES),
    ("SELECT o.customer, max(o.id) FROM (SELECT x.* FROM orders x WHERE x.id > 0) o GROUP BY o.customer", ENGINES,
     "__quorvel_filter_policy_0_x_amount"),
    ("SELECT customer, count(*) FROM (SELECT id, * FROM orders) o GROUP BY customer", ["duckdb", "sqlite",
                                                                                    "postgres"]),
    ("SELECT o.customer, count(*) FROM (SELECT * EXCLUDE (id) FROM orders) o GROUP BY o.customer", ["duckdb"]),
    ("SELECT o.customer, sum(o.amount) FROM (SELECT * REPLACE (amount * 2 AS amount) FROM orders) o "
     "GROUP BY o.customer", ["duckdb", "clickhouse"]),
    ("SELECT o.customer, count(*) FROM (SELECT * EXCEPT (id) FROM orders) o GROUP BY o.customer", ["clickhouse"]),
    # the same through CTEs, and a chain of them
    ("WITH o AS (SELECT * FROM orders) SELECT o.customer, count(*) FROM o GROUP BY o.customer", ENGINES),
    ("WITH a AS (SELECT * FROM orders), o AS (SELECT * FROM a) SELECT o.customer, sum(o.amount) FROM o "
     "GROUP BY o.customer", ENGINES),
    ("WITH a AS (SELECT * FROM orders) SELECT o.customer, count(*) FROM (SELECT a.* FROM a) o GROUP BY o.customer",
     ENGINES),
]
WILDCARD_CASES = [(case[0], e, (case + (HIDDEN,))[2]) for case in WILDCARDS for e in case[1]]
# A catalog that lists the table's columns tells the name apart: with the
# hidden column's name listed the check's column takes another name (the
# first of name_2, name_3, ... that nothing spells), without it the check is
# added under that name.
CATALOGS = ["none", "listed", "unlisted"]


def catalog_of(kind, name):
    listed = ["id", "customer", "amount"] + ([name] if kind == "listed" else [])
    return None if kind == "none" else {"tables": {"orders": {"columns": listed}}}


@pytest.mark.parametrize("catalog", CATALOGS)
@pytest.mark.parametrize("sql,engine,name", WILDCARD_CASES,
                         ids=[f"{e}-{i}" for i, (_, e, _) in enumerate(WILDCARD_CASES)], indirect=["engine"])
def test_a_column_named_like_the_carried_one_does_not_answer_for_it(sql, engine, name, catalog):
    p = planner("sum(orders.amount) > 100", catalog=catalog_of(catalog, name))
    try:
        rewritten = p.transform_registered(sql, dialect=engine.dialect)
    except veltrane.QuorvelRewriteError as error:
        # Only a table listed with the hidden column's name is refused.
        assert catalog == "listed" and name.startswith("__quorvel"), error
        return
    # (read as the table its CTEs read whole, the query needs no hidden
    # column; a listed column's name is never the hidden column's)
    assert catalog != "listed" or not name.startswith("__quorvel") or not re.search(
        rf"\bAS {name}\b", rewritten), rewritten
    # (the catalog that does not list the column is only believed)
    shadowed = name if catalog != "unlisted" else None
    make = lambda everything: orders_db(engine, PASSING + (FAILING if everything else []), shadowed)  # noqa: E731
    passing = make(False)
    try:
        want = run(passing, sql, engine.errors)
    finally:
        passing.close()
    got_all = make(True)
    try:
        got = run(got_all, rewritten, engine.errors)
    finally:
        got_all.close()
    # PostgreSQL refuses the name that two outputs have.
    if engine.name == "postgres" and shadowed and got[0] == "error":
        assert "ambiguous" in got[1], got
        return
    assert got == want, rewritten


# ---- a policy over two sources through an IN or EXISTS subquery

ACCOUNTS = [(1, "ann"), (2, "bob"), (3, "cy"), (4, "dee"), (None, "nil")]
TRADES_PASSING = [(1, 1, "F", 1500), (2, 2, "F", 2000), (3, 2, "P", 5000), (4, 3, "P", 1200)]
TRADES_FAILING = [(5, 3, "F", 900), (6, 4, "F", 10), (7, 1, "F", 1000), (8, None, "F", 50), (9, 4, "F", None)]
TWO_SOURCES = ["trades", "accounts"]

SUBQUERIES = [
    "SELECT a_name FROM accounts WHERE a_id IN (SELECT t_acct FROM trades WHERE t_state = 'F')",
    "SELECT a_name FROM accounts WHERE a_id > 0 AND a_id IN (SELECT t_acct FROM trades)",
    "SELECT a.a_name FROM accounts a WHERE a.a_id IN (SELECT t.t_acct FROM trades t WHERE t.t_state = 'F')",
    "SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id AND t_state = 'F')",
    "SELECT a_name, a_id FROM accounts WHERE a_name <> 'x' AND EXISTS (SELECT * FROM trades WHERE a_id = t_acct)",
    "SELECT count(*) FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id AND t_state = 'F')",
]
# (constraint, its per-row form over trades)
TWO_SOURCE_POLICIES = [
    ("sum(trades.t_amount) > 1000", "t_amount > 1000"),
    ("max(trades.t_amount) >= 1001", "t_amount >= 1001"),
]


def accounts_db(engine, trades):
    con = engine.connect()
    con.execute("CREATE TABLE accounts (a_id INTEGER, a_name VARCHAR(5))")
    con.executemany("INSERT INTO accounts VALUES (?, ?)", ACCOUNTS)
    con.execute("CREATE TABLE trades (t_id INTEGER, t_acct INTEGER, t_state VARCHAR(2), t_amount INTEGER)")
    con.executemany("INSERT INTO trades VALUES (?, ?, ?, ?)", trades)
    return con


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("constraint,per_row", TWO_SOURCE_POLICIES, ids=range(len(TWO_SOURCE_POLICIES)))
@pytest.mark.parametrize("sql", SUBQUERIES, ids=range(len(SUBQUERIES)))
def test_a_two_source_policy_through_a_subquery_is_judged_per_joined_row(engine, constraint, per_row, sql):
    p = planner(constraint, sources=TWO_SOURCES)
    rewritten = p.transform_registered(sql, dialect=engine.dialect)
    # The oracle: the query over the trades that pass, as the JOIN form's
    # check of each joined row keeps them.
    make = lambda everything: accounts_db(engine, TRADES_PASSING + (TRADES_FAILING if everything else []))  # noqa
    pair_check(engine, make, sql, rewritten, sql)
    joined = p.transform_registered("SELECT a_name FROM accounts JOIN trades ON a_id = t_acct", dialect=engine.dialect)
    assert per_row.split(" ")[0] in joined, joined


# A constraint that reads the outer source's columns, or a negated test, is
# not decided by the subquery's rows: still refused.
@pytest.mark.parametrize("constraint,sql", [
    ("sum(trades.t_amount) > accounts.a_id", SUBQUERIES[0]),
    ("sum(trades.t_amount) > accounts.a_id", SUBQUERIES[3]),
    ("sum(trades.t_amount) > 1000",
     "SELECT a_name FROM accounts WHERE a_id NOT IN (SELECT t_acct FROM trades WHERE t_acct IS NOT NULL)"),
    ("sum(trades.t_amount) > 1000",
     "SELECT a_name FROM accounts WHERE NOT EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id)"),
])
def test_a_two_source_policy_the_subquery_does_not_decide_is_refused(constraint, sql):
    with pytest.raises(veltrane.QuorvelRewriteError, match="cannot enforce it"):
        planner(constraint, sources=TWO_SOURCES).transform_registered(sql, dialect="duckdb")


# ---- PIVOT groups its source; UNPIVOT hands rows on

PIVOTS = [
    "PIVOT orders ON customer USING sum(amount)",
    "PIVOT orders ON customer IN ('a', 'b') USING count(*) AS n GROUP BY id",
    "SELECT * FROM orders PIVOT (sum(amount) FOR customer IN ('a', 'b'))",
    "SELECT * FROM (SELECT customer, amount FROM orders) PIVOT (sum(amount) FOR customer IN ('a', 'b'))",
    "SELECT * FROM (PIVOT orders ON customer USING sum(amount)) AS p",
    "WITH p AS (PIVOT orders ON customer USING sum(amount)) SELECT * FROM p",
    "WITH x AS (SELECT * FROM orders) PIVOT x ON customer USING sum(amount)",
    "WITH x AS (SELECT * FROM orders), y AS (SELECT * FROM x) SELECT * FROM y PIVOT (max(amount) FOR customer "
    "IN ('a'))",
    "PIVOT (SELECT * FROM orders WHERE id > 1) ON customer USING sum(amount)",
]


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("constraint", ["sum(orders.amount) > 100", "count(*) >= 2"])
@pytest.mark.parametrize("sql", PIVOTS, ids=range(len(PIVOTS)))
def test_a_pivot_under_an_aggregate_policy_is_refused(sql, constraint, on_fail):
    with pytest.raises(veltrane.QuorvelRewriteError) as refused:
        planner(constraint, on_fail).transform_registered(sql, dialect="duckdb")
    # (A KILL wrap of a CTE's rows may be refused before the PIVOT is met.)
    assert on_fail == "KILL" or "a PIVOT over a table that a policy over aggregates" in str(refused.value)


# A PIVOT whose source reads no policed table, or under a per-row policy,
# is rewritten as before.
def test_a_pivot_of_other_rows_is_left_alone():
    sql = "PIVOT (SELECT 1 AS k, 2 AS v) ON k USING sum(v)"
    assert planner("sum(orders.amount) > 100").transform_registered(sql, dialect="duckdb") == sql


@pytest.mark.parametrize("engine", ["duckdb"], indirect=True)
@pytest.mark.parametrize("sql", ["UNPIVOT orders ON id, amount INTO NAME k VALUE v",
                                 "SELECT k, sum(v) FROM (UNPIVOT orders ON id, amount INTO NAME k VALUE v) u "
                                 "GROUP BY k"])
def test_an_unpivot_keeps_the_check_of_each_row(engine, sql):
    rewritten = planner("sum(orders.amount) > 100").transform_registered(sql, dialect="duckdb")
    con = orders_db(engine, PASSING + FAILING)
    try:
        con.execute("CREATE TABLE kept AS SELECT * FROM orders WHERE amount > 100")
        assert run(con, rewritten, engine.errors) == run(con, sql.replace("orders", "kept"), engine.errors)
    finally:
        con.close()


# ---- the per-row form below a SELECT that groups the rows again

# A relation that does not hand its rows on one by one (a limit, DISTINCT, a
# set operation, a CTE also read without aggregating, a window) keeps an
# aggregate policy where the table is read, as its per-row form. A SELECT
# above that groups those rows again forms groups of rows that each passed:
# the form stands in for the groups' check only where every such group
# passes too (lower bounds of counts, sums above a bound of at least 0, min,
# max against a number, their conjunctions). Every other constraint is
# refused there; where nothing groups the rows again the per-row check is
# the defined behaviour.
#
# a: ten orders of 20 (each passes sum < 100, together 200); b: one of 30;
# c: 5 and 60; n: 7 and NULL.
REGROUPED_ORDERS = ([(i, "a", 20) for i in range(1, 11)] + [(11, "b", 30), (12, "c", 5), (13, "c", 60),
                                                               (14, "n", 7), (15, "n", None)])
AGGREGATES = ("count(*) AS n, sum(amount) AS s, min(amount) AS lo, max(amount) AS hi, count(amount) AS na, "
              "count(DISTINCT amount) AS nd")
# (name, statement with `{aggs}`, engines): each reader groups by customer.
REGROUPING = [
    ("limit", "SELECT customer, {aggs} FROM (SELECT customer, amount FROM orders LIMIT 1000) d GROUP BY customer",
     ENGINES),
    ("two levels", "SELECT customer, {aggs} FROM (SELECT * FROM (SELECT customer, amount FROM orders "
                   "ORDER BY id LIMIT 1000) d0) d GROUP BY customer", ENGINES),
    ("distinct", "SELECT customer, {aggs} FROM (SELECT DISTINCT id, customer, amount FROM orders) d "
                 "GROUP BY customer", ENGINES),
    ("union", "SELECT customer, {aggs} FROM (SELECT id, customer, amount FROM orders UNION "
              "SELECT id, customer, amount FROM orders WHERE id < 0) d GROUP BY customer", ENGINES),
    ("window", "SELECT customer, {aggs} FROM (SELECT customer, amount, row_number() OVER (ORDER BY id) AS k "
               "FROM orders) d GROUP BY customer", ENGINES),
    ("cte read twice", "WITH r AS (SELECT customer, amount FROM orders) SELECT customer, {aggs} FROM r "
                       "GROUP BY customer UNION ALL SELECT customer, 0, 0, 0, 0, 0, 0 FROM r WHERE 1 = 0", ENGINES),
    ("cte limit", "WITH r AS (SELECT customer, amount FROM orders LIMIT 1000), s AS (SELECT * FROM r) "
                  "SELECT customer, {aggs} FROM s GROUP BY customer", ENGINES),
]
# (A UNION ALL with a branch of no table mixes rows of its own into the
# groups, and a CTE named like the table hands on its rows one by one: both
# are judged in test_relation_handover_cases_engines.py, the first refused,
# the second by the group oracle.)
# Closed: (constraint, the test of one output row's aggregates).
CLOSED = [
    ("count(*) >= 2", lambda r: r["n"] >= 2),
    ("count(orders.amount) > 1", lambda r: r["na"] > 1),
    ("count(DISTINCT orders.amount) >= 2", lambda r: r["nd"] >= 2),
    ("sum(orders.amount) > 25", lambda r: r["s"] is not None and r["s"] > 25),
    ("sum(orders.amount) >= 0", lambda r: r["s"] is not None and r["s"] >= 0),
    ("min(orders.amount) > 6", lambda r: r["lo"] is not None and r["lo"] > 6),
    ("max(orders.amount) < 50", lambda r: r["hi"] is not None and r["hi"] < 50),
    ("max(orders.amount) <= 30 AND count(*) >= 1", lambda r: r["hi"] is not None and r["hi"] <= 30 and r["n"] >= 1),
]
NOT_CLOSED = ["sum(orders.amount) < 100", "count(*) <= 2", "count(orders.amount) < 3", "count(*) = 1",
              "sum(orders.amount) <> 200", "sum(orders.amount) > -10", "count(*) >= 2 OR sum(orders.amount) > 25",
              "sum(orders.amount) / count(*) > 5", "count(DISTINCT orders.amount) = 1", "max(orders.amount) = 20",
              # (no per-row form: the check there would judge the whole table)
              "avg(orders.amount) < 25"]


def spelt(sql, engine_name):
    """ClickHouse wants UNION's quantifier written."""
    return sql.replace(" UNION SELECT", " UNION DISTINCT SELECT") if engine_name == "clickhouse" else sql


REGROUPING_CASES = [(name, spelt(sql, e), e) for name, sql, engines in REGROUPING for e in engines]


def output_rows(con, sql, errors):
    """The rows of a statement as dicts of the aggregates named above, or
    ("killed",)."""
    try:
        cursor = con.execute(sql)
        rows = cursor.fetchall()
    except errors as error:
        assert is_kill_error(error), error
        return ("killed",)
    except Exception as error:  # noqa: BLE001 (the hunt's kill raises its own)
        assert "policy violated" in str(error), error
        return ("killed",)
    names = ["customer", "n", "s", "lo", "hi", "na", "nd"]
    convert = lambda v: None if v in (None, "\\N") else (v if not isinstance(v, str) or not v.lstrip("-").isdigit()
                                                        else int(v))
    return [dict(zip(names, map(convert, row))) for row in rows]


@pytest.mark.parametrize("constraint,holds", CLOSED, ids=[c for c, _ in CLOSED])
@pytest.mark.parametrize("name,sql,engine", REGROUPING_CASES, ids=[f"{n}-{e}" for n, _, e in REGROUPING_CASES],
                         indirect=["engine"])
def test_a_closed_constraint_checked_per_row_below_a_regrouping_select_holds_for_its_groups(engine, name, sql,
                                                                                         constraint, holds):
    con = orders_db(engine, REGROUPED_ORDERS)
    try:
        statement = sql.format(aggs=AGGREGATES)
        rewritten = planner(constraint).transform_registered(statement, dialect=engine.dialect)
        got = output_rows(con, rewritten, engine.errors)
        assert got != ("killed",)
        # every group shown passes the policy over the rows it is made of
        assert all(holds(row) for row in got), (rewritten, got)
        killing = planner(constraint, "KILL").transform_registered(statement, dialect=engine.dialect)
        groups = output_rows(con, statement, engine.errors)
        # a statement the kill lets run shows no failing group
        if output_rows(con, killing, engine.errors) != ("killed",):
            assert all(holds(row) for row in groups), (killing, groups)
    finally:
        con.close()


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("constraint", NOT_CLOSED)
@pytest.mark.parametrize("name,sql,engine", REGROUPING_CASES, ids=[f"{n}-{e}" for n, _, e in REGROUPING_CASES])
def test_a_constraint_that_passing_rows_can_break_is_refused_below_a_regrouping_select(name, sql, engine, constraint,
                                                                                    on_fail):
    dialect = {"duckdb": "duckdb", "sqlite": "sqlite", "postgres": "postgres", "clickhouse": "clickhouse"}[engine]
    with pytest.raises(veltrane.QuorvelRewriteError):
        catalog = {"dialect": dialect, "tables": {"orders": {"columns": ["id", "customer", "amount"]}}}
        planner(constraint, on_fail, catalog=catalog).transform_registered(
            sql.format(aggs=AGGREGATES), dialect=dialect)


# Where nothing groups the rows again (the statement returns them, or an
# expression's subquery reads them) the per-row check stays: each row shown
# passes the constraint's per-row form.
UNGROUPED = [
    "SELECT customer, amount FROM (SELECT customer, amount FROM orders LIMIT 1000) d",
    "SELECT DISTINCT customer, amount FROM (SELECT DISTINCT id, customer, amount FROM orders) d",
    "WITH r AS (SELECT customer, amount FROM orders LIMIT 1000) SELECT customer, amount FROM r",
    "SELECT customer, amount FROM orders WHERE id IN (SELECT id FROM orders ORDER BY id LIMIT 12)",
    "SELECT customer, amount FROM orders UNION SELECT customer, amount FROM orders WHERE id < 0",
]


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("sql", UNGROUPED, ids=range(len(UNGROUPED)))
def test_the_per_row_check_stays_where_no_select_groups_the_rows_again(engine, sql):
    con = orders_db(engine, REGROUPED_ORDERS)
    try:
        sql = spelt(sql, engine.name)
        rewritten = planner("sum(orders.amount) < 25").transform_registered(sql, dialect=engine.dialect)
        got = run(con, rewritten, engine.errors)
        assert got[0] == "rows", (rewritten, got)
        # (the subquery's limit chooses among the rows that pass)
        assert got == run(con, f"SELECT customer, amount FROM ({rewritten}) q WHERE amount < 25", engine.errors)
        assert len(got[1]) >= 3, rewritten
    finally:
        con.close()
