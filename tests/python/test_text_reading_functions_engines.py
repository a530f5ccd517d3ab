"""Built-in functions that run SQL given as text or read a table named in a
string are refused under policies. Each case is first run on its own engine
over a table `orders` whose row with amount 500 the policy hides: the call
shows that row (or, where its output cannot, fails once the table it names is
gone), so the engine really reads the table through the text; then the
planner refuses the statement and names the function. The same names in a
dialect whose engine gives them another meaning are left alone."""

import sqlite3
import subprocess

import pytest
from engines import planner as make_planner


veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

POLICY = "orders.amount < 100"
HIDDEN = "500"  # the amount of the row the policy hides

# (function as called, setup, statement, what the statement's output shows
# of the hidden row, whether the function is called in FROM). The setup runs
# unrewritten; the statement reads the table `orders` only through the call's
# text. NAMED: the output shows nothing of the row, but the call runs over
# `orders` and fails once the table is gone. None: the call needs what this
# machine lacks (a cluster, TLS, a text index); the engine's function catalog
# must still know the name.
NAMED = object()
DUCKDB = [
    ("query", "", "SELECT * FROM query('SELECT * FROM orders')", HIDDEN, True),
    ("query_table", "", "SELECT * FROM query_table('orders')", HIDDEN, True),
    ("json_execute_serialized_sql", "",
     "SELECT * FROM json_execute_serialized_sql(json_serialize_sql('SELECT * FROM orders'))", HIDDEN, True),
    ("pragma_storage_info", "CHECKPOINT", "SELECT stats FROM pragma_storage_info('orders')", HIDDEN, True),
    ("duckdb_table_sample", "", "SELECT * FROM duckdb_table_sample('orders')", NAMED, True),
    ("histogram", "", "SELECT * FROM histogram('orders', 'amount')", NAMED, True),
    ("histogram_values", "", "SELECT * FROM histogram_values('orders', 'amount')", NAMED, True),
    # The column's statistics cover every row, also those a filter on
    # another column removes.
    ("stats", "", "SELECT stats(amount) FROM orders WHERE id < 2", HIDDEN, False),
    # The optimiser prunes a filter outside the column's stored minimum and
    # maximum, which the hidden row sets: the plan is not empty only because
    # of it.
    ("json_serialize_plan", "",
     "SELECT json_serialize_plan('SELECT id FROM orders WHERE amount > 400', optimize := true) NOT LIKE '%EMPTY_RESULT%'",
     "True", False),
    ("JSON_Serialize_Plan", "", "SELECT 1 FROM orders WHERE JSON_Serialize_Plan('SELECT * FROM orders') IS NOT NULL",
     None, False),
    # the parse tree that json_execute_serialized_sql runs
    ("json_serialize_sql", "", "SELECT json_serialize_sql('SELECT * FROM orders')", None, False),
    ("read_duckdb", "", "SELECT * FROM read_duckdb('host.duckdb', table_name := 'orders')", None, True),
]

