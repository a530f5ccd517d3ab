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
import re
import sqlite3

import pytest

from policy_hunt import BoolOr, kill_window
from test_full_push_scopes import PgCon, PgError
from test_subquery_strategies_oracle import SCHEMA, data
from engines import CLICKHOUSE_KILL, duckdb_kill, is_kill_error, planner as make_planner, POSTGRES_KILL, sqlite_kill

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
    "duckdb": {"fetch": False, "distinct_on": True, "lateral": True, "comma_limit": False, "ties": None},
    "sqlite": {"fetch": False, "distinct_on": False, "lateral": False, "comma_limit": True, "ties": None},
    "postgres": {"fetch": True, "distinct_on": True, "lateral": True, "comma_limit": False, "ties": "fetch"},
    "clickhouse": {"fetch": True, "distinct_on": False, "lateral": False, "comma_limit": True, "ties": "limit"},
}


class ChCon:
    """A chDB database of its own, with the DB-API calls the tests use."""

    databases = 0

    def __init__(self, session):
        # A number of its own: an id() is reused once the object is gone,
        # while its database lives on in the session.
        ChCon.databases += 1
        self.session = session
        self.db = f"vt_limit_{ChCon.databases}"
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


def ties_limit(rng, features):
    """A row limit that takes every row tied with the last one it chose, in
    each form the engine writes it (FETCH ... WITH TIES, and ClickHouse's
    LIMIT ... WITH TIES)."""
    n, skip = rng.randrange(1, 8), rng.randrange(0, 4)
    forms = [f" FETCH FIRST {n} ROWS WITH TIES", f" OFFSET {skip} ROWS FETCH FIRST {n} ROWS WITH TIES"]
    if features["ties"] == "limit":
        forms += [f" LIMIT {n} WITH TIES", f" LIMIT {skip}, {n} WITH TIES", f" LIMIT {n} OFFSET {skip} WITH TIES"]
    return rng.choice(forms)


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
    # sort keys with ties, all of whose rows the limit takes
    ("ties", "SELECT t_id, t_qty FROM trades AS trades{w} ORDER BY {key}{ties}", False, False),
    ("ties", "SELECT d.t_id FROM (SELECT t_id, t_amount FROM trades AS trades ORDER BY {key}{ties}) AS d",
     False, True),
]


def row_query(rng, features):
    """(query, ordered, nested), of a shape the engine runs."""
    shapes = [s for s in ROW_SHAPES if features.get(s[0], True)]
    _, template, ordered, nested = rng.choice(shapes)
    key = hidden_key(rng)
    sql = template.format(w=where(rng), tw=where(rng, "t."), key=key, tkey=hidden_key(rng, "t."),
                          window_order=rng.choice(["t_id", "r, t_id", key + ", t_id"]),
                          lim=limit(rng, features, True), inner=limit(rng, features, True), one=rng.randrange(1, 3),
                          ties=ties_limit(rng, features) if "{ties}" in template else "")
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
    return make_planner(("trades", constraint, on_fail))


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
    return duckdb_kill(con)


def a_chosen_row_fails(con, key, chosen):
    """Whether a trade whose `key` is among the chosen values (NULL
    included) fails the policy `t_amount > -40`."""
    known = [str(k) for k in chosen if k is not None]
    among = " OR ".join(([f"{key} IN ({', '.join(known)})"] if known else []) +
                        ([f"{key} IS NULL"] if None in chosen else []))
    return bool(among) and con.execute(
        f"SELECT count(*) FROM trades WHERE ({among}) AND (t_amount > -40) IS NOT TRUE").fetchall()[0][0] > 0


def test_kill_fires_exactly_when_a_chosen_row_fails():
    """The query chooses its rows by keys it does not return; the kill fires
    when one of them (or one its offset skips) fails, and otherwise the rows
    come back in order."""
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
        fails = a_chosen_row_fails(con, "t_id", [r[0] for r in con.execute(judged_window(probe)).fetchall()])
        if fails:
            with pytest.raises(duckdb.Error, match="policy violated"):
                con.execute(rewritten).fetchall()
            fired += 1
        else:
            assert con.execute(rewritten).fetchall() == con.execute(sql).fetchall(), (sql, rewritten)
            kept += 1
    assert fired and kept


