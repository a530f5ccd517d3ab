"""The EXISTS and IN subquery rewrites judged by DuckDB and SQLite.

The policies are REMOVE policies on trades; in the subquery's own scope each
removes the trades rows that fail its per-row form. The oracle is therefore
the original query over a copy of the data in which trades holds only its
passing rows; the rewritten query, over all rows, must give exactly those
rows. The rewrite runs through the subquery_strategies driver (the rewrites
of one SELECT alone, no other policy pass), so its own checks are all that
enforces the policy. Cases the rewrite declines are listed with the reason
and are still enforced by the planner's ordinary rewrite."""

import json
import random
import sqlite3

import pytest

from build_tools import tool_binary
from random_queries import outcome

import subprocess
from engines import passing_copy_sql

# Constraint, and its per-row form over trades' own columns.
POLICIES = [
    ("sum(trades.t_amount) > 100", "t_amount > 100"),
    ("max(trades.t_amount) >= 50", "t_amount >= 50"),
    ("sum(trades.t_amount + trades.t_qty) > 120", "t_amount + t_qty > 120"),
    ("count(*) >= 2", "1 >= 2"),
    ("avg(trades.t_qty) > 4", "t_qty > 4"),
]

SCHEMA = {
    "accounts": "a_id INTEGER, a_region VARCHAR, a_status VARCHAR, a_name VARCHAR",
    "trades": "t_id INTEGER, t_acct INTEGER, t_state VARCHAR, t_amount INTEGER, t_qty INTEGER",
    "branches": "b_id INTEGER, b_acct INTEGER",
}
CATALOG = json.dumps({"tables": {name: {"columns": [c.split()[0] for c in cols.split(", ")]}
                                 for name, cols in SCHEMA.items()}})


def maybe(rng, value, p=0.1):
    return None if rng.random() < p else value


def data(rng):
    accounts = [(maybe(rng, i, 0.05), rng.choice(["n", "s", "e"]), rng.choice(["open", "closed"]), f"n{i}")
                for i in range(30)]
    trades = [(i, maybe(rng, rng.randrange(0, 34)), rng.choice(["F", "P"]), maybe(rng, rng.randrange(-60, 200)),
               maybe(rng, rng.randrange(0, 9))) for i in range(120)]
    branches = [(i, maybe(rng, rng.randrange(0, 34))) for i in range(20)]
    return {"accounts": accounts, "trades": trades, "branches": branches}


def load(con, rows, per_row="TRUE"):
    for name, cols in SCHEMA.items():
        source = name if name != "trades" else "trades_all"
        con.execute(f"CREATE TABLE {source} ({cols})")
        con.executemany(f"INSERT INTO {source} VALUES ({', '.join('?' * len(rows[name][0]))})", rows[name])
    con.execute(passing_copy_sql("trades", "trades_all", per_row))


def rewrite(requests):
    """The driver's answers: ("ok", sql, handled) / ("declined",) / ("error", message)."""
    text = "".join("\t".join(r) + "\n" for r in requests)
    proc = subprocess.run([str(tool_binary("subquery_strategies"))], input=text.encode(), capture_output=True,
                          timeout=120, check=True)
    answers = [tuple(line.split("\t")) for line in proc.stdout.decode().splitlines()]
    assert len(answers) == len(requests)
    return answers


def policy_field(constraint):
    return f"trades|{constraint}|REMOVE"


# ---- random queries with EXISTS and IN over trades

def inner_conditions(rng, qualifier):
    q = f"{qualifier}." if qualifier else ""
    conds = []
    if rng.random() < 0.5:
        conds.append(f"{q}t_state = '{rng.choice('FP')}'")
    if rng.random() < 0.3:
        conds.append(f"{q}t_qty > {rng.randrange(0, 6)}")
    if rng.random() < 0.2:
        conds.append(f"({q}t_amount < {rng.randrange(0, 150)} OR {q}t_qty IS NULL)")
    return conds


