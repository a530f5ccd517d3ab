"""Queries with LIMIT and OFFSET judged by DuckDB and SQLite. Under REMOVE
the query chooses its rows among the passing ones: the oracle is the
original query over a copy of the data without the rows (or, for a query
that groups under an aggregate constraint, the groups) that violate the
policy, in its order. Every query orders by a unique key, so its order is
one order. KILL and UDF act on the rows the query chose."""

import random
import sqlite3

import pytest

from random_queries import outcome
from test_subquery_strategies_oracle import data, load, policy_field, rewrite
from engines import duckdb_kill

# Constraint, its per-row form over trades' own columns, and whether it
# reads aggregates (then it decides about the groups of a grouping query).
POLICIES = [
    ("trades.t_amount > 100", "t_amount > 100", False),
    ("sum(trades.t_amount + trades.t_qty) > 120", "t_amount + t_qty > 120", True),
    ("max(trades.t_qty) >= 4", "t_qty >= 4", True),
]


def limit(rng):
    text = f" LIMIT {rng.randrange(0, 12)}"
    if rng.random() < 0.3:
        text += f" OFFSET {rng.randrange(0, 6)}"
    return text


def where(rng, q=""):
    return rng.choice(["", f" WHERE {q}t_state = 'F'", f" WHERE {q}t_qty > 2"])


def row_query(rng):
    """A query over trades that projects t_id (to judge each row) first."""
    shape = rng.randrange(3)
    if shape == 0:
        return (f"SELECT t_id, t_amount, t_qty * 2 FROM trades{where(rng)} "
                f"ORDER BY {rng.choice(['t_amount', 't_qty', 't_amount + t_qty'])} "
                f"{rng.choice(['ASC', 'DESC'])} NULLS LAST, t_id{limit(rng)}"), ["t_id"]
    if shape == 1:
        return (f"SELECT x.t_id, y.t_id AS other, x.t_amount FROM trades x JOIN trades y ON x.t_qty = y.t_qty AND "
                f"x.t_id < y.t_id{where(rng, 'x.')} ORDER BY x.t_amount + y.t_amount DESC NULLS LAST, x.t_id, "
                f"y.t_id{limit(rng)}"), ["t_id", "other"]
    return (f"SELECT t_id AS id, a_name FROM trades JOIN accounts ON a_id = t_acct{where(rng)} "
            f"ORDER BY 2, 1{limit(rng)}"), ["id"]


def group_query(rng):
    w = where(rng)
    return (f"SELECT t_acct, count(*) AS n FROM trades{w} GROUP BY t_acct "
            f"ORDER BY n DESC, t_acct NULLS FIRST{limit(rng)}"), w


def run_oracle(connect, errors, seed):
    import json

    import veltrane
    rng = random.Random(seed)
    rows = data(rng)
    con = connect()
    load(con, rows)
    con.execute("DROP TABLE trades")
    con.execute("CREATE TABLE trades AS SELECT * FROM trades_all")
    dialect = "sqlite" if isinstance(con, sqlite3.Connection) else "duckdb"
    checked = 0
    for constraint, per_row, over_groups in POLICIES:
        passing = connect()
        load(passing, rows, per_row)
        planner = veltrane.PyPlanner()
        planner.register_policy_specs(json.dumps([{"sources": ["trades"], "constraint": constraint,
                                                   "on_fail": "REMOVE"}]))
        cases = [row_query(rng) for _ in range(25)]
        if over_groups:
            cases += [group_query(rng) for _ in range(15)]
        for sql, judge in cases:
            got = con.execute(planner.transform_registered(sql, dialect=dialect)).fetchall()
            if isinstance(judge, list):
                want = passing.execute(sql).fetchall()
            else:
                # The groups whose constraint holds, then the limit.
                groups = {r[0] for r in con.execute(
                    f"SELECT t_acct FROM trades{judge} GROUP BY t_acct HAVING coalesce({constraint}, false)").fetchall()}
                unlimited = sql[:sql.rindex(" LIMIT ")]
                tail = sql[sql.rindex(" LIMIT ") + 7:].split(" OFFSET ")
                skip = int(tail[1]) if len(tail) > 1 else 0
                want = [r for r in con.execute(unlimited).fetchall() if r[0] in groups][skip:skip + int(tail[0])]
            assert got == want, (constraint, sql)
            checked += 1
    assert checked == 25 * 3 + 15 * 2


