"""Statement forms whose reads hide in new places, under a per-row REMOVE
policy on orders: a data-modifying CTE and WITH clauses before INSERT, UPDATE,
DELETE and MERGE are refused wherever the policed table is read in a way the
rewrite cannot filter; PIVOT and UNPIVOT sources (statements and FROM forms)
are filtered, and DuckDB judges the rows: the rewritten query over all rows
gives the original query's rows over the rows that pass. PostgreSQL's
`orders *` and functions with column definition lists are judged by
PostgreSQL."""

import json
import re
import sqlite3

import pytest

from test_full_push_scopes import PgCon, PgError
from engines import duckdb_kill, planner as make_planner, POSTGRES_KILL

veltrane = pytest.importorskip("veltrane")

POLICY = {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "REMOVE"}
ROWS = [(1, "a", 2000, 50), (2, "a", 2010, 200), (3, "b", 2000, 300), (4, "b", 2010, 90), (5, "c", 2000, 150)]


def planner():
    return make_planner(POLICY)


REFUSED = [
    # The DELETE inside the CTE reads orders while the query returns its rows.
    ("postgres", "WITH d AS (DELETE FROM orders WHERE id > 1 RETURNING *) SELECT * FROM d",
     "data-modifying WITH"),
    ("postgres", "WITH u AS (UPDATE orders SET amount = 0 RETURNING *) SELECT sum(amount) FROM u",
     "data-modifying WITH"),
    ("postgres", "WITH i AS (INSERT INTO log SELECT * FROM orders RETURNING *) SELECT count(*) FROM i",
     "data-modifying WITH"),
    # A data-modifying CTE beside a policed read.
    ("postgres", "WITH d AS (DELETE FROM other RETURNING *) SELECT * FROM d, orders", "data-modifying WITH"),
    ("postgres", "WITH x AS (SELECT * FROM orders) DELETE FROM t WHERE id IN (SELECT id FROM x)",
     "outside its target"),
    ("duckdb", "WITH x AS (SELECT * FROM orders) DELETE FROM t WHERE id IN (SELECT id FROM x)",
     "outside its target"),
    ("postgres", "WITH d AS (DELETE FROM orders RETURNING *) DELETE FROM t WHERE id IN (SELECT id FROM d)",
     "outside its target"),
    ("postgres", "MERGE INTO t USING s JOIN orders ON s.id = orders.id ON t.id = s.id WHEN MATCHED THEN DELETE",
     "refused"),
    # A CTE that hides the policed table's name is not the table; the table
    # is not read at all, so nothing is left unapplied, but nothing is
    # filtered either: the statement is refused rather than guessed at.
    ("duckdb", "WITH orders AS (SELECT 1 AS amount) INSERT INTO t SELECT * FROM orders", "refused"),
    # A relation or column read under a name the rewrite may give one it
    # adds, in any quoting: its values would be computed over the hidden rows.
    ("duckdb", "SELECT id, __quorvel_limited.id FROM orders", "a name the rewrite gives"),
    ("sqlite", 'SELECT "__QUORVEL_LIMITED".id FROM orders', "a name the rewrite gives"),
    # A sample drawn before WHERE: the hidden rows would take its places.
    ("duckdb", "SELECT id FROM orders USING SAMPLE 4 ROWS (reservoir, 7)", "a sample"),
    ("duckdb", "SELECT count(*) FROM orders o JOIN t ON t.id = o.id USING SAMPLE 50 PERCENT (bernoulli, 3)",
     "a sample"),
    ("duckdb", "SELECT id FROM orders TABLESAMPLE reservoir(4 ROWS) REPEATABLE (7)", "a sample"),
    ("duckdb", "SELECT id FROM t, orders USING SAMPLE 10%", "a sample"),
    ("postgres", "SELECT id FROM orders TABLESAMPLE BERNOULLI (50) REPEATABLE (3)", "a sample"),
    ("postgres", "SELECT id FROM t WHERE id IN (SELECT id FROM orders AS o TABLESAMPLE SYSTEM (10))", "a sample"),
]


@pytest.mark.parametrize("dialect,sql,message", REFUSED)
def test_reads_the_rewrite_cannot_filter_are_refused(dialect, sql, message):
    with pytest.raises(veltrane.QuorvelRewriteError, match=message):
        planner().transform_registered(sql, dialect=dialect)


