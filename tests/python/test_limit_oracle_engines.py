"""Queries with LIMIT, OFFSET and FETCH under REMOVE policies, judged by
DuckDB, SQLite, PostgreSQL and ClickHouse (chDB) against the filtered copy:
the rewritten query over all the data gives exactly the rows the original
query gives over a copy from which the policy's violating rows (or, for an
aggregate constraint in a query that groups, the failing groups) were
removed. A query that orders by a unique key is compared in order, any
other as a multiset. The queries order by values the policy hides, skip
rows with OFFSET and FETCH, are DISTINCT (and DISTINCT ON), group with
HAVING, compute windows over rows and over groups, and hold LIMIT in
subqueries, derived tables and LATERAL joins.

Also: pairs of databases that differ only in the values of rows failing a
per-row policy (on both) give every rewritten query the same rows, and a
KILL policy stops a limited query exactly when a row it chose fails, with
sort keys the query does not return."""

import json
import random
import sqlite3

import pytest

from test_full_push_scopes import PgCon, PgError, pg_cluster  # noqa: F401
from test_subquery_strategies_oracle import SCHEMA, data

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

ROW_POLICY = ("trades.t_amount > 100", "t_amount > 100")
# (constraint, its per-row form, whether it aggregates)
POLICIES = [
    (ROW_POLICY[0], ROW_POLICY[1], False),
    ("sum(trades.t_amount + trades.t_qty) > 120", "t_amount + t_qty > 120", True),
    ("max(trades.t_qty) >= 4", "t_qty >= 4", True),
]

FEATURES = {
    "duckdb": {"fetch": False, "distinct_on": True, "lateral": True, "comma_limit": False},
    "sqlite": {"fetch": False, "distinct_on": False, "lateral": False, "comma_limit": True},
    "postgres": {"fetch": True, "distinct_on": True, "lateral": True, "comma_limit": False},
    "clickhouse": {"fetch": True, "distinct_on": False, "lateral": False, "comma_limit": False},
}


class ChCon:
    """A chDB database of its own, with the DB-API calls the tests use."""

    def __init__(self, session):
        self.session = session
        self.db = f"vt_limit_{id(self)}"
        self.rows = []
        session.query(f"CREATE DATABASE IF NOT EXISTS {self.db}")

    def execute(self, sql):
        self.session.query(f"USE {self.db}")
        text = self.session.query(sql, "JSONCompact").bytes().decode()
        self.rows = [tuple(r) for r in json.loads(text)["data"]] if text.strip() else []
        return self

    def fetchall(self):
        return self.rows


@pytest.fixture(scope="module")
def ch_session():
    """chDB keeps one ClickHouse per process while a session is open: the
    session is closed after the module, so that others start afresh."""
    session = pytest.importorskip("chdb.session").Session()
    yield session
    session.close()


CH_TYPES = {"INTEGER": "Nullable(Int64)", "VARCHAR": "Nullable(String)"}


def connect(name, request):
    if name == "duckdb":
        return duckdb.connect(), duckdb.Error
    if name == "sqlite":
        return sqlite3.connect(":memory:"), sqlite3.Error
    if name == "postgres":
        return PgCon(request.getfixturevalue("pg_cluster")), PgError
    return ChCon(request.getfixturevalue("ch_session")), Exception


def sql_value(v):
    if v is None:
        return "NULL"
    return f"'{v}'" if isinstance(v, str) else str(v)


def load(con, name, rows):
    """The tables of the schema; trades under trades_all too, which the
    oracle reads its filtered copies from."""
    for table, cols in list(SCHEMA.items()) + [("trades_all", SCHEMA["trades"])]:
        if name == "clickhouse":
            typed = ", ".join(f"{c.split()[0]} {CH_TYPES[c.split()[1]]}" for c in cols.split(", "))
            con.execute(f"CREATE TABLE {table} ({typed}) ENGINE = Memory")
        else:
            con.execute(f"CREATE TABLE {table} ({cols})")
        values = rows["trades" if table == "trades_all" else table]
        con.execute(f"INSERT INTO {table} VALUES " + ", ".join("(" + ", ".join(map(sql_value, r)) + ")"
                                                              for r in values))