def test_duckdb_limited_rows_chosen_among_passing_rows():
    duckdb = pytest.importorskip("duckdb")
    run_oracle(duckdb.connect, duckdb.Error, 104)


def test_sqlite_limited_rows_chosen_among_passing_rows():
    run_oracle(lambda: sqlite3.connect(":memory:"), sqlite3.Error, 1104)


# What the limit-first rewrite refuses, or leaves to the ordinary walk. A
# query whose policies all REMOVE is left to the walk, which applies them
# before the limit; a KILL policy acts on the chosen rows.
CASES = [
    ("SELECT * FROM trades LIMIT 3", "KILL", "error",
     "KILL over a LIMIT, OFFSET or FETCH query whose projection has a wildcard"),
    ("SELECT * FROM trades LIMIT 3", "REMOVE", "declined", ""),
    # The SELECT names no policed table: the walk filters the subquery in its
    # own scope, before the limit.
    ("SELECT a_id FROM accounts WHERE a_id IN (SELECT t_acct FROM trades) LIMIT 3", "KILL", "declined", ""),
    ("SELECT d.t_id FROM (SELECT t_id FROM trades) d LIMIT 3", "KILL", "declined", ""),
    ("SELECT t_id AS __quorvel_filter_x FROM trades LIMIT 3", "KILL", "ok", "AS __quorvel_filter_x"),
    ("SELECT t_id AS __quorvel_filter_x FROM trades LIMIT 3", "REMOVE", "declined", ""),
    ("SELECT x.t_id, y.t_id FROM trades x JOIN trades y ON x.t_id = y.t_qty LIMIT 3", "KILL", "error",
     "distinct output"),
    ("SELECT x.t_id, y.t_id FROM trades x JOIN trades y ON x.t_id = y.t_qty LIMIT 3", "REMOVE", "declined", ""),
    ("SELECT t_id FROM trades ORDER BY t_amount LIMIT 3", "REMOVE", "declined", ""),
    ("SELECT a_id FROM accounts LIMIT 3", "KILL", "declined", ""),
    ("SELECT t_id FROM trades", "KILL", "declined", ""),
    ("SELECT t_id FROM trades UNION SELECT t_acct FROM trades LIMIT 3", "KILL", "declined", ""),
]


@pytest.mark.parametrize("sql,on_fail,status,message", CASES, ids=[f"{c[1]}: {c[0]}" for c in CASES])
def test_refused_or_declined(sql, on_fail, status, message):
    (answer,) = rewrite([("limit", f"trades|trades.t_amount > 100|{on_fail}", "-", sql)])
    assert answer[0] == status, answer
    if message:
        assert message in answer[1], answer


def test_distinct_groups_rows_before_the_limit():
    # SELECT DISTINCT groups rows: a check of rows applies to the rows it is
    # made of, so the rows are those of the query over the passing data. A
    # KILL check of groups after the limit would need a hidden column, which
    # would change the distinct rows: limit-first leaves it to the scope's
    # kill wrap, whose input sorts each output's failing group first
    # (test_kill_placement_engines.py runs it). REMOVE is applied by the
    # walk, before the limit.
    duckdb = pytest.importorskip("duckdb")
    rows = data(random.Random(3))
    full, passing = duckdb.connect(), duckdb.connect()
    load(full, rows)
    load(passing, rows, "t_amount > 100")
    import json

    import veltrane
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["trades"], "constraint": "trades.t_amount > 100",
                                               "on_fail": "REMOVE"}]))
    sql = "SELECT DISTINCT t_acct FROM trades ORDER BY t_acct NULLS FIRST LIMIT 6"
    assert full.execute(planner.transform_registered(sql)).fetchall() == passing.execute(sql).fetchall()
    grouped = "SELECT DISTINCT t_acct, count(*) AS n FROM trades GROUP BY t_acct ORDER BY 1 NULLS FIRST, 2 LIMIT 3"
    (declined,) = rewrite([("limit", policy_field("sum(trades.t_amount) > 100"), "-", grouped)])
    assert declined[0] == "declined", declined
    (left_to_the_wrap,) = rewrite([("limit", "trades|sum(trades.t_amount) > 100|KILL", "-", grouped)])
    assert left_to_the_wrap[0] == "declined", left_to_the_wrap