XML_ARGS = "true, false, ''"
CURSOR = "DECLARE c CURSOR WITH HOLD FOR SELECT * FROM orders"
POSTGRES = [
    ("query_to_xml", "", f"SELECT query_to_xml('SELECT * FROM orders', {XML_ARGS})", HIDDEN, False),
    ("pg_catalog.query_to_xml", "",
     f"SELECT * FROM pg_catalog.query_to_xml('SELECT * FROM orders', {XML_ARGS})", HIDDEN, True),
    ("query_to_xmlschema", "", f"SELECT query_to_xmlschema('SELECT * FROM orders', {XML_ARGS})", "amount", False),
    ("query_to_xml_and_xmlschema", "",
     f"SELECT query_to_xml_and_xmlschema('SELECT * FROM orders', {XML_ARGS})", HIDDEN, False),
    ("table_to_xml", "", f"SELECT table_to_xml('orders', {XML_ARGS})", HIDDEN, False),
    ('"table_to_xmlschema"', "", f"SELECT \"table_to_xmlschema\"('orders', {XML_ARGS})", "amount", False),
    ("TABLE_TO_XML_AND_XMLSCHEMA", "",
     f"SELECT TABLE_TO_XML_AND_XMLSCHEMA('orders'::regclass, {XML_ARGS})", HIDDEN, False),
    ("cursor_to_xml", CURSOR, f"SELECT cursor_to_xml('c', 10, {XML_ARGS})", HIDDEN, False),
    ("cursor_to_xmlschema", CURSOR, f"SELECT cursor_to_xmlschema('c', {XML_ARGS})", "amount", False),
    ("schema_to_xml", "", f"SELECT schema_to_xml(current_schema(), {XML_ARGS})", HIDDEN, False),
    ("schema_to_xmlschema", "", f"SELECT schema_to_xmlschema(current_schema(), {XML_ARGS})", "orders", False),
    ("schema_to_xml_and_xmlschema", "",
     f"SELECT schema_to_xml_and_xmlschema(current_schema(), {XML_ARGS})", HIDDEN, False),
    ("database_to_xml", "",
     f"SELECT 'seen' WHERE strpos(database_to_xml({XML_ARGS})::text, '<amount>500<') > 0", "seen", False),
    ("database_to_xmlschema", "",
     f"SELECT 'seen' WHERE strpos(database_to_xmlschema({XML_ARGS})::text, 'text_reading') > 0", "seen", False),
    ("database_to_xml_and_xmlschema", "",
     f"SELECT 'seen' WHERE strpos(database_to_xml_and_xmlschema({XML_ARGS})::text, '<amount>500<') > 0", "seen",
     False),
    ("ts_stat", "", "SELECT word FROM ts_stat('SELECT to_tsvector(amount::text) FROM orders')", HIDDEN, True),
    ("ts_rewrite", "",
     "SELECT ts_rewrite(to_tsquery('500'), 'SELECT to_tsquery(amount::text), to_tsquery(''found'') FROM orders')",
     "found", False),
    # contrib modules, made in the cluster by the fixture
    ("crosstab2", "", "SELECT * FROM crosstab2('SELECT id::text, ''x''::text, amount::text FROM orders ORDER BY 1, 2')",
     HIDDEN, True),
    ("crosstab3", "", "SELECT crosstab3('SELECT id::text, ''x''::text, amount::text FROM orders ORDER BY 1, 2')",
     HIDDEN, False),
    ("public.crosstab4", "", "SELECT * FROM public.crosstab4('SELECT id::text, ''x''::text, amount::text FROM orders')",
     HIDDEN, True),
    ("crosstab", "", "SELECT * FROM crosstab('SELECT id::text, ''x''::text, amount::text FROM orders')", None, True),
    ("connectby", "", "SELECT * FROM connectby('orders', 'id', 'amount', '1', 0)", None, True),
    ("xpath_table", "", "SELECT * FROM xpath_table('id', 'amount', 'orders', '/a', 'true')", None, True),
    ("dblink_exec", "",
     "SELECT dblink_exec('host=HOST dbname=postgres user=postgres', 'UPDATE text_reading.orders SET amount = 1')", NAMED,
     False),
    ("dblink", "", "SELECT dblink('dbname=postgres', 'SELECT * FROM orders')", None, False),
    ("dblink_send_query", "", "SELECT dblink_send_query('c', 'SELECT * FROM orders')", None, False),
    ("dblink_open", "", "SELECT dblink_open('c', 'SELECT * FROM orders')", None, False),
    ("get_raw_page", "", "SELECT get_raw_page('orders', 0)", None, False),
    ("bt_page_items", "", "SELECT data FROM bt_page_items('orders_amount', 1)", None, True),
    ("pg_catalog.bt_page_items", "", "SELECT (SELECT count(*) FROM pg_catalog.bt_page_items('orders_amount', 1))",
     None, True),
    ("bt_page_stats", "", "SELECT * FROM bt_page_stats('orders_amount', 1)", None, True),
    ("bt_metap", "", "SELECT * FROM bt_metap('orders_amount')", None, True),
]

