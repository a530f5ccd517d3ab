"""KILL over queries whose projection is a wildcard (`*`, `t.*`, DuckDB's
`* EXCLUDE` / `* REPLACE` / `COLUMNS(...)`, a star beside named columns) or
has two outputs named alike: the check needs no output column, so it stands where the table is read (WHERE, ON, a filtered
derived table) and the wildcard stays as written. Judged on every engine:
over data where row 7 fails the policy (orders.amount > 100) the statement
kills; over the same data with row 7 passing it returns what the query as
written returns. A query that chooses no row (LIMIT 0) returns nothing and
never kills; one whose limit chooses rows is refused with a KILL message.
Where the statement's SELECT reads the table through a CTE or derived table
whose star it does not repeat, each row's verdict goes out with it as a
hidden column of the body, and the kill wrap of that SELECT judges it."""

import json

import re

import pytest

from policy_hunt import Engine
from test_kill_nested_limits_engines import ROWS as FAILING
from test_kill_nested_limits_engines import outcome
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")

PASSING = [r if r[0] != 7 else (7, "x", 110, "EU") for r in FAILING]

# (name, statement, engines that lack its form); row 7 is read by each (an
# EXISTS reads until its first row)
STATEMENTS = [
    ("star", "SELECT * FROM orders", ()),
    ("qualified_star", "SELECT o.* FROM orders AS o WHERE o.id > 2", ()),
    ("star_beside_a_column", "SELECT *, id FROM orders", ()),
    ("distinct_star", "SELECT DISTINCT * FROM orders WHERE region = 'EU'", ()),
    ("star_exclude", "SELECT * EXCLUDE (customer) FROM orders", ("sqlite", "postgres", "clickhouse")),
    ("star_replace", "SELECT * REPLACE (amount + 1 AS amount) FROM orders", ("sqlite", "postgres", "clickhouse")),
    ("star_of_a_join", "SELECT * FROM orders JOIN orders AS o ON orders.id = o.id", ()),
    ("two_outputs_named_alike", "SELECT orders.id, o.id FROM orders JOIN orders AS o ON orders.id = o.id", ()),
    ("columns", "SELECT COLUMNS('id|amount') FROM orders", ("sqlite", "postgres", "clickhouse")),
    ("star_in_a_cte", "WITH c AS (SELECT * FROM orders) SELECT id FROM c", ()),
    ("star_in_a_derived_table", "SELECT d.id FROM (SELECT * FROM orders) AS d WHERE d.amount < 1000", ()),
    ("exists_star", "SELECT 1 AS one WHERE EXISTS (SELECT * FROM orders WHERE orders.id = 7)", ("clickhouse",)),
    ("correlated_exists_star", "SELECT a.id FROM archive AS a WHERE EXISTS (SELECT * FROM orders "
     "WHERE orders.id = a.id + 6)", ()),
    ("star_union", "SELECT * FROM orders WHERE id < 3 UNION ALL SELECT * FROM orders WHERE id > 3", ()),
    ("insert_star", "INSERT INTO archive SELECT * FROM orders WHERE id > 2", ()),
    ("nested_limited_star", "SELECT count(*) FROM (SELECT * FROM orders ORDER BY id LIMIT 4) AS t", ()),
]
ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
CASES = [pytest.param(engine, sql, id=f"{name}-{engine}") for name, sql, lacks in STATEMENTS for engine in ENGINES
         if engine not in lacks]
# the statements whose checks go out of a body to the kill wrap
WRAPPED = {"WITH c AS (SELECT * FROM orders) SELECT id FROM c",
           "SELECT d.id FROM (SELECT * FROM orders) AS d WHERE d.amount < 1000",
           "SELECT count(*) FROM (SELECT * FROM orders ORDER BY id LIMIT 4) AS t"}


def kill_planner(*more):
    return make_planner(("orders", "orders.amount > 100", "KILL"), *more)


@pytest.fixture
def engine(request):
    name = request.node.callspec.params["engine_name"]
    pytest.importorskip({"clickhouse": "chdb", "postgres": "psycopg", "duckdb": "duckdb"}.get(name, "sqlite3"))
    cluster = request.getfixturevalue("pg_cluster") if name == "postgres" else None
    made = Engine(name, cluster)
    yield made
    made.close()


