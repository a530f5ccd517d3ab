"""Qualified table names, judged by the engines: which table a name denotes is
the engine's to say. DuckDB reads a two-part name `x.orders` as schema `x` or
as catalog `x` with its default schema (`memory.orders` is `main.orders`);
PostgreSQL reads `db.schema.table` within the current database; SQLite reads
`main.`, `temp.` and attached schemas; ClickHouse reads `db.table`. A name that
may denote the policed table is filtered as it, in every quote style and every
position, unless the engine's rule or the synced catalog shows it to be
another table (an attached catalog's or another schema's `orders`, listed
beside the policed one).

Each read is judged three ways: its rewrite's rows equal the statement's rows
over a copy of the data whose policed tables lack the failing rows; two
databases that differ only in the hidden rows give the same rows; and a write
through a qualified name does what the same write through the bare name does.
"""

import sqlite3

import pytest
from engines import clickhouse_kill, DUCKDB_KILL_MACRO, is_kill_error, planner as make_planner, POSTGRES_KILL, sqlite_kill


veltrane = pytest.importorskip("veltrane")

# orders (id, customer, amount): the policy hides the rows whose amount is
# not above 100 (ids 1 and 4). HIDDEN_OTHER changes only the hidden rows.
ROWS = [(1, "a", 50), (2, "b", 150), (3, "c", 300), (4, "d", 20), (5, "e", 120)]
HIDDEN_OTHER = [(1, "z", 90), (2, "b", 150), (3, "c", 300), (4, "y", 0), (5, "e", 120), (6, "w", 5)]
# The decoys: the tables of the same name in another catalog, schema or
# database, and an unpoliced table `other`.
DECOY = [(1, "q", 10), (2, "r", 500), (7, "s", 60)]
OTHER = [(1, "t", 1), (2, "u", 2), (3, "v", 3), (6, "w", 6)]


class Db:
    """One database of an engine with the policed `orders`, `other` and the
    decoys (`decoys` names the tables the engine holds them in); `filtered`
    lists the tables whose failing rows are deleted first."""

    DECOYS = {"duckdb": ["x.orders", "y.orders"], "sqlite": ["aux.orders"], "postgres": ["qn2.orders"],
              "clickhouse": ["qn2.orders"]}

    def __init__(self, engine, rows, filtered=(), shared=None):
        self.engine, self.shared = engine, shared
        if engine == "duckdb":
            import duckdb
            self.errors = duckdb.Error
            self.con = duckdb.connect()
            self.con.execute(DUCKDB_KILL_MACRO)
            self.con.execute("ATTACH ':memory:' AS x")
            self.con.execute("CREATE SCHEMA y")
        elif engine == "sqlite":
            self.errors = sqlite3.Error
            self.con = sqlite3.connect(":memory:")
            sqlite_kill(self.con)
            self.con.execute("ATTACH ':memory:' AS aux")
        elif engine == "postgres":
            import psycopg
            self.errors = psycopg.Error
            _, sock = shared
            self.con = psycopg.connect(host=sock, user="postgres", dbname="postgres", autocommit=True)
            self.con.execute("DROP SCHEMA IF EXISTS qn CASCADE; DROP SCHEMA IF EXISTS qn2 CASCADE; "
                             "CREATE SCHEMA qn; CREATE SCHEMA qn2; SET search_path = qn")
            self.con.execute(POSTGRES_KILL)
        else:
            import chdb
            self.errors = chdb.ChdbError
            shared.query("DROP DATABASE IF EXISTS qn")
            shared.query("DROP DATABASE IF EXISTS qn2")
            shared.query("CREATE DATABASE qn")
            shared.query("CREATE DATABASE qn2")
            clickhouse_kill(shared)
        for table, content in [("orders", rows), ("other", OTHER)] + [(d, DECOY) for d in self.DECOYS[engine]]:
            if table in filtered:
                content = [row for row in content if row[2] is not None and row[2] > 100]
            self.execute(f"CREATE TABLE {table} (id INTEGER, customer VARCHAR(5), amount INTEGER)")
            if content:
                self.execute(f"INSERT INTO {table} VALUES " + ", ".join(f"({i}, '{c}', {a})" for i, c, a in content))

    def execute(self, sql):
        if self.engine == "clickhouse":
            if sql.startswith("CREATE TABLE"):
                sql = sql.replace("INTEGER", "Int64").replace("VARCHAR(5)", "String") + " ENGINE = Memory"
            self.shared.query("USE qn")
            text = self.shared.query(sql, "TabSeparated").bytes().decode()
            return [tuple(line.split("\t")) for line in text.splitlines()]
        cur = self.con.execute(sql)
        return cur.fetchall() if cur.description else []

    def outcome(self, sql, read=None):
        """The rows of the query (or, for a write, of `read` after it), as
        sorted text; "killed" when a policy's kill ended it."""
        try:
            rows = self.execute(sql)
            if read is not None:
                rows = self.execute(f"SELECT * FROM {read}")
        except self.errors as error:
            assert is_kill_error(error), (sql, error)
            return "killed"
        return sorted(tuple(str(v) for v in row) for row in rows)

    def close(self):
        if self.engine != "clickhouse":
            self.con.close()


