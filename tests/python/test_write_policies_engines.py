"""Writes under a policy that hides rows of the table written, run on DuckDB,
SQLite, PostgreSQL (a throw-away cluster) and ClickHouse (chDB: INSERT and
its lightweight UPDATE).

The policy is orders.amount > 100. Under REMOVE a rewritten write must leave
the tables as the original write leaves them over a copy holding only the
rows that pass, with the failing rows kept as they were, and without any row
the write changed or added that fails afterwards: INSERT ... SELECT copies
no hidden row's values, an UPDATE touches a row only when it passes before
and after, a MERGE acts as if the hidden rows were not there. Under KILL the
write stops exactly when a row it would touch fails before or after, and
otherwise does what the original does."""

import contextlib
import datetime
import json
import re

import pytest

from policy_hunt import ChConnection, Engine, kept_as_written
from engines import clickhouse_kill, is_kill_error, planner as make_planner

veltrane = pytest.importorskip("veltrane")

COLUMNS = ["id", "customer", "amount", "region"]
ORDERS = [(1, "c1", 150, "EU"), (2, "c2", 200, "US"), (3, "c0", 50, "EU"), (4, "c1", 120, "US"),
          (5, "c2", 80, "EU"), (6, "c0", 300, "US"), (7, "c1", 10, "EU"), (8, "c2", 110, "US"),
          (9, "c0", 90, "EU"), (10, "c1", 500, None), (11, "c2", None, "EU")]
ARCHIVE = [(2, "a2", 40, "EU"), (3, "a3", 700, "US"), (5, "a5", 160, "EU"), (6, "a6", 20, "US"),
           (30, "a30", 250, "EU")]


def passes(row):
    return row[2] is not None and row[2] > 100


def load(con, only_passing):
    for name, rows in (("orders", ORDERS), ("archive", ARCHIVE)):
        if name == "orders" and only_passing:
            rows = [r for r in rows if passes(r)]
        if isinstance(con, ChConnection):
            # A MergeTree table takes ClickHouse's lightweight UPDATE; every
            # column is nullable, as in the other engines.
            con.session.query(f"USE {con.database}")
            clickhouse_kill(con.session)
            con.session.query(
                f"CREATE TABLE {name} (id Nullable(Int32), customer Nullable(String), amount Nullable(Int32), "
                "region Nullable(String)) ENGINE = MergeTree ORDER BY tuple() "
                "SETTINGS enable_block_number_column = 1, enable_block_offset_column = 1")
            if rows:
                con.session.query(f"INSERT INTO {name} VALUES " + ", ".join(
                    "(" + ", ".join("NULL" if v is None else repr(v) for v in row) + ")" for row in rows))
            continue
        con.execute(f"CREATE TABLE {name} (id INTEGER, customer VARCHAR(10), amount INTEGER, region VARCHAR(10))")
        if rows:
            con.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?)", rows)


def _value(text):
    # chDB hands values back as text
    if text == "\\N":
        return None
    return int(text) if text.lstrip("-").isdigit() else text


def row_order(row):
    # (NULLs sort last, as rows of the same id may differ in a NULL)
    return tuple((v is None, "" if v is None else v) for v in row)


def table(con, name):
    rows = con.execute(f"SELECT * FROM {name}").fetchall()
    if isinstance(con, ChConnection):
        rows = [tuple(_value(v) for v in row) for row in rows]
    return sorted((tuple(r) for r in rows), key=row_order)


def expected_orders(before, after):
    """The orders the REMOVE rewrite must leave: the write over the passing
    rows, each row it changed or added that then fails put back as it was
    (an added one dropped), and the failing rows of the full data."""
    kept = kept_as_written([(r, passes(r)) for r in before], [(r, passes(r)) for r in after])
    return sorted(kept + [r for r in ORDERS if not passes(r)], key=row_order)


# (name, statement, not on these engines: SQLite has no MERGE; ClickHouse has
# no MERGE, and its UPDATE no FROM and always a WHERE)
WRITES = [
    # INSERT ... SELECT reading the table it writes, and another table
    ("insert_copies_from_its_target", "INSERT INTO orders SELECT id + 100, customer, 1000, region FROM orders "
     "WHERE amount < 100", ()),
    ("insert_copies_written_expression", "INSERT INTO orders SELECT id + 100, customer, amount + 1000, region "
     "FROM orders WHERE amount < 100", ()),
    ("insert_into_another_table", "INSERT INTO archive SELECT id + 100, customer, 1000, region FROM orders "
     "WHERE amount < 100", ()),
    ("insert_rows_that_would_be_hidden", "INSERT INTO orders (id, customer, amount, region) "
     "SELECT id + 200, customer, amount - 100, region FROM orders", ()),
    ("insert_values", "INSERT INTO orders VALUES (20, 'x', 50, 'EU'), (21, 'y', 500, 'US'), (22, 'z', NULL, 'US')",
     ()),
    # the target named with its schema: the catalog's orders gives the columns
    ("insert_values_schema_qualified", "INSERT INTO main.orders VALUES (20, 'x', 50, 'EU'), (21, 'y', 500, 'US')",
     ("postgres", "chdb")),
    ("insert_from_unpoliced_table", "INSERT INTO orders SELECT id + 40, customer, amount, region FROM archive", ()),
    ("insert_grouped", "INSERT INTO orders SELECT max(id) + 60, customer, sum(amount), 'G' FROM orders "
     "GROUP BY customer", ()),
    # UPDATE of policed and unpoliced columns, with and without FROM
    ("update_visible_row_to_hidden", "UPDATE orders SET amount = 50 WHERE id = 2", ()),
    ("update_every_row_visible", "UPDATE orders SET amount = 1000", ("chdb",)),
    ("update_unpoliced_column_of_hidden_row", "UPDATE orders SET region = 'XX' WHERE id = 7", ()),
    ("update_unpoliced_column", "UPDATE orders SET region = 'XX'", ("chdb",)),
    ("update_from_own_value", "UPDATE orders SET amount = amount - 60", ("chdb",)),
    ("update_from_own_value_where", "UPDATE orders SET amount = amount - 60 WHERE id > 2", ()),
    ("update_other_table_reading_policed_where", "UPDATE archive SET amount = (SELECT min(amount) FROM orders) "
     "WHERE id > 2", ()),
    ("update_from_subquery", "UPDATE orders SET amount = (SELECT max(o.amount) FROM orders AS o) WHERE id < 6", ()),
    ("update_from_table", "UPDATE orders SET amount = archive.amount FROM archive WHERE archive.id = orders.id", ("chdb",)),
    ("update_from_itself", "UPDATE orders SET amount = o2.amount - 100 FROM orders AS o2 "
     "WHERE o2.id = orders.id + 1", ("chdb",)),
    ("update_other_table_reading_policed", "UPDATE archive SET amount = (SELECT min(amount) FROM orders)", ("chdb",)),
    # the target named with its schema, quoted, aliased: judged after the
    # update under the name the policy gives the table
    ("update_schema_qualified_visible_row_to_hidden", "UPDATE main.orders SET amount = 50 WHERE id = 2",
     ("postgres", "chdb")),
    ("update_quoted_schema_qualified_tuple", "UPDATE \"main\".\"orders\" SET (amount, region) = (50, 'EU') "
     "WHERE id = 2", ("postgres", "chdb")),
    ("update_schema_qualified_aliased", "UPDATE main.orders AS o SET amount = o.amount - 60 WHERE o.id > 2",
     ("postgres", "chdb")),
    ("update_schema_qualified_from_table", "UPDATE main.orders SET amount = archive.amount FROM archive "
     "WHERE archive.id = orders.id", ("postgres", "chdb")),
    # a relation of FROM (or DuckDB's struct column) named like the policed
    # table: the checks read the target by its alias
    ("update_aliased_target_beside_a_decoy", "UPDATE main.orders AS o SET region = 'HIT' "
     "FROM (SELECT 1000 AS amount) AS orders WHERE o.id IN (1, 3, 7)", ("postgres", "chdb")),
    ("update_aliased_target_beside_a_struct_decoy", "UPDATE main.orders AS o SET amount = o.amount - 60 "
     "FROM (SELECT {'amount': 1000} AS orders) AS x WHERE o.id < 9", ("sqlite", "postgres", "chdb")),
    ("update_from_policed_beside_a_decoy", "UPDATE archive SET amount = o.amount FROM main.orders AS o, "
     "(SELECT 1000 AS amount) AS orders WHERE o.id = archive.id", ("postgres", "chdb")),
    ("merge_schema_qualified", "MERGE INTO main.orders AS t USING archive AS s ON t.id = s.id "
     "WHEN MATCHED THEN UPDATE SET amount = s.amount", ("sqlite", "postgres", "chdb")),
    # UPDATE of a column tuple: a row constructor, with and without ROW, a
    # one-column tuple in parentheses or over a subquery, beside a scalar
    # assignment (PostgreSQL takes only a sub-SELECT or ROW() for a tuple,
    # DuckDB no row subquery, SQLite no ROW, ClickHouse no tuple at all)
    ("update_tuple_visible_row_to_hidden", "UPDATE orders SET (amount, region) = (50, 'EU') WHERE id = 2", ("chdb",)),
    ("update_row_keyword_visible_row_to_hidden", "UPDATE orders SET (amount, region) = ROW(50, 'EU') WHERE id = 2",
     ("sqlite", "chdb")),
    ("update_one_column_tuple", "UPDATE orders SET (amount) = (50) WHERE id = 2", ("postgres", "chdb")),
    ("update_one_column_tuple_nested", "UPDATE orders SET (amount) = ((50)) WHERE id = 2", ("postgres", "chdb")),
    ("update_one_column_row_keyword", "UPDATE orders SET (amount) = ROW(50) WHERE id = 2", ("sqlite", "chdb")),
    ("update_one_column_subquery", "UPDATE orders SET (amount) = (SELECT 50) WHERE id = 2", ("chdb",)),
    ("update_tuple_from_own_values", "UPDATE orders SET (amount, region) = (amount - 60, 'XX') WHERE id > 2",
     ("chdb",)),
    ("update_tuple_policed_column_last", "UPDATE orders SET (region, amount) = ('XX', amount + 1000) WHERE id > 8",
     ("chdb",)),
    ("update_tuple_beside_scalar", "UPDATE orders SET (region) = ('XX'), amount = 50 WHERE id < 4",
     ("postgres", "chdb")),
    ("update_row_subquery_of_unpoliced_columns", "UPDATE orders SET (region, customer) = (SELECT 'XX', 'z') "
     "WHERE id IN (1, 7)", ("duckdb", "chdb")),
    # DEFAULT written into a column the policy does not read (SQLite and
    # ClickHouse have no DEFAULT value in SET)
    ("update_unpoliced_column_to_default", "UPDATE orders SET region = DEFAULT WHERE id IN (2, 7)",
     ("sqlite", "chdb")),
    ("update_tuple_unpoliced_columns_to_default", "UPDATE orders SET (region, customer) = (DEFAULT, 'z') "
     "WHERE id < 4", ("sqlite", "chdb")),
    ("merge_update_unpoliced_column_to_default", "MERGE INTO orders AS t USING archive AS s ON t.id = s.id "
     "WHEN MATCHED THEN UPDATE SET region = DEFAULT", ("sqlite", "chdb")),
    ("merge_insert_default_into_unpoliced_column", "MERGE INTO orders AS t USING archive AS s ON t.id = s.id "
     "WHEN NOT MATCHED THEN INSERT VALUES (s.id, DEFAULT, s.amount, s.region)", ("sqlite", "chdb")),
    # SQLite's UPDATE OR <conflict action>, and its string literals that name
    # the table written or read
    ("update_or_ignore_visible_row_to_hidden", "UPDATE OR IGNORE orders SET amount = 50 WHERE id = 2",
     ("duckdb", "postgres", "chdb")),
    ("update_or_replace_of_another_table", "UPDATE OR REPLACE archive SET amount = (SELECT max(amount) FROM orders) "
     "WHERE id > 2", ("duckdb", "postgres", "chdb")),
    ("update_or_abort_unpoliced_column_of_hidden_row", "UPDATE OR ABORT orders SET region = 'XX' WHERE id = 7",
     ("duckdb", "postgres", "chdb")),
    ("update_or_fail_every_row", "UPDATE OR FAIL orders SET amount = amount + 1", ("duckdb", "postgres", "chdb")),
    ("update_or_rollback_from_table", "UPDATE OR ROLLBACK orders SET amount = archive.amount FROM archive "
     "WHERE archive.id = orders.id", ("duckdb", "postgres", "chdb")),
    ("update_string_named_target", "UPDATE 'orders' SET amount = 50 WHERE id = 2", ("duckdb", "postgres", "chdb")),
    ("update_or_ignore_string_qualified_target", "UPDATE OR IGNORE \"main\".'orders' SET amount = amount - 60 "
     "WHERE id > 2", ("duckdb", "postgres", "chdb")),
    ("update_other_table_from_string_named", "UPDATE archive SET amount = o.amount FROM 'orders' AS o "
     "WHERE o.id = archive.id", ("duckdb", "postgres", "chdb")),
    ("insert_values_string_named_target", "INSERT INTO 'orders' VALUES (20, 'x', 50, 'EU'), (21, 'y', 500, 'US')",
     ("duckdb", "postgres", "chdb")),
    ("insert_copies_from_string_named", "INSERT INTO archive SELECT id + 100, customer, 1000, region FROM 'orders' "
     "WHERE amount < 100", ("duckdb", "postgres", "chdb")),
    # ClickHouse's INSERT INTO TABLE and INSERT ... SETTINGS, PostgreSQL's
    # OVERRIDING SYSTEM VALUE (the supplied values are the ones written)
    ("insert_into_table_keyword", "INSERT INTO TABLE orders VALUES (20, 'x', 50, 'EU'), (21, 'y', 500, 'US')",
     ("duckdb", "sqlite", "postgres")),
    ("insert_into_table_keyword_copies", "INSERT INTO TABLE archive SELECT id + 100, customer, 1000, region "
     "FROM orders WHERE amount < 100", ("duckdb", "sqlite", "postgres")),
    ("insert_with_settings_into_another_table", "INSERT INTO archive SETTINGS async_insert = 0 "
     "SELECT id + 100, customer, 1000, region FROM orders WHERE amount < 100", ("duckdb", "sqlite", "postgres")),
    ("insert_overriding_system_value", "INSERT INTO orders OVERRIDING SYSTEM VALUE "
     "VALUES (20, 'x', 50, 'EU'), (21, 'y', 500, 'US')", ("duckdb", "sqlite", "chdb")),
    ("insert_overriding_user_value_into_another_table", "INSERT INTO archive (id, customer, amount, region) "
     "OVERRIDING USER VALUE SELECT id + 100, customer, 1000, region FROM orders WHERE amount < 100",
     ("duckdb", "sqlite", "chdb")),
    # MERGE MATCHED UPDATE / DELETE and NOT MATCHED INSERT (SQLite has no MERGE)
    ("merge_from_itself", "MERGE INTO orders AS t USING orders AS s ON t.id = s.id + 1 "
     "WHEN MATCHED THEN UPDATE SET amount = 1000", ("sqlite", "chdb")),
    ("merge_delete", "MERGE INTO orders AS t USING archive AS s ON t.id = s.id WHEN MATCHED THEN DELETE",
     ("sqlite", "chdb")),
    ("merge_update_and_insert", "MERGE INTO orders AS t USING archive AS s ON t.id = s.id "
     "WHEN MATCHED THEN UPDATE SET amount = s.amount "
     "WHEN NOT MATCHED THEN INSERT (id, customer, amount, region) VALUES (s.id, s.customer, s.amount, s.region)",
     ("sqlite", "chdb")),
    ("merge_update_then_delete", "MERGE INTO orders AS t USING archive AS s ON t.id = s.id "
     "WHEN MATCHED AND s.amount > 100 THEN UPDATE SET amount = s.amount - 500 WHEN MATCHED THEN DELETE",
     ("sqlite", "chdb")),
    ("merge_insert_unaliased", "MERGE INTO orders USING archive AS s ON orders.id = s.id + 100 "
     "WHEN NOT MATCHED THEN INSERT VALUES (s.id + 100, s.customer, s.amount - 100, s.region)", ("sqlite", "chdb")),
]

