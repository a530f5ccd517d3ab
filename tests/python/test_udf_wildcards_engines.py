"""UDF, RELATION UDF and a KILL sink policy over a wildcard projection (`*`,
`t.*`, `*` over joins, DuckDB's `* EXCLUDE` / `* REPLACE`): with a catalog
that lists the columns the wildcard is spelled out for the wrap, which reads
the SELECT's outputs back by name; without one the wrap's refusal stays.
Run on DuckDB, SQLite, PostgreSQL and ClickHouse (chDB).

Tables orders (id, customer, amount), amounts (amount) and labels (lid,
label). The policy is <table>.amount > 100: order 7 (amount 10) and the
amount 10 fail. A UDF returns the rows that pass as they are and each
failing row repaired (its amount -1); a RELATION UDF returns the rows when
its batch has no failing row and none otherwise; a KILL sink policy stops
an INSERT that writes a failing row and otherwise writes what the INSERT
writes."""

import json

import pytest

from test_action_combinations_engines import define_host_functions, engine, run_statement  # noqa: F401 (the fixture)

veltrane = pytest.importorskip("veltrane")

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
ORDERS = [(1, "a", 150), (2, "b", 200), (7, "d", 10), (8, "e", 500)]
AMOUNTS = [(150,), (10,), (500,)]
LABELS = [(1, "one"), (7, "seven"), (8, "eight")]
COLUMNS = {"orders": ["id", "customer", "amount"], "archive": ["id", "customer", "amount"],
           "amounts": ["amount"], "labels": ["lid", "label"]}
CATALOG = {"tables": {name: {"columns": columns} for name, columns in COLUMNS.items()}}


def database(engine, orders=ORDERS, amounts=AMOUNTS):
    con = engine.connect()
    define_host_functions(con, engine)
    # fix_row and fix_pair repair a row of several outputs: a row value
    if engine.name == "clickhouse":
        con.session.query("CREATE FUNCTION IF NOT EXISTS fix_row AS (i, c, a) -> "
                          "CAST(tuple(i, c, -1), 'Tuple(id Nullable(Int32), customer String, amount Int32)')")
    elif engine.name == "duckdb":
        con.execute("CREATE MACRO fix_row(i, c, a) AS struct_pack(id := i, customer := c, amount := -1)")
        con.execute("CREATE MACRO fix_pair(i, a) AS struct_pack(id := i, amount := -1)")
    for name, rows in (("orders", orders), ("archive", []), ("amounts", amounts), ("labels", LABELS)):
        types = {"customer": "VARCHAR(5)", "label": "VARCHAR(5)"}
        con.execute(f"CREATE TABLE {name} ({', '.join(c + ' ' + types.get(c, 'INTEGER') for c in COLUMNS[name])})")
        if rows:
            con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    return con


def outcome(engine, sql, **data):
    return run_statement(database(engine, **data), engine, sql, "SELECT * FROM archive")


def planner(policy, catalog=True):
    p = veltrane.PyPlanner()
    if catalog:
        p.sync_catalog(json.dumps(CATALOG))
    p.register_policy_specs(json.dumps([policy]))
    return p


def policy(table, on_fail):
    return {"sources": [table], "constraint": f"{table}.amount > 100", "on_fail": on_fail}


AMOUNT = "CASE WHEN amounts.amount > 100 THEN amounts.amount ELSE -1 END"
# (action's function, table policed, statement, the statement with each
# failing row repaired, engines without the form). One output column on
# every engine; several only where the function's row value is read back by
# name (DuckDB, ClickHouse).
UDF_WILDCARDS = [
    ("fix", "amounts", "SELECT * FROM amounts", f"SELECT {AMOUNT} FROM amounts", ()),
    ("fix", "amounts", "SELECT a.* FROM amounts AS a JOIN orders ON orders.amount = a.amount",
     "SELECT CASE WHEN a.amount > 100 THEN a.amount ELSE -1 END FROM amounts AS a JOIN orders "
     "ON orders.amount = a.amount", ()),
    ("fix", "amounts", "SELECT amounts.* FROM orders, amounts WHERE orders.amount = amounts.amount",
     f"SELECT {AMOUNT} FROM orders, amounts WHERE orders.amount = amounts.amount", ()),
    ("fix", "amounts", "SELECT * EXCLUDE (lid, label) FROM amounts JOIN labels ON labels.lid * 10 <= amounts.amount "
     "AND labels.lid = 1", f"SELECT {AMOUNT} FROM amounts", ("sqlite", "postgres", "clickhouse")),
    ("fix_row", "orders", "SELECT * FROM orders",
     "SELECT id, customer, CASE WHEN amount > 100 THEN amount ELSE -1 END FROM orders", ("sqlite", "postgres")),
    ("fix_row", "orders", "SELECT o.* FROM orders AS o WHERE o.id > 1",
     "SELECT id, customer, CASE WHEN amount > 100 THEN amount ELSE -1 END FROM orders WHERE id > 1",
     ("sqlite", "postgres")),
    ("fix_row", "orders", "SELECT * REPLACE (amount + 1 AS amount) FROM orders",
     "SELECT id, customer, CASE WHEN amount > 100 THEN amount + 1 ELSE -1 END FROM orders",
     ("sqlite", "postgres", "clickhouse")),
    ("fix_pair", "orders", "SELECT * EXCLUDE (customer) FROM orders",
     "SELECT id, CASE WHEN amount > 100 THEN amount ELSE -1 END FROM orders", ("sqlite", "postgres", "clickhouse")),
]