# Reads under the names of the relations and columns that the EXISTS and IN
# rewrites and the partial push add, in any quoting: those take names the
# statement spells nowhere, so each read stays the statement's own (here of
# nothing: the engine refuses the rewrite as it refuses the statement), and
# the name is read exactly where the statement reads it.
READS_OF_ADDED_NAMES = [
    ("duckdb", "SELECT name, exists_subquery.agg_0 FROM t WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer = name)",
     "exists_subquery"),
    ("sqlite", 'SELECT "EXISTS_SUBQUERY".agg_0 FROM t WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer = name)',
     "exists_subquery"),
    ("sqlite", "SELECT [exists_subquery].agg_0 FROM t WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer = name)",
     "exists_subquery"),
    ("clickhouse", "SELECT `exists_subquery`.agg_0 FROM t WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer = name)",
     "exists_subquery"),
    ("postgres", "SELECT id FROM t WHERE id IN (SELECT id FROM orders) AND in_subquery.__quorvel_filter_in_metric_0 > 0",
     "__quorvel_filter_in_metric_0"),
    ("duckdb", "SELECT id FROM t WHERE id IN (SELECT id FROM orders) ORDER BY __QUORVEL_FILTER_IN_METRIC_0",
     "__quorvel_filter_in_metric_0"),
    ("duckdb", "SELECT base_query.* FROM orders", "base_query"),
]


def reads_of(sql, name):
    return len(re.findall(rf"(?<![A-Za-z0-9_]){name}(?![A-Za-z0-9_])", sql, re.IGNORECASE))


@pytest.mark.parametrize("dialect,sql,name", READS_OF_ADDED_NAMES)
def test_reads_under_the_added_relations_names_stay_the_statements_own(dialect, sql, name):
    rewritten = planner().transform_registered(sql, dialect=dialect)
    assert reads_of(rewritten, name) == reads_of(sql, name), rewritten
    if dialect in ("duckdb", "sqlite"):
        duckdb = pytest.importorskip("duckdb")
        # (t and orders as the statements read them: the name reads nothing)
        con = duckdb.connect() if dialect == "duckdb" else sqlite3.connect(":memory:")
        con.execute("CREATE TABLE t (id INTEGER, name VARCHAR)")
        con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, year INTEGER, amount INTEGER)")
        errors = (duckdb.Error,) if dialect == "duckdb" else (sqlite3.Error,)
        for text in (sql, rewritten):
            with pytest.raises(errors, match="(?i)exists_subquery|in_subquery|__quorvel|base_query"):
                con.execute(text).fetchall()
        con.close()


# A policy whose sink a data-modifying CTE writes, whatever the statement
# around it (a query, another write, a write of another table), holds as it
# holds over that write made alone: the CTE's reads cannot be filtered, so the
# statement is refused. A data-modifying CTE writing another table is not its
# business.
SINK_POLICY = {"sources": ["orders"], "sink": "archive", "constraint": "orders.amount > 100", "on_fail": "REMOVE"}
SINK_WRITES_IN_CTES = [
    ("WITH x AS (INSERT INTO archive SELECT * FROM orders RETURNING id) SELECT 1", True),
    ("WITH x AS (INSERT INTO archive SELECT * FROM orders) SELECT 1", True),
    ("WITH x AS (INSERT INTO main.archive SELECT * FROM orders) SELECT 1", True),
    ("WITH x AS (UPDATE archive SET amount = (SELECT sum(amount) FROM orders) RETURNING id) SELECT count(*) FROM x",
     True),
    ("WITH x AS (INSERT INTO archive SELECT * FROM orders) INSERT INTO cust VALUES ('q', 1)", True),
    ("WITH x AS (INSERT INTO archive SELECT * FROM orders) UPDATE cust SET tier = 1", True),
    ("WITH x AS (INSERT INTO archive SELECT * FROM orders) DELETE FROM cust WHERE false", True),
    ("WITH x AS (INSERT INTO cust VALUES ('q', 1)) SELECT id FROM archive", False),
]


