"""Every rewrite the planner returns for the corpus runs on the engine.

TPC-H (schema below), TPC-DS (its schema read off the column references of
the fetched corpus's qualified forms, its types from the names) and JOB (the
shared corpus's schema.sql) on DuckDB, SQLite, PostgreSQL and ClickHouse,
each over empty tables: under one per-row policy of each ON FAIL action on a
table the set reads, a statement the engine runs as written must run
rewritten too (a refusal is no fault here). The functions the actions call
are declared on each engine in the form the rewrite calls them: a UDF that
repairs several columns returns a row value with their names, which SQLite
and PostgreSQL have not (those rewrites are refused there); PostgreSQL has
no SQL function over any argument types, so UI, whose function takes the
row's values, is left out there. A sample of the statements is judged (every
TPC-H query, every fourth of TPC-DS and JOB); VELTRANE_CORPUS_ALL=1 judges
them all."""

import json
import os
import pathlib
import re
import sys

import pytest

from policy_hunt import BoolOr
from test_action_forms_engines import engine  # noqa: F401 (the fixture)
from test_full_push_corpus import FETCHED, SHARED, TPCDS_TABLES, TPCH_SCHEMA, tpch_queries
from engines import clickhouse_kill

veltrane = pytest.importorskip("veltrane")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import host_calls  # noqa: E402 (README's helper for reading the calls)

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
ACTIONS = ["REMOVE", "KILL", "UDF fix_row", "RELATION UDF judge", "UI"]
EVERY = 1 if os.environ.get("VELTRANE_CORPUS_ALL") else 4

# (set, policed table, per-row constraint)
POLICIES = {
    "TPC-H": [("lineitem", "lineitem.l_quantity > 0"), ("customer", "customer.c_acctbal > 0")],
    "TPC-DS": [("date_dim", "date_dim.d_year > 1900"), ("item", "item.i_current_price > 0")],
    "JOB": [("title", "title.production_year > 1900")],
}


# ---- schemas: (table, [(column, type)]) with DuckDB's type names

def tpch_schema():
    return [(t, [tuple(c.rsplit(" ", 1)) if "DECIMAL" not in c else (c.split()[0], c.split(None, 1)[1])
                 for c in re.split(r",\s*(?![^()]*\))", columns)]) for t, columns in TPCH_SCHEMA.items()]


def tpcds_type(column):
    name = column.split("_", 1)[1]
    if name.endswith("date"):
        return "DATE"
    if re.search(r"(price|amt|amount|cost|tax|paid|profit|discount|store_credit|fee|charge|cash|loss|offset|"
                 r"percentage)", name):
        return "DECIMAL(7,2)"
    if re.search(r"(_sk$|^sk$|quantity|year|_seq$|count$|^dow$|^moy$|^dom$|^qoy$|_month$|_day$|_dom$|_ly$|_lq$|"
                 r"hour|minute|second|^time$|employees|bound|estimate|sq_ft|space|brand_id|class_id|category_id|"
                 r"manufact_id|manager_id|market_id|company_id|division_id|number$)", name):
        return "INTEGER" if not name.endswith(("street_number", "suite_number")) else "VARCHAR"
    return "VARCHAR"


def tpcds_schema():
    path = FETCHED / "tpcds" / "tpcds.sql"
    if not path.exists():
        return []
    tables = {table: [] for table, _ in TPCDS_TABLES}
    prefixes = {table: key.split("_", 1)[0] + "_" for table, key in TPCDS_TABLES}
    for table, column in re.findall(r'"([a-z_]+)"\."([a-z_]+)"', path.read_text()):
        if table in tables and column.startswith(prefixes[table]) and column not in tables[table]:
            tables[table].append(column)
    return [(table, [(c, tpcds_type(c)) for c in columns]) for table, columns in tables.items() if columns]


def tpcds_queries():
    if (SHARED / "tpcds").is_dir():
        return [p.read_text() for p in sorted((SHARED / "tpcds").glob("*.sql"))]
    path = FETCHED / "tpcds" / "tpcds.sql"
    if not path.exists():
        return []
    blocks = re.split(r"^-+\n--[^\n]*\n-+\n", path.read_text(), flags=re.M)
    return [re.split(r";\s*$", re.sub(r"^#.*\n", "", b, flags=re.M), flags=re.M)[0] for b in blocks if b.strip()]


JOB_TYPES = {"integer": "INTEGER", "text": "VARCHAR", "character varying": "VARCHAR"}


def job_schema():
    path = SHARED / "job" / "schema.sql"
    if not path.exists():
        return []
    schema = []
    for table, body in re.findall(r"CREATE TABLE (\w+) \((.*?)\);", path.read_text(), flags=re.S):
        columns = []
        for line in body.split(",\n"):
            name, kind = line.split(None, 1)
            columns.append((name, next(v for k, v in JOB_TYPES.items() if kind.startswith(k))))
        schema.append((table, columns))
    return schema


def job_queries():
    return [p.read_text() for p in sorted((SHARED / "job").glob("*.sql")) if p.name != "schema.sql"]


SETS = {"TPC-H": (tpch_schema, tpch_queries), "TPC-DS": (tpcds_schema, tpcds_queries),
        "JOB": (job_schema, job_queries)}

CLICKHOUSE_TYPES = {"INT": "Int32", "INTEGER": "Int32", "VARCHAR": "String", "DATE": "Date"}


def column_type(kind, engine):
    if engine != "clickhouse":
        return kind
    if kind.startswith("DECIMAL"):
        return "Nullable(Decimal" + kind[len("DECIMAL"):] + ")"
    return f"Nullable({CLICKHOUSE_TYPES[kind]})"