DIALECT = {"duckdb": "duckdb", "sqlite": "sqlite", "postgres": "postgres", "clickhouse": "clickhouse"}


@pytest.fixture(scope="module")
def chdb_session():
    chdb = pytest.importorskip("chdb.session")
    session = chdb.Session()
    yield session
    session.close()


def shared_for(engine, request):
    if engine == "postgres":
        pytest.importorskip("psycopg")
        return request.getfixturevalue("pg_cluster")
    if engine == "clickhouse":
        return request.getfixturevalue("chdb_session")
    if engine == "duckdb":
        pytest.importorskip("duckdb")
    return None


def planner_for(engine, source, action="REMOVE", catalog=None, constraint=None):
    """A planner with the policy on `source` (its constraint naming the
    source as the policy does, unless given); with `catalog`, a synced
    catalog listing those tables (without one, nothing is synced)."""
    tables = None if catalog is None else {"dialect": DIALECT[engine], "tables": {
        name: {"columns": ["id", "customer", "amount"]} for name in catalog}}
    # (the constraint names the source as the policy does)
    return make_planner((source, constraint or f"{source}.amount > 100", action), catalog=tables)


def outcome_on(engine, shared, rows, sql, filtered=(), read=None):
    db = Db(engine, rows, filtered, shared)
    try:
        return db.outcome(sql, read)
    finally:
        db.close()


# The policed table's name in each dialect's forms: (engine, policy sources,
# names that denote the policed table).
POLICED = [
    ("duckdb", ["orders", "main.orders", "memory.main.orders", "memory.orders", '"Memory"."Main".orders'],
     ["orders", "main.orders", "memory.orders", '"memory".orders', "MEMORY.orders", '"memory"."main"."orders"',
      "Memory.Main.Orders", 'memory."orders"']),
    ("sqlite", ["orders", "main.orders", '"main"."orders"'],
     ["orders", "main.orders", '"main"."orders"', "[main].[orders]", "`main`.`orders`", "MAIN.ORDERS",
      "'main'.'orders'"]),
    ("postgres", ["orders", "qn.orders", "postgres.qn.orders"],
     ["orders", "qn.orders", "postgres.qn.orders", '"postgres"."qn"."orders"', "POSTGRES.QN.ORDERS",
      '"qn".orders']),
    ("clickhouse", ["orders", "qn.orders", '"qn".orders'], ["orders", "qn.orders", "`qn`.`orders`", '"qn"."orders"']),
]
# Every position of a read: {t} is the name.
READS = [
    ("from", "SELECT id, customer, amount FROM {t}"),
    ("aliased", "SELECT o.id, o.amount FROM {t} AS o WHERE o.id < 6"),
    ("joined", "SELECT p.id, o.customer FROM other AS p JOIN {t} AS o ON o.id = p.id"),
    ("outer_joined", "SELECT p.id, o.amount FROM other AS p LEFT JOIN {t} AS o ON o.id = p.id"),
    ("aggregated", "SELECT count(*) AS n, sum(amount) AS s FROM {t}"),
    ("in_subquery", "SELECT id FROM other WHERE id IN (SELECT id FROM {t})"),
    ("exists", "SELECT p.id FROM other AS p WHERE EXISTS (SELECT 1 FROM {t} AS o WHERE o.id = p.id)"),
    ("scalar_subquery", "SELECT (SELECT max(amount) FROM {t}) AS top"),
    ("cte", "WITH c AS (SELECT id, amount FROM {t}) SELECT c.id FROM c"),
    ("derived", "SELECT d.id FROM (SELECT id, amount FROM {t}) AS d"),
    ("union", "SELECT id FROM {t} UNION ALL SELECT id FROM other"),
]
READ_CASES = [pytest.param(engine, source, form.format(t=name), id=f"{engine}-{source}-{position}-{name}")
              for engine, sources, names in POLICED for source in sources for name in names
              for position, form in (READS if name == names[2] or source == sources[0] else READS[:1])]