@pytest.mark.parametrize("engine_name,function,table,sql,repaired", [
    pytest.param(engine, function, table, sql, repaired, id=f"{sql}-{engine}")
    for function, table, sql, repaired, lacks in UDF_WILDCARDS for engine in ENGINES if engine not in lacks])
def test_a_udf_over_a_wildcard_the_catalog_lists_repairs_the_failing_rows(engine_name, function, table, sql,
                                                                          repaired, engine):
    rewritten = planner(policy(table, "UDF " + function)).transform_registered(sql, dialect=engine.dialect)
    assert outcome(engine, rewritten) == outcome(engine, repaired), rewritten
    with pytest.raises(veltrane.QuorvelRewriteError, match="tuple UDF resolution requires a non-empty SELECT"):
        planner(policy(table, "UDF " + function), catalog=False).transform_registered(sql, dialect=engine.dialect)


RELATION_WILDCARDS = [
    ("SELECT * FROM orders", ()),
    ("SELECT o.* FROM orders AS o WHERE o.id > 1", ()),
    ("SELECT * FROM orders JOIN labels ON labels.lid = orders.id", ()),
    ("SELECT labels.*, orders.* FROM orders LEFT JOIN labels ON labels.lid = orders.id", ()),
    ("SELECT * EXCLUDE (customer) FROM orders", ("sqlite", "postgres", "clickhouse")),
]


@pytest.mark.parametrize("engine_name,sql", [
    pytest.param(engine, sql, id=f"{sql}-{engine}")
    for sql, lacks in RELATION_WILDCARDS for engine in ENGINES if engine not in lacks])
def test_a_relation_udf_over_a_wildcard_the_catalog_lists_judges_its_batch(engine_name, sql, engine):
    rewritten = planner(policy("orders", "RELATION UDF judge")).transform_registered(sql, dialect=engine.dialect)
    assert outcome(engine, rewritten) == [], rewritten
    passing = [r for r in ORDERS if r[2] > 100]
    assert outcome(engine, rewritten, orders=passing) == outcome(engine, sql, orders=passing), rewritten
    with pytest.raises(veltrane.QuorvelRewriteError, match="relation UDF resolution requires a non-empty SELECT"):
        planner(policy("orders", "RELATION UDF judge"), catalog=False).transform_registered(sql, dialect=engine.dialect)


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("constraint", ["orders.amount > 100", "_OUTPUT_.amount > 100", "archive.amount > 100"])
@pytest.mark.parametrize("sql,writes_failing", [
    ("INSERT INTO archive SELECT * FROM orders", True),
    ("INSERT INTO archive SELECT * FROM orders WHERE id <> 7", False),
    ("INSERT INTO archive SELECT o.* FROM orders AS o JOIN labels ON labels.lid = o.id", True),
    ("INSERT INTO archive SELECT o.* FROM orders AS o JOIN labels ON labels.lid = o.id WHERE o.id <> 7",
     False),
])
def test_a_kill_sink_policy_over_insert_select_star(engine_name, constraint, sql, writes_failing, engine):
    # With the catalog every form is rewritten; without it a check of the
    # source's own columns goes where the source is read, and one of the
    # written values has no name to read.
    spec = {"sources": ["orders"], "sink": "archive", "constraint": constraint, "on_fail": "KILL"}
    for catalog in (True, False):
        if not catalog and not constraint.startswith("orders."):
            with pytest.raises(veltrane.QuorvelRewriteError, match="is not a projected output column$"):
                planner(spec, catalog).transform_registered(sql, dialect=engine.dialect)
            continue
        rewritten = planner(spec, catalog).transform_registered(sql, dialect=engine.dialect)
        assert (outcome(engine, rewritten) == "killed") == writes_failing, rewritten
        if not writes_failing:
            assert outcome(engine, rewritten) == outcome(engine, sql), rewritten


