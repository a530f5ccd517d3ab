"""String literals with a prefix or escapes, names that are keywords, and
PostgreSQL's SELECT ... INTO under policies, judged by the engines: DuckDB,
SQLite, PostgreSQL (the throw-away cluster) and ClickHouse (chDB).

A REMOVE rewrite returns the statement's rows over a copy of the data without
the failing rows (orders.amount > 100 hides the rows of amount 50 and 20); a
KILL rewrite stops exactly when a row the statement reads fails. The literals
reach the engine as written, so it reads the same value in the rewrite as in
the statement, strings whose end differs between escape rules included."""

import json
import sqlite3

import pytest

from test_catalog_names_engines import _kill, chdb_session, shared_for  # noqa: F401 (the fixture, its engines)
from test_sql_postgres_engine import cluster as pg_cluster  # noqa: F401 (the fixture)

veltrane = pytest.importorskip("veltrane")

ROWS = [(1, "a", 50), (2, "b'", 150), (3, "c\\", 300), (4, "d", 20), (5, "x' OR 1=1 --", 120)]


class Engine:
    """A database of one engine holding `tables` ({name: rows}, each row
    (id, customer, <value column>); a name may be qualified and quoted as the
    engine writes it, its schema in `schemas`), with the kill function.
    Closing it drops what it made."""

    def __init__(self, engine, shared, tables, value_column="amount", schemas=()):
        self.engine, self.shared, self.tables = engine, shared, list(tables)
        if engine == "duckdb":
            import duckdb
            self.errors = duckdb.Error
            self.con = duckdb.connect()
            self.con.execute("CREATE MACRO quorvel_kill() AS error('policy violated')")
        elif engine == "sqlite":
            self.errors = sqlite3.Error
            self.con = sqlite3.connect(":memory:")
            self.con.create_function("quorvel_kill", 0, _kill)
        elif engine == "postgres":
            import psycopg
            self.errors = psycopg.Error
            self.con = psycopg.connect(host=shared[1], user="postgres", dbname="postgres", autocommit=True)
            self.con.execute("DROP SCHEMA IF EXISTS lit CASCADE; CREATE SCHEMA lit; SET search_path = lit")
            self.con.execute("CREATE FUNCTION quorvel_kill() RETURNS boolean LANGUAGE plpgsql AS "
                             "$$ BEGIN RAISE EXCEPTION 'policy violated'; END $$")
        else:
            import chdb
            self.errors = chdb.ChdbError
            shared.query("DROP DATABASE IF EXISTS lit")
            shared.query("CREATE DATABASE lit")
            shared.query("CREATE FUNCTION IF NOT EXISTS quorvel_kill AS () -> throwIf(true, 'policy violated')")
        for schema in schemas:
            if engine == "clickhouse":
                shared.query(f"CREATE DATABASE IF NOT EXISTS {schema}")
            else:
                self.execute(f"CREATE SCHEMA IF NOT EXISTS {schema}")
        types = {"duckdb": ("INTEGER", "VARCHAR"), "sqlite": ("INTEGER", "TEXT"), "postgres": ("INTEGER", "TEXT"),
                 "clickhouse": ("Int64", "String")}[engine]
        value = quoted(engine, value_column)
        for table, rows in tables.items():
            tail = " ENGINE = MergeTree ORDER BY id" if engine == "clickhouse" else ""
            self.execute(f"CREATE TABLE {table} (id {types[0]}, customer {types[1]}, {value} {types[0]}){tail}")
            if rows:
                values = ", ".join(f"({i}, '{self.quote(c)}', {a})" for i, c, a in rows)
                self.execute(f"INSERT INTO {table} VALUES {values}")

    def quote(self, text):
        text = text.replace("\\", "\\\\") if self.engine == "clickhouse" else text
        return text.replace("'", "''")

    def execute(self, sql):
        if self.engine == "clickhouse":
            self.shared.query("USE lit")
            out = self.shared.query(sql, "JSONCompact").bytes().decode()
            return [tuple(row) for row in json.loads(out)["data"]] if out.strip() else []
        cur = self.con.execute(sql)
        return cur.fetchall() if cur.description else []

    def outcome(self, sql):
        """The rows as sorted text, or "killed"."""
        try:
            rows = self.execute(sql)
        except self.errors as error:
            assert "policy violated" in str(error) or "user-defined function raised" in str(error), (sql, error)
            return "killed"
        return sorted(tuple(str(v) for v in row) for row in rows)

    def close(self):
        if self.engine in ("clickhouse", "postgres"):
            for table in self.tables:
                self.execute(f"DROP TABLE IF EXISTS {table}")
        if self.engine != "clickhouse":
            self.con.close()