@pytest.mark.parametrize("engine,source,sql", READ_CASES)
def test_a_name_that_denotes_the_policed_table_is_filtered_as_it(engine, source, sql, request):
    judge_read(engine, shared_for(engine, request), planner_for(engine, source), sql)


def judge_read(engine, shared, planner, sql):
    """The rewrite's rows are the statement's over the data without the
    failing rows of orders, and the same over the other hidden rows."""
    rewritten = planner.transform_registered(sql, dialect=DIALECT[engine])
    full = outcome_on(engine, shared, ROWS, rewritten)
    assert full == outcome_on(engine, shared, ROWS, sql, filtered=["orders"]), rewritten
    assert full == outcome_on(engine, shared, HIDDEN_OTHER, rewritten), rewritten


# A constraint naming a qualified source by its last part (`orders.amount`
# for `main.orders`) is the source's: under an alias it reads the alias,
# never a relation of the scope that is named like that last part.
LAST_PART_READS = READS[1:4] + [
    ("beside_a_decoy", "SELECT o.id, o.amount FROM {t} AS o, (SELECT 1000 AS amount) AS orders"),
    ("decoy_joined", "SELECT o.id FROM (SELECT 1000 AS amount, 2 AS id) AS orders JOIN {t} AS o ON o.id > 0"),
]
LAST_PART_CASES = [pytest.param(engine, source, form.format(t=names[2]), id=f"{engine}-{source}-{position}")
                   for engine, sources, names in POLICED for source in sources[1:3]
                   for position, form in LAST_PART_READS]


@pytest.mark.parametrize("engine,source,sql", LAST_PART_CASES)
def test_a_constraint_naming_a_qualified_source_by_its_last_part(engine, source, sql, request):
    judge_read(engine, shared_for(engine, request), planner_for(engine, source, constraint="orders.amount > 100"), sql)


# A table read under two of its names is read twice: a REMOVE policy on it
# filters both reads, a KILL policy stops for a failing row of either (or the
# statement is refused), and a policy over it and another table, whose
# constraint reads one row of each, refuses the statement as it refuses two
# reads under one name.
TWICE = [(engine, names[0], names[i]) for engine, sources, names in POLICED for i in (1, 2)]


