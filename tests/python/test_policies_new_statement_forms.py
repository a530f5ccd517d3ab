"""Statement forms whose reads hide in new places, under a per-row REMOVE
policy on orders: a data-modifying CTE and WITH clauses before INSERT, UPDATE,
DELETE and MERGE are refused wherever the policed table is read in a way the
rewrite cannot filter; PIVOT and UNPIVOT sources (statements and FROM forms)
are filtered, and DuckDB judges the rows: the rewritten query over all rows
gives the original query's rows over the rows that pass. PostgreSQL's
`orders *` and functions with column definition lists are judged by
PostgreSQL."""

import json

import pytest

from test_full_push_scopes import PgCon, PgError, pg_cluster  # noqa: F401

veltrane = pytest.importorskip("veltrane")

POLICY = {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "REMOVE"}
ROWS = [(1, "a", 2000, 50), (2, "a", 2010, 200), (3, "b", 2000, 300), (4, "b", 2010, 90), (5, "c", 2000, 150)]


def planner():
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([POLICY]))
    return p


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
]


@pytest.mark.parametrize("dialect,sql,message", REFUSED)
def test_reads_the_rewrite_cannot_filter_are_refused(dialect, sql, message):
    with pytest.raises(veltrane.QuorvelRewriteError, match=message):
        planner().transform_registered(sql, dialect=dialect)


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
        def stop():
            raise RuntimeError("policy violated")
        con.create_function("quorvel_kill", stop, [], "BOOLEAN", side_effects=True)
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
        con.execute("CREATE FUNCTION quorvel_kill() RETURNS boolean AS $$ BEGIN RAISE EXCEPTION 'policy violated'; "
                    "END $$ LANGUAGE plpgsql")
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


# A CTE named like the policed table, read everywhere the name stands (beside
# a set operation, in subqueries, in derived tables): the table is not read,
# and the query returns what it returns over the passing rows. Beside such a
# CTE, a read of the table itself is filtered: a parenthesised query's WITH
# reaches no further, a qualified name and the CTE's own body read the table.
# ClickHouse's WITH covers only the first SELECT of a set operation on some
# servers, so there the name is refused. (statement, whether the table is read,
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


@pytest.mark.parametrize("name", ["duckdb", "sqlite", "postgres", "clickhouse"])
@pytest.mark.parametrize("sql,reads_table,lacks", CTE_HIDDEN)
def test_a_cte_named_like_the_table_hides_it_where_it_is_read(name, sql, reads_table, lacks, request):
    from policy_hunt import Engine

    if name in lacks:
        pytest.skip(f"{name} has no such form")
    pytest.importorskip({"postgres": "psycopg", "duckdb": "duckdb", "clickhouse": "chdb"}.get(name, "sqlite3"))
    engine = Engine(name, request.getfixturevalue("pg_cluster") if name == "postgres" else None)
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([POLICY]))
    if name == "clickhouse" and not reads_table:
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