@pytest.mark.parametrize("collect_stats", [False, True])
@pytest.mark.parametrize("sql,refused", SINK_WRITES_IN_CTES)
def test_a_data_modifying_cte_writing_a_policy_sink(sql, refused, collect_stats):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([SINK_POLICY]))
    if refused:
        with pytest.raises(veltrane.QuorvelRewriteError, match="data-modifying WITH"):
            p.transform_registered(sql, dialect="postgres", collect_stats=collect_stats)
    else:
        assert p.transform_registered(sql, dialect="postgres", collect_stats=collect_stats) == sql


# The query of a statement-level CTE is rewritten like any query: what the
# statement reads through the CTE has only the passing rows.
CTE_FILTERED = [
    ("postgres", "WITH x AS (SELECT * FROM orders) UPDATE t SET a = 1 FROM x WHERE t.id = x.id"),
    ("duckdb", "WITH x AS (SELECT * FROM orders) MERGE INTO t USING x ON t.id = x.id WHEN MATCHED THEN DELETE"),
]


@pytest.mark.parametrize("dialect,sql", CTE_FILTERED)
def test_statement_ctes_read_the_passing_rows(dialect, sql):
    rewritten = planner().transform_registered(sql, dialect=dialect)
    assert rewritten.startswith("WITH x AS (SELECT * FROM orders WHERE orders.amount > 100) "), rewritten


FILTERED = [
    "PIVOT orders ON year USING sum(amount) GROUP BY customer",
    "PIVOT orders ON year IN (2000, 2010) USING sum(amount) AS total, count(*) AS n GROUP BY customer",
    "PIVOT orders ON customer USING max(amount)",
    "UNPIVOT orders ON year, amount INTO NAME k VALUE v",
    "SELECT * FROM orders PIVOT (sum(amount) FOR year IN (2000, 2010) GROUP BY customer)",
    "SELECT * FROM orders o UNPIVOT (v FOR k IN (year, amount))",
    "WITH p AS (PIVOT orders ON year USING sum(amount) GROUP BY customer) SELECT * FROM p",
    "SELECT * FROM (PIVOT orders ON customer USING count(*)) AS p",
    "WITH x AS (SELECT * FROM orders) PIVOT x ON year USING sum(amount) GROUP BY customer",
]


def duckdb_rows(query, where, kill=False):
    """The columns and rows of the query over the orders that meet `where`."""
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.execute("CREATE TABLE all_orders (id INTEGER, customer VARCHAR, year INTEGER, amount INTEGER)")
    con.executemany("INSERT INTO all_orders VALUES (?, ?, ?, ?)", ROWS)
    con.execute(f"CREATE TABLE orders AS SELECT * FROM all_orders WHERE {where}")
    if kill:
        duckdb_kill(con)
    cursor = con.execute(query)
    columns = [d[0] for d in cursor.description]
    return columns, sorted(cursor.fetchall(), key=repr)


@pytest.mark.parametrize("sql", FILTERED)
def test_pivot_sources_are_filtered(sql):
    rewritten = planner().transform_query(sql)
    assert duckdb_rows(rewritten, "TRUE") == duckdb_rows(sql, "amount > 100"), rewritten
    assert duckdb_rows(sql, "TRUE") != duckdb_rows(sql, "amount > 100")


# DuckDB's list comprehensions bind their names as a lambda binds its
# parameters: a name bound there is no column (even named like one), and a
# column read in the comprehension's list is the table's.
COMPREHENSIONS = [
    "SELECT id, [amount * 2 FOR amount IN [1, 2]] AS l FROM orders",
    "SELECT id, [x FOR x IN [amount, id] IF x > 100] AS l FROM orders",
    "SELECT id, [x + i FOR x, i IN [amount, year]] AS l FROM orders",
    "SELECT id FROM orders WHERE len([x FOR x IN [amount] IF x > 0]) > 0",
    "SELECT customer, [s FOR s IN [sum(amount)] IF s > 0] AS l FROM orders GROUP BY customer",
    "SELECT o.id, [o.amount + x FOR x IN [1]] AS l FROM orders AS o",
    # and DuckDB's lambda keyword, whose parameters are bound the same way
    "SELECT id, list_transform([amount, id], lambda amount: amount * 2) AS l FROM orders",
    "SELECT id, list_filter([amount, id], lambda x: x > 100 AND x < amount + 1) AS l FROM orders",
    "SELECT id, list_reduce([amount, id, year], lambda a, b: a + b) AS l FROM orders",
    "SELECT id FROM orders WHERE len(list_filter([amount], lambda x: x > 0)) > 0",
]