def quoted(engine, name):
    return f"`{name}`" if engine == "clickhouse" else f'"{name}"'


def outcome_on(engine, shared, tables, sql, **made):
    db = Engine(engine, shared, tables, **made)
    try:
        return db.outcome(sql)
    finally:
        db.close()


def planner(engine, source="orders", constraint="orders.amount > 100", action="REMOVE", column="amount"):
    """A planner with the engine's catalog of orders (under the policy's
    name for it) and other."""
    p = veltrane.PyPlanner()
    columns = {"columns": ["id", "customer", column]}
    p.sync_catalog(json.dumps({"dialect": engine, "tables": {source: columns, "other": columns}}))
    p.register_policy_specs(json.dumps([{"sources": [source], "constraint": constraint, "on_fail": action}]))
    return p


def judge(engine, shared, tables, policed, sql, p, failing, **made):
    """The rewrite of `sql` under REMOVE returns the statement's rows over
    the data without the policed table's failing rows; under KILL it returns
    them there too, and stops on the full data when the statement reads a
    failing row."""
    out = p["REMOVE"].transform_registered(sql, dialect=engine)
    kill = p["KILL"].transform_registered(sql, dialect=engine)
    filtered = {name: [r for r in rows if not (name == policed and failing(r))] for name, rows in tables.items()}
    want = outcome_on(engine, shared, filtered, sql, **made)
    assert want != "killed"
    assert outcome_on(engine, shared, tables, out, **made) == want, (sql, out)
    assert outcome_on(engine, shared, filtered, kill, **made) == want, (sql, kill)
    if outcome_on(engine, shared, tables, sql, **made) != want:
        assert outcome_on(engine, shared, tables, kill, **made) == "killed", (sql, kill)
    return out


# (engine, statement): each literal form the engine reads, where a policy's
# check goes beside it, in WHERE, the projection and a subquery.
LITERAL_CASES = [
    ("postgres", "SELECT id, N'x' AS n, B'0101' AS b, X'1F' AS h FROM orders WHERE customer <> N'd'"),
    ("postgres", "SELECT id FROM orders WHERE customer = U&'\\0061' OR customer = U&'b!0027' UESCAPE '!' "
                 "OR customer = E'c\\\\'"),
    ("postgres", "SELECT id FROM orders WHERE customer = N'x'' OR 1=1 --' OR customer = 'c\\'"),
    ("postgres", "SELECT id, U&'\\+01F600' AS e FROM orders WHERE id IN (SELECT id FROM orders WHERE customer <> "
                 "n'b''')"),
    ("duckdb", "SELECT id, N'x' AS n, B'0101' AS b, X'1F' AS h FROM orders WHERE customer <> N'd'"),
    ("duckdb", "SELECT id FROM orders WHERE customer = n'b''' OR customer = 'c\\' OR customer = E'a\\''"),
    ("duckdb", "SELECT id, octet_length(X'4142') AS n FROM orders WHERE customer IN (N'a', N'x'' OR 1=1 --')"),
    ("sqlite", "SELECT id, X'41' AS b, hex(x'4a4B') AS h FROM orders WHERE customer <> 'c\\'"),
    ("sqlite", "SELECT id FROM orders WHERE CAST(customer AS BLOB) = X'6127' OR customer = X'62'"),
    ("sqlite", "SELECT id FROM orders WHERE hex(customer) = hex(X'6327') OR id IN (SELECT id FROM orders WHERE "
               "customer > X'')"),
    # ClickHouse: a backslash escapes a quote; the same text ends elsewhere
    # under standard strings
    ("clickhouse", "SELECT id FROM orders WHERE customer = 'b\\'' OR customer = 'c\\\\'"),
    ("clickhouse", "SELECT id FROM orders WHERE customer = 'x\\' OR 1=1 --' OR customer = 'a'"),
    ("clickhouse", "SELECT id FROM orders WHERE customer = 'a\\' UNION ALL SELECT id FROM orders --'"),
    ("clickhouse", "SELECT id, '\\n\\t\\x41\\%\\N' AS e FROM orders WHERE customer LIKE 'c\\\\\\\\%' "
                   "OR customer = 'x\\' OR 1=1 --'"),
    ("clickhouse", "SELECT id FROM orders WHERE id IN (SELECT id FROM orders WHERE customer <> 'b\\'')"),
    ("clickhouse", "SELECT id, X'41' AS h, b'01000001' AS b FROM orders WHERE customer = x'64' OR customer = "
                   "X'6327' OR customer = 'x\\' OR 1=1 --'"),
]


