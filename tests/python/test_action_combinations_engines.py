"""Several ON FAIL actions in one SELECT scope: KILL on one table beside UDF
on another (and a second UDF, REMOVE, UI), over joins, wildcards and the
source query of an INSERT. Each wrap (UDF, then KILL) reads its predicate
over the SELECT's own tables, carried through the wraps inside it. Run on
DuckDB, SQLite, PostgreSQL and ClickHouse (chDB).

Tables s (id, v) and c (id, tier). KILL: s.v > 1 (s row 3 fails in FAILING,
passes in PASSING). UDF fix: c.tier < 4, a failing row's value becomes -1.
Over FAILING a statement that reads s row 3 stops; one that does not, and
every statement over PASSING, returns what the oracle returns: the
statement with each failing c row's value repaired, over the rows that the
REMOVE (or UI) policy keeps."""

import json

import pytest

from policy_hunt import BoolOr, Engine

veltrane = pytest.importorskip("veltrane")

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
FAILING = [(1, 5), (2, 6), (3, 0), (5, 8)]
PASSING = [(1, 5), (2, 6), (3, 3), (5, 8)]
C_ROWS = [(1, 1), (2, 7), (3, 2), (4, 9), (5, 3)]
TIERS = [(1,), (2,), (3,), (5,)]
CATALOG = {"tables": {"s": {"columns": ["id", "v"]}, "c": {"columns": ["id", "tier"]},
                      "sink": {"columns": ["id", "v"]}, "tiers": {"columns": ["tier"]}}}

KILL_S = {"sources": ["s"], "constraint": "s.v > 1", "on_fail": "KILL"}
UDF_C = {"sources": ["c"], "constraint": "c.tier < 4", "on_fail": "UDF fix"}
UDF_S = {"sources": ["s"], "constraint": "s.v < 8", "on_fail": "UDF fix"}
REMOVE_C = {"sources": ["c"], "constraint": "c.id <> 2", "on_fail": "REMOVE"}
RELATION_UDF_C = {"sources": ["c"], "constraint": "c.tier < 4", "on_fail": "RELATION UDF judge"}
# the host's address_violating_rows keeps no failing row: UI acts as REMOVE
UI_C = {"sources": ["c"], "constraint": "c.id <> 2", "on_fail": "UI"}


@pytest.fixture
def engine(request):
    name = request.node.callspec.params["engine_name"]
    pytest.importorskip({"clickhouse": "chdb", "postgres": "psycopg", "duckdb": "duckdb"}.get(name, "sqlite3"))
    made = Engine(name, request.getfixturevalue("pg_cluster") if name == "postgres" else None)
    yield made
    made.close()


def define_host_functions(con, engine):
    """fix repairs a value to -1; judge accepts a batch without a failing
    row; address_violating_rows (UI over c: id, tier, constraint,
    description, names, endpoint) keeps no failing row; SQLite's host
    provides bool_or, ClickHouse's the kill."""
    if engine.name == "clickhouse":
        con.session.query("CREATE FUNCTION IF NOT EXISTS quorvel_kill AS () -> throwIf(true, 'policy violated')")
        con.session.query("CREATE FUNCTION IF NOT EXISTS fix AS (a) -> -1")
        con.session.query("CREATE FUNCTION IF NOT EXISTS judge AS (v) -> NOT v")
        con.session.query("CREATE FUNCTION IF NOT EXISTS address_violating_rows AS (i, t, c, d, n, e) -> false")
    elif engine.name == "duckdb":
        con.execute("CREATE MACRO fix(a) AS -1")
        con.execute("CREATE MACRO judge(v) AS NOT v")
        con.execute("CREATE MACRO address_violating_rows(i, t, c, d, n, e) AS false")
    elif engine.name == "sqlite":
        con.create_function("fix", 1, lambda a: -1)
        con.create_function("judge", 1, lambda v: not v)
        con.create_function("address_violating_rows", 6, lambda *args: False)
        con.create_aggregate("bool_or", 1, BoolOr)
    elif engine.name == "postgres":
        con.execute("CREATE FUNCTION fix(integer) RETURNS integer AS 'SELECT -1' LANGUAGE sql")
        con.execute("CREATE FUNCTION judge(boolean) RETURNS boolean AS 'SELECT NOT $1' LANGUAGE sql")
        con.execute("CREATE FUNCTION address_violating_rows(integer, integer, text, text, text, text) "
                    "RETURNS boolean AS 'SELECT false' LANGUAGE sql")