@pytest.mark.parametrize("sql", COMPREHENSIONS)
def test_list_comprehensions_read_the_passing_rows(sql):
    rewritten = planner().transform_query(sql)
    assert duckdb_rows(rewritten, "TRUE") == duckdb_rows(sql, "amount > 100"), rewritten
    assert duckdb_rows(sql, "TRUE") != duckdb_rows(sql, "amount > 100")
    kill = veltrane.PyPlanner()
    kill.register_policy_specs(json.dumps([{**POLICY, "on_fail": "KILL"}]))
    duckdb = pytest.importorskip("duckdb")
    with pytest.raises(duckdb.Error, match="policy violated"):
        duckdb_rows(kill.transform_query(sql), "TRUE", kill=True)
    assert duckdb_rows(kill.transform_query(sql), "amount > 100", kill=True) == duckdb_rows(sql, "amount > 100")


# A constraint's bare columns are read from its source; the names its
# comprehensions bind stay theirs.
@pytest.mark.parametrize("constraint", [
    "len([x FOR x IN [amount] IF x > 100]) > 0",
    "[amount > 100 FOR amount IN [amount]][1]",
    "list_bool_and([x > 100 FOR x IN [amount, amount + 1]])",
])
def test_comprehensions_in_a_constraint_keep_their_names(constraint):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{**POLICY, "constraint": constraint}]))
    sql = "SELECT id, amount FROM orders"
    rewritten = p.transform_query(sql)
    assert duckdb_rows(rewritten, "TRUE") == duckdb_rows(sql, "amount > 100"), rewritten


# PostgreSQL's forms around a table or a function's rows: `orders *` reads
# orders (and its children), a column definition list types a function's
# columns; what they read is filtered, or stopped under KILL, judged by
# PostgreSQL.
PG_FORMS = [
    "SELECT id, amount FROM orders *",
    "SELECT o.id FROM orders * AS o WHERE o.year = 2000",
    "SELECT c.customer, count(*) FROM orders * AS c JOIN orders AS d ON d.id = c.id GROUP BY c.customer",
    "SELECT r.id, r.amount FROM json_to_recordset((SELECT json_agg(o) FROM orders AS o)) AS r(id int, amount int)",
    "SELECT x.n FROM orders, json_to_record(json_build_object('n', orders.amount)) AS x(n int)",
    "SELECT id FROM orders WHERE amount IN (SELECT t.amount FROM json_to_recordset((SELECT json_agg(p) "
    "FROM orders * AS p)) AS t(amount int))",
    # LATERAL table functions and ROWS FROM, reading the table through their
    # arguments
    "SELECT o.id, g.k FROM orders AS o, LATERAL generate_series(1, o.year - 1998) AS g(k)",
    "SELECT r.a, r.b, r.n FROM ROWS FROM (generate_series(1, (SELECT count(*) FROM orders)::int), "
    "unnest((SELECT array_agg(amount ORDER BY id) FROM orders))) WITH ORDINALITY AS r(a, b, n)",
    "SELECT r.id, r.amount FROM ROWS FROM (json_to_recordset((SELECT json_agg(o) FROM orders AS o)) "
    "AS (id int, amount int)) AS r",
    "SELECT o.id, x.n FROM orders AS o, LATERAL ROWS FROM (json_to_record(json_build_object('n', o.amount)) "
    "AS (n int)) AS x",
]


@pytest.fixture(scope="module")
def pg_orders(pg_cluster):  # noqa: F811
    def database(where):
        con = PgCon(pg_cluster)
        con.execute("CREATE TABLE all_orders (id INTEGER, customer TEXT, year INTEGER, amount INTEGER)")
        con.executemany("INSERT INTO all_orders VALUES (?, ?, ?, ?)", [
            (i, f"'{c}'", y, a) for i, c, y, a in ROWS])
        con.execute(f"CREATE TABLE orders AS SELECT * FROM all_orders WHERE {where}")
        con.execute(POSTGRES_KILL)
        return con

    return database("TRUE"), database("amount > 100")