def limit(rng, features, ordered):
    n, skip = rng.randrange(0, 10), rng.randrange(0, 5)
    form = rng.random()
    if ordered and features["fetch"] and form < 0.3:
        return f" OFFSET {skip} ROWS FETCH FIRST {n} ROWS ONLY"
    if features["comma_limit"] and form < 0.3:
        return f" LIMIT {skip}, {n}"
    return f" LIMIT {n}" + (f" OFFSET {skip}" if form < 0.6 else "")


def where(rng, q=""):
    return rng.choice(["", f" WHERE {q}t_state = 'F'", f" WHERE {q}t_qty > 2"])


# Sort keys the policy reads, or that only the hidden rows could decide.
HIDDEN_KEYS = ["{q}t_amount", "{q}t_amount % 7", "CASE WHEN {q}t_amount > 50 THEN 0 ELSE 1 END", "{q}t_qty"]


def hidden_key(rng, q=""):
    return rng.choice(HIDDEN_KEYS).format(q=q) + f" {rng.choice(['ASC', 'DESC'])} NULLS LAST"


# (shape, query, ordered, nested): queries over the rows of trades, with
# {w} a WHERE, {key} a sort key the policy hides, {lim} the query's row
# limit and {inner} a subquery's. `nested` when the policed read is in a
# subquery, a derived table or a LATERAL join (the per-row form filters it
# there).
ROW_SHAPES = [
    ("plain", "SELECT t_id, t_qty * 2 AS q2 FROM trades AS trades{w} ORDER BY {key}, t_id{lim}", True, False),
    ("join", "SELECT t.t_id, a.a_name FROM trades AS t JOIN accounts AS a ON a.a_id = t.t_acct{tw} "
     "ORDER BY {tkey}, t.t_id{lim}", True, False),
    ("window", "SELECT t_id, sum(t_amount) OVER (PARTITION BY t_acct) AS s, count(*) OVER () AS n, "
     "row_number() OVER (ORDER BY t_amount, t_id) AS r FROM trades AS trades{w} ORDER BY {window_order}{lim}",
     True, False),
    ("distinct", "SELECT DISTINCT t_acct FROM trades AS trades{w} ORDER BY t_acct NULLS FIRST{lim}", True, False),
    ("distinct_on", "SELECT DISTINCT ON (t_acct) t_acct, t_id FROM trades AS trades{w} "
     "ORDER BY t_acct NULLS FIRST, {key}, t_id{lim}", True, False),
    ("derived", "SELECT d.t_id FROM (SELECT t_id, t_amount FROM trades AS trades ORDER BY {key}, t_id{inner}) AS d "
     "ORDER BY d.t_id", True, True),
    ("count", "SELECT count(*) AS n FROM (SELECT t_id FROM trades AS trades ORDER BY {key}, t_id{inner}) AS d",
     True, True),
    ("in", "SELECT a_id FROM accounts WHERE a_id IN (SELECT t_acct FROM trades AS trades ORDER BY {key}, t_id{inner}) "
     "ORDER BY a_id{lim}", False, True),
    ("lateral", "SELECT a.a_id, l.t_id FROM accounts AS a, LATERAL (SELECT t_id FROM trades AS trades "
     "WHERE trades.t_acct = a.a_id ORDER BY {key}, t_id LIMIT {one}) AS l ORDER BY a.a_id, l.t_id{lim}", False, True),
]


def row_query(rng, features):
    """(query, ordered, nested), of a shape the engine runs."""
    shapes = [s for s in ROW_SHAPES if features.get(s[0], True)]
    _, template, ordered, nested = rng.choice(shapes)
    key = hidden_key(rng)
    sql = template.format(w=where(rng), tw=where(rng, "t."), key=key, tkey=hidden_key(rng, "t."),
                          window_order=rng.choice(["t_id", "r, t_id", key + ", t_id"]),
                          lim=limit(rng, features, True), inner=limit(rng, features, True), one=rng.randrange(1, 3))
    return sql, ordered, nested