# (name, statement, whether a row the write touches fails before or after[,
# the engines without the statement])
KILL_WRITES = [
    ("update_makes_row_fail", "UPDATE orders SET amount = 50 WHERE id = 2", True),
    ("update_touches_failing_row", "UPDATE orders SET region = 'XX' WHERE id = 7", True),
    ("update_touches_passing_row", "UPDATE orders SET region = 'XX' WHERE id = 1", False),
    ("update_only_passing_rows", "UPDATE orders SET amount = amount + 1 WHERE amount > 100", False),
    ("update_passing_rows_made_failing", "UPDATE orders SET amount = amount - 100 WHERE amount > 100", True),
    ("update_null_becomes_passing", "UPDATE orders SET amount = 1000 WHERE id = 11", True),
    ("insert_failing_value", "INSERT INTO orders VALUES (20, 'x', 50, 'EU')", True),
    ("insert_passing_value", "INSERT INTO orders VALUES (21, 'y', 500, 'US')", False),
    # rows the source's own conditions drop are not written, so not judged
    ("insert_where_drops_failing_rows", "INSERT INTO orders SELECT a.id + 100, a.customer, a.amount, a.region "
     "FROM archive AS a WHERE a.amount > 100", False),
    ("insert_join_drops_failing_rows", "INSERT INTO orders SELECT a.id + 100, b.customer, a.amount, a.region "
     "FROM archive AS a JOIN archive AS b ON b.id = a.id AND b.amount > 100 AND a.amount > 100", False),
    ("insert_join_keeps_a_failing_row", "INSERT INTO orders SELECT a.id + 100, b.customer, a.amount, a.region "
     "FROM archive AS a JOIN archive AS b ON b.id = a.id", True),
    ("insert_copy_of_passing_rows", "INSERT INTO orders SELECT id + 100, customer, amount, region FROM orders "
     "WHERE amount > 100", False),
    ("update_schema_qualified_makes_row_fail", "UPDATE main.orders SET amount = 50 WHERE id = 2", True,
     ("postgres", "chdb")),
    ("update_schema_qualified_aliased_keeps_rows_passing", "UPDATE main.orders AS o SET amount = o.amount + 1 "
     "WHERE o.amount > 100", False, ("postgres", "chdb")),
    # SQLite's UPDATE OR <conflict action>, and a string naming the target
    ("update_or_ignore_makes_row_fail", "UPDATE OR IGNORE orders SET amount = 50 WHERE id = 2", True,
     ("duckdb", "postgres", "chdb")),
    ("update_or_fail_touches_passing_row", "UPDATE OR FAIL orders SET region = 'XX' WHERE id = 1", False,
     ("duckdb", "postgres", "chdb")),
    ("update_string_named_touches_failing_row", "UPDATE OR ROLLBACK 'orders' SET region = 'XX' WHERE id = 7", True,
     ("duckdb", "postgres", "chdb")),
    ("insert_string_named_failing_value", "INSERT INTO 'orders' VALUES (20, 'x', 50, 'EU')", True,
     ("duckdb", "postgres", "chdb")),
    ("insert_table_keyword_failing_value", "INSERT INTO TABLE orders VALUES (20, 'x', 50, 'EU')", True,
     ("duckdb", "sqlite", "postgres")),
    ("insert_overriding_system_value_passing_value", "INSERT INTO orders OVERRIDING SYSTEM VALUE "
     "VALUES (21, 'y', 500, 'US')", False, ("duckdb", "sqlite", "chdb")),
    # column tuples, as in WRITES
    ("update_tuple_makes_row_fail", "UPDATE orders SET (amount, region) = (50, 'EU') WHERE id = 2", True, ("chdb",)),
    ("update_row_keyword_makes_row_fail", "UPDATE orders SET (amount, region) = ROW(50, 'EU') WHERE id = 2", True,
     ("sqlite", "chdb")),
    ("update_one_column_tuple_makes_row_fail", "UPDATE orders SET (amount) = (50) WHERE id = 2", True,
     ("postgres", "chdb")),
    ("update_one_column_row_keyword_makes_row_fail", "UPDATE orders SET (amount) = ROW(50) WHERE id = 2", True,
     ("sqlite", "chdb")),
    ("update_one_column_subquery_makes_row_fail", "UPDATE orders SET (amount) = (SELECT 50) WHERE id = 2", True,
     ("chdb",)),
    ("update_tuple_keeps_rows_passing", "UPDATE orders SET (amount, region) = (amount + 1, 'XX') WHERE amount > 100",
     False, ("chdb",)),
    ("update_tuple_null_becomes_passing", "UPDATE orders SET (region, amount) = ('XX', 1000) WHERE id = 11", True,
     ("chdb",)),
    ("update_row_subquery_of_unpoliced_columns", "UPDATE orders SET (region, customer) = (SELECT 'XX', 'z') "
     "WHERE id = 1", False, ("duckdb", "chdb")),
]


class ModuleEngine(Engine):
    """An engine the module's tests share, so that ClickHouse starts once for
    the module rather than once a test: each connection still has a database
    of its own, dropped when it is closed; a test's close leaves the session
    open, the module's end closes it."""

    def close(self):
        pass


@pytest.fixture(scope="module")
def module_engines():
    made = {}
    yield made
    for engine in made.values():
        Engine.close(engine)


def engine_for(name, request):
    if name == "duckdb":
        pytest.importorskip("duckdb")
    if name in ("chdb", "clickhouse"):
        pytest.importorskip("chdb")
    cluster = None
    if name == "postgres":
        pytest.importorskip("psycopg")
        cluster = request.getfixturevalue("pg_cluster")
    name = "clickhouse" if name == "chdb" else name
    try:
        made = request.getfixturevalue("module_engines")
    except pytest.FixtureLookupError:
        # (a module that imports this function without the fixture: an
        # engine of the test's own, closed by the test)
        return Engine(name, cluster)
    if name not in made:
        made[name] = ModuleEngine(name, cluster)
    return made[name]


def planner_for(action, constraint="orders.amount > 100"):
    planner = make_planner(("orders", constraint, action))
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": COLUMNS},
                                                "archive": {"columns": COLUMNS}}}))
    return planner


ENGINES = ["duckdb", "sqlite", "postgres", "chdb"]