def database(engine, s_rows, c_rows=C_ROWS):
    con = engine.connect()
    define_host_functions(con, engine)
    for name, columns, rows in (("s", "id INTEGER, v INTEGER", s_rows), ("c", "id INTEGER, tier INTEGER", c_rows),
                                ("sink", "id INTEGER, v INTEGER", []), ("tiers", "tier INTEGER", TIERS)):
        con.execute(f"CREATE TABLE {name} ({columns})")
        if rows:
            con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    return con


def run_statement(con, engine, sql, then):
    """The rows of the statement (of `then` after a write), sorted, as
    texts; "killed" when the host's kill stopped it."""
    try:
        try:
            if sql.startswith("INSERT"):
                con.execute(sql)
                sql = then
            return sorted(tuple(str(v) for v in r) for r in con.execute(sql).fetchall())
        except engine.errors as error:
            assert "policy violated" in str(error) or "user-defined function raised" in str(error), (sql, error)
            return "killed"
    finally:
        con.close()


def outcome(engine, s_rows, sql, c_rows=C_ROWS, then=None):
    return run_statement(database(engine, s_rows, c_rows), engine, sql, then)


def rewritten(policies, sql, engine, catalog=True):
    planner = veltrane.PyPlanner()
    if catalog:
        planner.sync_catalog(json.dumps(CATALOG))
    planner.register_policy_specs(json.dumps(policies))
    return planner.transform_registered(sql, dialect=engine.dialect)