def exists_test(rng, outer):
    inner_alias = rng.choice([None, "x"])
    inner_key = rng.choice(["t_acct", "trades.t_acct"]) if inner_alias is None else "x.t_acct"
    outer_key = f"{outer}.a_id" if outer else "a_id"
    eq = rng.choice([f"{inner_key} = {outer_key}", f"{outer_key} = {inner_key}"])
    conds = inner_conditions(rng, inner_alias)
    conds.insert(rng.randrange(len(conds) + 1), eq)
    from_ = "trades" + (f" {inner_alias}" if inner_alias else "")
    return f"EXISTS (SELECT {rng.choice(['1', '*', 't_id'])} FROM {from_} WHERE {' AND '.join(conds)})"


def in_test(rng, outer):
    x = f"{outer}.a_id" if outer else "a_id"
    alias = rng.choice([None, "t"])
    q = f"{alias}." if alias else ""
    key = rng.choice([f"{q}t_acct", f"{q}t_acct AS k", f"{q}t_acct + 0"])
    from_ = "trades" + (f" {alias}" if alias else "")
    if rng.random() < 0.2:
        from_ += f" JOIN branches ON branches.b_acct = {q}t_acct"
    conds = inner_conditions(rng, alias)
    where = f" WHERE {' AND '.join(conds)}" if conds else ""
    distinct = "DISTINCT " if rng.random() < 0.2 else ""
    return f"{x} IN (SELECT {distinct}{key} FROM {from_}{where})"


def random_query(rng):
    outer = rng.choice([None, "a"])
    from_ = "accounts" + (" a" if outer else "")
    q = f"{outer}." if outer else ""
    tests = []
    if rng.random() < 0.4:
        tests.append(f"{q}a_status = 'open'")
    kinds = rng.choice([["exists"], ["in"], ["exists", "in"], ["in", "in"], ["exists", "exists"]])
    for kind in kinds:
        tests.insert(rng.randrange(len(tests) + 1), exists_test(rng, outer) if kind == "exists" else in_test(rng, outer))
    where = " AND ".join(tests)
    if rng.random() < 0.35:
        return f"SELECT {q}a_region, count(*), sum({q}a_id) FROM {from_} WHERE {where} GROUP BY {q}a_region"
    return f"SELECT {q}a_id, {q}a_name FROM {from_} WHERE {where}"


def run_oracle(connect, errors, seed):
    rng = random.Random(seed)
    rows = data(rng)
    queries = [random_query(rng) for _ in range(60)]
    differ, rewritten = [], 0
    for constraint, per_row in POLICIES:
        full, passing = connect(), connect()
        load(full, rows)
        load(passing, rows, per_row)
        catalog = rng.choice(["-", CATALOG])
        answers = rewrite([(policy_field(constraint), catalog, sql) for sql in queries])
        for sql, answer in zip(queries, answers):
            assert answer[0] in ("ok", "declined"), (sql, answer)
            if answer[0] != "ok":
                continue
            rewritten += 1
            want = outcome(passing, sql, errors)
            assert want[0] == "rows", (sql, want)
            got = outcome(full, answer[1], errors)
            if got != want:
                differ.append((constraint, sql, answer[1]))
    assert not differ, differ[:3]
    assert rewritten > len(queries) * len(POLICIES) * 0.4


def run_planner_oracle(connect, errors, seed, dialect=None):
    """The same queries through the planner's whole rewrite (EXISTS and IN
    rewrites where they apply, every other scope planned as usual). The
    average is left out: the planner reads avg(x) > c as a check of the whole
    table, not of rows."""
    veltrane = pytest.importorskip("veltrane")
    rng = random.Random(seed)
    rows = data(rng)
    queries = [random_query(rng) for _ in range(60)]
    differ, refused, compared = [], [], 0
    for constraint, per_row in POLICIES:
        if constraint.startswith("avg"):
            continue
        full, passing = connect(), connect()
        load(full, rows)
        load(passing, rows, per_row)
        planner = veltrane.PyPlanner()
        if rng.random() < 0.5:
            planner.sync_catalog(CATALOG)
        planner.register_policy_specs(json.dumps([{"sources": ["trades"], "constraint": constraint,
                                                   "on_fail": "REMOVE"}]))
        for sql in queries:
            try:
                rewritten = planner.transform_registered(sql, dialect=dialect)
            except veltrane.QuorvelRewriteError as error:
                refused.append((sql, str(error)))
                continue
            compared += 1
            if outcome(full, rewritten, errors) != outcome(passing, sql, errors):
                differ.append((constraint, sql, rewritten))
    assert not differ, differ[:3]
    # Until the derived-policy pass knows the join partners, an aggregating
    # SELECT that got one is refused (never run unchecked).
    unexpected = [r for r in refused if "derived table of an aggregating SELECT" not in r[1]]
    assert not unexpected, unexpected[:3]
    assert compared > len(queries) * 0.5