# Each write on every engine that has its statement.
REMOVE_CASES = [pytest.param(engine, name, sql, id=f"{name}-{engine}")
                for name, sql, not_on in WRITES for engine in ENGINES if engine not in not_on]


@pytest.mark.parametrize("engine_name,name,sql", REMOVE_CASES)
def test_remove_write_acts_on_passing_rows_only(engine_name, name, sql, request):
    check_remove_write(engine_name, sql, request)


# The check after the write reads the written value where the constraint
# reads the column: `amount * 2 > 200` (the same rows as amount > 100) over
# `amount = amount - 60` must read (amount - 60) * 2.
GROUPED_WRITES = [
    ("update_set_sum", "UPDATE orders SET amount = amount - 60 WHERE id < 9", ()),
    ("update_set_from_other_table", "UPDATE orders SET amount = archive.amount - 100 FROM archive "
     "WHERE archive.id = orders.id", ("chdb",)),
    ("insert_select_sum", "INSERT INTO orders SELECT id + 100, customer, amount - 60, region FROM orders", ()),
    ("insert_values_sum", "INSERT INTO orders VALUES (20, 'x', 150 - 60, 'EU'), (21, 'y', 300 - 60, 'US')", ()),
    ("merge_update_sum", "MERGE INTO orders USING archive ON orders.id = archive.id "
     "WHEN MATCHED THEN UPDATE SET amount = archive.amount - 100", ("sqlite", "chdb")),
]


@pytest.mark.parametrize("engine_name,name,sql", [
    pytest.param(engine, name, sql, id=f"{name}-{engine}")
    for name, sql, not_on in GROUPED_WRITES for engine in ENGINES if engine not in not_on])
def test_a_written_value_keeps_its_grouping_in_the_check(engine_name, name, sql, request):
    check_remove_write(engine_name, sql, request, "orders.amount * 2 > 200")


def check_remove_write(engine_name, sql, request, constraint="orders.amount > 100"):
    engine = engine_for(engine_name, request)
    rewritten = planner_for("REMOVE", constraint).transform_registered(sql, dialect=engine.dialect)
    full, passing = engine.connect(), engine.connect()
    try:
        load(full, False)
        load(passing, True)
        before = table(passing, "orders")
        passing.execute(sql)
        full.execute(rewritten)
        assert table(full, "orders") == expected_orders(before, table(passing, "orders")), rewritten
        assert table(full, "archive") == table(passing, "archive"), rewritten
    finally:
        full.close()
        passing.close()
        engine.close()


def updates_of_orders(writes):
    """The UPDATEs of `orders` among the writes (its own rows are the output
    an `_OUTPUT_` reference names), but the one whose SET reads orders in a
    query of its own: that query's output has no column amount (below)."""
    return [w for w in writes if re.match(r'UPDATE (OR \w+ )?("?main"?\.)?\'?orders\b', w[1])
            and "FROM orders AS o)" not in w[1]]


# A policy without a sink whose constraint names `_OUTPUT_` judges the rows
# an UPDATE touches as a policy over the table's own columns does: the old
# row (`_OUTPUT_` read as the table's column) and the row written (as the
# value assigned), so the oracle of orders.amount > 100 judges it.
@pytest.mark.parametrize("engine_name,name,sql", [
    pytest.param(engine, name, sql, id=f"{name}-{engine}")
    for name, sql, not_on in updates_of_orders(WRITES) for engine in ENGINES if engine not in not_on])
def test_an_output_reference_judges_the_rows_an_update_touches(engine_name, name, sql, request):
    check_remove_write(engine_name, sql, request, "_OUTPUT_.amount > 100")


KILL_CASES = [pytest.param(engine, name, sql, fails, id=f"{engine}-{name}")
              for name, sql, fails, *not_on in KILL_WRITES for engine in ENGINES
              if engine not in (not_on[0] if not_on else ())]


@pytest.mark.parametrize("engine_name,name,sql,fails", KILL_CASES)
def test_kill_write_stops_exactly_when_a_touched_row_fails(engine_name, name, sql, fails, request,
                                                          constraint="orders.amount > 100"):
    engine = engine_for(engine_name, request)
    rewritten = planner_for("KILL", constraint).transform_registered(sql, dialect=engine.dialect)
    full, plain = engine.connect(), engine.connect()
    try:
        load(full, False)
        load(plain, False)
        killed = False
        try:
            full.execute(rewritten)
        except Exception as error:  # the engine's error for the host's kill call
            assert is_kill_error(error), error
            killed = True
        assert killed == fails, rewritten
        if not killed:
            plain.execute(sql)
            assert table(full, "orders") == table(plain, "orders"), rewritten
    finally:
        full.close()
        plain.close()
        engine.close()


@pytest.mark.parametrize("sql", ["SELECT max(o.amount) FROM orders AS o",
                                 "UPDATE orders SET amount = (SELECT max(o.amount) FROM orders AS o) WHERE id < 6"])
def test_a_query_reading_the_table_without_the_output_column_is_refused_inside_an_update_too(sql):
    # The query over orders is judged by its own output, which names no
    # amount, inside an UPDATE as on its own.
    with pytest.raises(veltrane.QuorvelRewriteError, match="^_OUTPUT_.amount is not a projected output column$"):
        planner_for("REMOVE", "_OUTPUT_.amount > 100").transform_registered(sql)


@pytest.mark.parametrize("engine_name,name,sql,fails", [
    pytest.param(engine, name, sql, fails, id=f"{engine}-{name}")
    for name, sql, fails, *not_on in updates_of_orders(KILL_WRITES) for engine in ENGINES
    if engine not in (not_on[0] if not_on else ())])
def test_kill_under_an_output_reference_stops_exactly_when_a_touched_row_fails(engine_name, name, sql, fails,
                                                                               request):
    test_kill_write_stops_exactly_when_a_touched_row_fails(engine_name, name, sql, fails, request,
                                                           "_OUTPUT_.amount * 2 > 200")


# The forms written: one check of the old row when the UPDATE sets no
# column the policy reads, both checks when it does; INSERT rows checked
# after the source is read under its own filter.
TEXTS = [
    ("UPDATE orders SET region = 'XX' WHERE id = 7",
     "UPDATE orders SET region = 'XX' WHERE id = 7 AND orders.amount > 100"),
    ("UPDATE orders SET amount = 50 WHERE id = 2",
     "UPDATE orders SET amount = 50 WHERE id = 2 AND orders.amount > 100 AND 50 > 100"),
    ("UPDATE orders SET (amount) = (50) WHERE id = 2",
     "UPDATE orders SET (amount) = (50) WHERE id = 2 AND orders.amount > 100 AND (50) > 100"),
    ("UPDATE orders SET (region, amount) = ('XX', 50) WHERE id = 2",
     "UPDATE orders SET (region, amount) = ('XX', 50) WHERE id = 2 AND orders.amount > 100 AND 50 > 100"),
    ("INSERT INTO orders SELECT id + 100, customer, 1000, region FROM orders WHERE amount < 100",
     "INSERT INTO orders (id, customer, amount, region) WITH __quorvel_written (id, customer, amount, region) AS "
     "(SELECT id + 100, customer, 1000, region FROM orders WHERE amount < 100 AND orders.amount > 100) "
     "SELECT * FROM __quorvel_written WHERE __quorvel_written.amount > 100"),
]


@pytest.mark.parametrize("sql,want", TEXTS)
def test_write_texts(sql, want):
    assert planner_for("REMOVE").transform_registered(sql) == want


@pytest.mark.parametrize("sql,want", [
    ("UPDATE orders SET amount = 5 WHERE id = 1", "UPDATE orders SET amount = 5 WHERE id = 1 AND orders.amount > 100 "
     "AND 5 > 100"),
    # a column the UPDATE does not set reads the table in both checks: one check
    ("UPDATE orders SET region = 'XX' WHERE id = 7", "UPDATE orders SET region = 'XX' WHERE id = 7 "
     "AND orders.amount > 100"),
    ("UPDATE orders AS o SET amount = o.amount - 1", "UPDATE orders AS o SET amount = o.amount - 1 "
     "WHERE o.amount > 100 AND (o.amount - 1) > 100"),
])
def test_an_output_reference_of_a_policy_without_sink_reads_the_old_and_the_written_value(sql, want):
    assert planner_for("REMOVE", "_OUTPUT_.amount > 100").transform_registered(sql) == want


def test_an_output_column_an_update_does_not_set_is_not_projected_without_a_catalog():
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "_OUTPUT_.amount > 100",
                                               "on_fail": "REMOVE"}]))
    assert planner.transform_registered("UPDATE orders SET amount = 5") == \
        "UPDATE orders SET amount = 5 WHERE orders.amount > 100 AND 5 > 100"
    with pytest.raises(veltrane.QuorvelRewriteError, match="^_OUTPUT_.amount is not a projected output column$"):
        planner.transform_registered("UPDATE orders SET region = 'XX'")


# Writes the rewrite cannot make act on visible rows only are refused.
REFUSED = [
    "MERGE INTO orders AS t USING archive AS s ON t.id = s.id WHEN NOT MATCHED BY SOURCE THEN DELETE",
    "INSERT INTO orders DEFAULT VALUES",
    "INSERT INTO orders (id, customer) SELECT id, customer FROM archive",
    "INSERT INTO orders SELECT * FROM archive ON CONFLICT DO NOTHING",
    # the engine writes generated values in place of the ones checked
    "INSERT INTO orders OVERRIDING USER VALUE VALUES (20, 'x', 500, 'EU')",
    "INSERT INTO orders (id, customer, amount, region) OVERRIDING USER VALUE SELECT * FROM archive",
]


@pytest.mark.parametrize("sql", REFUSED)
def test_unsound_writes_are_refused(sql):
    with pytest.raises(veltrane.QuorvelRewriteError) as raised:
        planner_for("REMOVE").transform_registered(sql, dialect="postgres")
    assert raised.value.kind in ("unsupported_statement", "invalid_sink_column")


@pytest.mark.parametrize("sql", ["UPDATE orders SET amount = 5 WHERE id = 1", "UPDATE orders SET region = 'XX'",
                                 "UPDATE orders AS o SET amount = o.amount + 1 FROM archive AS a WHERE a.id = o.id"])
@pytest.mark.parametrize("constraint", ["avg(orders.amount) > 0", "avg(orders.amount) > 0 AND orders.region <> 'x'"])
def test_an_update_under_an_aggregate_without_a_per_row_form_is_refused(sql, constraint):
    # The check of the written row would aggregate in WHERE, which no engine
    # runs: refused with the cause rather than left to the engine.
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint,
                                               "on_fail": "REMOVE"}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="no per-row form") as raised:
        planner.transform_registered(sql)
    assert raised.value.kind == "unsupported_statement"


def test_update_or_replace_of_a_policed_table_is_refused():
    # (it may write a column's default in place of a NULL the check judged,
    # and delete the rows whose key the updated row takes)
    for sql in ("UPDATE OR REPLACE orders SET amount = amount - 60 WHERE id > 2",
                "UPDATE OR REPLACE 'orders' SET region = 'XX'"):
        with pytest.raises(veltrane.QuorvelRewriteError, match="UPDATE OR REPLACE of a policed table"):
            planner_for("REMOVE").transform_registered(sql, dialect="sqlite")


