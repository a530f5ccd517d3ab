"""Policies with dimensions over a table that a statement reads more than
once, under an outer join, or beside other relations, run on DuckDB, SQLite,
PostgreSQL (a throw-away cluster) and ClickHouse (chDB).

The policy's dimension customers has columns named like those of orders and
notes (id, risk), so a column the rewrite leaves bare, or a dimension column
that leaks into a *, shows up as an engine error or as other columns. The
oracle: the rewritten query over all rows gives exactly what the original
gives over a copy of orders without its violating rows (an order whose
customer is missing or has risk 5 or more); databases that differ only in
the hidden rows' values give the same rows; under KILL the query stops when
the rows it reads hold a violating one and otherwise gives the original
rows."""

import json

import pytest

from policy_hunt import Engine, run
from test_write_policies_engines import engine_for
from engines import clickhouse_kill, planner as make_planner

veltrane = pytest.importorskip("veltrane")

CUSTOMERS = [(10, 1, "a"), (20, 7, "b"), (30, 3, "c"), (40, 9, "d")]
# Orders 3 and 7 have risky customers, 5 none, 6 a missing one.
ORDERS = [(1, 10, 5, "EU"), (2, 10, 7, "EU"), (3, 20, 11, "US"), (4, 30, 2, "US"), (5, None, 9, "EU"),
          (6, 99, 4, "APAC"), (7, 40, 60, "APAC")]
HIDDEN = {3, 5, 6, 7}
# The same orders with other values in the hidden rows (ids kept, so that
# the joins that reach them do too).
ORDERS_OTHER = [(i, c, a if i not in HIDDEN else a * 3 + 1, r if i not in HIDDEN else "XX")
                for i, c, a, r in ORDERS]
# Every order reached by a note; note 4 reaches no order.
NOTES = [(1, 1, 8, "x"), (2, 3, 2, "y"), (3, 4, 6, "z"), (4, 50, 1, "w"), (5, 7, 3, "v"), (6, 5, 4, "u"),
         (7, 6, 5, "t"), (8, 2, 0, "s")]

CATALOG = json.dumps({
    "tables": {"orders": {"columns": ["id", "customer_id", "amount", "region"]},
               "customers": {"columns": ["id", "risk", "segment"]},
               "notes": {"columns": ["id", "order_id", "risk", "text"]}},
    "unique_columns": [["customers", "id"]]})

RISK = {"sources": ["orders"], "constraint": "max(c.risk) < 5 AND c.id = max(orders.customer_id)",
        "dimensions": ["customers"], "dimension_aliases": {"c": "customers"}}