@pytest.mark.parametrize("sql", PG_FORMS)
def test_postgres_table_and_function_forms_are_filtered(pg_orders, sql):
    full, passing = pg_orders
    rewritten = planner().transform_registered(sql, dialect="postgres")
    assert sorted(full.execute(rewritten).fetchall()) == sorted(passing.execute(sql).fetchall()), rewritten
    assert sorted(full.execute(sql).fetchall()) != sorted(passing.execute(sql).fetchall())
    kill = veltrane.PyPlanner()
    kill.register_aggregate_function_name("json_agg")  # an aggregate of PostgreSQL's the host names
    kill.register_policy_specs(json.dumps([{**POLICY, "on_fail": "KILL"}]))
    with pytest.raises(PgError, match="policy violated"):
        full.execute(kill.transform_registered(sql, dialect="postgres"))


# DuckDB's unnest of a struct makes a column of each field, whatever the
# item's alias: a field named like a column the wrap or the limited query
# reads back (the pass flag, a hidden check column, a grouping key) would be
# read in its place. Under UDF, RELATION UDF, a limited query with hidden
# check columns and the partial push, such an item is refused; an unnest of
# a list literal, one column, is rewritten and judged. (KILL without a limit
# reads nothing back: it checks such a SELECT where its tables are read.)
STRUCT_FIELDS = [
    ("KILL", "SELECT id, unnest({'__quorvel_filter_col_0_amount': 1000, 'x': 1}) AS x FROM orders "
             "ORDER BY id LIMIT 3"),
    ("UDF mask", "SELECT id, amount, unnest([{'__quorvel_policy_pass': true}], recursive := true) FROM orders"),
    ("RELATION UDF deny", "SELECT id, amount, unnest({'__quorvel_relation_violation': false}) AS x FROM orders"),
]


@pytest.mark.parametrize("on_fail,sql", STRUCT_FIELDS)
def test_struct_fields_made_columns_are_refused_where_columns_are_read_back(on_fail, sql):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{**POLICY, "on_fail": on_fail}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="wildcard|expands a value"):
        p.transform_registered(sql, dialect="duckdb")


@pytest.mark.parametrize("sql", [
    "SELECT id, amount, unnest({'__quorvel_policy_pass': true, 'x': 1}) AS x FROM orders",
    "SELECT id, unnest(s) FROM orders, (SELECT {'__quorvel_policy_pass': true} AS s) z",
])
def test_struct_fields_made_columns_under_kill_are_checked_where_the_table_is_read(sql):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{**POLICY, "on_fail": "KILL"}]))
    rewritten = p.transform_registered(sql, dialect="duckdb")
    assert "__quorvel_kill" not in rewritten, rewritten
    assert duckdb_rows(rewritten, "amount > 100", kill=True) == duckdb_rows(sql, "amount > 100")
    with pytest.raises(Exception, match="policy violated"):
        duckdb_rows(rewritten, "TRUE", kill=True)


# The partial push joins the verdicts to the rows by the keys' output names:
# another column of a key's name, before or after it, would be read instead.
@pytest.mark.parametrize("dialect,sql,message", [
    ("duckdb", "SELECT unnest({'customer': 'e'}), customer, sum(amount) FROM orders GROUP BY customer",
     "expands a value into columns"),
    ("duckdb", "SELECT 'e' AS customer, customer, sum(amount) FROM orders GROUP BY customer",
     "two output columns named customer"),
    ("sqlite", "SELECT customer, 'e' AS Customer, count(*) FROM orders GROUP BY customer",
     "two output columns named customer"),
    ("clickhouse", "SELECT 'e' AS customer, customer, sum(amount) FROM orders GROUP BY customer",
     "two output columns named customer"),
])
def test_a_second_column_named_like_a_grouping_key_refuses_the_partial_push(dialect, sql, message):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "median(orders.amount) > 60",
                                         "on_fail": "REMOVE"}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match=message):
        p.transform_registered(sql, dialect=dialect)