def group_query(rng, features):
    """(query, WHERE of its groups): a query grouping trades by t_acct."""
    w = where(rng)
    lim = limit(rng, features, True)
    having = rng.choice(["", " HAVING count(*) > 1"])
    if rng.random() < 0.4:
        return (f"SELECT t_acct, sum(t_qty) AS s, max(sum(t_qty)) OVER (ORDER BY t_acct ROWS BETWEEN 1 PRECEDING "
                f"AND 1 PRECEDING) AS prev, count(*) OVER () AS groups FROM trades AS trades{w} GROUP BY t_acct"
                f"{having} ORDER BY t_acct NULLS FIRST{lim}"), w
    order = rng.choice(["n DESC", "sum(t_amount) DESC NULLS LAST", "max(t_amount) % 5", "t_acct"])
    return (f"SELECT t_acct, count(*) AS n FROM trades AS trades{w} GROUP BY t_acct{having} "
            f"ORDER BY {order}, t_acct NULLS FIRST{lim}"), w


def planner(constraint, on_fail="REMOVE"):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["trades"], "constraint": constraint, "on_fail": on_fail}]))
    return p


def rows_of(con, sql, ordered):
    rows = [tuple(r) for r in con.execute(sql).fetchall()]
    return rows if ordered else sorted(rows, key=repr)


def filtered(sql, copy):
    return sql.replace("trades AS ", f"({copy}) AS ")


ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]


@pytest.mark.parametrize("name", ENGINES)
def test_limited_queries_choose_among_the_passing_rows(name, request):
    rng = random.Random(33 + ENGINES.index(name))
    con, errors = connect(name, request)
    load(con, name, data(rng))
    features = FEATURES[name]
    compared = 0
    for constraint, per_row, over_groups in POLICIES:
        p = planner(constraint)
        row_copy = f"SELECT * FROM trades_all WHERE coalesce({per_row}, false)"
        cases = [(row_query(rng, features), None) for _ in range(14)]
        if over_groups:
            cases += [((sql, True, False), w) for sql, w in (group_query(rng, features) for _ in range(10))]
        else:
            cases += [((sql, True, False), None) for sql, _ in (group_query(rng, features) for _ in range(6))]
        for (sql, ordered, nested), group_where in cases:
            if nested and over_groups:
                continue
            copy = row_copy
            if group_where is not None:
                # The rows of the groups whose constraint holds.
                copy = (f"SELECT * FROM trades_all WHERE t_acct IN (SELECT t_acct FROM trades_all{group_where} "
                        f"GROUP BY t_acct HAVING coalesce({constraint.replace('trades.', '')}, false))")
                if rows_of(con, f"SELECT count(*) FROM trades_all{group_where} GROUP BY t_acct HAVING t_acct IS NULL "
                                f"AND coalesce({constraint.replace('trades.', '')}, false)", False):
                    copy += " OR t_acct IS NULL"
            rewritten = p.transform_registered(sql, dialect=name)
            want = rows_of(con, filtered(sql, copy), ordered)
            assert rows_of(con, rewritten, ordered) == want, (constraint, sql, rewritten)
            compared += 1
    assert compared >= 40


def hidden_variant(rng, rows, per_row_test):
    """The same data, with every value but the key of each trade that fails
    the policy drawn anew among failing values."""
    out = dict(rows)
    trades = []
    for t_id, acct, state, amount, qty in rows["trades"]:
        if per_row_test(amount):
            trades.append((t_id, acct, state, amount, qty))
        else:
            trades.append((t_id, rng.choice([None, rng.randrange(0, 34)]), rng.choice(["F", "P"]),
                           rng.choice([None, rng.randrange(-60, 101)]), rng.choice([None, rng.randrange(0, 9)])))
    out["trades"] = trades
    return out