# Queries whose every read of orders the policy must filter.
QUERIES = [
    # the table read twice in one FROM
    "SELECT o1.id, o2.id AS other FROM orders o1 JOIN orders o2 ON o1.customer_id = o2.customer_id",
    "SELECT a.id, b.amount FROM orders a, orders b WHERE a.id = b.id + 1",
    "SELECT o.id, n.text FROM orders o JOIN notes n ON n.order_id = o.id JOIN orders p ON p.id = n.order_id - 1",
    # read in a subquery and in FROM
    "SELECT o.id, x.id AS xid FROM orders o JOIN (SELECT id FROM orders) x ON o.id = x.id",
    "SELECT o.id FROM orders o WHERE o.id IN (SELECT id FROM orders WHERE amount > 3)",
    # outer joins, orders on either side
    "SELECT n.id, o.id AS oid FROM notes n LEFT JOIN orders o ON o.id = n.order_id",
    "SELECT o.id, n.id AS nid FROM orders o LEFT JOIN notes n ON n.order_id = o.id AND n.risk > 2",
    "SELECT n.id, o.amount FROM orders o RIGHT JOIN notes n ON o.id = n.order_id",
    "SELECT o.id, n.text FROM notes n RIGHT JOIN orders o ON o.id = n.order_id",
    "SELECT o.id, n.id AS nid FROM orders o FULL JOIN notes n ON o.id = n.order_id",
    "SELECT n.id, o.id AS oid FROM notes n FULL JOIN orders o ON o.id = n.order_id WHERE n.risk > 1 OR o.id > 2",
    "SELECT o.id, p.id AS pid FROM orders o LEFT JOIN orders p ON p.id = o.id + 1",
    # several relations, bare columns named like the dimension's
    "SELECT text, amount FROM orders o JOIN notes n ON n.order_id = o.id WHERE risk > 1",
    "SELECT n.id, risk, region FROM notes n JOIN orders o ON o.id = n.order_id ORDER BY risk",
    "SELECT o.id, risk, segment FROM orders o JOIN notes n ON n.order_id = o.id, (SELECT 'k' AS segment) s",
    "SELECT o.id, n.id AS nid FROM orders o, notes n WHERE n.order_id = o.id AND n.risk < 6",
    # stars
    "SELECT * FROM orders",
    "SELECT * FROM orders o JOIN notes n ON n.order_id = o.id",
    "SELECT o.*, n.id AS nid FROM notes n LEFT JOIN orders o ON o.id = n.order_id",
    "SELECT orders.* FROM orders JOIN notes ON notes.order_id = orders.id",
    "SELECT a1.*, a2.id AS next FROM orders AS a1, orders AS a2 WHERE a2.id = a1.id + 1",
    "SELECT * FROM notes n LEFT JOIN orders o ON o.id = n.order_id",
]

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]

# The dimension table read by its name with a schema (main in DuckDB and
# SQLite) is the dimension, under the policy's alias or its own name.
SCHEMA_QUERIES = [
    "SELECT o.id, c.risk FROM orders o JOIN main.customers c ON c.id = o.customer_id",
    "SELECT o.id, customers.risk FROM orders o JOIN main.customers ON customers.id = o.customer_id",
    "SELECT o.id, c.segment FROM orders o LEFT JOIN main.customers AS c ON c.id = o.customer_id",
]

REMOVE_CASES = ([pytest.param(engine, QUERIES, id=engine) for engine in ENGINES] +
                [pytest.param(engine, SCHEMA_QUERIES, id=f"schema-{engine}") for engine in ("duckdb", "sqlite")])


def load(con, orders):
    con.execute("CREATE TABLE customers (id INTEGER, risk INTEGER, segment VARCHAR(8))")
    con.executemany("INSERT INTO customers VALUES (?, ?, ?)", CUSTOMERS)
    con.execute("CREATE TABLE notes (id INTEGER, order_id INTEGER, risk INTEGER, text VARCHAR(8))")
    con.executemany("INSERT INTO notes VALUES (?, ?, ?, ?)", NOTES)
    con.execute("CREATE TABLE orders (id INTEGER, customer_id INTEGER, amount INTEGER, region VARCHAR(8))")
    if orders:
        con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", orders)
    return con


def planner_for(action):
    return make_planner({**RISK, "on_fail": action}, catalog=CATALOG)


def passing(orders):
    return [row for row in orders if row[0] not in HIDDEN]


@pytest.mark.parametrize("engine_name,queries", REMOVE_CASES)
def test_remove_gives_the_rows_of_the_filtered_copy(engine_name, queries, request):
    engine = engine_for(engine_name, request)
    planner = planner_for("REMOVE")
    cons = {name: load(engine.connect(), rows)
            for name, rows in (("all", ORDERS), ("other", ORDERS_OTHER), ("passing", passing(ORDERS)))}
    try:
        for sql in queries:
            rewritten = planner.transform_registered(sql, dialect=engine.dialect)
            expected = run(cons["passing"], sql, engine.errors)
            assert expected[0] == "rows", (sql, expected)
            for name in ("all", "other"):
                assert run(cons[name], rewritten, engine.errors) == expected, (name, sql, rewritten)
    finally:
        for con in cons.values():
            con.close()
        engine.close()