def judged_window(sql):
    """The query keeping the rows a check of its limit judges: those it
    chooses and those its OFFSET skips (the first OFFSET + LIMIT rows; a
    limit of no rows reads none)."""
    match = re.search(r" LIMIT (\d+)(?: OFFSET (\d+))?$", sql)
    count = int(match.group(1))
    return sql[:match.start()] + f" LIMIT {count + int(match.group(2) or 0) if count else 0}"


def test_a_relation_udf_judges_the_chosen_rows_only():
    """The limit chooses first; the function is handed whether a row the limit
    chooses or its offset skips fails (the rows are returned only when none
    does), however many rows the query reads beyond the limit fail; the rows
    come back in order."""
    con = kill_connection()
    con.execute("CREATE MACRO pass_clean(v) AS NOT coalesce(v, true)")
    p = planner("trades.t_amount > -40", "RELATION UDF pass_clean")
    rng = random.Random(3302)
    emptied = kept = 0
    for _ in range(40):
        lim = limit(rng, FEATURES["duckdb"], True)
        direction = rng.choice(["", " DESC"])
        sql = rng.choice([f"SELECT t_id, t_qty FROM trades ORDER BY t_qty{direction}, t_id{lim}",
                          f"SELECT t_id, t_amount AS a FROM trades WHERE t_qty > 1 ORDER BY a{direction}, t_id{lim}",
                          f"SELECT t_acct, count(*) AS n FROM trades GROUP BY t_acct ORDER BY n{direction}, t_acct{lim}"])
        rewritten = p.transform_registered(sql)
        # (the outer query skips and counts again only under an OFFSET)
        outside = rewritten.rsplit(")", 1)[-1]
        assert ("LIMIT" in outside) == (" OFFSET " in sql) and "FETCH" not in outside, rewritten
        key = "t_acct" if sql.startswith("SELECT t_acct") else "t_id"
        fails = a_chosen_row_fails(con, key, [r[0] for r in con.execute(judged_window(sql)).fetchall()])
        got = con.execute(rewritten).fetchall()
        if fails:
            assert got == [], (sql, rewritten)
            emptied += 1
        else:
            assert got == con.execute(sql).fetchall(), (sql, rewritten)
            kept += 1
    assert emptied and kept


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


# ---- dimension policies judging the limited rows
#
# The policy reads trades' account as a dimension: the dimension is joined
# into the limited query and the columns the check needs leave it as hidden
# columns. KILL fires exactly when a row (or group) the query chose fails;
# a UDF repairs exactly the failing chosen rows; the rows otherwise are the
# query's own, in its order, without a column more.

DIM_CATALOG = json.dumps({
    "tables": {**{name: {"columns": [c.split()[0] for c in cols.split(", ")]} for name, cols in SCHEMA.items()},
               "caps": {"columns": ["cap"], "row_count": 1}},
    "unique_columns": [["accounts", "a_id"]]})
OPEN_ACCOUNT = "t_acct IN (SELECT a_id FROM accounts WHERE a_status = 'open')"
# (policy fields, the per-row form of the constraint over trades, its form
# over a group of trades, or None where the constraint cannot judge groups)
DIM_POLICIES = {
    "linked": ({"constraint": "max(a.a_status) = 'open' AND a.a_id = max(trades.t_acct)",
                "dimensions": ["accounts"], "dimension_aliases": {"a": "accounts"}}, OPEN_ACCOUNT, None),
    # A dimension subquery whose columns are named like trades' own: the
    # query's bare names keep reading trades.
    "same names": ({"constraint": "max(d.t_state) = 'open' AND d.t_acct = max(trades.t_acct)",
                    "dimension_queries": {"d": "SELECT a_id AS t_acct, a_status AS t_state FROM accounts"}},
                   OPEN_ACCOUNT, None),
    # Under a quoted name that only quotes keep apart from its table's.
    "quoted": ({"constraint": 'max("Acc".a_status) = \'open\' AND "Acc".a_id = max(trades.t_acct)',
                "dimensions": ["accounts"], "dimension_aliases": {'"Acc"': "accounts"}}, OPEN_ACCOUNT, None),
    "one row": ({"constraint": "max(trades.t_amount) <= max(caps.cap)", "dimensions": ["caps"]},
                "t_amount <= 150", "max(t_amount) <= 150"),
}