@pytest.mark.parametrize("name", ["duckdb", "sqlite"])
def test_hidden_rows_never_change_what_a_limited_query_returns(name, request):
    rng = random.Random(3300 + len(name))
    rows = data(rng)
    passes = lambda amount: amount is not None and amount > 100  # noqa: E731
    first, _ = connect(name, request)
    second, _ = connect(name, request)
    load(first, name, rows)
    load(second, name, hidden_variant(rng, rows, passes))
    assert first.execute("SELECT count(*) FROM trades WHERE t_amount > 100").fetchall() == \
        second.execute("SELECT count(*) FROM trades WHERE t_amount > 100").fetchall()
    p = planner(ROW_POLICY[0])
    features = FEATURES[name]
    for _ in range(40):
        sql, ordered, _ = row_query(rng, features) if rng.random() < 0.7 else (group_query(rng, features)[0], True, 0)
        rewritten = p.transform_registered(sql, dialect=name)
        assert rows_of(first, rewritten, ordered) == rows_of(second, rewritten, ordered), (sql, rewritten)
    # The probe of the issue: one hidden value decides nothing.
    probe = ("SELECT t_id FROM trades WHERE t_id IN (1, 2, 3) ORDER BY CASE WHEN t_id = 1 AND t_amount = 50 "
             "THEN 0 ELSE 1 END, t_id DESC LIMIT 1")
    rewritten = p.transform_registered(probe, dialect=name)
    assert first.execute(rewritten).fetchall() == second.execute(rewritten).fetchall()


def kill_connection():
    con = duckdb.connect()
    rows = data(random.Random(7))
    load(con, "duckdb", rows)

    def kill():
        raise RuntimeError("policy violated")

    con.create_function("quorvel_kill", kill, [], "BOOLEAN", side_effects=True)
    return con


def test_kill_fires_exactly_when_a_chosen_row_fails():
    """The query chooses its rows by keys it does not return; the kill fires
    when one of them fails, and otherwise the rows come back in order."""
    con = kill_connection()
    p = planner("trades.t_amount > -40", "KILL")
    rng = random.Random(3301)
    fired = kept = 0
    for _ in range(40):
        key = hidden_key(rng)
        lim = limit(rng, FEATURES["duckdb"], True)
        sql = rng.choice([f"SELECT t_id, t_qty FROM trades ORDER BY {key}, t_id{lim}",
                          f"SELECT t.t_id, a.a_name FROM trades AS t JOIN accounts AS a ON a.a_id = t.t_acct "
                          f"ORDER BY {key.replace('t_', 't.t_')}, t.t_id{lim}",
                          f"SELECT t_qty FROM trades ORDER BY {key}, t_id{lim}"])
        rewritten = p.transform_registered(sql)
        probe = sql.replace("SELECT t_id, t_qty", "SELECT t_id").replace("SELECT t.t_id, a.a_name", "SELECT t.t_id") \
            .replace("SELECT t_qty", "SELECT t_id")
        chosen = [r[0] for r in con.execute(probe).fetchall()]
        fails = bool(chosen) and con.execute(
            f"SELECT count(*) FROM trades WHERE t_id IN ({', '.join(map(str, chosen))}) "
            "AND (t_amount > -40) IS NOT TRUE").fetchall()[0][0] > 0
        if fails:
            with pytest.raises(duckdb.Error, match="policy violated"):
                con.execute(rewritten).fetchall()
            fired += 1
        else:
            assert con.execute(rewritten).fetchall() == con.execute(sql).fetchall(), (sql, rewritten)
            kept += 1
    assert fired and kept