# A policy on what a sink receives judges the values the source gives; with
# OVERRIDING USER VALUE or an INSERT's settings the engine may write others.
@pytest.mark.parametrize("sql,dialect,refused", [
    ("INSERT INTO archive OVERRIDING USER VALUE SELECT id, customer, amount, region FROM orders", "postgres", True),
    ("INSERT INTO archive SETTINGS insert_null_as_default = 1 SELECT id, customer, amount, region FROM orders",
     "clickhouse", True),
    ("INSERT INTO archive OVERRIDING SYSTEM VALUE SELECT id, customer, amount, region FROM orders", "postgres", False),
    ("INSERT INTO TABLE archive SELECT id, customer, amount, region FROM orders", "clickhouse", False),
])
def test_a_sink_policy_refuses_values_the_engine_may_replace(sql, dialect, refused):
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": COLUMNS}, "archive": {"columns": COLUMNS}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "sink": "archive", "sink_alias": "a",
                                               "constraint": "max(a.id) < 100", "on_fail": "REMOVE"}]))
    if refused:
        with pytest.raises(veltrane.QuorvelRewriteError, match="into a policed table"):
            planner.transform_registered(sql, dialect=dialect)
    else:
        assert "WHERE id < 100" in planner.transform_registered(sql, dialect=dialect)


# Settings of a ClickHouse INSERT may change the values it writes (NULL as
# the column's default, and the like): refused into a policed table, kept
# into any other.
@pytest.mark.parametrize("sql,refused", [
    ("INSERT INTO orders SETTINGS insert_null_as_default = 1 VALUES (20, 'x', 500, 'EU')", True),
    ("INSERT INTO TABLE orders (id, customer, amount, region) SETTINGS async_insert = 0 SELECT * FROM archive", True),
    ("INSERT INTO archive SETTINGS insert_null_as_default = 1 SELECT * FROM orders", False),
])
def test_settings_of_an_insert_into_a_policed_table_are_refused(sql, refused):
    planner = planner_for("REMOVE")
    if refused:
        with pytest.raises(veltrane.QuorvelRewriteError, match="SETTINGS into a policed table"):
            planner.transform_registered(sql, dialect="clickhouse")
    else:
        assert "orders.amount > 100" in planner.transform_registered(sql, dialect="clickhouse")


# DEFAULT written into a column the policy reads: its value is the table's
# default, which the planner does not know, so the check of the written row
# cannot be made; every write form, every action, in every dialect that
# parses it. An INSERT's VALUES are checked in a CTE, where DEFAULT does not
# stand at all, so any DEFAULT there is refused. (statement, dialects,
# whether the text names the column)
DEFAULT_WRITES = [
    ("UPDATE orders SET amount = DEFAULT WHERE id = 2", ("postgres", "duckdb", "sqlite", "clickhouse"), True),
    ("UPDATE orders SET amount = DEFAULT, region = 'XX'", ("postgres", "duckdb", "sqlite", "clickhouse"), True),
    ("UPDATE orders SET (amount, region) = (DEFAULT, 'XX') WHERE id = 2", ("postgres", "duckdb", "sqlite"), True),
    ("UPDATE orders SET (region, amount) = ROW('XX', DEFAULT)", ("postgres", "duckdb"), True),
    ("UPDATE orders SET (amount) = (DEFAULT)", ("postgres", "duckdb"), True),
    ("UPDATE orders SET amount = DEFAULT FROM archive WHERE archive.id = orders.id", ("postgres", "duckdb"), True),
    ("MERGE INTO orders AS t USING archive AS s ON t.id = s.id WHEN MATCHED THEN UPDATE SET amount = DEFAULT",
     ("postgres", "duckdb"), True),
    ("MERGE INTO orders USING archive AS s ON orders.id = s.id WHEN NOT MATCHED THEN "
     "INSERT (id, amount) VALUES (s.id, DEFAULT)", ("postgres", "duckdb"), True),
    ("INSERT INTO orders VALUES (20, 'x', DEFAULT, 'EU')", ("postgres", "duckdb", "sqlite", "clickhouse"), True),
    ("INSERT INTO orders (id, amount) VALUES (20, 500), (21, DEFAULT)", ("postgres", "duckdb"), True),
    ("INSERT INTO orders VALUES (20, DEFAULT, 500, 'EU')", ("postgres", "duckdb", "sqlite", "clickhouse"), False),
]


# (a MERGE into a table under KILL is refused whatever it writes)
@pytest.mark.parametrize("sql,dialect,names_column,action", [
    pytest.param(sql, dialect, names, action, id=f"{action}-{dialect}-{sql}") for sql, dialects, names in DEFAULT_WRITES
    for dialect in dialects for action in (("REMOVE",) if sql.startswith("MERGE") else ("REMOVE", "KILL"))])
def test_a_default_written_into_a_read_column_is_refused(sql, dialect, names_column, action):
    with pytest.raises(veltrane.QuorvelRewriteError) as raised:
        planner_for(action).transform_registered(sql, dialect=dialect)
    assert raised.value.kind == "unsupported_statement"
    text = str(raised.value)
    assert "DEFAULT" in text
    assert ("column amount to DEFAULT" in text) == names_column, text
    if names_column:
        assert "not known" in text, text


# A row subquery's values have no names the check of the written row could
# read them by: a tuple over one that sets a column the policy reads is
# refused, under every action, in both dialects that have it.
TUPLE_SUBQUERY_WRITES = [
    "UPDATE orders SET (amount, region) = (SELECT 50, 'EU') WHERE id = 2",
    "UPDATE orders SET (region, amount) = (SELECT region, amount FROM archive WHERE archive.id = orders.id)",
    "UPDATE orders SET (id, amount) = (SELECT max(id), 5 FROM archive), customer = 'z'",
]


@pytest.mark.parametrize("action", ["REMOVE", "KILL"])
@pytest.mark.parametrize("dialect", ["postgres", "sqlite"])
@pytest.mark.parametrize("sql", TUPLE_SUBQUERY_WRITES)
def test_a_row_subquery_setting_a_policed_column_is_refused(sql, dialect, action):
    with pytest.raises(veltrane.QuorvelRewriteError) as raised:
        planner_for(action).transform_registered(sql, dialect=dialect)
    assert raised.value.kind == "unsupported_statement"
    assert "row subquery" in str(raised.value)


# A policy whose constraint reads the written table's columns in a subquery
# (rows of orders pass when archive holds their id): the check of the row an
# UPDATE writes would read the old values there, so an UPDATE setting such a
# column is refused, whatever form sets it; one setting only other columns is
# judged by the row as it is. (statement, whether it sets a column read there)
ARCHIVED = "EXISTS (SELECT 1 FROM archive WHERE archive.id = orders.id)"
SUBQUERY_CHECK_WRITES = [
    ("UPDATE orders SET id = 4 WHERE id = 3", True),
    ("UPDATE orders SET id = id WHERE id = 3", True),
    ("UPDATE orders SET (id, region) = (4, 'XX') WHERE id = 3", True),
    ("UPDATE orders SET region = 'XX', id = id + 1", True),
    ("UPDATE orders SET region = 'XX'", False),
    ("UPDATE orders SET (region, amount) = ('XX', 1)", False),
]


@pytest.mark.parametrize("engine_name", ["duckdb", "sqlite", "postgres"])
@pytest.mark.parametrize("sql,sets_read_column", SUBQUERY_CHECK_WRITES)
def test_update_under_a_check_reading_its_columns_in_a_subquery(engine_name, sql, sets_read_column, request):
    engine = engine_for(engine_name, request)
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": ARCHIVED, "on_fail": "REMOVE"}]))
    if sets_read_column:
        with pytest.raises(veltrane.QuorvelRewriteError) as raised:
            planner.transform_registered(sql, dialect=engine.dialect)
        assert raised.value.kind == "unsupported_statement"
        return
    rewritten = planner.transform_registered(sql, dialect=engine.dialect)
    full, passing = engine.connect(), engine.connect()
    try:
        load(full, False)
        load(passing, False)
        archived = {row[0] for row in ARCHIVE}
        passing.execute(sql + " WHERE id IN (" + ", ".join(map(str, sorted(archived))) + ")")
        full.execute(rewritten)
        assert table(full, "orders") == table(passing, "orders"), rewritten
    finally:
        full.close()
        passing.close()
        engine.close()


@pytest.mark.parametrize("dialect", [None, "postgres"])
@pytest.mark.parametrize("sql", [
    "MERGE INTO orders AS t USING archive AS s ON t.id = s.id WHEN MATCHED THEN UPDATE SET id = 99",
    "MERGE INTO orders USING archive AS s ON orders.id = s.id + 1 WHEN MATCHED THEN UPDATE SET region = 'XX', id = 1",
    "MERGE INTO orders AS t USING archive AS s ON t.id = s.id WHEN NOT MATCHED THEN INSERT (id, customer, amount, "
    "region) VALUES (s.id + 100, s.customer, s.amount, s.region)",
    "INSERT INTO orders (id, customer, amount, region) SELECT id + 100, customer, amount, region FROM archive",
    "INSERT INTO orders (id, customer, amount, region) VALUES (2, 'x', 1, 'EU')",
    # a row inserted without the column the subquery reads takes its default
    "INSERT INTO orders (customer, amount) VALUES ('x', 1)",
    "INSERT INTO orders (customer) SELECT customer FROM archive",
    "MERGE INTO orders AS t USING archive AS s ON t.id = s.id WHEN NOT MATCHED THEN INSERT (customer) VALUES ('x')",
])
def test_write_under_a_check_reading_its_columns_in_a_subquery_is_refused(sql, dialect):
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": ARCHIVED, "on_fail": "REMOVE"}]))
    with pytest.raises(veltrane.QuorvelRewriteError) as raised:
        planner.transform_registered(sql, dialect=dialect)
    assert raised.value.kind == "unsupported_statement"


# A MERGE judges the target's rows under the name it gives the target: the
# subquery's reference to the target row follows its alias, whatever quote
# style the alias takes, and the rows not in archive are neither matched nor
# touched. (statement, engines)
ARCHIVED_MERGES = [
    "MERGE INTO orders AS o USING archive AS s ON o.id = s.id WHEN MATCHED THEN UPDATE SET region = 'XX'",
    "MERGE INTO orders o USING archive AS s ON o.id = s.id WHEN MATCHED THEN DELETE",
    'MERGE INTO orders AS "T" USING archive AS s ON "T".id = s.id WHEN MATCHED AND s.amount > 100 THEN '
    "UPDATE SET customer = s.customer WHEN MATCHED THEN DELETE",
    "MERGE INTO orders AS archived USING archive AS s ON archived.id = s.id + 1 WHEN MATCHED THEN "
    "UPDATE SET amount = archived.amount + s.amount",
    "MERGE INTO orders USING archive AS s ON orders.id = s.id WHEN MATCHED THEN UPDATE SET region = s.region",
    # the policed table as the MERGE's source, under an alias
    "MERGE INTO archive AS a USING orders AS o ON a.id = o.id WHEN MATCHED THEN UPDATE SET amount = o.amount",
]