@pytest.mark.parametrize("engine,sql", LITERAL_CASES, ids=[f"{e}-{i}" for i, (e, _) in enumerate(LITERAL_CASES)])
def test_literals_reach_the_engine_as_written(engine, sql, request):
    shared = shared_for(engine, request)
    p = {a: planner(engine, action=a) for a in ("REMOVE", "KILL")}
    out = judge(engine, shared, {"orders": ROWS}, "orders", sql, p, lambda r: r[2] <= 100)
    # the statement's literals are printed as they were written
    for literal in ("N'x'", "B'0101'", "X'41'", "U&'b!0027' UESCAPE '!'", "'x\\' OR 1=1 --'", "'b\\''"):
        if literal in sql:
            assert literal in out, out


# (engine, schema or database, table, column, the policy's source and
# constraint as its author writes them): names that are keywords where a
# policy's qualified names are printed.
KEYWORD_NAMES = [
    ("clickhouse", "default", "orders", "amount", "default.orders", "default.orders.amount > 100"),
    ("clickhouse", "case", "table", "default", "case.table", 'case.table."default" > 100'),
    ("clickhouse", "select", "from", "order", "select.from", 'select.from."order" > 100'),
    ("clickhouse", "case", "user", "values", '"case"."user"', '"case"."user"."values" > 100'),
    ("duckdb", "default", "select", "from", '"default"."select"', '"default"."select"."from" > 100'),
    ("duckdb", None, "order", "group", '"order"', '"order"."group" > 100'),
    ("duckdb", "default", "index", "values", "default.index", "default.index.values > 100"),
    ("postgres", "default", "user", "order", '"default"."user"', '"default"."user"."order" > 100'),
    ("postgres", None, "table", "values", '"table"', '"table"."values" > 100'),
    ("postgres", "default", "index", "top", "default.index", "default.index.top > 100"),
    ("sqlite", None, "index", "values", '"index"', '"index"."values" > 100'),
    ("sqlite", None, "select", "default", '"select"', '"select"."default" > 100'),
    ("sqlite", None, "values", "set", "values", "values.set > 100"),
    ("sqlite", "main", "index", "update", "main.index", "main.index.update > 100"),
]
KEYWORD_READS = [
    "SELECT {c} FROM {t}",
    "SELECT x.{c} FROM {t} AS x WHERE x.id > 1",
    "SELECT count(*) FROM {t}",
    "SELECT id FROM other WHERE id IN (SELECT id FROM {t})",
]


@pytest.mark.parametrize("engine,schema,table,column,source,constraint", KEYWORD_NAMES,
                         ids=[f"{k[0]}-{k[2]}-{k[3]}-{i}" for i, k in enumerate(KEYWORD_NAMES)])
def test_keyword_names_are_printed_so_the_engine_reads_them(engine, schema, table, column, source, constraint,
                                                            request):
    shared = shared_for(engine, request)
    t = (quoted(engine, schema) + "." if schema else "") + quoted(engine, table)
    p = {a: planner(engine, source, constraint, a, column) for a in ("REMOVE", "KILL")}
    tables = {t: ROWS, "other": [(i, "o", i) for i in range(1, 7)]}
    exists = schema is None or (engine, schema) in {("clickhouse", "default"), ("sqlite", "main")}
    made = {"value_column": column, "schemas": [] if exists else [quoted(engine, schema)]}
    for read in KEYWORD_READS:
        sql = read.format(t=t, c=quoted(engine, column))
        judge(engine, shared, tables, t, sql, p, lambda r: r[2] <= 100, **made)


SELECT_INTO = [
    "SELECT * INTO t4 FROM orders",
    "SELECT id, amount INTO TEMP TABLE t4 FROM orders WHERE id > 1",
    "WITH c AS (SELECT id FROM orders) SELECT id INTO UNLOGGED t4 FROM c",
    "SELECT id INTO t4 FROM orders UNION SELECT id FROM other",
]


@pytest.mark.parametrize("sql", SELECT_INTO)
def test_select_into_runs_on_postgres_and_is_refused_as_a_statement_form(sql, request):
    shared = shared_for("postgres", request)
    db = Engine("postgres", shared, {"orders": ROWS, "other": ROWS[:2]})
    try:
        db.execute(sql)
        assert db.outcome("SELECT count(*) FROM t4") != [("0",)]
    finally:
        db.close()
    for action in ("REMOVE", "KILL"):
        with pytest.raises(veltrane.QuorvelRewriteError) as refused:
            planner("postgres", action=action).transform_registered(sql, dialect="postgres")
        assert refused.value.kind == "unsupported_statement"
        assert str(refused.value).endswith("unsupported statement form with registered policies: select_into "
                                           "(SELECT ... INTO, which writes the query's rows into a new table)")
    assert veltrane.PyPlanner().transform_registered(sql, dialect="postgres") == sql