def test_duckdb_planner_gives_the_rows_over_passing_trades():
    duckdb = pytest.importorskip("duckdb")
    run_planner_oracle(duckdb.connect, duckdb.Error, 31)


def test_sqlite_planner_gives_the_rows_over_passing_trades():
    run_planner_oracle(lambda: sqlite3.connect(":memory:"), sqlite3.Error, 3131, "sqlite")


def test_duckdb_rewrites_give_the_rows_over_passing_trades():
    duckdb = pytest.importorskip("duckdb")
    run_oracle(duckdb.connect, duckdb.Error, 21)


def test_sqlite_rewrites_give_the_rows_over_passing_trades():
    run_oracle(lambda: sqlite3.connect(":memory:"), sqlite3.Error, 2121)


# ---- the printed forms

EXISTS_QUERY = ("SELECT a_region, count(*) FROM accounts WHERE a_status = 'open' AND "
                "EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id AND t_state = 'F') GROUP BY a_region")
IN_QUERY = "SELECT a_name FROM accounts WHERE a_id IN (SELECT t_acct FROM trades WHERE t_state = 'F')"


def test_printed_forms():
    (exists, in_) = rewrite([(policy_field("sum(t_amount) > 1000"), "-", EXISTS_QUERY),
                             (policy_field("sum(t_amount) > 1000"), "-", IN_QUERY)])
    assert exists == ("ok",
                      "SELECT a_region, count(*) FROM accounts JOIN (SELECT t_acct AS t_acct, max(trades.t_amount) "
                      "AS agg_0 FROM trades WHERE t_state = 'F' GROUP BY t_acct) AS exists_subquery ON a_id = "
                      "exists_subquery.t_acct WHERE a_status = 'open' AND exists_subquery.agg_0 > 1000 "
                      "GROUP BY a_region", "0")
    assert in_ == ("ok",
                   "SELECT a_name FROM accounts JOIN (SELECT in_subquery.t_acct AS __quorvel_filter_in_key_0, "
                   "max(in_subquery.__quorvel_filter_in_row_0) AS __quorvel_filter_in_metric_0 FROM "
                   "(SELECT t_acct, trades.t_amount AS __quorvel_filter_in_row_0 FROM (SELECT * FROM trades WHERE "
                   "trades.t_amount > 1000) AS trades WHERE t_state = 'F') "
                   "AS in_subquery GROUP BY in_subquery.t_acct) AS in_subquery ON a_id = "
                   "in_subquery.__quorvel_filter_in_key_0 WHERE in_subquery.__quorvel_filter_in_metric_0 > 1000", "0")


# ---- declined cases: left as written, and still enforced by the planner
# (or refused by it), which filters the subquery's rows in its own scope

