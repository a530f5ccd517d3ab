"""Policies inside EXISTS, NOT EXISTS and IN subqueries, run on the engines.

- KILL on PostgreSQL: PostgreSQL makes no semi or anti join of an EXISTS
  whose WHERE calls a volatile function, and runs it once per outer row
  instead (TPC-H's q04, q21 and q22 ran 1.3 to 4.2 times as long as under
  row-level security). The rewrite leaves every such subquery a join: where
  the query as written plans without a SubPlan, the rewrite does too, and it
  returns the query's rows over data whose rows all pass.
- REMOVE with count(*): a subquery that does not group counts each row alone,
  so `count(*) >= 2` removes every row it reads; the rewrite keeps the
  subquery a subquery (no join partner grouped over every key of the table)
  and returns the query's rows over the data without the failing groups (here
  an empty table), on DuckDB, SQLite and PostgreSQL.
"""

import sqlite3

import pytest

from test_kill_functions_engines import POSTGRES_KILL  # README's definition
from engines import planner as make_planner

quorvel = pytest.importorskip("veltrane._quorvel")


ACCOUNTS = [(i, "ns"[i % 2], f"n{i}") for i in range(1, 41)]
TRADES = [(i, i % 23 + 1, 50 + i % 7 * 30, "FP"[i % 3 == 0]) for i in range(1, 201)]
SCHEMA = {"accounts": "a_id INTEGER, a_region VARCHAR(4), a_name VARCHAR(8)",
          "trades": "t_id INTEGER, t_acct INTEGER, t_amount INTEGER, t_state VARCHAR(2)"}
CATALOG = {"tables": {name: {"columns": [c.split()[0] for c in cols.split(", ")]} for name, cols in SCHEMA.items()}}

QUERIES = [
    "SELECT a_region, count(*) AS n FROM accounts WHERE a_id > 3 AND EXISTS (SELECT * FROM trades "
    "WHERE t_acct = a_id AND t_state = 'F') GROUP BY a_region",
    "SELECT a.a_name FROM accounts AS a WHERE EXISTS (SELECT * FROM trades AS t1 WHERE t1.t_acct = a.a_id) "
    "AND NOT EXISTS (SELECT * FROM trades AS t2 WHERE t2.t_acct = a.a_id AND t2.t_amount > 200)",
    "SELECT a_name FROM accounts WHERE NOT EXISTS (SELECT * FROM trades WHERE t_acct = a_id AND t_state = 'P')",
    "SELECT a_name FROM accounts WHERE a_id IN (SELECT t_acct FROM trades WHERE t_state = 'F')",
]


class Engine:
    def __init__(self, name, request, trades=TRADES):
        self.name = name
        if name == "duckdb":
            duckdb = pytest.importorskip("duckdb")
            self.con = duckdb.connect()
        elif name == "sqlite":
            self.con = sqlite3.connect(":memory:")
        else:
            psycopg = pytest.importorskip("psycopg")
            _, sock = request.getfixturevalue("pg_cluster")
            self.con = psycopg.connect(host=sock, user="postgres", dbname="postgres", autocommit=True)
            schema = f"subquery_joins_{len(trades)}"
            self.con.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema}; "
                             f"SET search_path = {schema}; {POSTGRES_KILL}")
        for table, columns in SCHEMA.items():
            self.execute(f"CREATE TABLE {table} ({columns})")
        for table, rows in (("accounts", ACCOUNTS), ("trades", trades)):
            if rows:
                self.execute(f"INSERT INTO {table} VALUES " + ", ".join(
                    "(" + ", ".join(repr(v) for v in row) + ")" for row in rows))
        if name == "postgres":
            self.execute("ANALYZE")

    def execute(self, sql):
        cur = self.con.execute(sql)
        return cur.fetchall() if cur.description else []

    def rows(self, sql):
        return sorted(tuple(str(v) for v in row) for row in self.execute(sql))


def rewrite(sql, dialect, constraint, on_fail):
    planner = make_planner(("trades", constraint, on_fail), catalog=dict(CATALOG, dialect=dialect))
    return planner.transform_registered(sql, dialect=dialect)


def plan(engine, sql):
    return "\n".join(row[0] for row in engine.execute("EXPLAIN " + sql))


def test_postgres_keeps_its_joins_under_a_kill(request):
    engine = Engine("postgres", request)
    for sql in QUERIES:
        killed = rewrite(sql, "postgres", "trades.t_amount > 0", "KILL")
        assert "quorvel_kill()" in killed
        assert engine.rows(killed) == engine.rows(sql), killed
        if "SubPlan" not in plan(engine, sql):
            assert "SubPlan" not in plan(engine, killed), (killed, plan(engine, killed))


def test_postgres_kill_in_a_subquery_still_fires(request):
    psycopg = pytest.importorskip("psycopg")
    # accounts 30 and 31 have no other trades: each query reads these
    engine = Engine("postgres", request, TRADES + [(999, 30, -1, "F"), (1000, 31, -1, "P")])
    for sql in QUERIES:
        killed = rewrite(sql, "postgres", "trades.t_amount > 0", "KILL")
        with pytest.raises(psycopg.Error, match="policy violated"):
            engine.execute(killed)


@pytest.mark.parametrize("dialect", ["duckdb", "sqlite", "postgres"])
def test_count_of_rows_in_a_subquery_that_does_not_group(dialect, request):
    full, passing = Engine(dialect, request), Engine(dialect, request, [])
    for sql in QUERIES:
        rewritten = rewrite(sql, dialect, "count(*) >= 2", "REMOVE")
        assert "exists_subquery" not in rewritten and "in_subquery" not in rewritten, rewritten
        assert full.rows(rewritten) == passing.rows(sql), rewritten
