"""Names by value, judged on the engines: every quote style of every dialect
in qualifiers, aliases, CTE names, policy sources and catalog names, with
decoys named like the stripped and the unstripped forms, and CTEs named like
the policed table in every position. The rewritten query's rows must equal
the original's over a copy of the data without the policy's violating rows
(policy_hunt.judge); a refusal is no fault here only where a case says so."""

import json
import random

import pytest

from policy_hunt import COLUMNS, Engine, Policy, Table, draw_rows, judge, load
from test_sql_postgres_engine import cluster as pg_cluster  # noqa: F401 (the fixture)

pytest.importorskip("veltrane")

# Policy on t: REMOVE the rows whose x is not above 2. The tables t, u and
# Items (created as "Items") hold the same random rows on every engine.
CONSTRAINT = "t.x > 2"

# (name, engines, source as the policy names it, query). Each query reads the
# table t, so the oracle filters it.
CASES = [
    # qualifiers and table names in each dialect's quotes
    ("bracketed_table", "sqlite", "t", "SELECT * FROM [t]"),
    ("bracketed_qualifier", "sqlite", "t", "SELECT [t].id, [t].x FROM [t]"),
    ("backquoted_table", "sqlite clickhouse", "t", "SELECT `t`.id FROM `t`"),
    ("double_quoted_table", "duckdb sqlite postgres clickhouse", "t", 'SELECT "t".id FROM "t"'),
    ("upper_case_table", "duckdb sqlite postgres", "t", "SELECT T.id FROM T"),
    ("quoted_upper_case_table", "duckdb sqlite", "t", 'SELECT "T".id FROM "T"'),
    # decoys named like the unstripped form of the table's name
    ("bracket_decoy", "sqlite", "t", 'SELECT [t].* FROM [t], (SELECT 1000 AS amount) AS "[t]"'),
    ("backquote_decoy", "sqlite", "t", 'SELECT `t`.* FROM `t`, (SELECT 1000 AS amount) AS "`t`"'),
    ("backquote_decoy_clickhouse", "clickhouse", "t", "SELECT `t`.id FROM `t`, (SELECT 1000 AS amount) AS `[t]`"),
    ("double_quote_decoy", "duckdb sqlite postgres", "t", 'SELECT t.id FROM t, (SELECT 1000 AS amount) AS """t"""'),
    ("blank_decoy", "duckdb sqlite postgres", "t", 'SELECT t.id FROM t, (SELECT 1000 AS amount) AS " t "'),
    # aliases in each quote style, with decoys
    ("bracketed_alias", "sqlite", "t", "SELECT [o].id FROM t AS [o]"),
    ("bracketed_alias_decoy", "sqlite", "t", 'SELECT o.id FROM t AS [o], (SELECT 1000 AS x) AS "[o]"'),
    ("backquoted_alias_decoy", "sqlite clickhouse", "t", "SELECT o.id FROM t AS `o`, (SELECT 1000 AS x) AS `[o]`"),
    ("quoted_alias_decoy", "duckdb sqlite postgres", "t", 'SELECT o.id FROM t AS "o", (SELECT 1000 AS x) AS """o"""'),
    # CTE names in each quote style, and decoy CTEs
    ("bracketed_cte", "sqlite", "t", "WITH [c] AS (SELECT * FROM [t]) SELECT [c].id FROM [c]"),
    ("backquoted_cte", "sqlite clickhouse", "t", "WITH `c` AS (SELECT * FROM `t`) SELECT `c`.id FROM `c`"),
    ("bracket_cte_decoy", "duckdb sqlite postgres", "t", 'WITH "[t]" AS (SELECT 5 AS k) SELECT t.id FROM t, "[t]"'),
    ("backquote_cte_decoy", "sqlite", "t", 'WITH "`t`" AS (SELECT 5 AS k) SELECT [t].id FROM [t], "`t`"'),
    ("quote_cte_decoy", "duckdb sqlite postgres", "t", 'WITH """t""" AS (SELECT 5 AS k) SELECT t.id FROM t, """t"""'),
    # policy sources in each quote style
    ("double_quoted_source", "duckdb sqlite postgres clickhouse", '"t"', "SELECT id FROM t"),
    ("bracketed_source", "sqlite", "[t]", "SELECT id FROM [t]"),
    ("backquoted_source", "sqlite clickhouse", "`t`", "SELECT id FROM t"),
    ("upper_case_source", "duckdb sqlite", '"T"', 'SELECT id FROM "t"'),
]