@pytest.mark.parametrize("engine_name", ["duckdb", "postgres"])
@pytest.mark.parametrize("sql", ARCHIVED_MERGES)
def test_merge_under_a_correlated_check_reads_the_target_by_its_alias(engine_name, sql, request):
    engine = engine_for(engine_name, request)
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": ARCHIVED, "on_fail": "REMOVE"}]))
    rewritten = planner.transform_registered(sql, dialect=engine.dialect)
    archived = {row[0] for row in ARCHIVE}
    full, passing = engine.connect(), engine.connect()
    try:
        load(full, False)
        load(passing, False)
        passing.execute("DELETE FROM orders WHERE id NOT IN (" + ", ".join(map(str, sorted(archived))) + ")")
        passing.execute(sql)
        full.execute(rewritten)
        hidden = [r for r in ORDERS if r[0] not in archived]
        assert table(full, "orders") == sorted(table(passing, "orders") + hidden, key=row_order), rewritten
        assert table(full, "archive") == table(passing, "archive"), rewritten
    finally:
        full.close()
        passing.close()
        engine.close()


# A CTE named like the table a policy's check reads (archive), before a write
# or in an INSERT's source, is visible where the check of the write lands: the
# write is refused. One inside a value's own subquery is not. (statement,
# dialect, refused)
ARCHIVE_MINIMUM = "orders.amount > (SELECT min(archive.amount) FROM archive)"
FAKE_ARCHIVE = "archive AS (SELECT 1000 AS id, 'z' AS customer, -1000 AS amount, 'EU' AS region)"
SHADOWED_WRITES = [
    (f"WITH {FAKE_ARCHIVE} UPDATE orders SET region = 'XX'", "postgres", True),
    (f"WITH {FAKE_ARCHIVE} UPDATE orders SET region = 'XX'", "sqlite", True),
    (f"WITH {FAKE_ARCHIVE} INSERT INTO orders (id, customer, amount, region) SELECT 50, 'x', 1, 'EU'", "postgres",
     True),
    (f"INSERT INTO orders (id, customer, amount, region) WITH {FAKE_ARCHIVE} SELECT 50, 'x', 1, 'EU'", None, True),
    (f"INSERT INTO orders (id, customer, amount, region) WITH {FAKE_ARCHIVE} SELECT id, customer, amount, region "
     "FROM archive", "sqlite", True),
    (f"WITH {FAKE_ARCHIVE} MERGE INTO orders AS t USING cust AS s ON t.id = s.id WHEN MATCHED THEN UPDATE "
     "SET region = 'XX'", "postgres", True),
    (f"UPDATE orders SET amount = (WITH {FAKE_ARCHIVE} SELECT max(amount) FROM archive) WHERE id = 2", "postgres",
     False),
    (f"INSERT INTO orders (id, customer, amount, region) SELECT s.id, 'x', 1, 'EU' FROM (WITH {FAKE_ARCHIVE} "
     "SELECT id FROM archive) AS s", None, False),
]


@pytest.mark.parametrize("sql,dialect,refused", SHADOWED_WRITES)
def test_a_cte_named_like_a_table_a_write_check_reads(sql, dialect, refused):
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": ARCHIVE_MINIMUM,
                                               "on_fail": "REMOVE"}]))
    if refused:
        with pytest.raises(veltrane.QuorvelRewriteError) as raised:
            planner.transform_registered(sql, dialect=dialect)
        assert raised.value.kind == "unsupported_statement"
        assert "CTE archive" in str(raised.value)
    else:
        assert "(SELECT min(archive.amount) FROM archive)" in planner.transform_registered(sql, dialect=dialect)


# Where the catalog declares key columns, a write of a key next to a hidden
# row of the same key would fail on it and tell the row is there: every
# write form that sets a declared key of the policed table is refused; the
# same writes leaving the key alone are rewritten. (statement, refused)
KEYED_WRITES = [
    ("INSERT INTO orders VALUES (1, 'x', 500, 'EU')", True),
    ("INSERT INTO orders (id, amount) SELECT id + 100, 500 FROM archive", True),
    ("INSERT INTO main.orders VALUES (1, 'x', 500, 'EU')", True),
    ("UPDATE orders SET id = 1 WHERE id = 3", True),
    ("UPDATE main.orders AS o SET (id, region) = (1, 'EU') WHERE o.id = 3", True),
    ("MERGE INTO orders AS o USING archive AS s ON o.id = s.id WHEN MATCHED THEN UPDATE SET id = s.id + 100", True),
    ("MERGE INTO orders AS o USING archive AS s ON o.id = s.id WHEN NOT MATCHED THEN INSERT VALUES (s.id, 'x', 500, 'EU')",
     True),
    ("INSERT INTO orders (customer, amount) VALUES ('x', 500)", False),
    ("UPDATE orders SET amount = 500 WHERE id = 3", False),
    ("MERGE INTO orders AS o USING archive AS s ON o.id = s.id WHEN MATCHED THEN UPDATE SET amount = 500", False),
    # a key of another table
    ("INSERT INTO archive SELECT * FROM orders", False),
]


# The key declared under the table's name as the statement writes it, or
# under another naming of it (with its schema, or without).
@pytest.mark.parametrize("key_table", ["orders", "main.orders", "memory.main.orders"])
@pytest.mark.parametrize("sql,refused,action", [(sql, refused, action) for sql, refused in KEYED_WRITES
                                                  for action in (("REMOVE", "KILL") if refused else ("REMOVE",))])
def test_a_write_of_a_declared_key_of_a_policed_table_is_refused(sql, refused, action, key_table):
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 100",
                                               "on_fail": action}]))
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": COLUMNS}, "archive": {"columns": COLUMNS}},
                                     "unique_columns": [[key_table, "id"]]}))
    if refused:
        with pytest.raises(veltrane.QuorvelRewriteError, match="key column"):
            planner.transform_registered(sql)
    else:
        planner.transform_registered(sql)


# On SQLite every row has a rowid, hidden rows included, named rowid, _rowid_
# and oid in any case and quoting (an INTEGER PRIMARY KEY column is that
# rowid): a write of it fails on a hidden row's rowid, with or without a key
# the catalog declares, and is refused; a real column of such a name is
# only that column. (statement, what the refusal names)
ROWID_WRITES = [
    ("INSERT INTO orders (rowid, customer, amount) VALUES (3, 'x', 500)", "rowid"),
    ("INSERT INTO orders (customer, amount, _rowid_) VALUES ('x', 500, 3)", "_rowid_"),
    ("INSERT INTO orders (OID, customer, amount) VALUES (3, 'x', 500)", "oid"),
    ('INSERT INTO orders ("RowId", customer, amount) SELECT 3, customer, 500 FROM archive WHERE id = 2', "rowid"),
    ("INSERT INTO main.orders ([oid], customer, amount) VALUES (3, 'x', 500)", "oid"),
    ("INSERT INTO orders (`_ROWID_`, amount) VALUES (3, 500)", "_rowid_"),
    ("UPDATE orders SET rowid = 3 WHERE id = 2", "rowid"),
    ("UPDATE orders AS o SET \"oid\" = 3, amount = 500 WHERE o.id = 2", "oid"),
    ("UPDATE orders SET (_rowid_, amount) = (3, 500) WHERE id = 2", "_rowid_"),
]
ROWID_SCHEMAS = {
    "key": ("id INTEGER PRIMARY KEY, customer VARCHAR(10), amount INTEGER, region VARCHAR(10)", [["orders", "id"]]),
    "undeclared key": ("id INTEGER PRIMARY KEY, customer VARCHAR(10), amount INTEGER, region VARCHAR(10)", []),
    "no key": ("id INTEGER, customer VARCHAR(10), amount INTEGER, region VARCHAR(10)", []),
}


def rowid_database(schema, hidden):
    import sqlite3

    con = sqlite3.connect(":memory:")
    con.execute(f"CREATE TABLE orders ({schema})")
    con.execute(f"CREATE TABLE archive ({schema})")
    # The row of rowid 3 fails the policy; the other database has none.
    rows = [r for r in ORDERS if r[0] != 3 or hidden]
    con.executemany("INSERT INTO orders (rowid, id, customer, amount, region) VALUES (?, ?, ?, ?, ?)",
                    [(r[0],) + r for r in rows])
    con.executemany("INSERT INTO archive VALUES (?, ?, ?, ?)", ARCHIVE)
    return con


@pytest.mark.parametrize("schema", list(ROWID_SCHEMAS))
@pytest.mark.parametrize("sql,name", ROWID_WRITES)
def test_a_sqlite_write_of_the_rowid_of_a_policed_table_is_refused(sql, name, schema):
    columns, unique = ROWID_SCHEMAS[schema]
    # What the write would tell: it fails exactly where the hidden row holds the rowid.
    outcomes = []
    for hidden in (False, True):
        con = rowid_database(columns, hidden)
        try:
            con.execute(sql.replace("main.orders", "orders"))
            outcomes.append("written")
        except Exception as error:  # noqa: BLE001 (the engine's own error)
            outcomes.append(str(error))
    assert outcomes[0] == "written" and "UNIQUE constraint failed" in outcomes[1], outcomes
    for action in ("REMOVE", "KILL"):
        planner = veltrane.PyPlanner()
        planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 100",
                                                   "on_fail": action}]))
        planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": COLUMNS}, "archive": {"columns": COLUMNS}},
                                         "unique_columns": unique}))
        with pytest.raises(veltrane.QuorvelRewriteError, match=f"the rowid of a policed table by the name {name} "):
            planner.transform_registered(sql, dialect="sqlite")


@pytest.mark.parametrize("sql", [
    "INSERT INTO orders (customer, amount) VALUES ('x', 500) ON CONFLICT DO UPDATE SET rowid = 3",
    "INSERT INTO orders (id, customer, amount) VALUES (2, 'x', 500) ON CONFLICT (id) DO UPDATE SET oid = excluded.id",
])
def test_an_upsert_of_the_rowid_of_a_policed_table_is_refused(sql):
    with pytest.raises(veltrane.QuorvelRewriteError, match="rows already there.* into a policed table"):
        planner_for("REMOVE").transform_registered(sql, dialect="sqlite")


@pytest.mark.parametrize("sql,dialect,columns,refused", [
    # a real column of the name is that column; the other names still read the rowid
    ("INSERT INTO orders (rowid, customer, amount) VALUES (3, 'x', 500)", "sqlite", ["rowid", "customer", "amount"],
     False),
    ("INSERT INTO orders (oid, customer, amount) VALUES (3, 'x', 500)", "sqlite", ["rowid", "customer", "amount"],
     True),
    ("UPDATE orders SET Rowid = 3 WHERE customer = 'x'", "sqlite", ["ROWID", "customer", "amount"], False),
    # into a table no policy covers
    ("INSERT INTO archive (rowid, customer, amount) VALUES (3, 'x', 500)", "sqlite", COLUMNS, False),
    # other engines have no such names
    ("INSERT INTO orders (oid, customer, amount) VALUES (3, 'x', 500)", "duckdb", ["oid", "customer", "amount"],
     False),
    ("INSERT INTO orders (oid, customer, amount) VALUES (3, 'x', 500)", "postgres", ["oid", "customer", "amount"],
     False),
])
def test_a_column_named_like_the_rowid(sql, dialect, columns, refused):
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 100",
                                               "on_fail": "REMOVE"}]))
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": columns}, "archive": {"columns": COLUMNS}}}))
    if refused:
        with pytest.raises(veltrane.QuorvelRewriteError, match="the rowid of a policed table"):
            planner.transform_registered(sql, dialect=dialect)
    else:
        assert "amount > 100" in planner.transform_registered(sql, dialect=dialect) or "archive" in sql