TIER = "CASE WHEN c.tier < 4 THEN c.tier ELSE -1 END"
# (name, policies, statement, whether it reads s row 3, the oracle over
# PASSING, the rows of c the oracle reads, engines without the form)
COMBINATIONS = [
    ("kill_and_udf_over_a_join", [KILL_S, UDF_C], "SELECT c.tier FROM s JOIN c ON s.id = c.id", True,
     f"SELECT {TIER} FROM s JOIN c ON s.id = c.id", C_ROWS, ()),
    ("kill_and_udf_where_no_row_fails", [KILL_S, UDF_C], "SELECT c.tier FROM s JOIN c ON s.id = c.id WHERE s.id <> 3",
     False, f"SELECT {TIER} FROM s JOIN c ON s.id = c.id WHERE s.id <> 3", C_ROWS, ()),
    ("udf_and_kill_in_the_other_order", [UDF_C, KILL_S], "SELECT c.tier AS t FROM c JOIN s ON s.id = c.id", True,
     f"SELECT {TIER} FROM c JOIN s ON s.id = c.id", C_ROWS, ()),
    ("kill_and_udf_with_a_computed_output", [KILL_S, UDF_C], "SELECT c.tier * 10 AS t10 FROM s, c WHERE s.id = c.id "
     "AND c.tier > 1", True, "SELECT CASE WHEN c.tier < 4 THEN c.tier * 10 ELSE -1 END FROM s, c WHERE s.id = c.id "
     "AND c.tier > 1", C_ROWS, ()),
    ("kill_and_udf_over_groups", [KILL_S, UDF_C], "SELECT max(c.tier) AS m FROM s JOIN c ON s.id = c.id "
     "GROUP BY s.id", True, f"SELECT {TIER} FROM s JOIN c ON s.id = c.id", C_ROWS, ()),
    ("kill_and_udf_beside_remove", [KILL_S, UDF_C, REMOVE_C], "SELECT c.tier FROM s JOIN c ON s.id = c.id", True,
     f"SELECT {TIER} FROM s JOIN c ON s.id = c.id", [r for r in C_ROWS if r[0] != 2], ()),
    ("kill_and_udf_beside_ui", [KILL_S, UDF_C, UI_C], "SELECT c.tier FROM s JOIN c ON s.id = c.id", True,
     f"SELECT {TIER} FROM s JOIN c ON s.id = c.id", [r for r in C_ROWS if r[0] != 2], ()),
    ("udf_beside_ui_and_remove", [UDF_S, UI_C, {**REMOVE_C, "constraint": "c.id <> 5"}],
     "SELECT s.v FROM s JOIN c ON s.id = c.id", False, "SELECT CASE WHEN s.v < 8 THEN s.v ELSE -1 END "
     "FROM s JOIN c ON s.id = c.id", [r for r in C_ROWS if r[0] not in (2, 5)], ()),
    ("two_udfs_and_kill", [KILL_S, UDF_C, UDF_S], "SELECT c.tier FROM s JOIN c ON s.id = c.id", True,
     "SELECT CASE WHEN c.tier < 4 AND s.v < 8 THEN c.tier ELSE -1 END FROM s JOIN c ON s.id = c.id", C_ROWS, ()),
    ("two_udfs_on_one_output", [UDF_C, UDF_S], "SELECT c.tier FROM s JOIN c ON s.id = c.id", False,
     "SELECT CASE WHEN c.tier < 4 AND s.v < 8 THEN c.tier ELSE -1 END FROM s JOIN c ON s.id = c.id", C_ROWS, ()),
    ("kill_and_udf_in_a_derived_table", [KILL_S, UDF_C], "SELECT d.tier + 1 FROM (SELECT c.tier FROM s JOIN c "
     "ON s.id = c.id) AS d", True, f"SELECT {TIER} + 1 FROM s JOIN c ON s.id = c.id", C_ROWS, ()),
    # wildcards the catalog spells out
    ("kill_and_udf_over_a_qualified_wildcard", [KILL_S, UDF_C], "SELECT tiers.* FROM s JOIN c ON s.id = c.id "
     "JOIN tiers ON tiers.tier = s.id", True, "SELECT CASE WHEN c.tier < 4 THEN tiers.tier ELSE -1 END "
     "FROM s JOIN c ON s.id = c.id JOIN tiers ON tiers.tier = s.id", C_ROWS, ()),
    ("kill_and_udf_over_star_exclude", [KILL_S, UDF_C], "SELECT * EXCLUDE (id, v) FROM s JOIN c ON s.id = c.id",
     True, f"SELECT {TIER} FROM s JOIN c ON s.id = c.id", C_ROWS, ("sqlite", "postgres", "clickhouse")),
    ("kill_and_udf_over_star_exclude_replace", [KILL_S, UDF_C], "SELECT * EXCLUDE (id, v) REPLACE (tier + 1 AS tier) "
     "FROM s JOIN c ON s.id = c.id", True, "SELECT CASE WHEN c.tier < 4 THEN c.tier + 1 ELSE -1 END "
     "FROM s JOIN c ON s.id = c.id", C_ROWS, ("sqlite", "postgres", "clickhouse")),
    # the source query of an INSERT
    ("insert_select_under_kill_and_udf", [KILL_S, UDF_S], "INSERT INTO tiers SELECT s.v FROM s", True,
     "INSERT INTO tiers SELECT CASE WHEN s.v < 8 THEN s.v ELSE -1 END FROM s", C_ROWS, ()),
    ("insert_select_star_under_a_kill_sink_policy_and_udf",
     [{"sources": ["c"], "sink": "tiers", "constraint": "_OUTPUT_.tier <> 2", "on_fail": "KILL"}, UDF_C],
     "INSERT INTO tiers SELECT * EXCLUDE (id) FROM c WHERE c.id <> 4", None,
     "INSERT INTO tiers SELECT CASE WHEN c.tier < 4 THEN c.tier ELSE -1 END FROM c WHERE c.id <> 4", C_ROWS,
     ("sqlite", "postgres", "clickhouse")),
    ("insert_select_star_under_kill_and_udf", [KILL_S, UDF_C], "INSERT INTO tiers SELECT * EXCLUDE (id) FROM c "
     "WHERE EXISTS (SELECT 1 FROM s WHERE s.id = c.id)", True,
     f"INSERT INTO tiers SELECT {TIER} FROM c WHERE EXISTS (SELECT 1 FROM s WHERE s.id = c.id)", C_ROWS,
     ("sqlite", "postgres", "clickhouse")),
]