@pytest.mark.parametrize("engine,first,second", TWICE, ids=[f"{e}-{a}-{b}" for e, a, b in TWICE])
def test_a_table_read_under_two_of_its_names_is_read_twice(engine, first, second, request):
    sql = f"SELECT a.id, b.customer FROM {second} AS a JOIN {first} AS b ON b.id = a.id"
    judge_read(engine, shared_for(engine, request), planner_for(engine, "orders"), sql)
    two = make_planner((["orders", "other"], "orders.amount > 100 AND other.amount > 0", "REMOVE"))
    for statement in (sql + " JOIN other AS p ON p.id = a.id",
                      f"SELECT p.id FROM other AS p WHERE EXISTS (SELECT 1 FROM {second} AS a, {first} AS b "
                      "WHERE a.id = p.id AND b.id = a.id)"):
        with pytest.raises(veltrane.QuorvelRewriteError):
            two.transform_registered(statement, dialect=DIALECT[engine])
    # under KILL, order 1 (failing) reaches the result through either name:
    # the statement stops, or is refused
    kill = planner_for(engine, "orders", "KILL")
    for one, other in ((first, second), (second, first)):
        statement = f"SELECT a.id FROM {one} AS a JOIN {other} AS b ON b.id = 1 WHERE a.id = 2"
        try:
            rewritten = kill.transform_registered(statement, dialect=DIALECT[engine])
        except veltrane.QuorvelRewriteError as error:
            assert "read under two of its names" in str(error), statement
            continue
        assert outcome_on(engine, shared_for(engine, request), ROWS, rewritten) == "killed", rewritten
    # an UPDATE of the table that reads it under its other name: that read's
    # rows would go unchecked
    if engine != "clickhouse":
        for action in ("REMOVE", "KILL"):
            with pytest.raises(veltrane.QuorvelRewriteError, match="read under two of its names"):
                planner_for(engine, "orders", action).transform_registered(
                    f"UPDATE orders SET amount = 1 FROM {second} AS b WHERE b.id = orders.id + 1",
                    dialect=DIALECT[engine])


KILLS = [(engine, sources[1], names[2]) for engine, sources, names in POLICED]


@pytest.mark.parametrize("engine,source,name", KILLS, ids=[f"{e}-{n}" for e, _, n in KILLS])
def test_a_kill_policy_fires_through_a_qualified_name(engine, source, name, request):
    shared = shared_for(engine, request)
    planner = planner_for(engine, source, "KILL")
    for sql in (f"SELECT id FROM {name}", f"SELECT p.id FROM other AS p JOIN {name} AS o ON o.id = p.id"):
        rewritten = planner.transform_registered(sql, dialect=DIALECT[engine])
        assert outcome_on(engine, shared, ROWS, rewritten) == "killed", rewritten


# Writes through a qualified name: the outcome equals that of the same write
# through the bare name, which the policy changes. (engine, source, name,
# statement with {t}, table read after it)
WRITES = [
    ("insert_source", "INSERT INTO other SELECT id, customer, amount FROM {t}", "other"),
    ("update_target", "UPDATE {t} SET amount = 1000 WHERE id = 1", "orders"),
    ("update_target_all", "UPDATE {t} SET customer = 'n'", "orders"),
    ("update_source", "UPDATE other SET amount = (SELECT max(o.amount) FROM {t} AS o WHERE o.id = other.id)",
     "other"),
    ("delete_source", "DELETE FROM other WHERE id IN (SELECT id FROM {t})", "other"),
    ("cte_insert_source", "WITH c AS (SELECT id, customer, amount FROM {t}) INSERT INTO other SELECT * FROM c",
     "other"),
]
WRITE_NAMES = {"duckdb": ["memory.orders", '"memory".orders', "MEMORY.orders", "memory.main.orders"],
               "sqlite": ["main.orders", "[main].[orders]"], "postgres": ["postgres.qn.orders", "qn.orders"],
               "clickhouse": ["qn.orders", "`qn`.`orders`"]}
WRITE_CASES = [pytest.param(engine, source, name, form, read, id=f"{engine}-{source}-{kind}-{name}")
               for engine, sources, _ in POLICED for source in sources[:2] for name in WRITE_NAMES[engine]
               for kind, form, read in (WRITES if engine != "clickhouse" else WRITES[:1])]
