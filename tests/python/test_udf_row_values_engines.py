"""A UDF policy repairs each failing row of the SELECT it judges by the
host's function. For one output column the function returns the value; for
several it returns one row value whose fields the rewrite reads by name:
DuckDB's struct, ClickHouse's named tuple. SQLite has no row values and
PostgreSQL reads `row.field` as a column of a relation, so there the
statement is refused with the cause instead of handed over to fail.

The policy is orders.amount > 100; `fix` gives a failing row the amount -1.
A rewrite returns the rows that pass as they are, and each failing row with
its amount repaired."""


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
    elif engine.name == "postgres":
        con.execute("CREATE FUNCTION fix(integer) RETURNS integer AS 'SELECT -1' LANGUAGE sql")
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
    try:
        rewritten = rewrite("UDF " + function, sql, engine.dialect)
    except veltrane.QuorvelRewriteError as error:
        assert shape == "two" and engine.name in ("sqlite", "postgres"), error
        assert "UDF resolution of a SELECT with more than one output column, on" in str(error), error
        assert error.kind == "unsupported_statement"
        return
    assert not (shape == "two" and engine.name in ("sqlite", "postgres")), rewritten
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
# it): over several columns the rewrite is refused on SQLite and PostgreSQL
# however they are written, in a derived table or a subquery as well.
SEVERAL_OUTPUTS = [
    "SELECT id, amount + 0 FROM orders",
    "SELECT customer, count(*) FROM orders GROUP BY customer",
    "SELECT count(*), max(amount) FROM orders",
    "SELECT n, count(*) AS m FROM (SELECT customer, count(id) FROM orders GROUP BY customer) AS d(c, n) GROUP BY n",
    "SELECT c FROM (SELECT customer, count(id) FROM orders GROUP BY customer) AS d(c, n)",
    "SELECT amount + 0 FROM orders",
]


@pytest.mark.parametrize("dialect", ["sqlite", "postgres"])
def test_unnamed_outputs_count_among_the_repaired_columns(dialect):
    for sql in SEVERAL_OUTPUTS[:5]:
        with pytest.raises(veltrane.QuorvelRewriteError, match="more than one output column, on") as info:
            rewrite("UDF fix_row", sql, dialect)
        assert info.value.kind == "unsupported_statement", sql
    # one output, unnamed, is repaired as the value it is
    assert "fix_row(" in rewrite("UDF fix_row", SEVERAL_OUTPUTS[5], dialect)