DECLINED = [
    # (why, policies, query)
    ("operator < is not witnessed by max", [("min(trades.t_amount) < 30", "t_amount < 30")],
     "SELECT a_name FROM accounts WHERE a_id IN (SELECT t_acct FROM trades)"),
    ("operator = is not witnessed by max", [("sum(trades.t_amount) = 40", "t_amount = 40")],
     "SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id)"),
    ("a second policy on the EXISTS table",
     [("sum(trades.t_amount) > 100", "t_amount > 100"), ("max(trades.t_qty) >= 2", "t_qty >= 2")],
     "SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id)"),
    ("EXISTS over a join", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades JOIN branches ON b_acct = t_acct "
     "WHERE t_acct = a_id)"),
    ("EXISTS with a second correlated conjunct", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id AND t_qty < a_id)"),
    ("EXISTS subquery that groups", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE EXISTS (SELECT t_acct FROM trades WHERE t_acct = a_id GROUP BY t_acct "
     "HAVING count(*) > 1)"),
    ("EXISTS subquery with LIMIT 0", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id LIMIT 0)"),
    ("a metric that reads no column asks nothing of a key's rows", [("count(*) >= 2", "1 >= 2")],
     "SELECT a_name FROM accounts WHERE EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id AND t_state = 'F')"),
    ("an IN under a metric that reads no column", [("count(*) >= 2", "1 >= 2")],
     "SELECT a_name FROM accounts WHERE a_id IN (SELECT t_acct FROM trades WHERE t_state = 'F')"),
    ("NOT EXISTS", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE NOT EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id)"),
    ("EXISTS under OR", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE a_id < 3 OR EXISTS (SELECT 1 FROM trades WHERE t_acct = a_id)"),
    ("IN subquery that groups", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE a_id IN (SELECT t_acct FROM trades GROUP BY t_acct, t_state)"),
    ("NOT IN", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE a_id NOT IN (SELECT t_acct FROM trades WHERE t_acct IS NOT NULL)"),
    ("a bare wildcard would show the join's columns", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT * FROM accounts WHERE a_id IN (SELECT t_acct FROM trades)"),
    ("the IN operand's FROM item is not certain", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts, branches WHERE b_acct = a_id AND a_id IN (SELECT t_acct FROM trades)"),
    ("the policy reads two tables' rows through a threshold column",
     [("sum(trades.t_amount) > trades.t_qty", "t_amount > t_qty")],
     "SELECT a_name FROM accounts WHERE a_id IN (SELECT t_acct FROM trades)"),
    ("a self-joined IN source", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE a_id IN (SELECT p.t_acct FROM trades p JOIN trades q ON p.t_id = q.t_qty)"),
    # A derived table does not see the outer query (SQLite, PostgreSQL).
    ("an IN subquery reading a qualified outer column", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a.a_name FROM accounts AS a WHERE a.a_id IN (SELECT t_acct FROM trades WHERE t_qty < a.a_id)"),
    ("an IN subquery reading a bare outer column", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE a_id IN (SELECT t_acct FROM trades WHERE t_qty < a_id)"),
    ("an IN subquery's join reading an outer column", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a.a_name FROM accounts AS a WHERE a.a_id IN (SELECT t_acct FROM trades JOIN branches "
     "ON b_acct = a.a_id)"),
    # The subquery's own scope keeps a row whose source an outer join
    # null-extends: its key stays in the IN list.
    ("an IN subquery outer-joining its source", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE a_id IN (SELECT b_acct FROM branches LEFT JOIN trades ON t_acct = b_acct)"),
    ("an IN subquery right-joining its source", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a_name FROM accounts WHERE a_id IN (SELECT b_acct FROM trades RIGHT JOIN branches ON t_acct = b_acct)"),
    ("an IN subquery projecting an outer column", [("sum(trades.t_amount) > 100", "t_amount > 100")],
     "SELECT a.a_name FROM accounts AS a WHERE a.a_id IN (SELECT a.a_id FROM trades)"),
]


@pytest.mark.parametrize("why,policies,sql", DECLINED, ids=[d[0] for d in DECLINED])
def test_declined_and_still_enforced(why, policies, sql):
    duckdb = pytest.importorskip("duckdb")
    veltrane = pytest.importorskip("veltrane")
    (answer,) = rewrite([(";;".join(policy_field(c) for c, _ in policies), CATALOG, sql)])
    assert answer == ("declined",), why
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["trades"], "constraint": c, "on_fail": "REMOVE"}
                                              for c, _ in policies]))
    rows = data(random.Random(7))
    full, passing = duckdb.connect(), duckdb.connect()
    load(full, rows)
    load(passing, rows, " AND ".join(f"coalesce({p}, false)" for _, p in policies))
    try:
        rewritten = planner.transform_query(sql)
    except veltrane.QuorvelRewriteError:
        return  # refused: never run unfiltered
    assert rewritten != sql
    if "GROUP BY" in sql:
        return  # a grouping subquery's policies hold per group, not per row
    assert outcome(full, rewritten, duckdb.Error) == outcome(passing, sql, duckdb.Error), why
