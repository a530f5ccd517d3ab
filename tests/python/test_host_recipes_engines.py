"""The host's functions for KILL, UDF, RELATION UDF and UI as README's "The
host's part" defines them, on DuckDB, PostgreSQL, SQLite and ClickHouse
(chDB), over a small generated TPC-H database (the 22 queries) and the
statements of examples/: every statement the planner rewrites is served (it
runs and returns the rows its action implies), or it is one that README
names as a statement the recipe cannot serve.

A UDF is judged by two repairs: one that drops every failing row or group
(the rows are then those of the rewrite's passing rows alone) and one that
returns it unchanged (the rows are the statement's own). A UI reviewer is
judged the same way: false for every row gives the rows of the policy's
REMOVE form, true the statement's own; so is the approval of an UPDATE. All
six policies together on one planner run too, KILL and RELATION UDF among
them."""

import ast
import decimal
import json
import pathlib
import re
import sqlite3
import sys

import pytest

from policy_hunt import BoolOr, PgConnection
from test_full_push_corpus import TPCH_SCHEMA, tpch_queries
from test_tpch_cte_chains_engines import generate

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import host_calls  # noqa: E402 (the helper README points to)

README = " ".join((ROOT / "README.md").read_text().split())

# the definitions README gives, word for word
DUCKDB_KILL = "CREATE MACRO quorvel_kill() AS error('policy violated')"
DUCKDB_UI = ('con.create_function("address_violating_rows", review, None, "BOOLEAN", null_handling="special", '
             'side_effects=True)')
DUCKDB_RELATION = 'con.create_function("judge", judge, ["BOOLEAN"], "BOOLEAN", null_handling="special", ' \
                  'side_effects=True)'
POSTGRES_KILL = ("CREATE FUNCTION quorvel_kill() RETURNS boolean LANGUAGE plpgsql VOLATILE PARALLEL SAFE COST 1 AS "
                 "$$ BEGIN RAISE EXCEPTION 'policy violated'; END $$")
POSTGRES_PLPYTHON = "CREATE EXTENSION IF NOT EXISTS plpython3u"
POSTGRES_UDF = 'host_calls.PostgresUdf(con, "fix_row", repair_source)'
POSTGRES_REVIEW_SETUP = "for sql in host_calls.POSTGRES_REVIEW_SETUP: con.execute(sql)"
POSTGRES_REVIEW = "host_calls.PostgresReview(con, review).run(rewritten)"
POSTGRES_APPROVE = "host_calls.PostgresReview(con, review).run(rewritten, approve=True)"
POSTGRES_RELATION = "CREATE FUNCTION judge(violation boolean) RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$ {} $$"
SQLITE_UDF = 'host_calls.SqliteUdf(con, "fix_row", repair)'
SQLITE_UI = 'con.create_function("address_violating_rows", -1, review)'
SQLITE_RELATION = 'con.create_function("judge", 1, judge)'
SQLITE_BOOL_OR = 'con.create_aggregate("bool_or", 1, BoolOr)'
CLICKHOUSE_KILL = "CREATE FUNCTION quorvel_kill AS () -> throwIf(true, 'policy violated')"
CLICKHOUSE_RELATION = "CREATE FUNCTION judge AS (violation) -> NOT violation"
CLICKHOUSE_TUPLES = "SET enable_named_columns_in_function_tuple = 1"
DEFINITIONS = [DUCKDB_KILL, DUCKDB_UI, DUCKDB_RELATION, POSTGRES_KILL, POSTGRES_PLPYTHON, POSTGRES_UDF,
               POSTGRES_REVIEW_SETUP, POSTGRES_REVIEW, POSTGRES_APPROVE, POSTGRES_RELATION.format("…"), SQLITE_UDF,
               SQLITE_UI, SQLITE_RELATION, SQLITE_BOOL_OR, CLICKHOUSE_KILL, CLICKHOUSE_RELATION, CLICKHOUSE_TUPLES]