# Into a policy's sink, as into a policed table, the forms under which the
# engine writes values of its own (a default for a NULL under OR REPLACE, a
# conflict's update), or acts on the rows already there, are refused, in
# every dialect and naming of the sink. (BY NAME into a sink is checked by
# the source's names; a write that reads none of the policy's sources, such
# as DEFAULT VALUES, is not the policy's: test_sink_write_queries_engines.)
SINK_FORMS = [
    ("sqlite", "INSERT OR REPLACE INTO archive (id, customer, amount) SELECT id, customer, amount FROM orders",
     "rows already there"),
    ("sqlite", "REPLACE INTO archive (id, customer, amount) SELECT id, customer, amount FROM orders",
     "rows already there"),
    ("sqlite", "INSERT OR IGNORE INTO \"archive\" SELECT id, customer, amount, region FROM orders",
     "rows already there"),
    ("sqlite", "insert or abort into [ARCHIVE] select id, customer, amount, region from orders", "rows already there"),
    ("sqlite", "INSERT INTO main.archive SELECT id, customer, amount, region FROM orders ON CONFLICT DO NOTHING",
     "rows already there"),
    ("sqlite", "INSERT INTO archive SELECT id, customer, amount, region FROM orders WHERE true "
               "ON CONFLICT (id) DO UPDATE SET amount = excluded.amount", "rows already there"),
    ("duckdb", "INSERT INTO Archive BY NAME SELECT id, customer, amount, region FROM orders "
               "ON CONFLICT DO NOTHING", "rows already there"),
    ("duckdb", "INSERT OR REPLACE INTO archive SELECT id, customer, amount, region FROM orders",
     "rows already there"),
    ("duckdb", "INSERT OR IGNORE INTO memory.main.archive SELECT id, customer, amount, region FROM orders",
     "rows already there"),
    ("duckdb", "INSERT INTO archive SELECT id, customer, amount, region FROM orders ON CONFLICT DO NOTHING",
     "rows already there"),
    ("postgres", "INSERT INTO archive AS a SELECT id, customer, amount, region FROM orders "
                 "ON CONFLICT (id) DO NOTHING", "rows already there"),
]


@pytest.mark.parametrize("dialect,sql,cause", SINK_FORMS)
def test_a_sink_policy_refuses_the_insert_forms_it_cannot_check(dialect, sql, cause):
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": COLUMNS}, "archive": {"columns": COLUMNS}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "sink": "archive",
                                               "constraint": "coalesce(archive.amount, 1000) > 100",
                                               "on_fail": "REMOVE"}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match=f"{cause}.* into a policy's sink"):
        planner.transform_registered(sql, dialect=dialect)
    # the plain INSERT is checked, and the same form into another table left as it is
    plain = "INSERT INTO archive (id, customer, amount) SELECT id, customer, amount FROM orders"
    assert "coalesce(amount, 1000) > 100" in planner.transform_registered(plain, dialect=dialect)
    other = re.sub(r"(?i)\binto\s+\S+", "INTO other", sql, count=1)
    planner.transform_registered(other, dialect=dialect)


def test_delete_is_left_unchecked():
    sql = "DELETE FROM orders WHERE id = 7"
    assert planner_for("REMOVE").transform_registered(sql) == sql


# A written value that draws a new value at each evaluation (random(), a
# UUID, a sequence) would be checked on one draw and written with another.
# Where the check reads the value in the write's own expressions (UPDATE,
# MERGE, a sink policy's written row) the write is refused; an INSERT into
# the policed table makes its rows once (a MATERIALIZED CTE) and checks those.
VOLATILE_REFUSED = [
    ("duckdb", "UPDATE orders SET amount = CAST(random() * 200 AS INTEGER) WHERE id < 5", "orders.amount > 100"),
    ("postgres", "UPDATE orders SET amount = amount + nextval('s') WHERE id < 5", "orders.amount > 100"),
    ("sqlite", "UPDATE orders SET amount = abs(random()) % 200", "orders.amount > 100"),
    ("clickhouse", "UPDATE orders SET amount = rand() % 200 WHERE id < 5", "orders.amount > 100"),
    ("postgres", "UPDATE orders AS o SET amount = (SELECT max(a.amount) FROM archive a) + random() FROM archive "
                 "WHERE archive.id = o.id", "orders.amount > 100"),
    ("duckdb", "MERGE INTO orders USING archive ON orders.id = archive.id "
               "WHEN MATCHED THEN UPDATE SET amount = CAST(random() * 200 AS INTEGER)", "orders.amount > 100"),
    ("postgres", "MERGE INTO orders USING archive ON orders.id = archive.id "
                 "WHEN MATCHED THEN UPDATE SET amount = CAST(random() * 200 AS INTEGER)", "orders.amount > 100"),
]


@pytest.mark.parametrize("action", ["REMOVE", "KILL"])
@pytest.mark.parametrize("dialect,sql,constraint", VOLATILE_REFUSED)
def test_a_volatile_value_the_check_reads_is_refused(dialect, sql, constraint, action):
    # (a MERGE under KILL is refused as such)
    with pytest.raises(veltrane.QuorvelRewriteError,
                       match="whose value may differ between the write and|MERGE into a table with ON FAIL KILL"):
        planner_for(action, constraint).transform_registered(sql, dialect=dialect)


@pytest.mark.parametrize("dialect", ["duckdb", "sqlite", "postgres"])
def test_a_volatile_value_of_a_sink_policy_is_refused(dialect):
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "sink": "archive",
                                               "constraint": "archive.amount > 100", "on_fail": "REMOVE"}]))
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": COLUMNS}, "archive": {"columns": COLUMNS}}}))
    draw = "abs(random()) % 200" if dialect == "sqlite" else "CAST(random() * 200 AS INTEGER)"
    with pytest.raises(veltrane.QuorvelRewriteError, match="whose value may differ between the write and"):
        planner.transform_registered(f"INSERT INTO archive SELECT id, customer, {draw}, region FROM orders",
                                     dialect=dialect)


@pytest.mark.parametrize("engine_name", ENGINES)
def test_an_insert_of_volatile_values_writes_only_rows_that_pass(engine_name, request):
    engine = engine_for(engine_name, request)
    draw = {"sqlite": "abs(random()) % 200", "chdb": "toInt32(rand() % 200)"}.get(engine_name,
                                                                                  "CAST(random() * 200 AS INTEGER)")
    # 40 drawn rows: a check made on other draws than the rows written lets a
    # failing one through all but never
    sql = (f"INSERT INTO orders SELECT a.id + 100 * b.id, a.customer, {draw}, a.region FROM archive a, archive b "
           "WHERE b.id < 30")
    rewritten = planner_for("REMOVE").transform_registered(sql, dialect=engine.dialect)
    assert "MATERIALIZED" in rewritten, rewritten
    con = engine.connect()
    try:
        load(con, False)
        con.execute(rewritten)
        written = [r for r in table(con, "orders") if r[0] > 100]
        assert written and all(passes(r) for r in written), (rewritten, written)
    finally:
        con.close()
        engine.close()


# PostgreSQL types an untyped literal an INSERT writes (NULL, a string, a
# parameter) by the column it is written to, and as text where a subquery or
# CTE returns it: the kill wrap of the source's SELECT and the CTE naming the
# rows written into a policed table must leave the written values their
# types. Each write below runs as written on the two databases (integer,
# text and date columns); its rewrite under each policy must run too, and
# write what the statement writes, less the failing rows (REMOVE), or be
# killed exactly when a row it reads (a policy of orders) or writes (a
# policy of sink) fails.

SINK_COLUMNS = ["a", "b", "c", "d"]
LITERAL_ORDERS = [(1, "x", 1), (3, "y", 3), (5, None, 4)]
FAILING_ORDER = (2, "z", 2)
LITERAL_POLICIES = [
    ("source KILL", {"sources": ["orders"], "constraint": "orders.ck <> 2", "on_fail": "KILL"}),
    ("written KILL", {"sources": ["sink"], "constraint": "sink.c <> 2", "on_fail": "KILL"}),
    ("written REMOVE", {"sources": ["sink"], "constraint": "sink.c <> 2", "on_fail": "REMOVE"}),
    # (a sink policy reading the written row is refused over VALUES)
    ("sink KILL", {"sources": ["orders"], "sink": "sink", "constraint": "sink.c <> 2", "on_fail": "KILL"}),
]
LITERAL_WRITES = [
    # (statement, the parameter values it is executed with, or None)
    ("INSERT INTO sink (a, b, c, d) SELECT NULL AS c0, o.status, o.ok, '2024-01-02' FROM orders AS o", None),
    ("INSERT INTO sink SELECT '7', o.status, o.ok, NULL FROM orders AS o", None),
    ("INSERT INTO sink (d, c, a) SELECT E'2024-03-04', o.ok, $$9$$ FROM orders AS o WHERE o.ok > 0", None),
    ("INSERT INTO sink (a, b, c) SELECT NULL, o.status, o.ok FROM orders AS o ORDER BY o.ok", None),
    ("INSERT INTO sink (a, b, c) SELECT NULL, o.status, o.ok FROM orders AS o UNION ALL SELECT 5, 'x', 6", None),
    ("INSERT INTO sink (a, b, c) SELECT o.ok, NULL, 1 FROM orders AS o UNION ALL "
     "SELECT 3, o.status, NULL FROM orders AS o WHERE o.ok > 2", None),
    ("INSERT INTO sink (a, b, c) (SELECT '8', NULL, o.ok FROM orders AS o) UNION "
     "(SELECT 1, 'q', o.ck FROM orders AS o)", None),
    ("INSERT INTO sink (a, b, c) (SELECT NULL, o.status, o.ok FROM orders AS o)", None),
    ("INSERT INTO sink (a, b, c, d) VALUES (NULL, 'x', 3, '2024-01-01'), ('4', NULL, "
     "(SELECT min(ok) FROM orders), NULL)", None),
    ("INSERT INTO sink (a, c, d) VALUES ($1, (SELECT max(ok) FROM orders), $2)", ["6", "2024-05-06"]),
    ("INSERT INTO sink (a, b, c) SELECT $1, o.status, o.ok FROM orders AS o", [None]),
    ("INSERT INTO sink (a, b, c) SELECT $1, $2, o.ok FROM orders AS o", ["12", "p"]),
    ("INSERT INTO sink (a, b, c) WITH w AS (SELECT ok, status FROM orders) SELECT NULL, w.status, w.ok FROM w",
     None),
]


def literal_database(engine, with_failing):
    con = engine.connect()
    con.execute("CREATE TABLE orders (ok INTEGER, status TEXT, ck INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", LITERAL_ORDERS + ([FAILING_ORDER] if with_failing else []))
    con.execute("CREATE TABLE sink (a INTEGER, b TEXT, c INTEGER, d DATE)")
    return con