def test_an_unnested_list_literal_keeps_the_kill_wrap():
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, year INTEGER, amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", ROWS)
    duckdb_kill(con)
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{**POLICY, "on_fail": "KILL"}]))
    sql = "SELECT id, unnest([1, 2]) AS n FROM orders WHERE amount > 100"
    rewritten = p.transform_registered(sql, dialect="duckdb")
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(sql).fetchall())
    with pytest.raises(Exception, match="policy violated"):
        con.execute(p.transform_registered("SELECT id, unnest([1, 2]) AS n FROM orders", dialect="duckdb")).fetchall()


# DISTINCT ON chooses each key's row by the query's ORDER BY: the KILL wrap
# judges the rows chosen so, in whichever order the rows are stored.
@pytest.mark.parametrize("engine_name", ["duckdb", "postgres"])
@pytest.mark.parametrize("stored", [[(1, "x", 5), (2, "x", 500), (3, "y", 500), (4, "y", 600)],
                                    [(4, "y", 600), (3, "y", 500), (2, "x", 500), (1, "x", 5)]])
@pytest.mark.parametrize("sql,killed", [
    ("SELECT DISTINCT ON (customer) customer, id FROM orders ORDER BY customer, id", True),
    ("SELECT DISTINCT ON (customer) customer, id FROM orders ORDER BY customer, id DESC", False),
    ("SELECT DISTINCT ON (customer) customer, amount AS a FROM orders ORDER BY customer, a DESC", False),
    ("SELECT DISTINCT ON (customer) customer, id FROM orders ORDER BY 1, 2", True),
])
def test_distinct_on_under_kill_judges_the_rows_the_order_chooses(engine_name, stored, sql, killed, request):
    from test_write_policies_engines import engine_for
    engine = engine_for(engine_name, request)
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{**POLICY, "on_fail": "KILL"}]))
    rewritten = p.transform_registered(sql, dialect=engine.dialect)
    con = engine.connect()
    try:
        con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR(5), amount INTEGER)")
        con.executemany("INSERT INTO orders VALUES (?, ?, ?)", stored)
        try:
            got = sorted(tuple(r) for r in con.execute(rewritten).fetchall())
        except Exception as error:  # the engine's error for the host's kill call
            assert killed and "policy violated" in str(error), (rewritten, error)
            return
        assert not killed, rewritten
        assert got == sorted(tuple(r) for r in con.execute(sql).fetchall()), rewritten
    finally:
        con.close()
        engine.close()


# An item that expands into several columns shifts the INSERT columns the
# later items fill: a sink policy reading the written row cannot tell which
# value lands in which column, and the write never lands a failing row.
@pytest.mark.parametrize("sql", [
    "INSERT INTO archive SELECT id, unnest({'customer': customer, 'amount': 5}), '1000' FROM orders",
    "INSERT INTO archive (id, customer, amount, year) SELECT id, unnest({'customer': customer, 'amount': 5}), "
    "'1000' FROM orders",
    "INSERT INTO archive SELECT id, COLUMNS('customer'), 5, 1000 FROM orders",
])
def test_a_sink_check_never_reads_a_shifted_column(sql):
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    for table in ("orders", "archive"):
        con.execute(f"CREATE TABLE {table} (id INTEGER, customer VARCHAR, amount INTEGER, year INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", [(i, c, a, y) for i, c, y, a in ROWS])
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "sink": "archive",
                                         "constraint": "archive.amount > 100", "on_fail": "REMOVE"}]))
    p.sync_catalog(json.dumps({"tables": {t: {"columns": ["id", "customer", "amount", "year"]}
                                          for t in ("orders", "archive")}}))
    try:
        con.execute(p.transform_registered(sql, dialect="duckdb"))
    except (veltrane.QuorvelRewriteError, duckdb.Error):
        return
    assert all(amount is not None and amount > 100 for (amount,) in con.execute("SELECT amount FROM archive").fetchall())