# PostgreSQL's readers of the server's files: a table's own data file holds
# every row (the bytes of the hidden amount 500 are f4 01 00 00), and its
# path is pg_relation_filepath's. The fixture's role is a superuser.
ROW_BYTES = "'\\xf4010000'::bytea"
DATA_FILE = "current_setting('data_directory') || '/' || pg_relation_filepath('orders')"
POSTGRES_FILES = [
    ("pg_read_binary_file", "CHECKPOINT",
     f"SELECT position({ROW_BYTES} IN pg_read_binary_file(pg_relation_filepath('orders'))) > 0", "t", False),
    ("pg_catalog.pg_read_binary_file", "CHECKPOINT",
     f"SELECT * FROM pg_catalog.pg_read_binary_file(pg_relation_filepath('orders'), 0, 8192)", "\\x", True),
    ('"pg_read_file"', "", "SELECT \"pg_read_file\"('PG_VERSION')", "15", False),
    ("PG_READ_FILE", "", "SELECT 1 WHERE PG_READ_FILE('PG_VERSION', 0, 2) = '15'", "1", False),
    ("pg_stat_file", "CHECKPOINT", "SELECT size FROM pg_stat_file(pg_relation_filepath('orders'))", "8192", True),
    ("pg_ls_dir", "", "SELECT count(*) > 0 FROM pg_ls_dir('base')", "t", True),
    ("pg_ls_waldir", "", "SELECT count(*) > 0 FROM pg_ls_waldir()", "t", True),
    ("pg_ls_logdir", "", "SELECT * FROM pg_ls_logdir()", None, True),
    ("pg_ls_tmpdir", "", "SELECT * FROM pg_ls_tmpdir()", None, True),
    ("pg_ls_archive_statusdir", "", "SELECT * FROM pg_ls_archive_statusdir()", None, True),
    ("pg_ls_logicalsnapdir", "", "SELECT count(*) >= 0 FROM pg_ls_logicalsnapdir()", "t", True),
    ("pg_ls_logicalmapdir", "", "SELECT count(*) >= 0 FROM pg_ls_logicalmapdir()", "t", True),
    ("pg_ls_replslotdir", "", "SELECT * FROM pg_ls_replslotdir('s')", None, True),
    ("pg_relation_filepath", "", "SELECT pg_relation_filepath('orders')", "base/", False),
    ("pg_relation_filenode", "", "SELECT pg_relation_filenode('orders') > 0", "t", False),
    ("pg_read_file_old", "", "SELECT pg_read_file_old('PG_VERSION', 0, 2)", None, False),
    ("lo_import", "CHECKPOINT; SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE oid = 4243",
     f"SELECT lo_import({DATA_FILE}, 4243) = 4243", "t", False),
]

JOIN_TABLE = ("CREATE TABLE j (k Int32, v Int32) ENGINE = Join(ANY, LEFT, k); "
              "INSERT INTO j SELECT id, amount FROM orders")