@pytest.mark.parametrize("clause", ["LIMIT (SELECT count(*) FROM customers) - 3",
                                    "LIMIT 2 OFFSET (SELECT count(*) FROM customers) - 3"])
def test_subqueries_in_limit_and_offset_read_under_their_policies(clause):
    """The limited query keeps its LIMIT and OFFSET; a subquery there is a
    scope of its own, whose policies apply as anywhere else."""
    duckdb = pytest.importorskip("duckdb")
    import json

    import veltrane
    con = duckdb.connect()
    con.execute("CREATE TABLE orders AS SELECT range AS id, range * 7 % 11 - 3 AS amount FROM range(20)")
    con.execute("CREATE TABLE customers AS SELECT range AS cid, range % 3 - 1 AS balance FROM range(9)")
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([
        {"sources": ["orders"], "constraint": "orders.amount > 0", "on_fail": "REMOVE"},
        {"sources": ["customers"], "constraint": "customers.balance > 0", "on_fail": "REMOVE"}]))
    sql = f"SELECT id FROM orders ORDER BY id {clause}"
    passing = con.execute("SELECT count(*) FROM customers WHERE balance > 0").fetchall()[0][0]
    # The query over the passing rows of both tables.
    want = con.execute(sql.replace("(SELECT count(*) FROM customers)", str(passing))
                       .replace("FROM orders", "FROM orders WHERE amount > 0")).fetchall()
    assert con.execute(planner.transform_registered(sql)).fetchall() == want


def test_a_subquery_in_settings_reads_under_its_policy():
    """No engine runs a subquery as a setting value, so the text is the
    judge here: the limited query keeps the subquery, filtered."""
    import json

    import veltrane
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([
        {"sources": ["orders"], "constraint": "orders.amount > 0", "on_fail": "REMOVE"},
        {"sources": ["customers"], "constraint": "customers.balance > 0", "on_fail": "REMOVE"}]))
    rewritten = planner.transform_registered(
        "SELECT id FROM orders ORDER BY id LIMIT 5 SETTINGS max_threads = (SELECT count() FROM customers)",
        dialect="clickhouse")
    assert "(SELECT count() FROM customers WHERE customers.balance > 0)" in rewritten, rewritten


@pytest.mark.parametrize("on_fail", ["KILL", "UDF fix_id"])
def test_a_wrap_over_the_limited_rows_keeps_the_query_order(on_fail):
    """KILL and UDF wrap the outer query; the sort keys that are not output
    columns go through the wrap and out of the final projection, so the
    rows keep the query's order (and, for KILL, the query stops exactly when
    a chosen row fails; a UDF repairs the failing chosen rows)."""
    duckdb = pytest.importorskip("duckdb")
    import json

    import veltrane
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > -3",
                                               "on_fail": on_fail}]))
    con = duckdb.connect()
    con.execute("CREATE TABLE orders AS SELECT range AS id, range * 7 % 13 - 4 AS amount FROM range(20)")

    duckdb_kill(con)
    con.create_function("fix_id", lambda i: -i, ["BIGINT"], "BIGINT")
    for order in ("amount DESC", "amount", "amount % 5", "amount % 5 DESC"):
        for sql in (f"SELECT id, amount FROM orders ORDER BY {order}, id LIMIT 3",
                    f"SELECT id FROM orders ORDER BY {order}, id LIMIT 4 OFFSET 1"):
            if on_fail != "KILL" and "id, amount" in sql:
                continue  # a UDF of one column
            rewritten = planner.transform_registered(sql)
            probe = sql.replace("SELECT id, amount", "SELECT id").replace("SELECT id", "SELECT id, amount > -3")
            chosen = con.execute(probe).fetchall()
            if on_fail == "KILL" and not all(ok for _, ok in chosen):
                with pytest.raises(duckdb.Error, match="policy violated"):
                    con.execute(rewritten).fetchall()
            elif on_fail == "KILL":
                assert con.execute(rewritten).fetchall() == con.execute(sql).fetchall()
            else:
                want = [(i if ok else -i,) for i, ok in chosen]
                assert [r[:1] for r in con.execute(rewritten).fetchall()] == want, rewritten