# (query, the probe giving the chosen rows' t_id, or the chosen groups'
# t_acct, in order, and whether it groups)
DIM_QUERIES = [
    ("SELECT t_qty FROM trades ORDER BY {key}, t_id{lim}", "SELECT t_id FROM trades ORDER BY {key}, t_id{lim}",
     False),
    ("SELECT t_id, t_qty FROM trades WHERE t_state = 'F' ORDER BY t_state, {key}, t_id{lim}",
     "SELECT t_id FROM trades WHERE t_state = 'F' ORDER BY t_state, {key}, t_id{lim}", False),
    ("SELECT t_amount % 7 AS m, t_qty FROM trades ORDER BY t_acct NULLS LAST, t_id{lim}",
     "SELECT t_id FROM trades ORDER BY t_acct NULLS LAST, t_id{lim}", False),
    ("SELECT t.t_qty, b.b_id FROM trades AS t JOIN branches AS b ON b.b_acct = t.t_acct "
     "ORDER BY {tkey}, t.t_id, b.b_id{lim}",
     "SELECT t.t_id FROM trades AS t JOIN branches AS b ON b.b_acct = t.t_acct ORDER BY {tkey}, t.t_id, b.b_id{lim}",
     False),
    # A limited query that another one reads is checked where its table is
    # read, before the limit: every row it reads is judged (none under a
    # limit that chooses none, which the engines never read for).
    ("SELECT d.t_id FROM (SELECT t_id FROM trades ORDER BY {key}, t_id{lim}) AS d ORDER BY d.t_id",
     "SELECT t_id FROM trades WHERE EXISTS (SELECT 1 FROM (SELECT t_id FROM trades ORDER BY {key}, t_id{lim}) AS d)",
     False),
    ("SELECT t_acct, count(*) AS n FROM trades GROUP BY t_acct ORDER BY n DESC, t_acct NULLS FIRST{lim}",
     "SELECT t_acct FROM trades GROUP BY t_acct ORDER BY count(*) DESC, t_acct NULLS FIRST{lim}", True),
    ("SELECT t_state, sum(t_qty) AS s FROM trades GROUP BY t_state ORDER BY t_state{lim}",
     "SELECT t_state FROM trades GROUP BY t_state ORDER BY t_state{lim}", True),
]
DIM_ENGINES = ["duckdb", "sqlite", "postgres"]


def dim_planner(fields, on_fail):
    return make_planner({"sources": ["trades"], "on_fail": on_fail, **fields}, catalog=DIM_CATALOG)


def define_actions(con, name):
    con.execute("CREATE TABLE caps (cap INTEGER)" if name != "clickhouse" else
                "CREATE TABLE caps (cap Nullable(Int64)) ENGINE = Memory")
    con.execute("INSERT INTO caps VALUES (150)")

    if name == "duckdb":
        duckdb_kill(con)
        con.create_function("fix_qty", lambda q: -1, ["INTEGER"], "INTEGER", null_handling="special")
    elif name == "sqlite":
        sqlite_kill(con)
        con.create_function("fix_qty", 1, lambda q: -1)
    elif name == "clickhouse":
        # (no kill: ClickHouse folds the constant throwIf of a lambda and
        # throws whether the check passes or not)
        con.execute("CREATE FUNCTION IF NOT EXISTS fix_qty AS (q) -> -1")
    else:
        con.execute(POSTGRES_KILL)
        con.execute("CREATE FUNCTION fix_qty(integer) RETURNS integer AS 'SELECT -1' LANGUAGE sql")


def define_relation_udf(con, name):
    """pass_clean lets the rows through only when none violates."""
    if name == "duckdb":
        con.execute("CREATE MACRO pass_clean(v) AS NOT coalesce(v, true)")
    elif name == "sqlite":
        con.create_function("pass_clean", 1, lambda v: 0 if v is None or v else 1)
        con.create_aggregate("bool_or", 1, BoolOr)  # the host provides bool_or
    else:
        con.execute("CREATE FUNCTION pass_clean(boolean) RETURNS boolean AS 'SELECT NOT coalesce($1, true)' "
                    "LANGUAGE sql")


def dim_connection(name, request, rows):
    con, errors = connect(name, request)
    load(con, name, rows)
    define_actions(con, name)
    return con, errors