@pytest.mark.parametrize("engine_name", ENGINES)
def test_kill_stops_exactly_when_the_rows_read_hold_a_violating_one(engine_name, request):
    # Every order, and so every violating one, is read by each query.
    engine = engine_for(engine_name, request)
    planner = planner_for("KILL")
    full, clean = load(engine.connect(), ORDERS), load(engine.connect(), passing(ORDERS))
    if engine_name == "clickhouse":
        clickhouse_kill(full.session)
    try:
        for sql in QUERIES:
            try:
                rewritten = planner.transform_registered(sql, dialect=engine.dialect)
            except veltrane.QuorvelRewriteError as refused:
                # The KILL wrap of a SELECT reads its output columns back by
                # name, as for a policy without dimensions.
                assert ("two output columns named" in str(refused) or
                        "requires a non-empty SELECT projection" in str(refused)), (sql, refused)
                continue
            assert run(full, rewritten, engine.errors) == ("killed",), (sql, rewritten)
            assert run(clean, rewritten, engine.errors) == run(clean, sql, engine.errors), (sql, rewritten)
    finally:
        full.close()
        clean.close()
        engine.close()


# Statements whose own reads a dimension joined into their SELECT would
# change: every wildcard form (its columns would join the output), a name
# qualified like the dimension (an error, or an enclosing query's relation),
# a bare column of an enclosing query or a row value, the query's ORDER BY.
# Each read of orders is then checked in a derived table that projects
# orders' columns only. The original statement may itself be an error over
# the filtered copy: the rewrite must then be one too, never rows.
READ_FORMS = [
    # DuckDB's wildcard forms
    ("SELECT COLUMNS(*) FROM orders", ("duckdb",)),
    ("SELECT COLUMNS('.*') FROM orders", ("duckdb", "clickhouse")),
    ("SELECT COLUMNS('risk|segment') FROM orders", ("duckdb", "clickhouse")),
    ("SELECT id, COLUMNS('seg.*') FROM orders", ("duckdb", "clickhouse")),
    ("SELECT COLUMNS(['id', 'risk']) FROM orders", ("duckdb",)),
    ("SELECT COLUMNS(*) FROM orders ORDER BY id LIMIT 3", ("duckdb",)),
    ("SELECT * LIKE '%' FROM orders", ("duckdb",)),
    ("SELECT * SIMILAR TO '.*' FROM orders", ("duckdb",)),
    ("SELECT * EXCLUDE (id) FROM orders", ("duckdb",)),
    ("SELECT * EXCEPT (id) FROM orders", ("clickhouse",)),
    ("SELECT * REPLACE (1 AS id) FROM orders", ("duckdb", "clickhouse")),
    ("SELECT struct_pack(COLUMNS(*)) FROM orders", ("duckdb",)),
    ("SELECT [COLUMNS(*)] FROM orders", ("duckdb",)),
    ("SELECT list_value(COLUMNS('.*')) FROM orders", ("duckdb",)),
    ("SELECT id FROM orders WHERE COLUMNS('seg.*') = 'c'", ("duckdb",)),
    ("SELECT id FROM orders WHERE COLUMNS('amount') > 4", ("duckdb",)),
    ("SELECT id FROM orders ORDER BY COLUMNS('seg.*')", ("duckdb",)),
    ("SELECT COLUMNS('.*') FROM orders o JOIN notes n ON n.order_id = o.id", ("duckdb", "clickhouse")),
    # names the dimension is read under
    ("SELECT c.segment FROM orders", ENGINES),
    ("SELECT c.* FROM orders", ENGINES),
    ("SELECT id, c FROM orders", ("duckdb", "postgres")),
    ("SELECT id, customers.risk FROM orders", ENGINES),
    ("SELECT id FROM orders ORDER BY c.segment", ENGINES),
    ("SELECT c.segment, (SELECT o.id FROM orders o WHERE o.customer_id = c.id ORDER BY o.id LIMIT 1) "
     "FROM customers c", ("duckdb", "sqlite", "postgres")),
    ("SELECT c.id FROM customers c WHERE EXISTS (SELECT 1 FROM orders WHERE orders.customer_id = c.id "
     "AND c.segment <> 'b')", ENGINES),
    # row values of the table itself
    ("SELECT orders FROM orders", ("duckdb", "postgres")),
    ("SELECT row_to_json(orders) FROM orders", ("postgres",)),
    # the query's ORDER BY, which reads the FROM as written
    ("SELECT id FROM orders ORDER BY risk", ENGINES),
    ("SELECT id AS k FROM orders ORDER BY k, id", ENGINES),
    ("SELECT id, amount FROM orders ORDER BY segment, id", ENGINES),
    # bare columns of an enclosing query
    ("SELECT id FROM notes WHERE EXISTS (SELECT 1 FROM orders WHERE orders.id = notes.order_id AND risk > 3)",
     ENGINES),
    ("SELECT id FROM notes WHERE EXISTS (SELECT 1 FROM orders o WHERE o.id = notes.order_id AND risk > 3)",
     ENGINES),
    ("SELECT n.id FROM notes n WHERE n.order_id IN (SELECT id FROM orders WHERE risk > 3)",
     ("duckdb", "sqlite", "postgres")),
    ("SELECT n.id FROM notes n WHERE n.order_id IN (SELECT orders.id FROM orders WHERE risk > 3)",
     ("duckdb", "sqlite", "postgres")),
    ("SELECT n.id, (SELECT risk FROM orders WHERE orders.id = n.order_id) FROM notes n", ENGINES),
    ("SELECT n.id, (SELECT text FROM orders WHERE orders.id = n.order_id) FROM notes n", ENGINES),
    ("SELECT n.id, (SELECT text || region FROM orders o WHERE o.id = n.order_id) FROM notes n",
     ("duckdb", "sqlite", "postgres")),
    ("SELECT n.id FROM notes n, LATERAL (SELECT amount FROM orders WHERE orders.id = n.order_id AND risk > 1) l",
     ("duckdb", "postgres")),
    ("SELECT n.id FROM notes n WHERE EXISTS (SELECT 1 FROM orders o, notes m WHERE o.id = m.order_id "
     "AND m.id = n.id AND segment IS NULL)", ("duckdb", "sqlite", "postgres")),
    # the queries nested in the SELECT read through it: a bare name or the
    # dimension's name there would read the joined dimension
    ("SELECT id, (SELECT segment) AS s FROM orders", ENGINES),
    ("SELECT o.id, (SELECT risk) AS r FROM orders o", ENGINES),
    ("SELECT id, (SELECT segment FROM notes LIMIT 1) AS s FROM orders", ENGINES),
    ("SELECT id, (SELECT c.segment) AS s FROM orders", ENGINES),
    ("SELECT id, (SELECT customers.segment) AS s FROM orders", ENGINES),
    ("SELECT id FROM orders WHERE EXISTS (SELECT 1 WHERE segment = 'c')", ENGINES),
    ("SELECT id FROM orders WHERE EXISTS (SELECT 1 FROM notes WHERE segment = 'c')", ENGINES),
    ("SELECT id FROM orders WHERE EXISTS (SELECT 1 FROM notes WHERE EXISTS (SELECT 1 WHERE segment = 'c'))",
     ENGINES),
    ("SELECT id FROM orders WHERE id IN (SELECT order_id FROM notes WHERE notes.risk < c.risk)", ENGINES),
    ("SELECT id FROM orders ORDER BY (SELECT segment), id", ENGINES),
    ("SELECT id, s FROM orders, LATERAL (SELECT segment AS s) l", ("duckdb", "postgres")),
    ("SELECT id, (SELECT max(text) FROM notes WHERE notes.order_id = orders.id) AS t FROM orders", ENGINES),
]
# Without a catalog no relation's columns are known: a bare column that may
# be the dimension's is read in the derived table's form too.
# (On ClickHouse a dimension is joined through its columns, which the
# catalog must tell: refused below.)
UNCATALOGUED_FORMS = [
    ("SELECT n.text, risk FROM orders o JOIN notes n ON n.order_id = o.id", ENGINES[:3]),
    ("SELECT id FROM orders ORDER BY risk", ENGINES[:3]),
    ("SELECT COLUMNS(*) FROM orders", ("duckdb",)),
    ("SELECT c.segment FROM orders", ENGINES[:3]),
]
READ_FORM_CASES = [pytest.param(engine, sql, True, id=f"{engine}-{sql[:60]}")
                   for sql, engines in READ_FORMS for engine in engines]
