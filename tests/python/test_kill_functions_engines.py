"""quorvel_kill as README defines it for each engine (DuckDB: a macro over
error(); SQLite: a Python function, not deterministic; PostgreSQL: a plpgsql
function, VOLATILE, PARALLEL SAFE and COST 1; ClickHouse: a lambda over throwIf)
ends a rewritten statement exactly when a row it reads fails: never over
data without a failing row, never when the statement's own conditions leave
the failing rows out, and never while the engine only plans the statement
(EXPLAIN, PREPARE). A form the engine may evaluate while planning (a
constant it folds) would stop statements that read no failing row.

The policy is orders.amount > 100; order 4 (customer c) fails it, and keep
lists the orders that pass."""

import json
import pathlib
import sqlite3

import pytest
from engines import is_kill_error


quorvel = pytest.importorskip("veltrane._quorvel")

README = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())

# the definitions README gives, word for word
DUCKDB_KILL = "CREATE MACRO quorvel_kill() AS error('policy violated')"
POSTGRES_KILL = ("CREATE FUNCTION quorvel_kill() RETURNS boolean LANGUAGE plpgsql VOLATILE PARALLEL SAFE COST 1 AS "
                 "$$ BEGIN RAISE EXCEPTION 'policy violated'; END $$")
CLICKHOUSE_KILL = "CREATE FUNCTION quorvel_kill AS () -> throwIf(true, 'policy violated')"
SQLITE_KILL = 'con.create_function("quorvel_kill", 0, kill)'

PASSING = [(1, "a", 150), (2, "b", 200), (3, "a", 300)]
FAILING = [(4, "c", 50)]

# (query, whether it reads the failing order when the data holds it: None
# where the engine may read it or not)
QUERIES = [
    ("SELECT id, customer FROM orders", True),
    ("SELECT id FROM orders WHERE amount > 100", False),
    ("SELECT id FROM orders WHERE customer <> 'c'", False),
    ("SELECT o.id FROM orders o WHERE o.id < 4", False),
    ("SELECT customer, count(*) AS n FROM orders GROUP BY customer", True),
    ("SELECT customer, count(*) AS n FROM orders WHERE id IN (1, 2, 3) GROUP BY customer", False),
    ("SELECT id FROM orders ORDER BY id LIMIT 2", False),
    ("SELECT id FROM orders ORDER BY id DESC LIMIT 1", True),
    ("SELECT o.id FROM keep k JOIN orders o ON o.id = k.id AND o.customer <> 'c'", False),
    ("SELECT o.id, k.id AS kept FROM orders o LEFT JOIN keep k ON k.id = o.id", True),
    # the failing order has no partner in keep, but the engine may check
    # orders' rows where it reads them, before the join drops it
    ("SELECT o.id FROM orders o JOIN keep k ON k.id = o.id", None),
    ("SELECT o.customer, count(*) AS n FROM keep k JOIN orders o ON o.id = k.id GROUP BY o.customer", None),
    ("SELECT k.id FROM keep k WHERE k.id IN (SELECT id FROM orders WHERE amount > 100)", False),
    ("SELECT k.id FROM keep k WHERE EXISTS (SELECT 1 FROM orders o WHERE o.id = k.id AND o.customer <> 'c')", False),
    ("SELECT (SELECT max(amount) FROM orders WHERE customer = 'a') AS top", False),
    ("SELECT (SELECT max(amount) FROM orders) AS top", True),
    ("SELECT customer FROM orders WHERE id >= 3 UNION ALL SELECT customer FROM orders WHERE id = 1", True),
    ("SELECT customer FROM orders WHERE id = 3 UNION ALL SELECT customer FROM orders WHERE id = 1", False),
    ("WITH big AS (SELECT id FROM orders WHERE amount >= 150) SELECT count(*) AS n FROM big", False),
    # conditions that read a subquery, which an engine may evaluate after the
    # check (SQLite orders conditions by cost, ClickHouse joins an EXISTS it
    # decorrelates after reading the rows)
    ("SELECT o.id FROM orders o WHERE EXISTS (SELECT 1 FROM keep k WHERE k.id = o.id)", False),
    ("SELECT o.id FROM orders o WHERE o.id IN (SELECT id FROM keep)", False),
    ("SELECT o.id FROM orders o WHERE o.id > 0 AND o.id IN (SELECT id FROM keep WHERE id < 9)", False),
    ("SELECT o.id FROM orders o WHERE o.amount > (SELECT min(id) FROM keep) + 60", False),
    ("SELECT o.id FROM orders o WHERE NOT EXISTS (SELECT 1 FROM keep k WHERE k.id = o.id)", True),
    ("SELECT o.customer, count(*) AS n FROM orders o WHERE o.id IN (SELECT id FROM keep) GROUP BY o.customer", False),
]
ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]