def passing_keys(con, per_row, per_group, grouped, key):
    """The keys (t_id, or a group's key) whose rows pass, as text."""
    if grouped:
        sql = (f"SELECT {key}, CASE WHEN coalesce({per_group}, false) THEN 1 ELSE 0 END FROM trades "
               f"GROUP BY {key}")
    else:
        sql = f"SELECT t_id, CASE WHEN coalesce({per_row}, false) THEN 1 ELSE 0 END FROM trades"
    return {str(k) for k, ok in con.execute(sql).fetchall() if str(ok) == "1"}


def dim_cases(rng, features):
    for template, probe, grouped in DIM_QUERIES:
        for _ in range(3):
            key, tkey, lim = hidden_key(rng), hidden_key(rng, "t."), limit(rng, features, True)
            yield template.format(key=key, tkey=tkey, lim=lim), probe.format(key=key, tkey=tkey, lim=lim), grouped


def dim_setup(seed, name, policy, on_fail, request):
    """A generator, a database of the engine's and a planner under the policy."""
    rng = random.Random(seed + ENGINES.index(name) * 10 + list(DIM_POLICIES).index(policy))
    con, errors = dim_connection(name, request, data(rng))
    return rng, con, errors, dim_planner(DIM_POLICIES[policy][0], on_fail)


def outcome(con, errors, sql):
    try:
        return "rows", [tuple(map(str, r)) for r in con.execute(sql).fetchall()]
    except errors as error:
        # (SQLite does not pass on the function's own message)
        assert is_kill_error(error), (sql, error)
        return "killed", None


@pytest.mark.parametrize("policy", list(DIM_POLICIES))
@pytest.mark.parametrize("name", DIM_ENGINES)
def test_a_kill_with_dimensions_judges_the_chosen_rows(name, policy, request):
    rng, con, errors, p = dim_setup(3400, name, policy, "KILL", request)
    _, per_row, per_group = DIM_POLICIES[policy]
    seen = set()
    for sql, probe, grouped in dim_cases(rng, FEATURES[name]):
        if grouped and per_group is None:
            continue
        rewritten = p.transform_registered(sql, dialect=name)
        # (under an OFFSET the window a KILL judges holds the skipped rows)
        chosen = [str(r[0]) for r in con.execute(kill_window(probe)).fetchall()]
        group_key = probe.split()[1] if grouped else None
        passing = passing_keys(con, per_row, per_group, grouped, group_key)
        fails = any(k not in passing for k in chosen)
        got = outcome(con, errors, rewritten)
        want = ("killed", None) if fails else outcome(con, errors, sql)
        assert got == want, (sql, rewritten)
        seen.add(fails)
    assert seen == {True, False}


@pytest.mark.parametrize("policy", list(DIM_POLICIES))
@pytest.mark.parametrize("name", DIM_ENGINES + ["clickhouse"])
def test_a_udf_with_dimensions_repairs_the_failing_chosen_rows(name, policy, request):
    rng, con, errors, p = dim_setup(3500, name, policy, "UDF fix_qty", request)
    passing = passing_keys(con, DIM_POLICIES[policy][1], None, False, None)
    repaired = 0
    for _ in range(8):
        key, lim = hidden_key(rng), limit(rng, FEATURES[name], True)
        # (psql prints a row of one NULL as an empty line, which reads as no row)
        sql = f"SELECT t_qty FROM trades WHERE t_qty IS NOT NULL ORDER BY {key}, t_id{lim}"
        rewritten = p.transform_registered(sql, dialect=name)
        chosen = con.execute(sql.replace("SELECT t_qty", "SELECT t_id, t_qty")).fetchall()
        want = [(str(q) if str(i) in passing else "-1",) for i, q in chosen]
        assert outcome(con, errors, rewritten) == ("rows", want), (sql, rewritten)
        repaired += sum(1 for (q,) in want if q == "-1")
    assert repaired


@pytest.mark.parametrize("name, on_fail", [("postgres", "KILL"), ("postgres", "UDF fix_qty"),
                                           ("clickhouse", "UDF fix_qty")])