# ---- the functions the actions call

def call_arguments(sql, name):
    """The argument texts of each call of `name` in the SQL."""
    return [args for _, _, args in host_calls.calls(sql, name)]


def declare_call_forms(con, engine, sql):
    """Declares fix_row and address_violating_rows as this rewrite calls
    them, where the engine's functions have a fixed form: one body per
    number of arguments (ClickHouse: one in all), a row value of the
    repaired columns' names or the one value. False when one declaration
    cannot serve every call (a host would declare its function for the
    statement's own columns)."""
    if engine == "postgres":
        # a repair of several columns returns a composite type of the judged
        # SELECT's column types, which the host makes per statement
        # (host_calls.PostgresUdf, run by test_host_recipes_engines.py)
        return all(len(args) == 1 for args in call_arguments(sql, "fix_row"))
    if engine != "duckdb" and engine != "clickhouse":
        return True
    fix = {}
    for match in re.finditer(r"\bfix_row\(", sql):
        args = call_arguments(sql[match.start():], "fix_row")[0]
        row = sql[match.start():].split(")", 1)[1].lstrip().startswith("AS __quorvel_resolved_row") or (
            re.match(r"fix_row\([^()]*\) AS __quorvel_resolved_row", sql[match.start():]) is not None)
        form = tuple(a.rsplit(".", 1)[-1] for a in args) if row else None
        if fix.setdefault(len(args), form) != form:
            return False
        # (ClickHouse names a tuple's fields by plain names only)
        if engine == "clickhouse" and form and not all(re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", n) for n in form):
            return False
    ui = {len(args) for args in call_arguments(sql, "address_violating_rows")}
    if engine == "clickhouse" and (len(fix) > 1 or len(ui) > 1):
        return False
    bodies = []
    for arity, names in fix.items():
        params = [f"arg_{i}" for i in range(arity)]
        if names is None:
            body = params[0]
        elif engine == "duckdb":
            body = "struct_pack(" + ", ".join(f"{n} := {p}" for n, p in zip(names, params)) + ")"
        else:
            body = "tuple(" + ", ".join(f"{p} AS {n}" for n, p in zip(names, params)) + ")"
        bodies.append((params, body))
    if bodies:
        create(con, engine, "fix_row", bodies)
    if ui:
        create(con, engine, "address_violating_rows", [([f"arg_{i}" for i in range(n)], "false") for n in ui])
    return True


def create(con, engine, name, bodies):
    if engine == "duckdb":
        con.execute(f"CREATE OR REPLACE MACRO {name}"
                    + ", ".join(f"({', '.join(params)}) AS {body}" for params, body in bodies))
    else:
        params, body = bodies[0]
        con.session.query(f"CREATE OR REPLACE FUNCTION {name} AS ({', '.join(params)}) -> {body}")


def declare_functions(con, engine):
    if engine == "sqlite":
        con.create_aggregate("bool_or", 1, BoolOr)  # the host provides bool_or
        con.create_function("fix_row", -1, lambda *a: a[0])
        con.create_function("judge", 1, lambda v: 1)
        con.create_function("address_violating_rows", -1, lambda *a: 0)
    elif engine == "postgres":
        con.execute("CREATE FUNCTION fix_row(anyelement) RETURNS anyelement AS 'SELECT $1' LANGUAGE sql")
        con.execute("CREATE FUNCTION judge(boolean) RETURNS boolean AS 'SELECT true' LANGUAGE sql")
    elif engine == "duckdb":
        con.execute("CREATE MACRO judge(v) AS true")
    else:
        con.session.query("SET enable_named_columns_in_function_tuple = 1")
        clickhouse_kill(con.session)
        con.session.query("CREATE OR REPLACE FUNCTION judge AS (v) -> true")


def runs(con, sql, errors):
    try:
        con.execute(sql).fetchall()
        return None
    except errors as error:
        return str(error).splitlines()[0][:300]


def not_running(engine, set_name):
    make_schema, read_queries = SETS[set_name]
    schema = make_schema()
    queries = [q.strip().rstrip(";") for q in read_queries()][::EVERY if set_name != "TPC-H" else 1]
    if not schema or not queries:
        return None
    con = engine.connect()
    try:
        declare_functions(con, engine.name)
        for table, columns in schema:
            con.execute(f"CREATE TABLE {table} ("
                        + ", ".join(f"{c} {column_type(k, engine.name)}" for c, k in columns) + ")")
        failures, compared = [], 0
        for sql in queries:
            if runs(con, sql, engine.errors) is not None:
                continue  # the engine does not run the statement as written
            for table, constraint in POLICIES[set_name]:
                for action in ACTIONS:
                    if engine.name == "postgres" and action == "UI":
                        continue
                    planner = veltrane.PyPlanner()
                    planner.register_policy_specs(json.dumps([{"sources": [table], "constraint": constraint,
                                                               "on_fail": action}]))
                    try:
                        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
                    except veltrane.QuorvelRewriteError:
                        continue
                    if not declare_call_forms(con, engine.name, rewritten):
                        continue
                    compared += 1
                    error = runs(con, rewritten, engine.errors)
                    if error is not None:
                        failures.append((table, action, sql[:60], error, rewritten[:400]))
        return failures, compared
    finally:
        con.close()


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("set_name", list(SETS))
def test_corpus_rewrites_run(engine, set_name):
    outcome = not_running(engine, set_name)
    if outcome is None:
        return  # the set is not in this corpus (JOB is only in the shared one)
    failures, compared = outcome
    assert compared > 0
    assert not failures, failures[:5]