# A CTE named like the policed table, read everywhere the name stands (beside
# a set operation, in subqueries, in derived tables): the table is not read,
# and the query returns what it returns over the passing rows. Beside such a
# CTE, a read of the table itself is filtered: a parenthesised query's WITH
# reaches no further, a qualified name and the CTE's own body read the table.
# ClickHouse's WITH covers only the first SELECT of a set operation on some
# servers, so there a statement with a set operation is refused; without one
# the CTE is read wherever the name stands, subqueries included. (statement, whether the table is read,
# engines that lack the form)
CTE_HIDDEN = [
    ("WITH orders AS (SELECT 1000 AS amount) SELECT amount FROM orders UNION ALL SELECT amount FROM orders",
     False, ()),
    ("WITH orders AS (SELECT 1000 AS amount) SELECT amount FROM orders EXCEPT SELECT amount FROM orders", False, ()),
    ("WITH orders AS (SELECT 1000 AS amount), x AS (SELECT 1 AS k) SELECT amount FROM orders INTERSECT "
     "SELECT amount FROM orders, x", False, ()),
    ("WITH orders AS (SELECT 1000 AS amount) SELECT (SELECT max(amount) FROM orders) AS top", False, ()),
    ("WITH orders AS (SELECT 1000 AS amount) SELECT amount FROM orders WHERE amount IN (SELECT amount FROM orders)",
     False, ()),
    ("WITH orders AS (SELECT 1000 AS amount) SELECT * FROM (SELECT amount FROM orders UNION ALL "
     "SELECT amount FROM orders) AS t", False, ()),
    ("SELECT * FROM (WITH orders AS (SELECT 1000 AS amount) SELECT amount FROM orders UNION ALL "
     "SELECT amount FROM (SELECT amount FROM orders) AS d) AS t", False, ()),
    ("SELECT amount FROM (WITH orders AS (SELECT 1000 AS amount) SELECT amount FROM orders) AS t UNION ALL "
     "SELECT amount FROM orders", True, ()),
    ("WITH orders AS (SELECT 1000 AS amount) SELECT o.amount FROM orders, main.orders AS o", True,
     ("postgres", "clickhouse")),
    ("WITH orders AS (SELECT amount FROM orders WHERE amount < 250) SELECT amount FROM orders UNION ALL "
     "SELECT amount FROM orders", True, ("sqlite",)),
]


@pytest.mark.parametrize("name,sql,reads_table", [
    (name, sql, reads_table) for sql, reads_table, lacks in CTE_HIDDEN
    for name in ("duckdb", "sqlite", "postgres", "clickhouse") if name not in lacks])
def test_a_cte_named_like_the_table_hides_it_where_it_is_read(name, sql, reads_table, request):
    from policy_hunt import Engine

    pytest.importorskip({"postgres": "psycopg", "duckdb": "duckdb", "clickhouse": "chdb"}.get(name, "sqlite3"))
    engine = Engine(name, request.getfixturevalue("pg_cluster") if name == "postgres" else None)
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([POLICY]))
    if name == "clickhouse" and not reads_table and re.search(r"\b(UNION|EXCEPT|INTERSECT)\b", sql):
        with pytest.raises(veltrane.QuorvelRewriteError, match="cannot enforce"):
            p.transform_registered(sql, dialect=engine.dialect)
        return
    rewritten = p.transform_registered(sql, dialect=engine.dialect)

    def rows(query, passing_only):
        con = engine.connect()
        try:
            con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR(5), year INTEGER, amount INTEGER)")
            con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)",
                            [r for r in ROWS if r[3] > 100 or not passing_only])
            return sorted(tuple(map(str, r)) for r in con.execute(query).fetchall())
        finally:
            con.close()

    try:
        assert rows(rewritten, False) == rows(sql, True), rewritten
        assert (rows(sql, False) != rows(sql, True)) == reads_table
    finally:
        engine.close()


def test_a_bare_name_of_the_exists_join_keeps_the_statement_an_error():
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, year INTEGER, amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", ROWS)
    con.execute("CREATE TABLE t (id INTEGER, name VARCHAR)")
    con.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
    rewritten = planner().transform_registered(
        "SELECT name, agg_0 FROM t WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer = name)")
    with pytest.raises(duckdb.Error, match="agg_0"):
        con.execute(rewritten).fetchall()
    # a relation of the statement's own under such a name is its own
    assert "x.amount > 100" in planner().transform_registered("SELECT x.id FROM (SELECT 1 AS a) AS base_query, orders x")