# What README names as a statement the DuckDB UDF recipe cannot serve: a
# judged SELECT that names a column of the query around it cannot be
# described alone; TPC-H has one under the policies below in q04, q17, q20
# and q21 (lineitem) and q22 (orders)
UNSERVED = re.compile(r"Binder Error: Referenced (column|table) .* not found"
                      r"|missing FROM-clause entry for table|column .* does not exist")
CORRELATED = {(4, "lineitem"), (17, "lineitem"), (20, "lineitem"), (21, "lineitem"), (22, "orders")}
# and on ClickHouse, whose named tuples take plain names only, a UDF over
# several columns one of which has no plain name
UNSERVED_CLICKHOUSE = re.compile(r"no plain name")

# (table, per-row constraint) of the UDF and UI policies over TPC-H
POLICIES = [("customer", "customer.c_acctbal > 0"), ("lineitem", "lineitem.l_quantity > 5"),
            ("orders", "orders.o_totalprice > 50000")]


def columns(table):
    return [c.split()[0] for c in re.split(r",\s*(?![^()]*\))", TPCH_SCHEMA[table])]


def example_set():
    """The orders table of examples/ and the statements its UDF and UI
    scripts run."""
    statements = []
    for script in ("on_fail_udf.py", "on_fail_ui.py"):
        for node in ast.walk(ast.parse((ROOT / "examples" / script).read_text())):
            if isinstance(node, ast.Assign) and getattr(node.targets[0], "id", "") == "CASES":
                statements += [case[0] for case in ast.literal_eval(node.value)]
    return statements