WRITE_CASES += [pytest.param("duckdb", "main.orders", name, form, "orders", id=f"duckdb-merge-{name}-{i}")
                for name in ("memory.orders", '"memory".orders') for i, form in enumerate([
                    "MERGE INTO {t} AS o USING other AS p ON p.id = o.id WHEN MATCHED THEN UPDATE SET amount = 999",
                    "MERGE INTO {t} USING (SELECT 1 AS id) AS p ON p.id = orders.id "
                    "WHEN MATCHED THEN UPDATE SET amount = 1000"])]


@pytest.mark.parametrize("engine,source,name,form,read", WRITE_CASES)
def test_a_write_through_a_qualified_name_is_the_write_through_the_bare_name(engine, source, name, form, read,
                                                                              request):
    shared = shared_for(engine, request)
    planner = planner_for(engine, source)

    def rewrite(sql):
        try:
            return planner.transform_registered(sql, dialect=DIALECT[engine])
        except veltrane.QuorvelRewriteError as error:
            return ("refused", error.kind)
    bare, qualified = rewrite(form.format(t="orders")), rewrite(form.format(t=name))
    assert bare != form.format(t="orders")
    if isinstance(bare, tuple) or isinstance(qualified, tuple):
        assert isinstance(qualified, tuple) and bare[0] == qualified[0], (bare, qualified)
        return
    assert outcome_on(engine, shared, ROWS, qualified, read=read) == outcome_on(engine, shared, ROWS, bare,
                                                                                read=read), qualified


# Names the engine reads as another table: (engine, source, name, the table
# the engine reads where the planner may take it for the policed one without
# a catalog). Under DuckDB `x.orders` may be catalog x's main.orders, and is
# filtered as the policed table unless the synced catalog lists it beside the
# policed one.
OTHER_TABLES = [
    ("duckdb", "main.orders", "x.orders", "x.orders"),
    ("duckdb", "main.orders", '"x".orders', "x.orders"),
    ("duckdb", "main.orders", "X.ORDERS", "x.orders"),
    ("duckdb", "main.orders", "y.orders", "y.orders"),
    ("duckdb", "memory.main.orders", "y.orders", None),
    ("duckdb", "main.orders", "memory.y.orders", None),
    ("duckdb", "memory.main.orders", "x.main.orders", None),
    ("duckdb", "memory.orders", "memory.y.orders", None),
    ("sqlite", "main.orders", "aux.orders", None),
    ("sqlite", "main.orders", "[aux].orders", None),
    ("postgres", "qn.orders", "qn2.orders", None),
    ("postgres", "postgres.qn.orders", "postgres.qn2.orders", None),
    ("clickhouse", "qn.orders", "qn2.orders", None),
]
CATALOGS = {"duckdb": ["main.orders", "x.orders", "y.orders", "other"], "sqlite": ["main.orders", "aux.orders"],
            "postgres": ["qn.orders", "qn2.orders"], "clickhouse": ["qn.orders", "qn2.orders"]}


@pytest.mark.parametrize("engine,source,name,policed_as", OTHER_TABLES,
                         ids=[f"{e}-{s}-{n}" for e, s, n, _ in OTHER_TABLES])
def test_a_name_the_engine_reads_as_another_table(engine, source, name, policed_as, request):
    shared = shared_for(engine, request)
    sql = f"SELECT id, customer, amount FROM {name}"
    rewritten = planner_for(engine, source).transform_registered(sql, dialect=DIALECT[engine])
    expected = outcome_on(engine, shared, ROWS, sql, filtered=[policed_as] if policed_as else [])
    assert outcome_on(engine, shared, ROWS, rewritten) == expected, rewritten
    # Listed beside the policed table in the synced catalog, it is another
    # table to the planner as well.
    listed = planner_for(engine, source, catalog=CATALOGS[engine]).transform_registered(sql, dialect=DIALECT[engine])
    assert outcome_on(engine, shared, ROWS, listed) == outcome_on(engine, shared, ROWS, sql), listed