def test_actions_judge_every_row_a_limit_with_ties_chooses(name, on_fail, request):
    """The rows tied with the last one chosen are chosen too: a KILL fires
    when one of the chosen rows fails, a UDF repairs each failing one."""
    rng = random.Random(3700 + len(name) + len(on_fail))
    con, errors = dim_connection(name, request, data(rng))
    per_row = "t_amount > -40"
    p = planner(f"trades.{per_row}", on_fail)
    passing = passing_keys(con, per_row, None, False, None)
    seen = set()
    for _ in range(10):
        # (psql prints a row of one NULL as an empty line, which reads as no row)
        sql = (f"SELECT t_qty FROM trades WHERE t_qty IS NOT NULL ORDER BY {hidden_key(rng)}"
               f"{ties_limit(rng, FEATURES[name])}")
        rewritten = p.transform_registered(sql, dialect=name)
        chosen = con.execute(sql.replace("SELECT t_qty", "SELECT t_id, t_qty")).fetchall()
        window = con.execute(kill_window(sql).replace("SELECT t_qty", "SELECT t_id, t_qty")).fetchall()
        fails = any(str(i) not in passing for i, _ in (window if on_fail == "KILL" else chosen))
        got = outcome(con, errors, rewritten)
        if got[0] == "rows":
            got = ("rows", sorted(got[1]))
        if on_fail == "UDF fix_qty":
            want = ("rows", sorted((str(q) if str(i) in passing else "-1",) for i, q in chosen))
        else:
            want = ("killed", None) if fails else ("rows", sorted((str(q),) for _, q in chosen))
        assert got == want, (sql, rewritten)
        seen.add(fails)
    assert seen == {True, False}


def hidden_dimension_variant(rng, rows):
    """The same trades; every account that fails the policy (not open) gets
    new failing values, and every account other values it is not judged by."""
    accounts = []
    for a_id, region, status, name in rows["accounts"]:
        if status != "open":
            status = rng.choice(["closed", "frozen", None])
        accounts.append((a_id, rng.choice(["n", "s", "e", None]), status, name))
    return {**rows, "accounts": accounts}


@pytest.mark.parametrize("on_fail", ["KILL", "UDF fix_qty"])
@pytest.mark.parametrize("name", ["duckdb", "sqlite"])
def test_hidden_dimension_values_never_change_what_a_limited_query_returns(name, on_fail, request):
    rng = random.Random(3600 + len(name) + len(on_fail))
    rows = data(rng)
    first, errors = dim_connection(name, request, rows)
    second, _ = dim_connection(name, request, hidden_dimension_variant(rng, rows))
    for policy in ("linked", "same names"):
        p = dim_planner(DIM_POLICIES[policy][0], on_fail)
        for sql, _, grouped in dim_cases(rng, FEATURES[name]):
            if grouped or (on_fail != "KILL" and not sql.startswith("SELECT t_qty FROM")):
                continue
            rewritten = p.transform_registered(sql, dialect=name)
            assert outcome(first, errors, rewritten) == outcome(second, errors, rewritten), (sql, rewritten)


# A dimension column read outside an aggregate (the link of the dimension to
# its source) has no one value for a group: a SELECT that groups is refused,
# limited or not, under any action, instead of an engine refusing the HAVING
# or reading the column from any one row of the group (SQLite does).
GROUPED_QUERIES = [
    "SELECT t_acct, count(*) AS n FROM trades GROUP BY t_acct ORDER BY t_acct LIMIT 3",
    "SELECT t_acct, count(*) AS n FROM trades GROUP BY t_acct",
    "SELECT count(*) AS n FROM trades LIMIT 1",
]


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL", "UDF fix_qty", "RELATION UDF judge"])
@pytest.mark.parametrize("policy", ["linked", "same names", "quoted"])
@pytest.mark.parametrize("sql", GROUPED_QUERIES)
def test_a_dimension_link_cannot_judge_groups(sql, policy, on_fail):
    p = dim_planner(DIM_POLICIES[policy][0], on_fail)
    for dialect in ("duckdb", "sqlite"):
        with pytest.raises(veltrane.QuorvelRewriteError, match="outside an aggregate.*cannot judge"):
            p.transform_registered(sql, dialect=dialect)


RELATION_QUERIES = [
    "SELECT t_id, t_qty FROM trades WHERE t_acct IN (SELECT a_id FROM accounts) ORDER BY t_id{lim}",
    "SELECT t_id, t_state FROM trades WHERE t_acct IN (SELECT a_id FROM accounts) AND t_qty > 2 "
    "ORDER BY t_state, t_id{lim}",
]