READ_FORM_CASES += [pytest.param(engine, sql, False, id=f"uncatalogued-{engine}-{sql[:60]}")
                    for sql, engines in UNCATALOGUED_FORMS for engine in engines]


@pytest.mark.parametrize("engine_name,sql,catalog", READ_FORM_CASES)
def test_a_joined_dimension_changes_no_read_of_the_statement(engine_name, sql, catalog, request):
    engine = engine_for(engine_name, request)
    planner = planner_for("REMOVE")
    if not catalog:
        planner = veltrane.PyPlanner()
        planner.register_policy_specs(json.dumps([{**RISK, "on_fail": "REMOVE"}]))
    cons = {name: load(engine.connect(), rows)
            for name, rows in (("all", ORDERS), ("other", ORDERS_OTHER), ("passing", passing(ORDERS)))}
    try:
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        expected = run(cons["passing"], sql, engine.errors, ordered="ORDER BY" in sql)
        for name in ("all", "other"):
            got = run(cons[name], rewritten, engine.errors, ordered="ORDER BY" in sql)
            if expected[0] == "rows":
                assert got == expected, (name, sql, rewritten)
            else:
                assert got[0] == "error", (name, sql, rewritten, got, expected)
    finally:
        for con in cons.values():
            con.close()
        engine.close()