@pytest.mark.parametrize("engine_name", ["duckdb"])
@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("sql,written", [
    # (the values written, and the amount each check must read)
    ("INSERT INTO archive SELECT * REPLACE (amount - 100 AS amount) FROM orders",
     "SELECT id, customer, amount - 100 FROM orders"),
    ("INSERT INTO archive (id, amount) SELECT * EXCLUDE (customer) FROM orders", "SELECT id, NULL, amount FROM orders"),
    ("INSERT INTO archive (amount, id) SELECT * EXCLUDE (customer) RENAME (id AS amount, amount AS id) FROM orders",
     "SELECT amount, NULL, id FROM orders"),
])
def test_an_output_policy_reads_the_value_a_reshaped_wildcard_writes(engine_name, on_fail, sql, written, engine):
    # _OUTPUT_.amount is the value written into amount, not the table's
    # column at that position.
    spec = {"sources": ["orders"], "sink": "archive", "constraint": "_OUTPUT_.amount > 100", "on_fail": on_fail}
    rewritten = planner(spec).transform_registered(sql, dialect=engine.dialect)
    rows = outcome(engine, written)
    if on_fail == "KILL":
        assert (outcome(engine, rewritten) == "killed") == any(int(r[2]) <= 100 for r in rows), rewritten
    else:
        assert outcome(engine, rewritten) == [r for r in rows if int(r[2]) > 100], rewritten


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("projection", ["o.*", "o.id, o.customer, o.amount"])
@pytest.mark.parametrize("join,reads_failing", [("ON o.id = labels.lid", True), ("ON o.id = labels.lid + 100", False)])
def test_a_kill_sink_policy_on_the_source_checks_rows_an_outer_join_reads(engine_name, projection, join, reads_failing,
                                                                          engine):
    # A check of the source's own columns judges the orders rows read, not
    # the rows the LEFT JOIN pads with NULLs where no order matches (over
    # orders that all pass, the padded rows alone could kill).
    sql = f"INSERT INTO archive SELECT {projection} FROM labels LEFT JOIN orders AS o {join}"
    spec = {"sources": ["orders"], "sink": "archive", "constraint": "orders.amount > 100", "on_fail": "KILL"}
    orders = ORDERS if reads_failing else [r for r in ORDERS if r[2] > 100]
    for catalog in (True, False):
        rewritten = planner(spec, catalog).transform_registered(sql, dialect=engine.dialect)
        assert (outcome(engine, rewritten, orders=orders) == "killed") == reads_failing, rewritten
        if not reads_failing:
            assert outcome(engine, rewritten, orders=orders) == outcome(engine, sql, orders=orders), rewritten


@pytest.mark.parametrize("sql", [
    # a CTE named like a catalog table, USING and NATURAL (which merge the
    # key columns), a semi join, a derived table over a star, a table
    # function and a table the catalog does not list
    "WITH labels AS (SELECT 1 AS z) SELECT * FROM amounts, labels",
    "SELECT * FROM amounts JOIN labels USING (amount)",
    "SELECT * FROM amounts NATURAL JOIN labels",
    "SELECT * FROM amounts SEMI JOIN labels ON labels.lid = amounts.amount",
    "SELECT * FROM amounts, (SELECT * FROM labels) AS l",
    "SELECT * FROM amounts, range(3) AS r",
    "SELECT * FROM amounts, unknown_table",
    "SELECT * EXCLUDE (nothing) FROM amounts",
])
@pytest.mark.parametrize("action,message", [("UDF fix", "tuple UDF"), ("RELATION UDF judge", "relation UDF")])
def test_a_wildcard_the_catalog_cannot_spell_out_keeps_the_refusal(sql, action, message):
    with pytest.raises(veltrane.QuorvelRewriteError, match=f"{message} resolution requires a non-empty SELECT"):
        planner(policy("amounts", action)).transform_registered(sql)