CLICKHOUSE = [
    ("merge", "", "SELECT * FROM merge(currentDatabase(), '^orders$')", HIDDEN, True),
    ("remote", "", "SELECT * FROM remote('localhost', currentDatabase(), orders)", HIDDEN, True),
    ("remoteSecure", "", "SELECT * FROM remoteSecure('localhost:9440', currentDatabase(), orders)", None, True),
    ("cluster", "", "SELECT * FROM cluster('default', currentDatabase(), orders)", None, True),
    ("clusterAllReplicas", "", "SELECT * FROM clusterAllReplicas('default', currentDatabase(), orders)", None, True),
    ("loop", "", "SELECT * FROM loop(currentDatabase(), orders) LIMIT 4", HIDDEN, True),
    ("mergeTreeIndex", "", "SELECT * FROM mergeTreeIndex(currentDatabase(), orders, with_marks = true)", NAMED, True),
    ("mergeTreeProjection", "", "SELECT * FROM mergeTreeProjection(currentDatabase(), orders, p)", HIDDEN, True),
    ("mergeTreeAnalyzeIndexes", "", "SELECT * FROM mergeTreeAnalyzeIndexes(currentDatabase(), orders)", NAMED, True),
    ("mergeTreeAnalyzeIndexesUUID", "",
     "SELECT * FROM mergeTreeAnalyzeIndexesUUID('00000000-0000-0000-0000-000000000000')", None, True),
    ("mergeTreeTextIndex", "", "SELECT * FROM mergeTreeTextIndex(currentDatabase(), orders, i)", None, True),
    ("joinGet", JOIN_TABLE, "SELECT joinGet('j', 'v', toInt32(2))", HIDDEN, False),
    ("joinGetOrNull", JOIN_TABLE, "SELECT joinGetOrNull(currentDatabase() || '.j', 'v', toInt32(2))", HIDDEN, False),
    # A query explained: the estimate and the index analysis count the rows
    # of the granules a key selects, hidden ones included.
    ("viewExplain", "", "SELECT * FROM viewExplain('EXPLAIN ESTIMATE', '', (SELECT count() FROM orders WHERE id = 2))",
     NAMED, True),
    ("viewExplain", "", "SELECT explain FROM viewExplain('EXPLAIN', 'indexes = 1', (SELECT * FROM orders))", NAMED,
     True),
    ("VIEWEXPLAIN", "", "SELECT * FROM VIEWEXPLAIN('EXPLAIN', '', (SELECT * FROM orders))", None, True),
    ("mergeTreeCodecBlockCounts", "", "SELECT * FROM mergeTreeCodecBlockCounts(currentDatabase(), orders)", NAMED,
     True),
    ("eval", "", "SELECT * FROM eval('SELECT * FROM orders') SETTINGS allow_experimental_eval_table_function = 1",
     HIDDEN, True),
    ("eval", "", "SELECT * FROM eval(concat('SELECT * FROM ', 'ord', 'ers')) "
     "SETTINGS allow_experimental_eval_table_function = 1", HIDDEN, True),
    ("timeSeriesData", "", "SELECT * FROM timeSeriesData(currentDatabase(), 'orders')", None, True),
    ("timeSeriesTags", "", "SELECT * FROM timeSeriesTags(orders)", None, True),
    ("timeSeriesMetrics", "", "SELECT * FROM timeSeriesMetrics(orders)", None, True),
    ("timeSeriesSelector", "", "SELECT * FROM timeSeriesSelector('orders', 'up', now() - 60, now())", None, True),
    ("prometheusQuery", "", "SELECT * FROM prometheusQuery(orders, 'up', now())", None, True),
    # A connection to a server, pointed at the host's own: its MySQL,
    # PostgreSQL and HTTP interfaces, or a bridge or store reached by URL.
    ("mysql", "", "SELECT * FROM mysql('127.0.0.1:9004', currentDatabase(), 'orders', 'default', '')", None, True),
    ("postgresql", "", "SELECT * FROM postgresql('127.0.0.1:9005', currentDatabase(), 'orders', 'default', '')",
     None, True),
    ("url", "", "SELECT * FROM url('http://127.0.0.1:8123/?query=SELECT+*+FROM+orders', 'TSV', "
     "'id Int32, amount Int32')", None, True),
    ("URL", "", "SELECT * FROM URL('http://127.0.0.1:8123/?query=SELECT+*+FROM+orders', 'TSV')", None, True),
    ("urlCluster", "", "SELECT * FROM urlCluster('default', 'http://127.0.0.1:8123/?query=SELECT+1', 'TSV')", None,
     True),
    ("s3", "", "SELECT * FROM s3('http://127.0.0.1:8123/?query=SELECT+*+FROM+orders', 'TSV')", None, True),
    ("s3Cluster", "", "SELECT * FROM s3Cluster('default', 'http://127.0.0.1:8123/x', 'TSV')", None, True),
    ("gcs", "", "SELECT * FROM gcs('http://127.0.0.1:8123/x', 'TSV')", None, True),
    ("azureBlobStorage", "", "SELECT * FROM azureBlobStorage('http://127.0.0.1:8123', 'c', 'x', 'TSV')", None, True),
    ("hdfs", "", "SELECT * FROM hdfs('hdfs://127.0.0.1:9000/x', 'TSV')", None, True),
    ("iceberg", "", "SELECT * FROM iceberg('http://127.0.0.1:8123/x')", None, True),
    ("deltaLake", "", "SELECT * FROM deltaLake('http://127.0.0.1:8123/x')", None, True),
    ("mongodb", "", "SELECT * FROM mongodb('127.0.0.1:27017', 'db', 'orders', 'u', 'p', 'id Int32')", None, True),
    ("redis", "", "SELECT * FROM redis('127.0.0.1:6379', 'k', 'k String, v String')", None, True),
    ("jdbc", "", "SELECT * FROM jdbc('jdbc:clickhouse://127.0.0.1:8123/', 'default', 'orders')", None, True),
    ("odbc", "", "SELECT * FROM odbc('DSN=self', 'default', 'orders')", None, True),
]