# Statements the rewrite cannot make exact, refused with the cause.
REFUSALS = [
    # a bare column that no relation has by the catalog, in a SELECT whose
    # policy judges groups (the dimension is joined into it): it may be the
    # dimension's own
    (True, "SELECT id, (SELECT max(amount) FROM orders WHERE orders.id = notes.order_id AND risk > 3) FROM notes",
     "the bare column 'risk', which the catalog gives to no relation of its SELECT"),
    (True, "SELECT n.id FROM notes n WHERE 3 < (SELECT max(segment) FROM orders WHERE orders.id = n.order_id)",
     "the bare column 'segment', which the catalog gives to no relation of its SELECT"),
    (True, "SELECT region, count(*) FROM orders WHERE EXISTS (SELECT 1 WHERE segment = 'c') GROUP BY region",
     "the SELECT's nested query reads the bare column 'segment', which the dimension 'customers' joined for a policy "
     "may answer"),
    (True, "SELECT region, max(COLUMNS('.*')) FROM orders GROUP BY region",
     "cannot be joined into a SELECT that reads COLUMNS(...)"),
    # a check over groups, with the table read twice: one dimension join
    # serves one read
    (True, "SELECT o1.region, count(*) FROM orders o1 JOIN orders o2 ON o1.id = o2.id GROUP BY o1.region",
     "a policy with dimensions over a table read more than once"),
    # the name the policy gives the dimension read as another relation
    (True, "SELECT o.id FROM orders o JOIN notes c ON c.order_id = o.id GROUP BY o.id",
     "the relation c of the query is named like a dimension its policy reads by that name"),
    # ... by a table of that name, a derived table, a parenthesised join
    (False, "SELECT o.id FROM orders o JOIN c ON c.id = o.id GROUP BY o.id",
     "the relation c of the query is named like a dimension its policy reads by that name"),
    (True, "SELECT o.id FROM orders o, (SELECT 1 AS risk) AS c GROUP BY o.id",
     "the relation c of the query is named like a dimension its policy reads by that name"),
    (True, "SELECT o.id FROM orders o JOIN (notes n JOIN notes m ON m.id = n.id) AS c ON c.order_id = o.id "
     "GROUP BY o.id", "the relation c of the query is named like a dimension its policy reads by that name"),
    (True, "SELECT o.id FROM orders o JOIN notes AS customers ON customers.order_id = o.id GROUP BY o.id",
     "the relation customers of the query is named like a dimension its policy reads by that name"),
]