def kill():
    raise RuntimeError("policy violated")


class Database:
    """orders and keep on one engine, with quorvel_kill as README defines it;
    run(sql) gives the rows as sorted text tuples, explain(sql) the plan,
    prepared(sql) prepares the statement (and runs it when asked)."""

    made = 0

    def __init__(self, engine, rows, request):
        Database.made += 1
        self.engine = engine
        keep = [(r[0],) for r in PASSING]
        if engine == "duckdb":
            duckdb = pytest.importorskip("duckdb")
            self.errors = duckdb.Error
            self.con = duckdb.connect()
            self.con.execute("SET python_enable_replacements = false")
            self.con.execute(DUCKDB_KILL)
        elif engine == "sqlite":
            self.errors = sqlite3.Error
            self.con = sqlite3.connect(":memory:")
            self.con.create_function("quorvel_kill", 0, kill)
        elif engine == "postgres":
            psycopg = pytest.importorskip("psycopg")
            self.errors = psycopg.Error
            _, sock = request.getfixturevalue("pg_cluster")
            self.con = psycopg.connect(host=sock, user="postgres", dbname="postgres", autocommit=True)
            schema = f"kill{Database.made}"
            self.con.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
            self.con.execute(f"CREATE SCHEMA {schema}")
            self.con.execute(f"SET search_path = {schema}")
            self.con.execute(POSTGRES_KILL)
            # many rows make the planner choose parallel plans where it can
            self.con.execute("SET parallel_setup_cost = 0; SET parallel_tuple_cost = 0; "
                             "SET min_parallel_table_scan_size = 0")
        else:
            session = pytest.importorskip("chdb.session")
            import chdb
            self.errors = chdb.ChdbError
            self.session = session.Session()
            database = f"kill{Database.made}"
            self.session.query(f"CREATE DATABASE IF NOT EXISTS {database}")
            self.session.query(f"USE {database}")
            self.session.query(CLICKHOUSE_KILL.replace("FUNCTION", "FUNCTION IF NOT EXISTS"))
        text, key = ("String", " ENGINE = MergeTree ORDER BY id") if engine == "clickhouse" else ("VARCHAR(8)", "")
        number = "Int64" if engine == "clickhouse" else "INTEGER"
        self.execute(f"CREATE TABLE orders (id {number}, customer {text}, amount {number}){key}")
        self.execute(f"CREATE TABLE keep (id {number}){key}")
        self.execute("INSERT INTO orders VALUES " + ", ".join(f"({i}, '{c}', {a})" for i, c, a in rows))
        self.execute("INSERT INTO keep VALUES " + ", ".join(f"({i})" for (i,) in keep))

    def execute(self, sql):
        if self.engine == "clickhouse":
            text = self.session.query(sql, "TabSeparated").bytes().decode()
            return [tuple(line.split("\t")) for line in text.splitlines()]
        cur = self.con.execute(sql)
        return cur.fetchall() if cur.description else []

    def run(self, sql):
        return sorted(tuple(str(v) for v in row) for row in self.execute(sql))

    def explain(self, sql):
        return self.execute(("EXPLAIN QUERY PLAN " if self.engine == "sqlite" else "EXPLAIN ") + sql)

    def prepare(self, sql, name):
        """Prepares the statement where the engine has PREPARE; gives the SQL
        that runs it."""
        if self.engine in ("duckdb", "postgres"):
            self.execute(f"PREPARE {name} AS {sql}")
            return f"EXECUTE {name}"
        return sql

    def close(self):
        if self.engine == "clickhouse":
            self.session.close()
        else:
            self.con.close()