class Host:
    """One engine's connection with the host's functions as README defines
    them; `verdict` is what UDF and UI answer for a failing row: drop it
    (False) or keep it (True)."""

    def __init__(self, engine, request):
        self.engine = engine
        self.verdict = False
        if engine == "duckdb":
            self.con = duckdb.connect()
            self.con.execute("SET python_enable_replacements = false")
            self.errors = duckdb.Error
            con = self.con
            review = self.review
            judge = self.judge
            con.execute(DUCKDB_KILL)
            con.create_function("address_violating_rows", review, None, "BOOLEAN", null_handling="special",
                                side_effects=True)
            con.create_function("judge", judge, ["BOOLEAN"], "BOOLEAN", null_handling="special",
                                side_effects=True)
            self.udf = host_calls.DuckdbUdf(con, "fix_row", self.repair)
        elif engine == "postgres":
            pytest.importorskip("psycopg")
            import psycopg
            self.errors = psycopg.Error
            self.con = PgConnection(request.getfixturevalue("pg_cluster"))
            self.con.execute("DROP FUNCTION quorvel_kill()")
            self.con.execute(POSTGRES_KILL)
            self.con.execute("CREATE TABLE verdict (keep boolean)")
            self.con.execute("INSERT INTO verdict VALUES (false)")
            con = self.con
            repair_source = PG_REPAIR
            review = self.review_row
            con.execute(POSTGRES_PLPYTHON)
            for sql in host_calls.POSTGRES_REVIEW_SETUP: con.execute(sql)
            self.udf = host_calls.PostgresUdf(con, "fix_row", repair_source)
            self.reviewer = host_calls.PostgresReview(con, review)
            self.con.execute(POSTGRES_RELATION.format("BEGIN RETURN (SELECT keep FROM verdict) OR NOT violation; END"))
        elif engine == "clickhouse":
            pytest.importorskip("chdb")
            import chdb
            self.errors = chdb.ChdbError
            self.con = ClickhouseDatabase()
            self.con.execute("SET join_use_nulls = 1")
            self.con.execute(CLICKHOUSE_KILL.replace("FUNCTION", "FUNCTION IF NOT EXISTS"))
            self.con.execute(CLICKHOUSE_RELATION.replace("CREATE", "CREATE OR REPLACE").replace(
                "NOT violation", "NOT violation OR (SELECT keep FROM verdict)"))
            self.con.execute(CLICKHOUSE_TUPLES)
            self.con.execute("CREATE TABLE verdict (keep Bool) ENGINE = Memory")
            self.con.execute("INSERT INTO verdict VALUES (false)")
            self.set_verdict(False)
        else:
            self.errors = sqlite3.Error
            self.con = con = sqlite3.connect(":memory:", isolation_level=None)
            repair = self.repair
            review = self.review
            judge = self.judge
            self.udf = host_calls.SqliteUdf(con, "fix_row", repair)
            con.create_function("address_violating_rows", -1, review)
            con.create_function("judge", 1, judge)
            con.create_aggregate("bool_or", 1, BoolOr)
        for table, schema in TPCH_SCHEMA.items():
            self.con.execute(f"CREATE TABLE {table} ({schema})")
        generate(self.con)
        self.con.execute("CREATE TABLE examples (id INTEGER, customer VARCHAR, amount INTEGER)")
        self.con.execute("INSERT INTO examples VALUES (1, 'a', 50), (2, 'b', 150), (3, 'c', NULL), (4, 'c', 70)")

    def set_verdict(self, keep):
        self.verdict = keep
        if self.engine == "postgres":
            self.con.execute(f"UPDATE verdict SET keep = {str(keep).lower()}")
            self.con.execute("DELETE FROM quorvel_ui_decisions")
        if self.engine == "clickhouse":
            self.con.execute("TRUNCATE TABLE verdict")
            self.con.execute(f"INSERT INTO verdict VALUES ({str(keep).lower()})")
            # a lambda decides from its arguments alone: one set of lambdas per verdict
            self.udf = host_calls.ClickhouseFunctions(self.con.execute, "fix_row", lambda args: tuple(
                host_calls.output_name(a) for a in args), lambda names: clickhouse_repair(names, keep))
            self.ui = host_calls.ClickhouseFunctions(
                self.con.execute, "address_violating_rows", len,
                lambda n: "(" + ", ".join(f"v{i}" for i in range(n)) + f") -> {str(keep).lower()}")

    def repair(self, row):
        return row if self.verdict else None

    def review_row(self, row, constraint, description):
        return self.verdict

    def review(self, *arguments):
        *values, constraint, description, names, endpoint = arguments
        assert len(json.loads(names)) == len(values), arguments
        return self.verdict

    def review_update(self, *arguments):
        *values, constraint, description, names = arguments
        assert len(json.loads(names)) == len(values), arguments
        return self.verdict

    def judge(self, violation):
        return self.verdict or not violation

    def prepare(self, rewritten):
        """What the host does before it runs a rewritten statement."""
        if self.engine == "duckdb":
            return self.udf.prepare(rewritten)
        if self.engine == "clickhouse":
            return self.ui.prepare(self.udf.prepare(rewritten))
        return self.udf.prepare(rewritten)

    def served_rows(self, rewritten):
        """The rows of a rewritten statement, run as the host runs it."""
        ready = self.prepare(rewritten)
        if self.engine == "postgres" and host_calls.calls(ready, "address_violating_rows"):
            return self.sorted_rows(self.reviewer.run(ready))
        return self.rows(ready)

    def rows(self, sql):
        return self.sorted_rows(self.con.execute(sql).fetchall())

    def sorted_rows(self, rows):
        return sorted((tuple(value(v) for v in row) for row in rows), key=repr)

    def runs(self, sql):
        try:
            self.con.execute(sql).fetchall()
            return True
        except self.errors:
            return False


# The repair of the PostgreSQL host, run by PL/Python: the verdict, from a
# table the host writes, keeps or drops the row
PG_REPAIR = """
def repair(row):
    return row if plpy.execute("SELECT keep FROM verdict")[0]["keep"] else None
"""