@pytest.mark.parametrize("catalog,sql,message", REFUSALS)
def test_refusals_name_their_cause(catalog, sql, message):
    planner = veltrane.PyPlanner()
    if catalog:
        planner.sync_catalog(CATALOG)
    planner.register_policy_specs(json.dumps([{**RISK, "on_fail": "REMOVE"}]))
    with pytest.raises(veltrane.QuorvelRewriteError) as refused:
        planner.transform_registered(sql)
    assert message in str(refused.value)


# ClickHouse fills an unmatched LEFT JOIN row with its columns' defaults (0,
# '') unless join_use_nulls is set, and a statement may unset it: an order
# whose customer_id is 0 and has no customer row would pass c.id =
# customer_id. The dimension is joined with its columns made Nullable, so
# the check reads NULL there whatever the setting; without the catalog's
# columns that join cannot be built and the statement is refused.
@pytest.mark.parametrize("settings", ["", " SETTINGS join_use_nulls = 0", " SETTINGS join_use_nulls = 1"])
@pytest.mark.parametrize("sql", [
    "SELECT id, amount FROM orders",
    "SELECT o.id FROM orders o JOIN notes n ON n.order_id = o.id",
    "SELECT n.id FROM notes n WHERE n.order_id IN (SELECT id FROM orders)",
    "SELECT id FROM orders ORDER BY id LIMIT 3",
])
def test_clickhouse_dimension_rows_missing_read_null_whatever_join_use_nulls(sql, settings):
    chdb_session = pytest.importorskip("chdb.session")
    session = chdb_session.Session()
    session.query("CREATE DATABASE IF NOT EXISTS dims_nulls")
    session.query("USE dims_nulls")
    for table, columns in (("customers", "id Int32, risk Int32, segment String"),
                           ("notes", "id Int32, order_id Int32, risk Int32, text String"),
                           ("orders", "id Int32, customer_id Int32, amount Int32, region String")):
        session.query(f"DROP TABLE IF EXISTS {table}")
        session.query(f"CREATE TABLE {table} ({columns}) ENGINE = Memory")
    session.query("INSERT INTO customers VALUES (10, 1, 'a'), (20, 7, 'b')")
    session.query("INSERT INTO notes VALUES (1, 1, 0, 'x'), (2, 3, 0, 'y'), (3, 4, 0, 'z')")
    # order 3's customer_id is ClickHouse's default, and no customer has it
    session.query("INSERT INTO orders VALUES (1, 10, 5, 'EU'), (2, 20, 7, 'EU'), (3, 0, 11, 'US'), (4, 99, 2, 'US')")
    rewritten = planner_for("REMOVE").transform_registered(sql + settings, dialect="clickhouse")
    got = sorted(session.query(rewritten, "CSV").bytes().decode().splitlines())
    # the oracle: only order 1 has a customer whose risk passes
    session.query("ALTER TABLE orders DELETE WHERE id <> 1 SETTINGS mutations_sync = 2")
    want = sorted(session.query(sql + settings, "CSV").bytes().decode().splitlines())
    session.close()
    assert got == want, rewritten


def test_clickhouse_dimension_without_catalog_columns_is_refused():
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{**RISK, "on_fail": "REMOVE"}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="made Nullable"):
        planner.transform_registered("SELECT id FROM orders", dialect="clickhouse")