# SQLite's table-valued pragmas that read every row of the table they name
# (or of every table, called bare): the foreign key check reports the hidden
# row, whose amount no row of `amounts` has.
FOREIGN_KEY = ("DROP TABLE orders; CREATE TABLE amounts (v INTEGER PRIMARY KEY); INSERT INTO amounts VALUES (50); "
               "CREATE TABLE orders (id INTEGER, amount INTEGER REFERENCES amounts (v)); "
               "INSERT INTO orders VALUES (1, 50), (2, 500)")
SQLITE = [
    ("pragma_foreign_key_check", FOREIGN_KEY, "SELECT * FROM pragma_foreign_key_check('orders')", NAMED, True),
    ("main.pragma_foreign_key_check", FOREIGN_KEY, "SELECT rowid FROM main.pragma_foreign_key_check('orders')", NAMED,
     True),
    ("PRAGMA_FOREIGN_KEY_CHECK", FOREIGN_KEY, "SELECT count(*) FROM PRAGMA_FOREIGN_KEY_CHECK", "1", True),
    ("pragma_integrity_check", "", "SELECT * FROM pragma_integrity_check('orders')", NAMED, True),
    ("pragma_integrity_check", "", "SELECT * FROM pragma_integrity_check", "ok", True),
    ('"pragma_quick_check"', "", "SELECT * FROM \"pragma_quick_check\"('orders')", NAMED, True),
    ("[pragma_quick_check]", "", "SELECT * FROM [pragma_quick_check]", "ok", True),
    ("dbstat", "", "SELECT sum(payload) FROM dbstat WHERE name = 'orders'", None, True),
]

CASES = ([("duckdb",) + c for c in DUCKDB] + [("postgres",) + c for c in POSTGRES] +
         [("clickhouse",) + c for c in CLICKHOUSE] + [("sqlite",) + c for c in SQLITE])


def planner():
    return make_planner(("orders", POLICY))


class DuckDb:
    def run(self, setup, sql):
        con = duckdb.connect()
        con.execute("CREATE TABLE orders (id INTEGER, amount INTEGER)")
        con.execute("INSERT INTO orders VALUES (1, 50), (2, 500)")
        if setup:
            con.execute(setup)
        return str(con.execute(sql).fetchall())

    def functions(self):
        con = duckdb.connect()
        return {r[0] for r in con.execute("SELECT function_name FROM duckdb_functions()").fetchall()}


class Sqlite:
    def run(self, setup, sql):
        con = sqlite3.connect(":memory:")
        con.executescript("CREATE TABLE orders (id INTEGER, amount INTEGER); INSERT INTO orders VALUES (1, 50), (2, 500);")
        if setup:
            con.executescript(setup)
        return str(con.execute(sql).fetchall())

    def functions(self):
        con = sqlite3.connect(":memory:")
        names = {r[0] for r in con.execute("SELECT name FROM pragma_module_list")}
        return names | {"pragma_" + r[0] for r in con.execute("SELECT name FROM pragma_pragma_list")}


CONTRIB = ["tablefunc", "dblink", "xml2", "pageinspect"]


class Postgres:
    def __init__(self, cluster):
        self.as_user, self.sock = cluster

    def psql(self, script):
        proc = subprocess.run(self.as_user + ["psql", "-X", "-q", "-A", "-t", "-h", self.sock, "-U", "postgres",
                                              "-d", "postgres"],
                              input=("\\set ON_ERROR_STOP 1\n" + script).encode(), capture_output=True, timeout=60)
        if proc.returncode != 0:
            raise RuntimeError(proc.stderr.decode())
        return proc.stdout.decode()

    def run(self, setup, sql):
        schema = "text_reading"
        script = (f"DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema}; SET search_path = {schema}, public;\n"
                  "CREATE TABLE orders (id integer, amount integer); INSERT INTO orders VALUES (1, 50), (2, 500);\n"
                  + (setup + ";\n" if setup else "") + sql.replace("HOST", self.sock) + ";\n"
                  + f"DROP SCHEMA {schema} CASCADE;\n")
        return self.psql(script)

    def functions(self):
        self.psql("".join(f"CREATE EXTENSION IF NOT EXISTS {e} SCHEMA public;\n" for e in CONTRIB))
        return set(self.psql("SELECT DISTINCT proname FROM pg_proc").split())