# A CTE named like the policed table: a plain WITH is seen only by the CTEs
# after it and the main query, never by an earlier CTE nor its own body.
CTE_SCOPING = [
    ("earlier_cte_reads_the_table", "duckdb",
     "WITH a AS (SELECT id FROM t), t AS (SELECT id, x FROM main.t) SELECT id FROM a"),
    ("earlier_cte_reads_the_table_of_values", "duckdb sqlite postgres clickhouse",
     "WITH a AS (SELECT id FROM t), t AS (SELECT 1 AS id, 5 AS x) SELECT id FROM a"),
    ("earlier_cte_reads_the_quoted_table_of_values", "duckdb sqlite postgres clickhouse",
     'WITH a AS (SELECT "t".id FROM "t"), "t" AS (SELECT 1 AS id, 5 AS x) SELECT id FROM a'),
    ("earlier_cte_reads_the_quoted_table", "duckdb",
     'WITH a AS (SELECT id FROM "t"), "t" AS (SELECT id, x FROM main.t) SELECT id FROM a'),
    ("earlier_cte_reads_the_upper_case_table", "duckdb",
     'WITH a AS (SELECT id FROM "T"), "t" AS (SELECT id, x FROM main.t) SELECT id FROM a'),
    ("own_body_reads_the_table", "duckdb clickhouse",
     "WITH t AS (SELECT c.id, c.x FROM t AS c, main.t AS d WHERE c.id = d.id) SELECT id FROM t"),
    ("own_quoted_body_reads_the_table", "duckdb postgres",
     'WITH "t" AS (SELECT c.id, c.x FROM "t" AS c) SELECT id FROM "t"'),
    ("own_upper_case_body_reads_the_table", "duckdb",
     'WITH "T" AS (SELECT c.id, c.x FROM t AS c) SELECT id FROM t'),
    ("nested_query_of_an_earlier_cte", "duckdb postgres",
     "WITH a AS (SELECT (SELECT max(s.id) FROM t AS s) AS id), t AS (SELECT 1 AS id) SELECT id FROM a"),
    ("later_cte_reads_the_cte", "duckdb sqlite clickhouse",
     "WITH t AS (SELECT id, x FROM main.t), b AS (SELECT id FROM t) SELECT id FROM b"),
    ("recursive_first_term_reads_the_table", "duckdb clickhouse",
     "WITH RECURSIVE t AS (SELECT id, x FROM t UNION ALL SELECT id + 100, x FROM t WHERE id < 0) SELECT id FROM t"),
    ("recursive_later_cte_is_the_table", "duckdb",
     "WITH RECURSIVE a AS (SELECT id FROM t), t AS (SELECT 1 AS id) SELECT id FROM a"),
]

# The schema the tables are in, where the engine's is the same on every
# connection (each PostgreSQL connection of the judge has a schema of its own).
MAIN_SCHEMA = {"duckdb": "main", "sqlite": "main", "clickhouse": None}


def on_engines(cases):
    for case in cases:
        for engine in case[1].split():
            yield pytest.param(engine, *[c for i, c in enumerate(case) if i != 1], id=f"{engine}-{case[0]}")


def engine_cluster(engine, request):
    if engine in ("duckdb", "postgres", "clickhouse"):
        pytest.importorskip({"duckdb": "duckdb", "postgres": "psycopg", "clickhouse": "chdb"}[engine])
    return request.getfixturevalue("pg_cluster") if engine == "postgres" else None


def judged(engine_name, source, sql, cluster, catalog_names=None):
    import veltrane

    engine = Engine(engine_name, cluster)
    rng = random.Random(11)
    tables = [Table(name, draw_rows(rng, 12)) for name in ("t", "u", "Items")]
    policy = Policy([tables[0]], CONSTRAINT, "REMOVE", {"t": CONSTRAINT}, False)
    planner = veltrane.PyPlanner()
    if catalog_names is not None:
        planner.load_catalog_snapshot(json.dumps({"tables": {n: {"columns": COLUMNS} for n in catalog_names}}))
    planner.register_policy_specs(json.dumps([{"sources": [source], "constraint": CONSTRAINT, "on_fail": "REMOVE"}]))
    full = engine.connect()
    try:
        load(full, tables)
        return judge(planner, engine, tables, policy, full, sql, {"t"})
    finally:
        engine.close()


@pytest.mark.parametrize("engine,name,source,sql", on_engines(CASES))
def test_names_compare_by_value(engine, name, source, sql, request):
    assert judged(engine, source, sql, engine_cluster(engine, request)) == "compared"


@pytest.mark.parametrize("engine,name,sql", on_engines(CTE_SCOPING))
def test_cte_scoping_follows_the_engine(engine, name, sql, request):
    schema = MAIN_SCHEMA.get(engine)
    if schema is None:
        sql = sql.replace("main.t", "t")
    else:
        sql = sql.replace("main.t", f"{schema}.t")
    # A reading the engine scopes to a CTE that the rewrite filters as the
    # table may make SQL the engine refuses; a wrong answer never passes.
    assert judged(engine, "t", sql, engine_cluster(engine, request)) in ("compared", "refused")