@pytest.fixture(scope="module")
def databases(request):
    made = {}

    def get(engine):
        if engine not in made:
            made[engine] = (Database(engine, PASSING, request), Database(engine, PASSING + FAILING, request))
        return made[engine]
    yield get
    for pair in made.values():
        for db in pair:
            db.close()


def rewrite(sql, engine, on_fail="KILL", sources=("orders",), constraint="orders.amount > 100"):
    planner = quorvel.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": engine, "tables": {
        "orders": {"columns": ["id", "customer", "amount"]}, "keep": {"columns": ["id"]}}}))
    planner.register_policy_specs(json.dumps([
        {"sources": list(sources), "constraint": constraint, "on_fail": on_fail}]))
    return planner.transform_registered(sql, dialect=engine)


def test_readme_defines_the_kill_so():
    for definition in (DUCKDB_KILL, POSTGRES_KILL, CLICKHOUSE_KILL, SQLITE_KILL):
        assert definition in README, definition


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("sql, reads_failing", QUERIES, ids=[q for q, _ in QUERIES])
def test_the_kill_fires_exactly_when_a_read_row_fails(engine, sql, reads_failing, databases):
    clean, mixed = databases(engine)
    killed = rewrite(sql, engine)
    want = clean.run(sql)
    assert clean.run(killed) == want, killed
    if reads_failing is None:
        try:
            rows = mixed.run(killed)
        except mixed.errors as error:
            assert is_kill_error(error), error
        else:
            assert rows == mixed.run(sql), killed
    elif reads_failing:
        with pytest.raises(mixed.errors, match="policy violated|user-defined function raised exception"):
            mixed.run(killed)
    else:
        assert mixed.run(killed) == mixed.run(sql), killed


@pytest.mark.parametrize("engine", ENGINES)
def test_the_kill_never_fires_while_a_statement_is_planned(engine, databases):
    _, mixed = databases(engine)
    for n, (sql, reads_failing) in enumerate(QUERIES):
        if engine == "clickhouse" and "(SELECT max" in sql:
            continue  # ClickHouse runs a scalar subquery while it analyses the statement
        killed = rewrite(sql, engine)
        mixed.explain(killed)
        run = mixed.prepare(killed, f"p{n}")
        if reads_failing is False:
            assert mixed.run(run) == mixed.run(sql), killed
    # a policy whose check is a constant failure is still asked only of the
    # rows a statement reads: over none it never fires
    planner = quorvel.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": engine, "tables": {
        "orders": {"columns": ["id", "customer", "amount"]}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "1 = 0", "on_fail": "KILL"}]))
    for sql in ["SELECT id FROM orders WHERE id < 0", "SELECT count(*) AS n FROM orders WHERE id < 0",
                "SELECT customer, count(*) AS n FROM orders WHERE id < 0 GROUP BY customer"]:
        folded = planner.transform_registered(sql, dialect=engine)
        mixed.explain(folded)
        assert mixed.run(folded) == mixed.run(sql), folded


# A UDF policy that names the kill, "kill" or "quorvel_kill" in any letter
# case (the keyword wholly in capitals or wholly in lower case), is KILL for
# reads and writes alike: the host defines quorvel_kill only.
KILL_UDFS = ["UDF kill", "udf KILL", "UDF Kill", "udf quorvel_kill", "UDF QUORVEL_KILL", "  udf   kIlL  "]
# (statement, whether it kills over the passing orders, over the passing and
# the failing one): INSERT ... SELECT reads orders, an UPDATE judges the rows
# it changes before and after, an INSERT into orders the rows it writes
WRITES = [
    ("INSERT INTO keep SELECT id FROM orders", False, True),
    ("INSERT INTO keep SELECT id FROM orders WHERE amount > 100", False, False),
    ("INSERT INTO keep SELECT o.id FROM orders o JOIN keep k ON k.id = o.id WHERE o.customer = 'a'", False, False),
    ("UPDATE orders SET customer = 'z' WHERE id = 4", False, True),
    ("UPDATE orders SET customer = 'z'", False, True),
    ("UPDATE orders SET amount = amount + 1 WHERE id <= 3", False, False),
    ("UPDATE orders SET amount = 10 WHERE id = 1", True, True),
    ("INSERT INTO orders SELECT id + 10, customer, amount FROM orders WHERE id = 1", False, False),
    ("INSERT INTO orders VALUES (9, 'z', 5)", True, True),
]