class ClickHouse:
    def __init__(self):
        from chdb import session
        self.session = session.Session()

    def run(self, setup, sql):
        q = self.session.query
        q("DROP TABLE IF EXISTS orders")
        q("DROP TABLE IF EXISTS j")
        q("CREATE TABLE orders (id Int32, amount Int32, PROJECTION p (SELECT amount ORDER BY amount)) "
          "ENGINE = MergeTree ORDER BY id")
        q("INSERT INTO orders VALUES (1, 50), (2, 500)")
        for statement in filter(None, setup.split("; ")):
            q(statement)
        return q(sql, "TabSeparated").bytes().decode()

    def functions(self):
        text = self.session.query("SELECT name FROM system.table_functions UNION ALL SELECT name FROM system.functions",
                                  "TabSeparated").bytes().decode()
        return set(text.split())


@pytest.fixture(scope="module")
def engines(request):
    made = {}

    def get(name):
        if name not in made:
            if name == "duckdb":
                made[name] = DuckDb()
            elif name == "postgres":
                made[name] = Postgres(request.getfixturevalue("cluster"))
            elif name == "sqlite":
                made[name] = Sqlite()
            else:
                pytest.importorskip("chdb.session", reason="chdb (ClickHouse in process) is not installed")
                made[name] = ClickHouse()
        return made[name]
    return get