@pytest.mark.parametrize("engine_name,sql", CASES)
def test_kill_over_a_wildcard_kills_exactly_when_a_read_row_fails(engine_name, sql, engine):
    rewritten = kill_planner().transform_registered(sql, dialect=engine.dialect)
    assert "quorvel_kill" in rewritten, rewritten
    # (the check of rows a wrapped body reads travels out with them, judged
    # where the result is formed, and an EXISTS counts the rows its WHERE
    # keeps, whose check travels to its result in a kill wrap, but on
    # PostgreSQL)
    if sql in WRAPPED:
        assert re.search(r"coalesce\((max\()?\w+\.__quorvel_filter_policy_", rewritten), rewritten
    elif "WHERE EXISTS" not in sql or engine.name == "postgres":
        assert "__quorvel_kill" not in rewritten, rewritten
    assert outcome(engine, FAILING, rewritten) == "killed", rewritten
    assert outcome(engine, PASSING, rewritten) == outcome(engine, PASSING, sql), rewritten


@pytest.mark.parametrize("engine_name", ENGINES)
def test_kill_beside_remove_on_one_table(engine_name, engine):
    # REMOVE hides the US rows; KILL still judges every row read that stays.
    planner = kill_planner({"sources": ["orders"], "constraint": "orders.region <> 'US'", "on_fail": "REMOVE"})
    for sql, failing in [("SELECT * FROM orders WHERE id = 7", "killed"),
                         ("SELECT * FROM orders WHERE id = 2", []),
                         ("SELECT * FROM orders WHERE id = 10", [])]:
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        assert outcome(engine, FAILING, rewritten) == failing, rewritten
        visible = [r for r in PASSING if r[3] != "US"]
        assert outcome(engine, PASSING, rewritten) == outcome(engine, visible, sql), rewritten


@pytest.mark.parametrize("engine_name", ["duckdb", "sqlite"])
def test_a_wildcard_query_that_reads_no_failing_row_returns_its_rows(engine_name, engine):
    sql = "SELECT * FROM orders WHERE id <> 7"
    rewritten = kill_planner().transform_registered(sql, dialect=engine.dialect)
    assert outcome(engine, FAILING, rewritten) == outcome(engine, FAILING, sql)


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("sql", ["SELECT * FROM orders LIMIT 0", "SELECT o.* FROM orders AS o ORDER BY id LIMIT 0",
                                 "SELECT * FROM orders WHERE id > 1 LIMIT 0 OFFSET 2"])
def test_a_wildcard_query_that_chooses_no_row_never_kills(engine_name, sql, engine):
    rewritten = kill_planner().transform_registered(sql, dialect=engine.dialect)
    assert outcome(engine, FAILING, rewritten) == []


@pytest.mark.parametrize("sql", ["SELECT * FROM orders LIMIT 2", "SELECT o.* FROM orders o ORDER BY id LIMIT 1",
                                 "SELECT * FROM orders OFFSET 1", "SELECT *, id FROM orders LIMIT 3",
                                 "SELECT * FROM orders FETCH FIRST 2 ROWS ONLY"])
def test_a_limit_that_chooses_rows_of_a_wildcard_is_refused_under_kill(sql):
    with pytest.raises(veltrane.QuorvelRewriteError, match="KILL over a LIMIT, OFFSET or FETCH query whose "
                                                             "projection has a wildcard"):
        kill_planner().transform_registered(sql, dialect="postgres")


def test_distinct_on_over_a_wildcard_is_still_refused_under_kill():
    # DISTINCT ON returns one row of each key's rows: a check where the table
    # is read would judge the others too.
    with pytest.raises(veltrane.QuorvelRewriteError, match="non-empty SELECT projection"):
        kill_planner().transform_registered("SELECT DISTINCT ON (customer) * FROM orders ORDER BY customer, amount")


def test_udf_and_relation_udf_keep_their_own_refusal_of_a_bare_wildcard():
    for action, message in [("UDF fix", "tuple UDF resolution requires a non-empty SELECT projection"),
                            ("RELATION UDF judge", "relation UDF resolution requires a non-empty SELECT projection")]:
        planner = veltrane.PyPlanner()
        planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 100",
                                                   "on_fail": action}]))
        with pytest.raises(veltrane.QuorvelRewriteError, match=message):
            planner.transform_registered("SELECT * FROM orders")