# Policies whose statements take the paths that ask whether an action kills
# beyond the scope's own wrap: a limited query inside another, a check
# carried out of a derived table or CTE, a policy over two sources split
# under an outer join and divided between the sides of a set operation.
# (sources, constraint, statements)
KILL_PATHS = [
    (["orders"], "orders.amount > 100", [q for q, _ in QUERIES] + [w for w, _, _ in WRITES] + [
        "SELECT k.id FROM keep k WHERE k.id IN (SELECT id FROM orders ORDER BY id LIMIT 2)",
        "SELECT (SELECT max(id) FROM (SELECT id FROM orders ORDER BY id LIMIT 2) l) AS m"]),
    (["orders"], "sum(orders.amount) > 100", [
        "SELECT customer, count(*) AS n FROM (SELECT * FROM orders) o GROUP BY customer",
        "WITH o AS (SELECT * FROM orders) SELECT customer, sum(amount) AS s FROM o GROUP BY customer",
        "INSERT INTO keep SELECT count(*) FROM (SELECT * FROM orders) o GROUP BY customer"]),
    (["orders", "keep"], "orders.amount > 100 AND keep.id > 0", [
        "SELECT o.id FROM orders o LEFT JOIN keep k ON k.id = o.id",
        "SELECT o.id FROM orders o JOIN keep k ON k.id = o.id UNION ALL SELECT id FROM keep",
        "SELECT o.id FROM orders o LEFT JOIN keep k ON k.id = o.id ORDER BY o.id LIMIT 2"]),
]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("on_fail", KILL_UDFS)
def test_a_udf_named_kill_is_rewritten_as_kill(engine, on_fail):
    for sources, constraint, statements in KILL_PATHS:
        for sql in statements:
            def outcome(action):
                try:
                    return rewrite(sql, engine, action, sources, constraint)
                except quorvel.QuorvelRewriteError as error:
                    return f"error: {error}"
            assert outcome(on_fail) == outcome("KILL"), (constraint, sql)


def test_a_udf_of_another_name_is_no_kill():
    repaired = rewrite("SELECT id, customer FROM orders", "duckdb", "UDF kill_rows")
    assert "kill_rows(" in repaired and "quorvel_kill" not in repaired, repaired
    with pytest.raises(quorvel.QuorvelRewriteError, match="tuple UDF resolution 'kill_rows' on UPDATE"):
        rewrite("UPDATE orders SET customer = 'z'", "duckdb", "UDF kill_rows")


def table_rows(db):
    return {table: db.run(f"SELECT * FROM {table}") for table in ("orders", "keep")}


@pytest.mark.parametrize("engine", ["duckdb", "postgres"])
@pytest.mark.parametrize("on_fail", ["UDF kill", "udf KILL"])
def test_a_udf_named_kill_ends_reads_and_writes_exactly_at_a_failing_row(engine, on_fail, databases, request):
    clean, mixed = databases(engine)
    for sql, reads_failing in QUERIES:
        killed = rewrite(sql, engine, on_fail)
        assert clean.run(killed) == clean.run(sql), killed
        if reads_failing:
            with pytest.raises(mixed.errors, match="policy violated"):
                mixed.run(killed)
        elif reads_failing is False:
            assert mixed.run(killed) == mixed.run(sql), killed
    for sql, kills_clean, kills_mixed in WRITES:
        killed = rewrite(sql, engine, on_fail)
        for rows, kills in ((PASSING, kills_clean), (PASSING + FAILING, kills_mixed)):
            written, as_written = Database(engine, rows, request), Database(engine, rows, request)
            try:
                if kills:
                    # the statement ends and writes nothing
                    with pytest.raises(written.errors, match="policy violated"):
                        written.execute(killed)
                else:
                    as_written.execute(sql)
                    written.execute(killed)
                assert table_rows(written) == table_rows(as_written), (sql, killed)
            finally:
                written.close()
                as_written.close()