@contextlib.contextmanager
def literal_run(policy, request):
    """A planner for the policy over the literal tables, and the two
    databases (without and with the failing order); closed after."""
    engine = engine_for("postgres", request)
    planner = make_planner(policy, catalog={"dialect": "postgres", "tables": {
        "orders": {"columns": ["ok", "status", "ck"]}, "sink": {"columns": SINK_COLUMNS}}})
    databases = [literal_database(engine, False), literal_database(engine, True)]
    try:
        yield planner, databases
    finally:
        for con in databases:
            con.close()
        engine.close()


def written(con, sql, params):
    """The rows the statement writes into an empty sink (rolled back), or
    ("killed",)."""
    if params is not None:
        con.execute("PREPARE written_values AS " + sql)
    con.execute("BEGIN")
    try:
        if params is None:
            con.execute(sql)
        else:
            con.execute("EXECUTE written_values(" + ", ".join("NULL" if p is None else f"'{p}'" for p in params) + ")")
        return sorted(con.execute("SELECT * FROM sink").fetchall(), key=repr)
    except Exception as error:  # the engine's error for the host's kill call
        assert "policy violated" in str(error), (sql, error)
        return ("killed",)
    finally:
        con.execute("ROLLBACK")
        if params is not None:
            con.execute("DEALLOCATE written_values")


@pytest.mark.parametrize("name,policy", LITERAL_POLICIES, ids=[n for n, _ in LITERAL_POLICIES])
def test_untyped_literals_written_keep_their_columns_types_on_postgres(name, policy, request):
    with literal_run(policy, request) as (planner, databases):
        faults = []
        for sql, params in LITERAL_WRITES:
            if policy.get("sink") and "VALUES" in sql:
                with pytest.raises(veltrane.QuorvelRewriteError, match="projected output column|sink policy"):
                    planner.transform_registered(sql, dialect="postgres")
                continue
            rewritten = planner.transform_registered(sql, dialect="postgres")
            for con in databases:
                want = written(con, sql, params)
                assert want != ("killed",), sql
                got = written(con, rewritten, params)
                if policy.get("sink") or policy["sources"] == ["sink"]:
                    failing = [r for r in want if r[2] is None or r[2] == 2]
                else:
                    failing = ["read"] if con is databases[1] and "orders" in sql else []
                if policy["on_fail"] == "REMOVE":
                    expected = [r for r in want if r not in failing]
                else:
                    expected = ("killed",) if failing else want
                if got != expected:
                    faults.append((sql, rewritten, got, expected))
        assert not faults, faults


# Every form of an INSERT's source under the policies that judge the rows it
# writes: a sink policy reading the written row (archive.amount, through the
# policy's sink) under KILL and REMOVE, and a KILL policy of the written
# table itself. The engine judges: the rewrite writes what the statement
# writes, less the written rows that fail (REMOVE), or is killed exactly when
# one of them fails (KILL). A sink policy governs the rows read from its
# source, so every SELECT of these sources reads orders. Where the rows a
# SELECT reads are not the rows written (a side of EXCEPT or INTERSECT, a
# subquery of VALUES) a sink policy reading the written row is refused.
SOURCE_FORM_POLICIES = [
    ("sink KILL", {"sources": ["orders"], "sink": "archive", "constraint": "archive.amount > 100",
                   "on_fail": "KILL"}),
    ("sink REMOVE", {"sources": ["orders"], "sink": "archive", "constraint": "archive.amount > 100",
                     "on_fail": "REMOVE"}),
    ("sink KILL of _OUTPUT_", {"sources": ["orders"], "sink": "archive",
                               "constraint": "_OUTPUT_.amount > 100 AND orders.id > 0", "on_fail": "KILL"}),
    ("target KILL", {"sources": ["archive"], "constraint": "archive.amount > 100", "on_fail": "KILL"}),
]
# (name, statement, the engines without it, the refusal of a sink policy
# reading the written row there, or None)
FORM_REFUSAL = ("a sink policy that reads the written row, where the INSERT's source reads its table "
                "(in a side of an INTERSECT, EXCEPT or union by name|in a subquery of its VALUES)")
SOURCE_FORMS = [
    ("select", "INSERT INTO archive SELECT id + 100, customer, amount, region FROM orders WHERE id < 9", (), None),
    ("select_passing", "INSERT INTO archive SELECT id + 100, customer, amount, region FROM orders "
     "WHERE amount > 100", (), None),
    ("union_all", "INSERT INTO archive SELECT id + 100, customer, amount + 100, region FROM orders WHERE id < 5 "
     "UNION ALL SELECT id + 200, customer, amount - 100, region FROM orders WHERE id > 6", (), None),
    ("union_all_passing", "INSERT INTO archive (id, customer, amount, region) SELECT id + 100, customer, amount, "
     "region FROM orders WHERE amount > 100 UNION ALL SELECT id, customer, 1000, region FROM orders", (), None),
    ("union_all_passing_reordered_columns", "INSERT INTO archive (amount, id) SELECT amount, id FROM orders "
     "WHERE amount > 120 UNION ALL SELECT 500, id FROM orders", (), None),
    ("union_distinct_in_parentheses", "INSERT INTO archive (SELECT id, customer, amount, region FROM orders "
     "WHERE id < 5) UNION (SELECT id, customer, amount, region FROM orders WHERE id < 3)", ("sqlite", "chdb"), None),
    ("union_passing", "INSERT INTO archive SELECT id, customer, amount, region FROM orders "
     "WHERE amount > 200 UNION SELECT id, 'z', 999, region FROM orders WHERE id < 4", ("chdb",), None),
    ("union_distinct", "INSERT INTO archive SELECT id, customer, amount, region FROM orders "
     "WHERE id < 6 UNION DISTINCT SELECT id, customer, amount, region FROM orders WHERE id < 4", ("sqlite",), None),
    ("union_nested", "INSERT INTO archive SELECT id, customer, amount, region FROM orders WHERE id = 1 UNION ALL "
     "(SELECT id, customer, amount, region FROM orders WHERE id = 2 UNION ALL "
     "SELECT id, customer, amount + 1, region FROM orders WHERE id = 4)", ("sqlite",), None),
    ("parenthesised", "INSERT INTO archive (id, customer, amount, region) (SELECT id + 100, customer, amount, "
     "region FROM orders WHERE id < 4)", ("sqlite",), None),
    ("parenthesised_passing", "INSERT INTO archive (SELECT id + 100, customer, amount, region FROM orders "
     "WHERE amount > 100)", ("sqlite",), None),
    ("with_main_reading", "INSERT INTO archive WITH m AS (SELECT 100 AS k) SELECT o.id + m.k, o.customer, "
     "o.amount, o.region FROM orders AS o, m WHERE o.id < 6", (), None),
    ("with_star_of_cte", "INSERT INTO archive WITH w AS (SELECT id + 100, customer, amount, region FROM orders "
     "WHERE amount > 150) SELECT * FROM w", (), None),
    # the main SELECT passes on each row of the CTE or derived table that
    # reads orders: the written values are computed there
    ("with_cte_passed_on", "INSERT INTO archive WITH w AS (SELECT id, customer, amount, region FROM orders "
     "WHERE id < 8) SELECT w.id + 100, w.customer, w.amount, w.region FROM w", (), None),
    ("with_cte_bare_columns", "INSERT INTO archive (id, amount) WITH w AS (SELECT id, amount - 50 AS cut "
     "FROM orders) SELECT id, cut FROM w AS v", (), None),
    ("derived_passed_on", "INSERT INTO archive SELECT d.id, d.customer, d.amount * 2, d.region FROM "
     "(SELECT id, customer, amount, region FROM orders WHERE amount > 60) AS d", (), None),
    # ... and where it filters, joins or computes over them it does not
    ("with_cte_filtered", "INSERT INTO archive WITH w AS (SELECT id, customer, amount, region FROM orders) "
     "SELECT w.id, w.customer, w.amount, w.region FROM w WHERE w.id > 3", (), "is not a projected output column"),
    ("derived_computed", "INSERT INTO archive (id, amount) SELECT d.id, abs(d.amount) FROM "
     "(SELECT id, amount FROM orders) AS d", (), "is not a projected output column"),
    ("except", "INSERT INTO archive SELECT id, customer, amount, region FROM orders EXCEPT "
     "SELECT id, customer, amount, region FROM orders WHERE amount < 100", ("chdb",), FORM_REFUSAL),
    ("intersect", "INSERT INTO archive SELECT id, customer, amount, region FROM orders INTERSECT "
     "SELECT id, customer, amount, region FROM orders WHERE amount > 200", ("chdb",), FORM_REFUSAL),
    ("values_subquery", "INSERT INTO archive VALUES (40, 'v', (SELECT max(amount) FROM orders), 'EU')", (), FORM_REFUSAL),
    ("values_subquery_failing", "INSERT INTO archive VALUES (41, 'v', (SELECT min(amount) FROM orders), 'EU')",
     (), FORM_REFUSAL),
]


def written_rows(engine, sql):
    """The rows the statement adds to archive, or ("killed",)."""
    con = engine.connect()
    try:
        load(con, False)
        before = table(con, "archive")
        try:
            con.execute(sql)
        except Exception as error:  # the engine's error for the host's kill call
            assert is_kill_error(error), (sql, error)
            return ("killed",)
        after = table(con, "archive")
        for row in before:
            after.remove(row)
        return after
    finally:
        con.close()


def source_form_faults(engine_name, policy, forms, request):
    """Each form's rewrite judged on the engine as the written rows say,
    or its refusal for a sink policy: the forms whose rows differ."""
    engine = engine_for(engine_name, request)
    planner = make_planner(policy, catalog={"tables": {"orders": {"columns": COLUMNS},
                                                       "archive": {"columns": COLUMNS}}})
    faults = []
    try:
        for form, sql, not_on, sink_refusal in forms:
            if engine_name in not_on:
                continue
            if sink_refusal and "sink" in policy:
                with pytest.raises(veltrane.QuorvelRewriteError, match=sink_refusal):
                    planner.transform_registered(sql, dialect=engine.dialect)
                continue
            rewritten = planner.transform_registered(sql, dialect=engine.dialect)
            want = written_rows(engine, sql)
            assert want != ("killed",), sql
            failing = [row for row in want if not passes(row)]
            if policy["on_fail"] == "REMOVE":
                expected = [row for row in want if passes(row)]
            else:
                expected = ("killed",) if failing else want
            got = written_rows(engine, rewritten)
            if got != expected:
                faults.append((form, rewritten, got, expected))
    finally:
        engine.close()
    return faults


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("name,policy", SOURCE_FORM_POLICIES, ids=[n for n, _ in SOURCE_FORM_POLICIES])
def test_every_source_form_writes_or_kills_by_the_rows_written(engine_name, name, policy, request):
    faults = source_form_faults(engine_name, policy, SOURCE_FORMS, request)
    assert not faults, faults


# The same over set operations sixteen sides deep: every side of a chain of
# UNION ALL, flat or in parentheses nested to the left or to the right,
# writes its own items; under an INTERSECT or EXCEPT at the chain's foot or
# top a side's rows are not the rows written. The sides shift the amounts
# they write across the policy's bound, so each side's check must read its
# own items.
DEPTH = 16


def side(i, shift):
    return f"SELECT id + {100 * i}, customer, amount + {shift}, region FROM orders WHERE id % 4 <> {i % 4}"