def clickhouse_repair(names, keep):
    """The lambda that repairs a row of these columns: unchanged, or dropped."""
    params = [f"a{i}" for i in range(len(names))]
    if len(names) == 1:
        row = params[0]
    elif all(re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", n) for n in names):
        row = "tuple(" + ", ".join(f"{p} AS {n}" for p, n in zip(params, names)) + ")"
    else:
        raise ValueError(f"a UDF over {names}: a column with no plain name")
    return f"({', '.join(params)}) -> " + (row if keep else f"if(true, NULL, {row})")


CLICKHOUSE_TYPES = {"INT": "Int32", "INTEGER": "Int32", "VARCHAR": "String", "DATE": "Date"}


class ClickhouseDatabase:
    """A database of its own in ClickHouse in process (chDB), with the calls
    of a DB-API connection the test makes; values come back as text."""

    made = 0

    def __init__(self):
        import chdb.session
        ClickhouseDatabase.made += 1
        self.session = chdb.session.Session()
        self.name = f"host{ClickhouseDatabase.made}"
        self.session.query(f"CREATE DATABASE IF NOT EXISTS {self.name}")
        self.rows = []

    def execute(self, sql):
        if sql.startswith("CREATE TABLE ") and "ENGINE" not in sql:
            head, columns = sql.split(" (", 1)
            typed = []
            for column in re.split(r",\s*(?![^()]*\))", columns[:-1]):
                name, kind = column.split(" ", 1)
                kind = "Decimal" + kind[len("DECIMAL"):] if kind.startswith("DECIMAL") else CLICKHOUSE_TYPES[kind]
                typed.append(f"{name} Nullable({kind})")
            sql = f"{head} ({', '.join(typed)}) ENGINE = Memory"
        self.session.query(f"USE {self.name}")
        text = self.session.query(sql, "TabSeparated").bytes().decode()
        self.rows = [tuple(line.split("\t")) for line in text.splitlines()]
        return self

    def executemany(self, sql, rows):
        def literal(v):
            return "NULL" if v is None else str(v) if isinstance(v, (int, float)) else "'" + str(v).replace(
                "'", "\\'") + "'"
        self.execute(sql.split(" VALUES ")[0] + " VALUES " + ", ".join(
            "(" + ", ".join(literal(v) for v in row) + ")" for row in rows))

    def fetchall(self):
        return self.rows

    def close(self):
        self.session.query(f"DROP DATABASE IF EXISTS {self.name}")
        self.session.close()


def value(v):
    if isinstance(v, (float, decimal.Decimal)) or (isinstance(v, int) and not isinstance(v, bool)):
        return round(float(v), 2)
    return v


@pytest.fixture(scope="module", params=["duckdb", "postgres", "sqlite", "clickhouse"])
def host(request):
    made = Host(request.param, request)
    yield made
    made.con.close()


def planner(engine, policies):
    made = veltrane.PyPlanner()
    tables = {t: {"columns": columns(t)} for t in TPCH_SCHEMA}
    tables["examples"] = {"columns": ["id", "customer", "amount"]}
    made.sync_catalog(json.dumps({"dialect": engine, "tables": tables}))
    made.register_policy_specs(json.dumps([{"sources": [t], "constraint": c, "on_fail": a} for t, c, a in policies]))
    return made


# (the repaired row read as a struct, a composite value or a JSON object)
REPAIRED = re.compile(r" UNION ALL SELECT (?:(?!UNION ALL| FROM t3).)*? FROM t3(?:_\d+)? "
                      r"WHERE [^()]*? IS (?:NOT|DISTINCT FROM) NULL\)")


def passing_only(rewritten):
    """The UDF rewrite without its repaired rows: what a repair that drops
    every failing row or group returns (in an aggregating scope the UDF
    judges groups, which REMOVE does not)."""
    kept, n = REPAIRED.subn(")", rewritten)
    assert n == len(host_calls.calls(rewritten, "fix_row")), rewritten
    return kept


# SQLite's spelling of what q08, q13 and q22 write in the standard's
# (SQLite has neither EXTRACT, SUBSTRING ... FROM ... FOR nor column lists
# of a derived table)
SQLITE_FORMS = [(re.compile(r"extract\(year FROM (\w+)\)"), r"CAST(strftime('%Y', \1) AS INTEGER)"),
                (re.compile(r"substring\((\w+) FROM (\d+) FOR (\d+)\)"), r"substr(\1, \2, \3)"),
                (re.compile(r"count\(o_orderkey\)(\s+FROM\s+customer)"), r"count(o_orderkey) AS c_count\1"),
                (re.compile(r"AS c_orders \(c_custkey,\s+c_count\)"), "AS c_orders")]


def statements(engine="duckdb"):
    tpch = [("TPC-H", n, q.strip().rstrip(";")) for n, q in enumerate(tpch_queries(), 1)]
    if engine == "sqlite":
        for pattern, form in SQLITE_FORMS:
            tpch = [(s, n, pattern.sub(form, q)) for s, n, q in tpch]
    examples = [("examples", q, q.replace("orders", "examples")) for q in example_set()]
    return tpch + examples


def test_readme_defines_the_functions_so():
    for definition in DEFINITIONS:
        assert " ".join(definition.split()) in README, definition


@pytest.mark.parametrize("action", ["UDF fix_row", "UI"])
def test_every_rewritten_statement_is_served(host, action):
    served, refused, unserved, wrong = [], [], [], []
    for key_set, key, sql in statements(host.engine):
        if not host.runs(sql):
            continue  # the engine does not run the statement as written
        policies = POLICIES if key_set == "TPC-H" else [("examples", "examples.amount > 100")]
        for table, constraint in policies:
            if table not in sql:
                continue
            acting = planner(host.engine, [(table, constraint, action)])
            removing = planner(host.engine, [(table, constraint, "REMOVE")])
            try:
                rewritten = acting.transform_registered(sql)
            except veltrane.QuorvelRewriteError as error:
                refused.append((key, table, str(error)[:90]))
                continue
            if rewritten == sql:
                continue
            dropped = removing.transform_registered(sql) if action == "UI" else passing_only(rewritten)
            try:
                for keep, want in ((False, dropped), (True, sql)):
                    host.set_verdict(keep)
                    if host.served_rows(rewritten) != host.served_rows(want):  # want may define t3 unread
                        wrong.append((key, table, keep, rewritten[:300]))
            except (duckdb.Error, ValueError, host.errors) as error:
                assert (UNSERVED_CLICKHOUSE if host.engine == "clickhouse" else UNSERVED).search(str(error)), (
                    key, table, error)
                unserved.append((key, table))
                continue
            served.append((key, table))
    assert not wrong, wrong
    assert served
    # q08 and q22 call the function with other columns than the statement's
    # (q22 twice), q13 in a derived table; q04 and q22's judged subqueries
    # name a column of the query around them
    must = {engine: {(8, "customer"), (13, "customer"), (22, "customer")} for engine in ("duckdb", "postgres",
                                                                                     "sqlite")}
    if action == "UI":
        must = {engine: {(8, "orders"), (22, "orders"), (4, "lineitem")} for engine in ("duckdb", "postgres")}
    assert must.get(host.engine, set()) <= set(served), (served, unserved, refused)
    if host.engine == "duckdb" and action != "UI":
        assert CORRELATED <= set(unserved), unserved
    print(host.engine, action, "served", len(served), "refused", refused)


def test_one_statement_calls_the_udf_with_several_shapes_on_duckdb():
    """Two derived tables of as many columns but other names and types, and a
    subquery of one column: each call is served by its own function."""
    host = Host("duckdb", None)
    sql = ("SELECT a.id, a.customer, b.amount FROM (SELECT id, customer FROM examples) AS a "
           "JOIN (SELECT id, amount FROM examples) AS b ON a.id = b.id "
           "WHERE b.amount < (SELECT max(amount) FROM examples) OR b.amount IS NULL")
    rewritten = planner("duckdb", [("examples", "examples.amount > 60", "UDF fix_row")]).transform_registered(sql)
    assert len(host_calls.calls(rewritten, "fix_row")) == 3
    ready = host.prepare(rewritten)
    assert len(host.udf.functions) == 3
    for keep, want in ((False, passing_only(rewritten)), (True, sql)):
        host.set_verdict(keep)
        assert host.rows(ready) == host.rows(want)


SIX = [("part", "part.p_size > 2", "REMOVE"), ("lineitem", "lineitem.l_quantity > 5", "REMOVE"),
       ("region", "region.r_regionkey >= 0", "KILL"), ("customer", "customer.c_acctbal > 0", "UDF fix_row"),
       ("supplier", "supplier.s_acctbal > 0", "RELATION UDF judge"), ("orders", "orders.o_totalprice > 50000", "UI")]


def test_six_policies_on_one_planner(host):
    """Every action at once: where the repairs and the reviewer keep every
    row and the kill never fires, a served statement returns the rows of its
    two REMOVE policies alone."""
    acting, removing = planner(host.engine, SIX), planner(host.engine, [p for p in SIX if p[2] == "REMOVE"])
    host.set_verdict(True)
    served, refused = [], []
    for key_set, key, sql in statements(host.engine):
        if key_set != "TPC-H" or not host.runs(sql):
            continue
        try:
            rewritten = acting.transform_registered(sql)
        except veltrane.QuorvelRewriteError as error:
            refused.append((key, str(error)[:100]))
            continue
        try:
            rows = host.served_rows(rewritten)
        except (duckdb.Error, host.errors) as error:
            assert UNSERVED.search(str(error)), (key, error)
            continue
        assert rows == host.rows(removing.transform_registered(sql)), (key, rewritten)
        served.append(key)
    assert served
    print(host.engine, "served", served, "refused", refused)


UPDATES = ["UPDATE examples SET amount = 20 WHERE id = 2", "UPDATE examples SET customer = 'z'",
           "UPDATE examples SET amount = amount + 100"]


@pytest.mark.parametrize("sql", UPDATES)
def test_ui_approval_of_an_update_is_served(host, sql):
    """quorvel_ui_approve defined as README says (on PostgreSQL the values
    cast to text): a refusal changes the rows the policy's REMOVE form
    changes, an approval those the UPDATE changes as written."""
    if host.engine == "clickhouse":
        return  # a UI policy on ClickHouse has no person to ask (README)
    acting = planner(host.engine, [("examples", "examples.amount > 100", "UI")])
    removing = planner(host.engine, [("examples", "examples.amount > 100", "REMOVE")])
    rewritten = acting.transform_registered(sql)
    assert "quorvel_ui_approve(" in rewritten
    if host.engine == "duckdb":
        host.con.create_function("quorvel_ui_approve", host.review_update, None, "BOOLEAN",
                                 null_handling="special", side_effects=True)
        ready = rewritten
    elif host.engine == "postgres":
        con, review = host.con, host.review_row
        for keep, want in ((False, removing.transform_registered(sql)), (True, sql)):
            host.set_verdict(keep)
            assert written(host, lambda: host_calls.PostgresReview(con, review).run(rewritten, approve=True)) == \
                written(host, want), (keep, rewritten)
        return
    else:
        host.con.create_function("quorvel_ui_approve", -1, host.review_update)
        ready = rewritten
    try:
        for keep, want in ((False, removing.transform_registered(sql)), (True, sql)):
            host.set_verdict(keep)
            assert written(host, ready) == written(host, want), (keep, ready)
    finally:
        if host.engine == "duckdb":
            host.con.remove_function("quorvel_ui_approve")


def written(host, update):
    """The examples table after the UPDATE (a statement, or a function that
    runs one), which is then undone."""
    if callable(update):
        before = host.con.execute("SELECT * FROM examples").fetchall()
        update()
        after = host.rows("SELECT * FROM examples")
        host.con.execute("DELETE FROM examples")
        host.con.executemany("INSERT INTO examples VALUES (?, ?, ?)", before)
        return after
    host.con.execute("BEGIN")
    try:
        host.con.execute(update)
        return host.rows("SELECT * FROM examples")
    finally:
        host.con.execute("ROLLBACK")