@pytest.mark.parametrize("policy", ["linked", "same names"])
@pytest.mark.parametrize("name", DIM_ENGINES)
def test_a_relation_udf_with_dimensions_judges_a_limited_query(name, policy, request):
    """No rows when a chosen row fails; the query's rows when none of the
    rows it reads does (every account open)."""
    rng = random.Random(3700 + DIM_ENGINES.index(name))
    rows = data(rng)
    clean = {**rows, "accounts": [(a, r, "open", n) for a, r, _, n in rows["accounts"]]}
    p = dim_planner(DIM_POLICIES[policy][0], "RELATION UDF pass_clean")
    _, per_row, _ = DIM_POLICIES[policy]
    for variant in (rows, clean):
        con, errors = dim_connection(name, request, variant)
        define_relation_udf(con, name)
        passing = passing_keys(con, per_row, None, False, None)
        emptied = 0
        for template in RELATION_QUERIES:
            for _ in range(3):
                sql = template.format(lim=limit(rng, FEATURES[name], True))
                rewritten = p.transform_registered(sql, dialect=name)
                got = outcome(con, errors, rewritten)
                chosen = con.execute(sql.replace("SELECT t_id, t_qty", "SELECT t_id")
                                     .replace("SELECT t_id, t_state", "SELECT t_id")).fetchall()
                if any(str(i) not in passing for (i,) in chosen):
                    assert got == ("rows", []), (sql, rewritten)
                    emptied += 1
                elif variant is clean:
                    assert got == outcome(con, errors, sql), (sql, rewritten)
        assert emptied or variant is clean


# ---- rows the limit does not choose
#
# A window reads the rows of its window, and a limit that keeps a share of
# the rows (DuckDB's `LIMIT 40%`, ClickHouse's `LIMIT 0.4`, `OFFSET 0.5`)
# counts them all: the failing rows take part though the limit chooses none
# of them. Two databases that differ only in failing rows, which every query
# below orders last: REMOVE returns the rows over the passing data on both;
# KILL stops the query over the failing rows; a RELATION UDF is told that a
# row fails (pass_clean then returns none); a UDF is refused.
PASSING = [(10 + i, 5 + i % 3, "F", 150 + 10 * i, i % 4) for i in range(10)]
FAILING = [(1, 1, "P", 50, 2), (2, 1, "F", None, 1), (3, 2, "P", -20, 3), (4, 3, "F", 100, 0)]
WINDOW_LIMITS = [
    "SELECT t_id, count(*) OVER () AS n FROM trades ORDER BY t_id DESC LIMIT 2",
    "SELECT t_id, sum(t_amount) OVER (ORDER BY t_id ROWS BETWEEN 1 PRECEDING AND 1 PRECEDING) AS prev "
    "FROM trades ORDER BY t_id DESC LIMIT 3 OFFSET 7",
    "SELECT t_id, max(t_qty) OVER w AS m, min(t_amount) OVER w AS low FROM trades "
    "WINDOW w AS (PARTITION BY t_state) ORDER BY t_id DESC LIMIT 2",
    "SELECT t_id, row_number() OVER (ORDER BY t_amount, t_id) AS r FROM trades ORDER BY t_id DESC LIMIT 1",
    "SELECT t_acct, count(*) OVER () AS groups, sum(sum(t_amount)) OVER () AS total FROM trades "
    "GROUP BY t_acct ORDER BY t_acct DESC LIMIT 1",
]
SHARE_LIMITS = {
    "duckdb": ["SELECT t_id, t_amount FROM trades ORDER BY t_amount DESC LIMIT 40%",
               "SELECT t_id, t_amount FROM trades ORDER BY t_amount DESC LIMIT 30 PERCENT",
               "SELECT t_id, t_amount AS a FROM trades ORDER BY a DESC LIMIT 50% OFFSET 1",
               "SELECT t_acct, max(t_amount) AS m FROM trades GROUP BY t_acct ORDER BY m DESC LIMIT 50%"],
    "clickhouse": ["SELECT t_id, t_amount FROM trades ORDER BY t_amount DESC LIMIT 0.4",
                   "SELECT t_id, t_amount FROM trades ORDER BY t_amount DESC LIMIT 0.2 + 0.2",
                   "SELECT t_id, t_amount FROM trades ORDER BY t_amount DESC LIMIT 3 OFFSET 0.5",
                   "SELECT t_id, t_amount FROM trades ORDER BY t_amount DESC LIMIT 0.5, 2"],
}
UNCHOSEN_CASES = ([(name, sql) for name in ENGINES for sql in WINDOW_LIMITS] +
                  [(name, sql) for name, queries in SHARE_LIMITS.items() for sql in queries])