def test_a_udf_repairs_the_chosen_rows_in_the_query_order():
    """Sort keys that are not output columns go past the UDF unjudged: the
    chosen rows come back in the query's order, the failing ones repaired."""
    con = kill_connection()
    con.create_function("fix_qty", lambda q: -1, ["BIGINT"], "BIGINT", null_handling="special")
    p = planner("trades.t_amount > 0", "UDF fix_qty")
    for sql in ("SELECT t_qty FROM trades ORDER BY t_amount NULLS FIRST, t_id LIMIT 8",
                "SELECT t_qty FROM trades ORDER BY t_amount % 7, t_id LIMIT 6 OFFSET 2",
                "SELECT t_qty FROM trades ORDER BY t_qty, t_id LIMIT 12"):
        rewritten = p.transform_registered(sql)
        probe = sql.replace("SELECT t_qty", "SELECT t_qty, (t_amount > 0) IS TRUE")
        want = [(q if ok else -1,) for q, ok in con.execute(probe).fetchall()]
        assert any(q == -1 for (q,) in want), "the case needs a failing chosen row"
        assert con.execute(rewritten).fetchall() == want, rewritten


# Windows over groups: no failing group's value reaches the output through
# a window, with or without LIMIT. Under REMOVE the rows are those over the
# data without the failing groups; under KILL any failing group stops the
# query, even one the limit or QUALIFY leaves out. (query, whether it groups)
WINDOW_QUERIES = [
    "SELECT t_acct, sum(t_amount) AS s, lag(sum(t_amount)) OVER (ORDER BY t_acct) AS prev FROM trades "
    "GROUP BY t_acct ORDER BY t_acct NULLS FIRST LIMIT 10",
    "SELECT t_acct, sum(sum(t_amount)) OVER () AS total, count(*) OVER () AS groups FROM trades GROUP BY t_acct "
    "ORDER BY t_acct NULLS FIRST LIMIT 3",
    "SELECT t_acct, sum(sum(t_amount)) OVER () AS total FROM trades GROUP BY t_acct ORDER BY t_acct NULLS FIRST",
    "SELECT t_acct, count(*) OVER () AS groups FROM trades GROUP BY t_acct QUALIFY t_acct = 3",
    "SELECT t_acct, lead(max(t_qty)) OVER (ORDER BY t_acct) AS nxt FROM trades GROUP BY t_acct "
    "ORDER BY t_acct NULLS FIRST LIMIT 4 OFFSET 2",
]
GROUP_POLICY = "sum(trades.t_amount) > 300"


@pytest.mark.parametrize("sql", WINDOW_QUERIES)
def test_windows_never_read_a_failing_group(sql):
    con = kill_connection()
    failing = con.execute(f"SELECT count(*) FROM (SELECT t_acct FROM trades GROUP BY t_acct "
                          f"HAVING ({GROUP_POLICY.replace('trades.', '')}) IS NOT TRUE)").fetchall()[0][0]
    assert failing > 0, "the data need a failing group"
    copy = (f"SELECT * FROM trades WHERE coalesce(t_acct, -1) IN (SELECT coalesce(t_acct, -1) FROM trades "
            f"GROUP BY t_acct HAVING {GROUP_POLICY.replace('trades.', '')})")
    removed = planner(GROUP_POLICY).transform_registered(sql)
    ordered = "ORDER BY" in sql
    assert rows_of(con, removed, ordered) == rows_of(con, sql.replace("FROM trades", f"FROM ({copy}) AS trades"),
                                                     ordered), removed
    killed = planner(GROUP_POLICY, "KILL").transform_registered(sql)
    with pytest.raises(duckdb.Error, match="policy violated"):
        con.execute(killed).fetchall()


@pytest.mark.parametrize("sql", ["SELECT t_id, sum(t_amount) OVER () AS s FROM trades",
                                 "SELECT t_id, row_number() OVER (ORDER BY t_amount) AS r FROM trades LIMIT 3",
                                 "SELECT t_acct, lag(sum(t_qty)) OVER (ORDER BY t_acct) AS p FROM trades "
                                 "GROUP BY t_acct"])
def test_a_udf_over_windows_is_refused(sql):
    # A window reads the failing row's values into the passing rows, which a
    # repair of the failing row afterwards would leave.
    for constraint in ("trades.t_amount > 0", GROUP_POLICY):
        if "GROUP BY" not in sql and constraint == GROUP_POLICY:
            continue
        with pytest.raises(veltrane.QuorvelRewriteError, match="window functions"):
            planner(constraint, "UDF fix_row").transform_registered(sql)