@pytest.mark.parametrize("engine_name,policies,sql,reads_failing,oracle,kept_c", [
    pytest.param(engine, policies, sql, reads, oracle, kept, id=f"{name}-{engine}")
    for name, policies, sql, reads, oracle, kept, lacks in COMBINATIONS for engine in ENGINES
    if engine not in lacks])
def test_several_actions_in_one_scope_act_as_each_alone(engine_name, policies, sql, reads_failing, oracle, kept_c,
                                                        engine):
    rewrite = rewritten(policies, sql, engine)
    then = "SELECT tier FROM tiers" if sql.startswith("INSERT") else None
    kills = any(p["on_fail"] == "KILL" for p in policies)
    if reads_failing is None:  # (the kill judges the c rows written: tier 2 is one of them)
        assert outcome(engine, PASSING, rewrite, then=then) == "killed", rewrite
        kept_c = [r for r in kept_c if r[1] != 2]
        rewrite = rewritten(policies, sql, engine)
        assert outcome(engine, PASSING, rewrite, kept_c, then) == outcome(engine, PASSING, oracle, kept_c, then), rewrite
        return
    assert (outcome(engine, FAILING, rewrite, then=then) == "killed") == (kills and reads_failing), rewrite
    assert outcome(engine, PASSING, rewrite, then=then) == outcome(engine, PASSING, oracle, kept_c, then), rewrite


@pytest.mark.parametrize("engine_name", ENGINES)
def test_a_wildcard_without_a_catalog_keeps_its_refusal(engine_name, engine):
    with pytest.raises(veltrane.QuorvelRewriteError, match="tuple UDF resolution requires a non-empty SELECT"):
        rewritten([KILL_S, UDF_C], "SELECT * FROM s JOIN c ON s.id = c.id", engine, catalog=False)


@pytest.mark.parametrize("engine_name", ENGINES)
def test_relation_udf_beside_kill_or_udf_in_one_scope_is_refused(engine_name, engine):
    # The relation UDF judges the scope's own SELECT, which the wraps hide.
    for other in (KILL_S, UDF_S):
        with pytest.raises(veltrane.QuorvelRewriteError, match="RELATION UDF together with KILL or UDF policies"):
            rewritten([RELATION_UDF_C, other], "SELECT c.tier FROM s JOIN c ON s.id = c.id", engine)


@pytest.mark.parametrize("engine_name", ENGINES)
def test_relation_udf_beside_remove(engine_name, engine):
    sql = "SELECT c.tier FROM s JOIN c ON s.id = c.id"
    rewrite = rewritten([RELATION_UDF_C, REMOVE_C], sql, engine)
    # c row 2 (tier 7) is removed: the batch left passes and is returned
    kept = [r for r in C_ROWS if r[0] != 2]
    assert outcome(engine, PASSING, rewrite) == outcome(engine, PASSING, sql, kept)
    # a failing tier the join reads: judge refuses the batch
    assert outcome(engine, PASSING, rewrite, C_ROWS + [(5, 9)]) == []


@pytest.mark.parametrize("sql", ["SELECT DISTINCT c.tier FROM s JOIN c ON s.id = c.id",
                                 "SELECT DISTINCT ON (c.tier) c.tier FROM s JOIN c ON s.id = c.id ORDER BY c.tier"])
@pytest.mark.parametrize("policies", [[KILL_S, UDF_C], [UDF_C, UDF_S]])
def test_several_wraps_over_a_distinct_select_are_refused(sql, policies):
    # The checks the wraps carry as hidden columns would tell the SELECT's
    # rows apart, so DISTINCT would keep rows it drops.
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps(policies))
    with pytest.raises(veltrane.QuorvelRewriteError,
                       match="several KILL or UDF policies over one DISTINCT SELECT scope is not supported yet"):
        planner.transform_registered(sql)