def unchosen_connection(name, request, trades):
    con, errors = connect(name, request)
    load(con, name, {"trades": trades, "accounts": [(5, "n", "open", "a")], "branches": [(1, 5)]})
    define_actions(con, name)
    if name == "clickhouse":
        con.execute(CLICKHOUSE_KILL)
        con.execute("CREATE FUNCTION IF NOT EXISTS pass_clean AS (v) -> NOT coalesce(v, true)")
    else:
        define_relation_udf(con, name)
    return con, errors


@pytest.mark.parametrize("name, sql", UNCHOSEN_CASES)
def test_rows_the_limit_does_not_choose_are_judged(name, sql, request):
    clean, _ = unchosen_connection(name, request, PASSING)
    mixed, errors = unchosen_connection(name, request, PASSING + FAILING)
    ordered = not sql.startswith("SELECT t_acct FROM")
    want = rows_of(clean, sql, ordered)
    assert want, "the case needs rows"
    # (ordered last, no failing row is among those the query returns)
    assert want != rows_of(mixed, sql, ordered), "the case needs failing rows that change the result"
    removed = planner(ROW_POLICY[0]).transform_registered(sql, dialect=name)
    assert rows_of(clean, removed, ordered) == want == rows_of(mixed, removed, ordered), removed
    killed = planner(ROW_POLICY[0], "KILL").transform_registered(sql, dialect=name)
    assert rows_of(clean, killed, ordered) == want, killed
    with pytest.raises(errors, match="policy violated|user-defined function raised exception"):
        rows_of(mixed, killed, ordered)
    judged = planner(ROW_POLICY[0], "RELATION UDF pass_clean").transform_registered(sql, dialect=name)
    assert rows_of(clean, judged, ordered) == want, judged
    assert rows_of(mixed, judged, ordered) == [], judged
    share = sql in SHARE_LIMITS.get(name, [])
    with pytest.raises(veltrane.QuorvelRewriteError,
                       match="keeps a share of its rows" if share else "window functions"):
        planner(ROW_POLICY[0], "UDF fix_qty").transform_registered(sql, dialect=name)


@pytest.mark.parametrize("name, sql", [
    ("duckdb", "SELECT t_acct, max(t_amount) AS m FROM trades GROUP BY t_acct ORDER BY m DESC LIMIT 50%"),
    ("duckdb", "SELECT t_acct, max(t_amount) AS m FROM trades GROUP BY t_acct ORDER BY m DESC LIMIT 40 PERCENT"),
    ("clickhouse", "SELECT t_acct, max(t_amount) AS m FROM trades GROUP BY t_acct ORDER BY m DESC LIMIT 0.5"),
    ("clickhouse", "SELECT t_acct, max(t_amount) AS m FROM trades GROUP BY t_acct ORDER BY m DESC "
                   "LIMIT 2 OFFSET 0.3"),
])
@pytest.mark.parametrize("partial", [False, True])
def test_a_share_of_the_groups_is_judged_over_every_group(name, sql, partial, request):
    """The same under a policy over groups that has no per-row form, by the
    full and the partial push: the failing groups (accounts 1 to 3) order
    last."""
    clean, _ = unchosen_connection(name, request, PASSING)
    mixed, errors = unchosen_connection(name, request, PASSING + FAILING)
    want = rows_of(clean, sql, True)
    assert want and want != rows_of(mixed, sql, True)

    def rewrite(on_fail):
        p = planner("median(trades.t_amount) > 100", on_fail)
        return p.transform_registered(sql, dialect=name, use_partial_push=partial)

    removed = rewrite("REMOVE")
    assert rows_of(clean, removed, True) == want == rows_of(mixed, removed, True), removed
    killed = rewrite("KILL")
    assert rows_of(clean, killed, True) == want, killed
    with pytest.raises(errors, match="policy violated"):
        rows_of(mixed, killed, True)
    judged = rewrite("RELATION UDF pass_clean")
    assert rows_of(clean, judged, True) == want and rows_of(mixed, judged, True) == [], judged
    with pytest.raises(veltrane.QuorvelRewriteError, match="keeps a share of its rows"):
        rewrite("UDF fix_qty")
