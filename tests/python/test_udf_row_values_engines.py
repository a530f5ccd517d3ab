"""A UDF policy repairs each failing row of the SELECT it judges by the
host's function. For one output column the function returns the value; for
several it returns one row value whose fields the rewrite reads by name:
DuckDB's struct, ClickHouse's named tuple, PostgreSQL's composite value
(`(row).field`); SQLite has no row values, so there the function takes the
row as a JSON object and returns one.

The policy is orders.amount > 100; `fix` gives a failing row the amount -1.
A rewrite returns the rows that pass as they are, and each failing row with
its amount repaired."""


import json

import pytest

from policy_hunt import run
from test_action_forms_engines import engine  # noqa: F401 (the fixture)
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")

ORDERS = [(1, "a", 150), (2, "b", 200), (7, "d", 10), (8, "e", 500)]
ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
# (statement, the same with each failing row repaired)
ONE_COLUMN = ("SELECT amount FROM orders", "SELECT CASE WHEN amount > 100 THEN amount ELSE -1 END FROM orders")
TWO_COLUMNS = ("SELECT id, amount FROM orders",
               "SELECT id, CASE WHEN amount > 100 THEN amount ELSE -1 END FROM orders")


def database(engine):
    con = engine.connect()
    con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR(5), amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", ORDERS)
    if engine.name == "duckdb":
        con.execute("CREATE MACRO fix(a) AS -1")
        con.execute("CREATE MACRO fix_row(i, a) AS struct_pack(id := i, amount := -1)")
    elif engine.name == "sqlite":
        con.create_function("fix", 1, lambda a: -1)
        con.create_function("fix_row", 1, lambda row: json.dumps({**json.loads(row), "amount": -1}))
    elif engine.name == "postgres":
        con.execute("CREATE FUNCTION fix(integer) RETURNS integer AS 'SELECT -1' LANGUAGE sql")
        con.execute("CREATE TYPE fix_row_result AS (id integer, amount integer)")
        con.execute("CREATE FUNCTION fix_row(integer, integer) RETURNS fix_row_result AS 'SELECT $1, -1' "
                    "LANGUAGE sql VOLATILE")
    else:
        con.session.query("CREATE FUNCTION IF NOT EXISTS fix AS (a) -> -1")
        con.session.query("CREATE FUNCTION IF NOT EXISTS fix_row AS (i, a) -> "
                          "CAST(tuple(i, -1), 'Tuple(id Nullable(Int32), amount Int32)')")
    return con


def rewrite(on_fail, sql, dialect):
    return make_planner(("orders", "orders.amount > 100", on_fail)).transform_registered(sql, dialect=dialect)


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("shape", ["one", "two"])
def test_a_udf_repairs_rows_where_the_engine_reads_them_back(engine, shape):
    (sql, repaired), function = (ONE_COLUMN, "fix") if shape == "one" else (TWO_COLUMNS, "fix_row")
    rewritten = rewrite("UDF " + function, sql, engine.dialect)
    con = database(engine)
    try:
        want = run(con, repaired, engine.errors)
        assert want[0] == "rows", want
        assert run(con, rewritten, engine.errors) == want, rewritten
    finally:
        con.close()


def test_a_kill_over_several_columns_stays_a_wrap_everywhere():
    for dialect in ("sqlite", "postgres"):
        assert "quorvel_kill()" in rewrite("KILL", TWO_COLUMNS[0], dialect)


# An output without a name is a column of the row value too (the wrap names
# it): over several columns SQLite and PostgreSQL read it back in their own
# form however the SELECT is written, in a derived table or a subquery too.
SEVERAL_OUTPUTS = [
    "SELECT id, amount + 0 FROM orders",
    "SELECT customer, count(*) FROM orders GROUP BY customer",
    "SELECT count(*), max(amount) FROM orders",
    "SELECT n, count(*) AS m FROM (SELECT customer, count(id) FROM orders GROUP BY customer) AS d(c, n) GROUP BY n",
    "SELECT c FROM (SELECT customer, count(id) FROM orders GROUP BY customer) AS d(c, n)",
]
FORMS = {"sqlite": ("fix_row(json_object('", "json_extract(__quorvel_resolved_row, '$.\""),
         "postgres": ("fix_row(t1.", "(__quorvel_resolved_row).")}


@pytest.mark.parametrize("dialect", ["sqlite", "postgres"])
def test_unnamed_outputs_count_among_the_repaired_columns(dialect):
    for sql in SEVERAL_OUTPUTS:
        rewritten = rewrite("UDF fix_row", sql, dialect)
        assert all(form in rewritten for form in FORMS[dialect]), rewritten
        assert "__quorvel_resolved_row." not in rewritten, rewritten
    # one output, unnamed, is repaired as the value it is
    assert "fix_row(t1." in rewrite("UDF fix_row", "SELECT amount + 0 FROM orders", dialect)


# A composite value with NULL fields is still a repaired row: only a NULL
# result drops it (`IS NOT NULL` of a composite would ask every field).
@pytest.mark.parametrize("engine", ["postgres"], indirect=True)
def test_a_repaired_row_with_null_fields_is_kept(engine):
    con = database(engine)
    try:
        con.execute("CREATE TYPE half AS (id integer, customer varchar)")
        con.execute("CREATE FUNCTION fix_half(integer, varchar) RETURNS half AS "
                    "'SELECT ROW(NULL, NULL)::half' LANGUAGE sql VOLATILE")
        rewritten = rewrite("UDF fix_half", "SELECT id, customer FROM orders", "postgres")
        # order 7 fails the policy
        assert sorted(con.execute(rewritten).fetchall(), key=repr) == [(1, "a"), (2, "b"), (8, "e"), (None, None)]
    finally:
        con.close()
