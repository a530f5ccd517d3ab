"""The limit-first rewrite judged by DuckDB and SQLite: the query chooses its
rows, then the policies check them. The oracle is the original query's rows
over all the data, in its order, without the rows (or, for a query that
groups, the groups) that violate the policy; the rewrite must give exactly
that list, in that order. Every query orders by a unique key, so its order
is one order."""

import random
import sqlite3

import pytest

from random_queries import outcome
from test_subquery_strategies_oracle import data, load, policy_field, rewrite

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
    rng = random.Random(seed)
    rows = data(rng)
    con = connect()
    load(con, rows)
    con.execute("DROP TABLE trades")
    con.execute("CREATE TABLE trades AS SELECT * FROM trades_all")
    checked = 0
    for constraint, per_row, over_groups in POLICIES:
        passing = {r[0] for r in con.execute(f"SELECT t_id FROM trades WHERE coalesce({per_row}, false)").fetchall()}
        cases = [row_query(rng) for _ in range(25)]
        if over_groups:
            cases += [group_query(rng) for _ in range(15)]
        answers = rewrite([("limit", policy_field(constraint), "-", sql) for sql, _ in cases])
        for (sql, judge), answer in zip(cases, answers):
            assert answer[0] == "ok", (sql, answer)
            got = con.execute(answer[1]).fetchall()
            original = con.execute(sql).fetchall()
            if isinstance(judge, list):
                width = len(judge)
                want = [r for r in original if all(v in passing for v in r[:width])]
            else:
                groups = {r[0] for r in con.execute(
                    f"SELECT t_acct FROM trades{judge} GROUP BY t_acct HAVING coalesce({constraint}, false)").fetchall()}
                want = [r for r in original if r[0] in groups]
            assert got == want, (constraint, sql, answer[1])
            checked += 1
    assert checked == 25 * 3 + 15 * 2


def test_duckdb_limited_rows_then_checked():
    duckdb = pytest.importorskip("duckdb")
    run_oracle(duckdb.connect, duckdb.Error, 104)


def test_sqlite_limited_rows_then_checked():
    run_oracle(lambda: sqlite3.connect(":memory:"), sqlite3.Error, 1104)


# What the limit-first rewrite refuses, or leaves to the ordinary walk.
CASES = [
    ("SELECT * FROM trades LIMIT 3", "error", "unexpanded wildcards"),
    # The SELECT names no policed table: the walk filters the subquery in its
    # own scope, before the limit.
    ("SELECT a_id FROM accounts WHERE a_id IN (SELECT t_acct FROM trades) LIMIT 3", "declined", ""),
    ("SELECT d.t_id FROM (SELECT t_id FROM trades) d LIMIT 3", "declined", ""),
    ("SELECT t_id AS __quorvel_filter_x FROM trades LIMIT 3", "error", "reserved"),
    ("SELECT x.t_id, y.t_id FROM trades x JOIN trades y ON x.t_id = y.t_qty LIMIT 3", "error", "distinct output"),
    ("SELECT a_id FROM accounts LIMIT 3", "declined", ""),
    ("SELECT t_id FROM trades", "declined", ""),
    ("SELECT t_id FROM trades UNION SELECT t_acct FROM trades LIMIT 3", "declined", ""),
]


@pytest.mark.parametrize("sql,status,message", CASES, ids=[c[0] for c in CASES])
def test_refused_or_declined(sql, status, message):
    (answer,) = rewrite([("limit", policy_field("trades.t_amount > 100"), "-", sql)])
    assert answer[0] == status, answer
    if message:
        assert message in answer[1], answer


def test_distinct_groups_rows_before_the_limit():
    # SELECT DISTINCT groups rows: a check of rows applies to the rows it is
    # made of, so the rows are those of the query over the passing data; a
    # check of groups would need a hidden column, which would change the
    # distinct rows, and is refused.
    duckdb = pytest.importorskip("duckdb")
    rows = data(random.Random(3))
    full, passing = duckdb.connect(), duckdb.connect()
    load(full, rows)
    load(passing, rows, "t_amount > 100")
    sql = "SELECT DISTINCT t_acct FROM trades ORDER BY t_acct NULLS FIRST LIMIT 6"
    (answer,) = rewrite([("limit", policy_field("trades.t_amount > 100"), "-", sql)])
    assert answer[0] == "ok", answer
    assert full.execute(answer[1]).fetchall() == passing.execute(sql).fetchall()
    (refused,) = rewrite([("limit", policy_field("sum(trades.t_amount) > 100"), "-",
                           "SELECT DISTINCT t_acct, count(*) FROM trades GROUP BY t_acct LIMIT 3")])
    assert refused[0] == "error" and "SELECT DISTINCT" in refused[1], refused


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
    chosen = con.execute(sql.replace("(SELECT count(*) FROM customers)", str(passing))).fetchall()
    want = [row for row in chosen if con.execute(f"SELECT amount > 0 FROM orders WHERE id = {row[0]}").fetchall()[0][0]]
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


@pytest.mark.parametrize("on_fail", ["KILL", "UDF fix_row"])
def test_a_wrap_over_the_limited_rows_orders_by_output_columns_only(on_fail):
    """KILL and UDF wrap the outer query, which then returns the output
    columns alone: an ORDER BY over another expression is refused, one over
    the output columns keeps the query's order (and, for KILL, stops the
    query exactly when a chosen row fails)."""
    duckdb = pytest.importorskip("duckdb")
    import json

    import veltrane
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > -3",
                                               "on_fail": on_fail}]))
    with pytest.raises(ValueError, match="KILL or UDF policies under an ORDER BY of expressions that are not output"):
        planner.transform_registered("SELECT id FROM orders ORDER BY amount % 5, id LIMIT 5")
    if on_fail != "KILL":
        return
    con = duckdb.connect()
    con.execute("CREATE TABLE orders AS SELECT range AS id, range * 7 % 13 - 4 AS amount FROM range(20)")

    def kill():
        raise RuntimeError("policy violated")

    con.create_function("quorvel_kill", kill, [], "BOOLEAN", side_effects=True)
    for order, fails in (("amount DESC", False), ("amount", True)):
        sql = f"SELECT id, amount FROM orders ORDER BY {order}, id LIMIT 3"
        rewritten = planner.transform_registered(sql)
        assert fails == any(amount <= -3 for _, amount in con.execute(sql).fetchall())
        if fails:
            with pytest.raises(duckdb.Error, match="policy violated"):
                con.execute(rewritten).fetchall()
        else:
            assert con.execute(rewritten).fetchall() == con.execute(sql).fetchall()