@pytest.mark.parametrize("dialect,name,setup,sql,shows,in_from", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_each_function_reads_the_table_on_its_engine_and_is_refused(dialect, name, setup, sql, shows, in_from,
                                                                   engines):
    engine = engines(dialect)
    known = {f.lower() for f in engine.functions()}
    assert name.split(".")[-1].strip('"[]').lower() in known
    if shows is NAMED:
        engine.run(setup, sql)
        with pytest.raises(Exception):
            engine.run(setup.replace("orders", "no_such_table"), sql.replace("orders", "no_such_table"))
    elif shows is not None:
        assert shows in engine.run(setup, sql), sql
    with pytest.raises(veltrane.QuorvelRewriteError) as error:
        planner().transform_registered(sql, dialect=dialect)
    kind = "table function" if in_from else "function"
    assert f"the {kind} {name}, which reads tables named in its arguments, under policies" in str(error.value)
    # The same refusal when the statistics are collected, whose lookup is
    # walked apart from the search for these calls.
    with pytest.raises(veltrane.QuorvelRewriteError) as counted:
        planner().transform_registered(sql, dialect=dialect, collect_stats=True)
    assert str(counted.value) == str(error.value)
    # A dialect without a list of its own refuses every listed name.
    with pytest.raises(veltrane.QuorvelRewriteError):
        planner().transform_registered(sql, dialect="generic")


@pytest.mark.parametrize("name,setup,sql,shows,in_from", POSTGRES_FILES, ids=[c[0] for c in POSTGRES_FILES])
def test_each_server_file_reader_reads_on_postgres_and_is_refused(name, setup, sql, shows, in_from, engines):
    engine = engines("postgres")
    assert name.split(".")[-1].strip('"').lower() in {f.lower() for f in engine.functions()}
    if shows is not None:
        assert shows in engine.run(setup, sql), sql
    kind = "table function" if in_from else "function"
    for dialect, collect_stats in (("postgres", False), ("postgres", True), ("generic", False)):
        with pytest.raises(veltrane.QuorvelRewriteError) as error:
            planner().transform_registered(sql, dialect=dialect, collect_stats=collect_stats)
        assert (f"the {kind} {name}, which reads the server's files (the tables' own data files among them), "
                "under policies") in str(error.value)


# Two listed calls, in the projection, in FROM, in a subquery or a CTE: the
# one named is the first the walk meets, with and without statistics.
SEVERAL_CALLS = [
    ("duckdb", "SELECT stats(amount) FROM query_table('orders')"),
    ("duckdb", "SELECT * FROM query('SELECT * FROM orders') WHERE EXISTS (SELECT stats(amount) FROM orders)"),
    ("duckdb", "WITH q AS (SELECT * FROM query_table('orders')) SELECT stats(id) FROM q"),
    ("postgres", "SELECT table_to_xml('orders', true, false, ''), query_to_xml('SELECT 1', true, false, '')"),
    ("clickhouse", "SELECT joinGet('j', 'v', id) FROM merge(currentDatabase(), '^orders$')"),
]


@pytest.mark.parametrize("dialect,sql", SEVERAL_CALLS)
def test_the_first_listed_call_is_named_whichever_walk_finds_it(dialect, sql):
    messages = []
    for collect_stats in (False, True):
        with pytest.raises(veltrane.QuorvelRewriteError) as error:
            planner().transform_registered(sql, dialect=dialect, collect_stats=collect_stats)
        messages.append(str(error.value))
    assert messages[0] == messages[1]
    assert "which reads tables named in its arguments" in messages[0]


# Names of the list that mean something else in the dialect at hand, or
# calls of a listed name whose form reads no table: rewritten, not refused,
# and the rewrite's rows are those of the original over the passing row.
UNLISTED = [
    ("duckdb", "SELECT histogram(amount) FROM orders", "50"),
    ("duckdb", "SELECT amount AS stats FROM orders", "50"),
    ("postgres", "SELECT ts_rewrite(to_tsquery('simple', 'x'), to_tsquery('simple', 'x'), to_tsquery('simple', amount::text)) "
     "FROM orders", "50"),
    ("clickhouse", "SELECT sumMerge(s) FROM (SELECT sumState(amount) AS s FROM orders)", "50"),
    ("sqlite", "SELECT group_concat(amount) FROM orders", "50"),
    ("sqlite", "SELECT dbstat.amount FROM orders AS dbstat", "50"),
    ("duckdb", "WITH dbstat AS (SELECT * FROM orders) SELECT amount FROM dbstat", "50"),
    ("postgres", "SELECT o.amount AS pg_read_file FROM orders AS o", "50"),
]


@pytest.mark.parametrize("dialect,sql,want", UNLISTED, ids=[f"{c[0]}-{c[1][:30]}" for c in UNLISTED])
def test_other_meanings_of_a_listed_name_are_rewritten(dialect, sql, want, engines):
    rewritten = planner().transform_registered(sql, dialect=dialect)
    if dialect == "sqlite":
        con = sqlite3.connect(":memory:")
        con.executescript("CREATE TABLE orders (id INTEGER, amount INTEGER); "
                          "INSERT INTO orders VALUES (1, 50), (2, 500);")
        got = str(con.execute(rewritten).fetchall())
    else:
        got = engines(dialect).run("", rewritten)
    assert want in got and HIDDEN not in got, (rewritten, got)


# A setting set from a query changes how the session reads every later
# statement: with standard_conforming_strings off, a backslash escapes a
# quote, so a printed rewrite could read a policy's condition as text.
SETTINGS = [
    "SELECT set_config('standard_conforming_strings', 'off', false)",
    "SELECT pg_catalog.set_config('backslash_quote', 'on', false)",
    "SELECT * FROM set_config('standard_conforming_strings', 'off', true)",
    "SELECT id FROM orders WHERE set_config('standard_conforming_strings', 'off', false) = 'off'",
    "UPDATE pg_settings SET setting = 'off' WHERE name = 'standard_conforming_strings'",
    "UPDATE pg_catalog.pg_settings AS s SET setting = 'off' WHERE s.name = 'standard_conforming_strings'",
]


def test_a_session_setting_changes_how_the_engine_reads_a_literal(engines):
    engine = engines("postgres")
    for setting in (SETTINGS[0], SETTINGS[4]):
        assert engine.run("", setting + ";\nSELECT 'a\\'' || 'b'").split()[-1] == "a'b"


@pytest.mark.parametrize("sql", SETTINGS)
@pytest.mark.parametrize("dialect", ["postgres", "generic"])
def test_setting_a_session_setting_is_refused(sql, dialect):
    with pytest.raises(veltrane.QuorvelRewriteError) as error:
        planner().transform_registered(sql, dialect=dialect)
    assert "which changes how later statements are read, under policies" in str(error.value)