def chain(sides, nest="flat", op="UNION ALL"):
    if nest == "right":
        return f" {op} (".join(sides) + ")" * (len(sides) - 1)
    if nest == "left":
        return "(" * (len(sides) - 1) + sides[0] + "".join(f" {op} {s})" for s in sides[1:])
    return f" {op} ".join(sides)


MIXED = [side(i, (i % 5) * 25 - 50) for i in range(DEPTH)]
PASSING = [side(i, 200 + i) for i in range(DEPTH)]
ONE_FAILING = PASSING[:DEPTH - 5] + [side(DEPTH - 5, -400)] + PASSING[DEPTH - 4:]
DEEP_SOURCE_FORMS = [
    ("flat", "INSERT INTO archive " + chain(MIXED), (), None),
    ("flat_passing", "INSERT INTO archive " + chain(PASSING), (), None),
    ("flat_one_side_failing", "INSERT INTO archive " + chain(ONE_FAILING), (), None),
    ("nested_right", "INSERT INTO archive " + chain(MIXED, "right"), ("sqlite",), None),
    ("nested_right_one_side_failing", "INSERT INTO archive (id, customer, amount, region) "
     + chain(ONE_FAILING, "right"), ("sqlite",), None),
    ("nested_left", "INSERT INTO archive " + chain(MIXED, "left"), ("sqlite",), None),
    ("nested_left_passing", "INSERT INTO archive " + chain(PASSING, "left"), ("sqlite",), None),
    ("intersect_at_the_foot", "INSERT INTO archive " + chain(MIXED[:2], op="INTERSECT") + " UNION ALL "
     + chain(MIXED[2:]), ("chdb",), FORM_REFUSAL),
    ("except_on_top", "INSERT INTO archive " + chain(MIXED[:-1]) + " EXCEPT " + MIXED[-1], ("chdb",), FORM_REFUSAL),
]


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("name,policy", SOURCE_FORM_POLICIES, ids=[n for n, _ in SOURCE_FORM_POLICIES])
def test_deep_set_operation_sources_write_or_kill_by_the_rows_written(engine_name, name, policy, request):
    faults = source_form_faults(engine_name, policy, DEEP_SOURCE_FORMS, request)
    # (the statements are long: the form, and the rows or the kill)
    assert not faults, [(form, got[:3], expected[:3]) for form, _, got, expected in faults]


# The same for a tuple UDF (fix(x) for each failing row, one per column type;
# PostgreSQL repairs one written column): its wrap reads the SELECT in a CTE
# too. The rewrite writes what the statement writes over the passing orders,
# and one repaired row for each SELECT that reads the failing order.
FIXES = {"a": -1, "b": "fixed", "c": -1, "d": datetime.date(2000, 1, 1)}
UDF_LITERAL_WRITES = [
    # (statement, parameter values or None, the column written, the SELECTs
    # that read orders)
    ("INSERT INTO sink (a) SELECT NULL FROM orders AS o", None, "a", 1),
    ("INSERT INTO sink (a) SELECT (NULL) FROM orders AS o WHERE o.ok > 0", None, "a", 1),
    ("INSERT INTO sink (d) SELECT '2024-01-02' FROM orders AS o", None, "d", 1),
    ("INSERT INTO sink (b) SELECT E'q' FROM orders AS o", None, "b", 1),
    ("INSERT INTO sink (c) SELECT $$9$$ FROM orders AS o", None, "c", 1),
    ("INSERT INTO sink (a) SELECT $1 FROM orders AS o", ["12"], "a", 1),
    ("INSERT INTO sink (d) SELECT $1 FROM orders AS o", [None], "d", 1),
    ("INSERT INTO sink (a) (SELECT NULL FROM orders AS o)", None, "a", 1),
    ("INSERT INTO sink (a) SELECT NULL FROM orders AS o UNION ALL SELECT 5", None, "a", 1),
    ("INSERT INTO sink (a) SELECT o.ok FROM orders AS o UNION ALL SELECT NULL FROM orders AS o", None, "a", 2),
    ("INSERT INTO sink (d) SELECT NULL FROM orders AS o UNION ALL (SELECT DATE '2024-02-03' FROM orders AS o)",
     None, "d", 2),
    ("INSERT INTO sink (b) SELECT o.status FROM orders AS o UNION SELECT 'x' FROM orders AS o", None, "b", 2),
]


def test_untyped_literals_a_udf_repairs_keep_their_columns_types_on_postgres(request):
    udf = {"sources": ["orders"], "constraint": "orders.ck <> 2", "on_fail": "UDF fix"}
    with literal_run(udf, request) as (planner, databases):
        for con in databases:
            for type_name, value in (("integer", "-1"), ("text", "'fixed'"), ("date", "DATE '2000-01-01'")):
                body = value.replace("'", "''")
                con.execute(f"CREATE FUNCTION fix({type_name}) RETURNS {type_name} AS 'SELECT {body}' LANGUAGE sql")
        faults = []
        for sql, params, column, reads in UDF_LITERAL_WRITES:
            rewritten = planner.transform_registered(sql, dialect="postgres")
            want = written(databases[0], sql, params)
            assert want != ("killed",), sql
            for con, failing in zip(databases, (False, True)):
                repaired = [tuple(FIXES[c] if c == column else None for c in SINK_COLUMNS)] * (reads if failing else 0)
                expected = sorted(want + repaired, key=repr)
                if "UNION SELECT" in sql:
                    expected = sorted(set(expected), key=repr)
                got = written(con, rewritten, params)
                if got != expected:
                    faults.append((sql, rewritten, got, expected))
        assert not faults, faults


# Projection aliases that reuse a column's name. ClickHouse reads a bare name
# in WHERE as the SELECT's alias of that name, so a check placed there must
# read the column: `amount - 50 AS amount` checked as `amount - 50 > 100`
# would read `(amount - 50) - 50`. Every engine judges the same statements.
ALIAS_WRITES = [
    ("minus", "INSERT INTO archive SELECT id, customer, amount - 50 AS amount, region FROM orders"),
    ("plus", "INSERT INTO archive SELECT id, customer, amount + 50 AS amount, region FROM orders"),
    # (the only failing orders are those the sum lifts or lowers past 100)
    ("plus_filtered", "INSERT INTO archive SELECT id, customer, amount + 50 AS amount, region FROM orders "
     "WHERE id <> 11"),
    ("minus_filtered", "INSERT INTO archive SELECT id, customer, amount - 50 AS amount, region FROM orders "
     "WHERE id IN (2, 3, 6, 10)"),
    ("swapped", "INSERT INTO archive SELECT amount AS id, customer, id AS amount, region FROM orders"),
    ("swapped_columns", "INSERT INTO archive (amount, id, customer, region) "
     "SELECT id AS amount, amount AS id, customer, region FROM orders"),
    ("minus_columns", "INSERT INTO archive (id, customer, amount, region) "
     "SELECT id, customer, amount - 50 AS amount, region FROM orders WHERE id IN (2, 3, 6, 10)"),
    ("qualified_minus", "INSERT INTO archive SELECT o.id, o.customer, o.amount - 50 AS amount, o.region "
     "FROM orders AS o"),
]
ALIAS_SINK_CONSTRAINTS = ["archive.amount > 100", "_OUTPUT_.amount > 100"]


def added_rows(before, after):
    added = list(after)
    for row in before:
        added.remove(row)
    return added


@pytest.mark.parametrize("action", ["REMOVE", "KILL"])
@pytest.mark.parametrize("constraint", ALIAS_SINK_CONSTRAINTS)
# (without a catalog, the writes that name the sink's columns)
@pytest.mark.parametrize("name,sql,catalog", [pytest.param(name, sql, catalog, id=f"{name}-{catalog}")
                                              for name, sql in ALIAS_WRITES for catalog in (True, False)
                                              if catalog or "INTO archive (" in sql])
@pytest.mark.parametrize("engine_name", ENGINES)
def test_a_sink_check_reads_the_written_value_past_aliases_named_like_columns(engine_name, name, sql, catalog,
                                                                              constraint, action, request):
    engine = engine_for(engine_name, request)
    tables = {"tables": {"orders": {"columns": COLUMNS}, "archive": {"columns": COLUMNS}}}
    planner = make_planner({"sources": ["orders"], "sink": "archive", "constraint": constraint, "on_fail": action},
                           catalog=tables if catalog else None)
    rewritten = planner.transform_registered(sql, dialect=engine.dialect)
    # (two databases: all orders, and one whose failing orders are gone)
    for only_passing in (False, True):
        full, plain = engine.connect(), engine.connect()
        try:
            load(full, only_passing)
            load(plain, only_passing)
            before = table(plain, "archive")
            plain.execute(sql)
            added = added_rows(before, table(plain, "archive"))
            failing = [r for r in added if not passes(r)]
            killed = False
            try:
                full.execute(rewritten)
            except Exception as error:  # the engine's error for the host's kill call
                assert action == "KILL" and is_kill_error(error), error
                killed = True
            if action == "KILL":
                assert killed == bool(failing), rewritten
                if not killed:
                    assert table(full, "archive") == table(plain, "archive"), rewritten
            else:
                want = sorted(before + [r for r in added if passes(r)], key=row_order)
                assert table(full, "archive") == want, rewritten
        finally:
            full.close()
            plain.close()
    engine.close()


# A SELECT under a per-row policy of orders whose aliases reuse its column
# names reads the rows the original reads over the passing orders (REMOVE),
# or is killed exactly when it reads a failing one (KILL).
ALIAS_READS = [
    ("SELECT id, amount - 50 AS amount FROM orders", True),
    ("SELECT id, amount + 50 AS amount FROM orders WHERE id IN (1, 2, 4)", False),
    ("SELECT amount AS id, id AS amount FROM orders WHERE id IN (1, 2, 4)", False),
    ("SELECT amount AS id, id AS amount FROM orders", True),
    ("SELECT o.id, o.amount - 200 AS amount FROM orders AS o", True),
    ("SELECT region, sum(amount) - 500 AS amount FROM orders GROUP BY region", True),
]


@pytest.mark.parametrize("constraint", ["orders.amount > 100", "amount > 100"])
@pytest.mark.parametrize("sql,reads_failing", ALIAS_READS)
@pytest.mark.parametrize("engine_name", ENGINES)
def test_a_row_check_reads_the_column_past_aliases_named_like_it(engine_name, sql, reads_failing, constraint,
                                                                 request):
    engine = engine_for(engine_name, request)
    remove = planner_for("REMOVE", constraint).transform_registered(sql, dialect=engine.dialect)
    kill = planner_for("KILL", constraint).transform_registered(sql, dialect=engine.dialect)
    full, passing = engine.connect(), engine.connect()

    def rows(con, text):
        got = con.execute(text).fetchall()
        if isinstance(con, ChConnection):
            got = [tuple(_value(v) for v in row) for row in got]
        return sorted((tuple(r) for r in got), key=row_order)

    try:
        load(full, False)
        load(passing, True)
        assert rows(full, remove) == rows(passing, sql), remove
        assert rows(passing, kill) == rows(passing, sql), kill
        killed = False
        try:
            full.execute(kill).fetchall()
        except Exception as error:  # the engine's error for the host's kill call
            assert is_kill_error(error), error
            killed = True
        assert killed == reads_failing, kill
    finally:
        full.close()
        passing.close()
        engine.close()
