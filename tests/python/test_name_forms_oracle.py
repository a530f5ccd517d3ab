"""Names by value, judged on the engines: every quote style of every dialect
in qualifiers, aliases, CTE names, policy sources and catalog names, with
decoys named like the stripped and the unstripped forms, and CTEs named like
the policed table in every position. The rewritten query's rows must equal
the original's over a copy of the data without the policy's violating rows
(policy_hunt.judge); a refusal is no fault here only where a case says so."""

import json
import random

import pytest

from policy_hunt import COLUMNS, Engine, Policy, Table, draw_rows, judge, load, run
from engines import planner as make_planner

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
    # SQLite's CTE bodies read the CTEs after them: a row of the CTE that a
    # filter taken for the table's would drop (x = 0) stays
    ("earlier_cte_reads_the_later_cte", "sqlite",
     "WITH a AS (SELECT id, x FROM t), t AS (SELECT 1 AS id, 0 AS x) SELECT id, x FROM a"),
    ("earlier_cte_reads_the_later_cte_in_any_spelling", "sqlite",
     'WITH a AS (SELECT [T].id FROM [T] UNION ALL SELECT "t".x FROM "t"), t AS (SELECT 1 AS id, 0 AS x) '
     "SELECT id FROM a"),
    ("nested_queries_of_an_earlier_cte_read_the_later_cte", "sqlite",
     "WITH a AS (SELECT (SELECT max(s.x) FROM t AS s) AS id FROM (SELECT * FROM t) AS d "
     "WHERE d.id IN (SELECT id FROM t)), t AS (SELECT 1 AS id, 0 AS x) SELECT id FROM a"),
    ("recursive_earlier_cte_reads_the_later_cte", "sqlite",
     "WITH RECURSIVE a AS (SELECT id, x FROM t UNION ALL SELECT id + 1, x FROM a WHERE id < 3), "
     "t AS (SELECT 1 AS id, 0 AS x) SELECT id, x FROM a"),
    ("earlier_cte_reads_the_schema_table", "sqlite",
     "WITH a AS (SELECT id, x FROM main.t), t AS (SELECT 1 AS id, 0 AS x) SELECT a.id, t.x FROM a, t"),
    ("later_cte_reads_the_table_by_schema", "sqlite",
     "WITH a AS (SELECT id, x FROM t), t AS (SELECT id, x FROM main.t) SELECT id, x FROM a"),
]

# The schema the tables are in, where the engine's is the same on every
# connection (each PostgreSQL connection of the judge has a schema of its own).
MAIN_SCHEMA = {"duckdb": "main", "sqlite": "main", "clickhouse": None}


def in_main_schema(engine, sql):
    schema = MAIN_SCHEMA.get(engine)
    return sql.replace("main.t", "t" if schema is None else f"{schema}.t")


def on_engines(cases):
    return [pytest.param(engine, *[c for i, c in enumerate(case) if i != 1], id=f"{engine}-{case[0]}")
            for case in cases for engine in case[1].split()]


def engine_cluster(engine, request):
    if engine in ("duckdb", "postgres", "clickhouse"):
        pytest.importorskip({"duckdb": "duckdb", "postgres": "psycopg", "clickhouse": "chdb"}[engine])
    return request.getfixturevalue("pg_cluster") if engine == "postgres" else None


def judged(engine_name, source, sql, cluster, catalog_names=None, constraint=CONSTRAINT, check=None):
    """policy_hunt.judge of the query under the policy on t. With `check`, the
    policy's constraint and t's row condition are that check, which may read
    u: u is then loaded before t, so that t's filtered copy is made against
    it."""
    import veltrane

    engine = Engine(engine_name, cluster)
    rng = random.Random(11 if check is None else 13)
    names = ("t", "u", "Items") if check is None else ("u", "Items", "t")
    tables = [Table(name, draw_rows(rng, 12)) for name in names]
    row_form = CONSTRAINT if check is None else check
    policy = Policy([tables[names.index("t")]], row_form, "REMOVE", {"t": row_form}, False)
    planner = veltrane.PyPlanner()
    if catalog_names is not None:
        planner.sync_catalog(json.dumps({"tables": {n: {"columns": COLUMNS} for n in catalog_names}}))
    registered = constraint if check is None else check
    planner.register_policy_specs(json.dumps([{"sources": [source], "constraint": registered, "on_fail": "REMOVE"}]))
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
    sql = in_main_schema(engine, sql)
    # A reading the engine scopes to a CTE that the rewrite filters as the
    # table may make SQL the engine refuses; a wrong answer never passes.
    assert judged(engine, "t", sql, engine_cluster(engine, request)) in ("compared", "refused")


@pytest.mark.parametrize("name,sql", [(c[0], c[2]) for c in CTE_SCOPING if "later_cte" in c[0] and c[1] == "sqlite"])
def test_sqlite_cte_bodies_read_the_ctes_after_them(name, sql):
    # rewritten, not refused, and judged against the oracle
    assert judged("sqlite", "t", in_main_schema("sqlite", sql), None) == "compared"


# CTEs whose names differ from the policed table's in case only. PostgreSQL
# keeps the case of a quoted name and ClickHouse of every name: there FROM t
# reads the table, and its policy applies. DuckDB and SQLite fold the case of
# every name, PostgreSQL of unquoted ones: there FROM t reads the CTE, whose
# row (x = 1) a filter taken for the table's would drop (a statement reading a
# CTE named like a policed table may be refused). Each form of read:
# plain, joined, outer joined, aggregated, limited, in a derived table, in
# IN and EXISTS subqueries, beside the CTE, and under RECURSIVE.
CTE_CASE_FORMS = [
    ("plain", "SELECT id, x FROM t"),
    ("aliased", "SELECT c.id, c.x FROM t AS c"),
    ("joined", "SELECT t.id, t.x FROM t JOIN u ON u.id = t.id"),
    ("outer_joined", "SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.id"),
    ("aggregated", "SELECT count(*) AS n, sum(x) AS s FROM t"),
    ("limited", "SELECT id, x FROM t ORDER BY id LIMIT 50"),
    ("derived", "SELECT s.id FROM (SELECT id, x FROM t) AS s"),
    ("in_subquery", "SELECT id FROM u WHERE id IN (SELECT id FROM t)"),
    ("exists_subquery", "SELECT u.id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.id = u.id)"),
]
CTE_CASE_NAMES = [
    # (name, engines, WITH, whether FROM t reads the CTE there)
    ("quoted_upper_case_cte_hides_nothing", "postgres clickhouse", 'WITH "T" AS (SELECT 1 AS id, 1 AS x) ', False),
    ("upper_case_cte_hides_nothing", "clickhouse", "WITH T AS (SELECT 1 AS id, 1 AS x) ", False),
    ("backquoted_upper_case_cte_hides_nothing", "clickhouse", "WITH `T` AS (SELECT 1 AS id, 1 AS x) ", False),
    ("recursive_upper_case_cte_hides_nothing", "postgres",
     'WITH RECURSIVE "T" AS (SELECT 1 AS id, 1 AS x UNION ALL SELECT id + 1, x FROM "T" WHERE id < 3) ', False),
    ("quoted_upper_case_cte_is_read", "duckdb sqlite", 'WITH "T" AS (SELECT 1 AS id, 1 AS x) ', True),
    ("upper_case_cte_is_read", "duckdb sqlite postgres", "WITH T AS (SELECT 1 AS id, 1 AS x) ", True),
    ("bracketed_upper_case_cte_is_read", "sqlite", "WITH [T] AS (SELECT 1 AS id, 1 AS x) ", True),
]
CTE_CASE = [(f"{name}_{form}", engines, with_ + query, reads_cte)
            for name, engines, with_, reads_cte in CTE_CASE_NAMES for form, query in CTE_CASE_FORMS]
CTE_CASE += [
    # the table and the CTE read side by side
    ("table_beside_quoted_upper_case_cte", "postgres clickhouse",
     'WITH "T" AS (SELECT 1 AS id, 1 AS x) SELECT a.id, b.x FROM t AS a, "T" AS b', False),
    ("table_beside_upper_case_cte", "clickhouse",
     "WITH T AS (SELECT 1 AS id, 1 AS x) SELECT a.id, b.x FROM t AS a, T AS b", False),
    ("union_with_quoted_upper_case_cte", "postgres clickhouse",
     'WITH "T" AS (SELECT 1 AS id, 1 AS x) SELECT id, x FROM t UNION ALL SELECT id, x FROM "T"', False),
    # a quoted lower-case name and an unquoted upper-case one are one name
    # where case folds
    ("upper_case_read_of_a_quoted_cte", "duckdb sqlite postgres",
     'WITH "t" AS (SELECT 1 AS id, 1 AS x) SELECT id, x FROM T', True),
    ("quoted_read_of_an_upper_case_cte", "duckdb sqlite postgres",
     'WITH T AS (SELECT 1 AS id, 1 AS x) SELECT id, x FROM "t"', True),
    # a CTE over the table, read in another case: its body is filtered, and
    # where the read is the CTE a second filter would drop its shifted rows
    ("quoted_upper_case_cte_over_the_table", "duckdb sqlite postgres clickhouse",
     'WITH "T" AS (SELECT id, x - 10 AS x FROM main.t) SELECT id, x FROM t', False),
    ("upper_case_cte_over_the_table", "duckdb sqlite postgres clickhouse",
     "WITH T AS (SELECT id, x - 10 AS x FROM main.t) SELECT id, x FROM t", False),
]


@pytest.mark.parametrize("engine,name,sql,reads_cte", list(on_engines(CTE_CASE)))
def test_a_cte_hides_the_table_by_the_engines_case_rule(engine, name, sql, reads_cte, request):
    allowed = ("compared", "refused") if reads_cte else ("compared",)
    assert judged(engine, "t", in_main_schema(engine, sql), engine_cluster(engine, request)) in allowed


def rewritten_on_a_pair(engine_name, sql, cluster):
    """The rewritten query's rows over two databases whose t differs only in
    the rows the policy hides; None where the statement is refused or the
    engine does not run it."""
    import veltrane

    engine = Engine(engine_name, cluster)
    rows = draw_rows(random.Random(5), 12)
    shown = [r for r in rows if r[2] is not None and r[2] > 2]
    # other hidden rows: other ids, keys and values, x never above 2
    other = shown + [(100 + i, i % 6, (None, 2, -1, 0)[i % 4], i) for i in range(7)]
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": CONSTRAINT, "on_fail": "REMOVE"}]))
    try:
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
    except veltrane.QuorvelRewriteError:
        return None
    results = []
    try:
        for t_rows in (rows, other):
            con = engine.connect()
            try:
                load(con, [Table("t", t_rows), Table("u", rows), Table("Items", rows)])
                results.append(run(con, rewritten, engine.errors))
            finally:
                con.close()
    finally:
        engine.close()
    return None if results[0][0] == "error" else results


@pytest.mark.parametrize("engine,name,sql,reads_cte", list(on_engines(CTE_CASE)))
def test_a_cte_named_in_another_case_shows_no_hidden_value(engine, name, sql, reads_cte, request):
    results = rewritten_on_a_pair(engine, in_main_schema(engine, sql), engine_cluster(engine, request))
    if results is not None:
        assert results[0] == results[1]


# Names the engine reads as the plain name of t: SQLite's string literals
# where a table name stands, PostgreSQL's U&"..." names with their escapes.
# Each is policed as t itself: the rewrite runs, drops exactly the violating
# rows, and its rows are the same over two databases whose t differs only in
# the rows the policy hides.
READ_AS_THE_TABLE = [
    ("string_table", "sqlite", "SELECT * FROM 't'"),
    ("string_table_upper_case", "sqlite", "SELECT id, x FROM 'T'"),
    ("string_table_aliased", "sqlite", "SELECT o.id, o.x FROM 't' AS o"),
    ("string_table_bare_alias", "sqlite", "SELECT o.id FROM 't' o WHERE o.k > 1"),
    ("string_table_qualified", "sqlite", "SELECT \"t\".id FROM \"main\".'t'"),
    ("string_qualifier_and_table", "sqlite", "SELECT id, x FROM 'main'.'t'"),
    ("string_table_joined", "sqlite", "SELECT u.id, a.x FROM u JOIN 't' AS a ON a.id = u.id"),
    ("string_table_in_in_subquery", "sqlite", "SELECT id FROM u WHERE id IN (SELECT id FROM 't')"),
    ("string_table_in_exists", "sqlite", "SELECT u.id FROM u WHERE EXISTS (SELECT 1 FROM 't' AS s WHERE s.id = u.id)"),
    ("string_table_aggregated", "sqlite", "SELECT count(*) AS n, sum(x) AS s FROM 't'"),
    ("string_table_in_cte", "sqlite", "WITH c AS (SELECT * FROM 't') SELECT c.id FROM c"),
    ("string_table_in_derived", "sqlite", "SELECT d.id FROM (SELECT id, x FROM 't') AS d"),
    ("string_table_limited", "sqlite", "SELECT id FROM 't' ORDER BY id LIMIT 4"),
    ("string_table_beside_a_decoy", "sqlite", "SELECT * FROM 't', (SELECT 1000 AS amount) AS \"'t'\""),
    ("unicode_name", "postgres", 'SELECT U&"\\0074".id FROM U&"\\0074"'),
    ("unicode_name_uescape", "postgres", "SELECT id, x FROM U&\"!0074\" UESCAPE '!'"),
    ("unicode_name_six_digits", "postgres", 'SELECT count(*) AS n FROM U&"\\+000074"'),
    ("unicode_alias", "postgres", 'SELECT U&"\\006F".x FROM t AS U&"\\006F"'),
    ("unicode_name_joined", "postgres", 'SELECT u.id, a.x FROM u JOIN U&"\\0074" AS a ON a.id = u.id'),
    ("unicode_name_in_subquery", "postgres", 'SELECT id FROM u WHERE id IN (SELECT id FROM U&"t")'),
]


@pytest.mark.parametrize("engine,name,sql", on_engines(READ_AS_THE_TABLE))
def test_names_read_as_the_table_are_policed_as_it(engine, name, sql, request):
    cluster = engine_cluster(engine, request)
    assert judged(engine, "t", sql, cluster) == "compared"
    results = rewritten_on_a_pair(engine, sql, cluster)
    assert results is not None and results[0] == results[1]


# One name at two nesting levels of one FROM clause: a reference the rewrite
# adds under it could read either relation, so the rewrite names exactly the
# relation meant or refuses.
SHARED_NAMES = [
    ("alias_in_an_aliased_nested_join", "duckdb",
     "SELECT a.id FROM u AS a, (\"Items\" AS l LEFT JOIN t AS a ON a.k = l.k) AS j"),
    ("table_name_in_an_aliased_nested_join", "duckdb",
     "SELECT t.id FROM u AS t, (\"Items\" AS l JOIN t ON t.k = l.k) AS j"),
    ("alias_beside_an_aliased_nested_join", "duckdb",
     "SELECT a.id FROM t AS a, (\"Items\" AS l LEFT JOIN u AS a ON a.k = l.k) AS j"),
    ("alias_beside_a_nested_join", "duckdb sqlite postgres",
     "SELECT a.id FROM t AS a, (\"Items\" AS l LEFT JOIN u AS a ON a.k = l.k)"),
    ("alias_in_a_nested_join", "duckdb sqlite postgres",
     "SELECT a.id FROM u AS a, (\"Items\" AS l JOIN t AS a ON a.k = l.k)"),
]


@pytest.mark.parametrize("engine,name,sql", on_engines(SHARED_NAMES))
def test_one_name_at_two_levels(engine, name, sql, request):
    # (None: the engine itself refuses the name as ambiguous)
    assert judged(engine, "t", sql, engine_cluster(engine, request)) in ("compared", "refused", None)


# A policy on a schema-qualified table, against a catalog that lists the
# table by another number of parts (and in another quote style), registers
# and applies as lookup matches it.
QUALIFIED_SOURCES = [
    ("schema_qualified_source", "duckdb sqlite", "main.t", ["t"], "SELECT id FROM t"),
    ("public_source", "postgres", "public.t", ["t"], "SELECT id FROM t"),
    ("qualified_catalog", "duckdb sqlite", "t", ["main.t", "u", "Items"], "SELECT id FROM t"),
    ("quoted_catalog", "duckdb sqlite postgres clickhouse", '"t"', ['"t"', "u"], "SELECT id FROM t"),
    ("bracketed_catalog", "sqlite", "t", ["[t]"], "SELECT id FROM [t]"),
    ("backquoted_catalog", "sqlite clickhouse", "`t`", ["`t`"], "SELECT id FROM `t`"),
]


@pytest.mark.parametrize("engine,name,source,catalog,sql", on_engines(QUALIFIED_SOURCES))
def test_sources_are_found_in_the_catalog_as_lookup_finds_them(engine, name, source, catalog, sql, request):
    # the constraint names the source as the policy does
    constraint = f"{source}.x > 2" if "." in source else CONSTRAINT
    assert judged(engine, source, sql, engine_cluster(engine, request), catalog, constraint) == "compared"


def test_a_decoy_catalog_name_is_another_table():
    import veltrane

    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {'"[t]"': {"columns": COLUMNS}}}))
    with pytest.raises(veltrane.QuorvelRewriteError, match="does not exist"):
        planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": CONSTRAINT, "on_fail": "REMOVE"}]))


# The table read by its schema-qualified name beside a relation, before or
# after it, aliased like the table's last part: the predicate names the table
# by its whole name, never by the name the decoy answers to.
QUALIFIED_BESIDE_DECOY = [
    ("decoy_after", "duckdb sqlite", "SELECT id FROM main.t, (SELECT 1000 AS x) AS t"),
    ("decoy_before", "duckdb sqlite", "SELECT count(*) FROM (SELECT 1000 AS x) AS t, main.t"),
    ("decoy_joined", "duckdb sqlite", "SELECT id, k FROM main.t JOIN (SELECT 1000 AS x, 1 AS j) AS t ON true"),
    ("decoy_beside_derived", "duckdb sqlite", "SELECT s.id FROM (SELECT id FROM main.t) AS s, (SELECT 1000 AS x) AS t"),
    ("decoy_outside_subquery", "duckdb sqlite",
     "SELECT (SELECT count(*) FROM main.t) AS n FROM (SELECT 1000 AS x) AS t"),
]


@pytest.mark.parametrize("engine,name,sql", on_engines(QUALIFIED_BESIDE_DECOY))
def test_a_qualified_read_beside_a_relation_named_like_its_last_part(engine, name, sql, request):
    assert judged(engine, "t", in_main_schema(engine, sql), engine_cluster(engine, request)) == "compared"


@pytest.mark.parametrize("sql", [
    "SELECT a.id FROM t AS a, (\"Items\" AS l LEFT JOIN u AS a ON a.k = l.k)",
    "SELECT a.id FROM u AS a, (\"Items\" AS l JOIN t AS a ON a.k = l.k)",
    "SELECT t.id FROM u AS t, (\"Items\" AS l JOIN (t) ON t.k = l.k)",
    "SELECT a.id FROM t AS a, (\"Items\" AS l JOIN u AS \"A\" ON l.k = 1)",
    # The FROM list's one relation, a parenthesised join, holds both names.
    "SELECT a.id FROM (t AS a JOIN u AS a ON a.k = 1)",
    "SELECT t.id FROM ((u AS t JOIN \"Items\" AS l ON true) JOIN t ON t.k = l.k)",
])
def test_a_policed_read_under_a_shared_name_is_refused(sql):
    import veltrane

    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": CONSTRAINT, "on_fail": "REMOVE"}]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="another relation of the same FROM clause"):
        planner.transform_registered(sql)


# A policy whose check reads another table, u, in a subquery. A CTE named u
# that is visible where the check lands would be read in u's place (here one
# under which every row of t passes); the statement is refused there, by the
# engine's own CTE scoping and case rule, and rewritten wherever no such CTE is
# visible. (name, query with {u} for the CTE, engines where it is visible
# where the check lands, engines where it is not)
CHECK_READS = {
    "exists": "EXISTS (SELECT 1 FROM u WHERE u.id = t.id AND u.x > 3)",
    "in": "t.id IN (SELECT u.id FROM u WHERE u.x > 3)",
    "scalar": "t.x > (SELECT min(u.x) FROM u)",
}
FAKE_U = ' AS (SELECT -1 AS id, 0 AS k, -100 AS x, 0 AS y UNION ALL SELECT id, k, 100, y FROM "Items")'
ALL = "duckdb sqlite postgres"
CHECK_TABLE_CTES = [
    ("top_with", "WITH {u} SELECT id, x FROM t", ALL, ""),
    ("top_with_grouped", "WITH {u} SELECT k, count(*) AS n FROM t GROUP BY k", ALL, ""),
    ("top_with_limited", "WITH {u} SELECT id, x FROM t ORDER BY id LIMIT 5", ALL, ""),
    ("top_with_union", 'WITH {u} SELECT id FROM t UNION ALL SELECT id FROM "Items"', ALL, ""),
    ("with_in_derived_table", "SELECT s.id FROM (WITH {u} SELECT id, x FROM t) AS s", ALL, ""),
    ("with_in_in_subquery", 'SELECT id FROM "Items" WHERE id IN (WITH {u} SELECT id FROM t)', ALL, ""),
    ("with_in_exists_subquery",
     'SELECT i.id FROM "Items" AS i WHERE EXISTS (WITH {u} SELECT 1 FROM t WHERE t.id = i.id)', ALL, ""),
    ("with_in_scalar_subquery", 'SELECT i.id, (WITH {u} SELECT max(x) FROM t) AS m FROM "Items" AS i', ALL, ""),
    ("enclosing_with_over_a_subquery", 'WITH {u} SELECT i.id FROM "Items" AS i WHERE i.id IN (SELECT id FROM t)',
     ALL, ""),
    ("cte_body_after_the_cte", "WITH {u}, a AS (SELECT id, x FROM t) SELECT id FROM a", ALL, ""),
    ("cte_body_before_the_cte", "WITH a AS (SELECT id, x FROM t), {u} SELECT a.id FROM a", "sqlite",
     "duckdb postgres"),
    ("recursive_cte_body_before_the_cte", "WITH RECURSIVE a AS (SELECT id, x FROM t), {u} SELECT a.id FROM a",
     "sqlite postgres", "duckdb"),
    ("cte_in_an_unrelated_subquery", "SELECT id, x FROM t WHERE id IN (WITH {u} SELECT id FROM u)", "", ALL),
    ("cte_in_a_sibling_derived_table", "SELECT t.id FROM t, (WITH {u} SELECT count(*) AS n FROM u) AS c", "", ALL),
]
# The CTE's name in each quote style and case: PostgreSQL keeps a quoted
# name's case, DuckDB and SQLite fold every name.
CHECK_TABLE_CTE_NAMES = [
    ("plain", "u", ALL, ""),
    ("upper_case", "U", ALL, ""),
    ("quoted", '"u"', ALL, ""),
    ("quoted_upper_case", '"U"', "duckdb sqlite", "postgres"),
    ("bracketed", "[u]", "sqlite", ""),
    ("backquoted", "`u`", "sqlite", ""),
]
CHECK_TABLE_CASES = [
    (f"{form}_{name}", check, sql.replace("{u}", "u" + FAKE_U), visible, hidden)
    for name, sql, visible, hidden in CHECK_TABLE_CTES for form, check in CHECK_READS.items()
] + [
    (f"cte_named_{name}", CHECK_READS["exists"], "WITH " + cte + FAKE_U + " SELECT id, x FROM t", visible, hidden)
    for name, cte, visible, hidden in CHECK_TABLE_CTE_NAMES
] + [
    # ClickHouse (an uncorrelated check: it has no correlated subqueries)
    # sees every CTE of a WITH in each CTE's body, and keeps every name's case
    (f"clickhouse_{name}", CHECK_READS["scalar"], sql.replace("{u}", cte + FAKE_U), visible, hidden)
    for name, cte, sql, visible, hidden in [
        ("top_with", "u", "WITH {u} SELECT id, x FROM t", "clickhouse", ""),
        ("with_in_derived_table", "u", "SELECT s.id FROM (WITH {u} SELECT id, x FROM t) AS s", "clickhouse", ""),
        ("cte_body_before_the_cte", "u", "WITH a AS (SELECT id, x FROM t), {u} SELECT a.id FROM a", "clickhouse", ""),
        ("cte_in_an_unrelated_subquery", "u", "SELECT id, x FROM t WHERE id IN (WITH {u} SELECT id FROM u)", "",
         "clickhouse"),
        ("upper_case_cte", "U", "WITH {u} SELECT id, x FROM t", "", "clickhouse"),
        ("backquoted_cte", "`u`", "WITH {u} SELECT id, x FROM t", "clickhouse", ""),
    ]
] + [
    # a check that names its table with the schema reads the table, whatever
    # CTE is in scope
    ("schema_qualified_check_table", "EXISTS (SELECT 1 FROM main.u WHERE u.id = t.id AND u.x > 3)",
     "WITH u" + FAKE_U + " SELECT id, x FROM t", "", "duckdb sqlite"),
] + [
    ("recursive_cte_named_like_the_table", CHECK_READS["in"],
     "WITH RECURSIVE u (id, k, x, y) AS (SELECT -1, 0, -100, 0 UNION ALL SELECT id + 1, 0, 100, 0 FROM u "
     "WHERE id < 12) SELECT id, x FROM t", ALL, ""),
]


def check_table_params():
    for name, check, sql, visible, hidden in CHECK_TABLE_CASES:
        for engine in visible.split():
            yield pytest.param(engine, check, sql, True, id=f"{engine}-{name}")
        for engine in hidden.split():
            yield pytest.param(engine, check, sql, False, id=f"{engine}-{name}")


@pytest.mark.parametrize("engine,check,sql,visible", list(check_table_params()))
def test_a_cte_named_like_a_table_the_check_reads(engine, check, sql, visible, request):
    # (no catalog: the IN form is a per-row check that the catalog's
    # validation takes for an unaggregated source column)
    result = judged(engine, "t", sql, engine_cluster(engine, request), check=check)
    assert result == ("refused" if visible else "compared")


# PostgreSQL reads every identifier, quoted or not, as its first 63 bytes,
# cut before a UTF-8 character that would not fit: a longer spelling names
# the same table, alias, CTE or column.
LONG = "orders_" + "x" * 56          # 63 bytes
MULTI = "t" + "\u00e9" * 31          # 63 bytes, é is two
CUT = "p" * 62                       # 62 bytes: with an é after it, PostgreSQL keeps these
COLUMN = "amount_" + "y" * 56        # 63 bytes
ALIAS = "o" * 63
LONG_FORMS = [
    # (policed table, statement as written, the same statement with every
    # name as PostgreSQL keeps it)
    (LONG, f"SELECT id, {COLUMN} FROM {LONG}_tail", f"SELECT id, {COLUMN} FROM {LONG}"),
    (LONG, f'SELECT id, {COLUMN} FROM "{LONG}Z" AS o', f'SELECT id, {COLUMN} FROM "{LONG}" AS o'),
    (LONG, f"SELECT count(*) FROM {LONG.upper()}_TAIL WHERE {COLUMN}_more < 100",
     f"SELECT count(*) FROM {LONG.upper()} WHERE {COLUMN} < 100"),
    (LONG, f"SELECT {ALIAS}_b.{COLUMN}_c FROM {LONG}_a AS {ALIAS}_a", f"SELECT {ALIAS}.{COLUMN} FROM {LONG} AS {ALIAS}"),
    (LONG, f"SELECT {LONG}_q.id FROM {LONG}_r", f"SELECT {LONG}.id FROM {LONG}"),
    (LONG, f'SELECT id FROM U&"{LONG}\\0041"', f'SELECT id FROM "{LONG}"'),
    (LONG, f"SELECT id FROM (SELECT * FROM {LONG}_inner) AS d WHERE d.{COLUMN}_x > 0",
     f"SELECT id FROM (SELECT * FROM {LONG}) AS d WHERE d.{COLUMN} > 0"),
    (MULTI, f'SELECT id, {COLUMN} FROM "{MULTI}\u00e9"', f'SELECT id, {COLUMN} FROM "{MULTI}"'),
    (MULTI, f'SELECT id, {COLUMN} FROM "{MULTI}Z"', f'SELECT id, {COLUMN} FROM "{MULTI}"'),
    (CUT, f'SELECT id, {COLUMN} FROM "{CUT}\u00e9"', f'SELECT id, {COLUMN} FROM "{CUT}"'),
    # a CTE whose longer name is the table's: PostgreSQL reads the CTE
    (LONG, f"WITH {LONG}_c AS (SELECT 7 AS id, 1000 AS {COLUMN}) SELECT id, {COLUMN} FROM {LONG}",
     f"WITH {LONG} AS (SELECT 7 AS id, 1000 AS {COLUMN}) SELECT id, {COLUMN} FROM {LONG}"),
]
LONG_WRITES = [
    # the set column is the one the policy reads: the written row is checked
    (LONG, f"UPDATE {LONG}_t SET {COLUMN}_new = 1 WHERE id = 1", f"UPDATE {LONG} SET {COLUMN} = 1 WHERE id = 1"),
    (LONG, f"INSERT INTO {LONG}_t (id, {COLUMN}_v) VALUES (9, 1)", f"INSERT INTO {LONG} (id, {COLUMN}) VALUES (9, 1)"),
]


def long_name_planner(table):
    return make_planner((table, f'"{table}".{COLUMN} > 100'))


@pytest.mark.parametrize("table,sql,kept", LONG_FORMS + LONG_WRITES, ids=range(len(LONG_FORMS) + len(LONG_WRITES)))
def test_postgres_reads_a_longer_name_as_its_first_63_bytes(table, sql, kept, pg_cluster):
    """The rewrite of the longer spelling is that of the spelling PostgreSQL
    keeps, and on a pair of databases that differ only in the hidden row's
    value it returns the rows of the passing data."""
    from policy_hunt import PgConnection

    planner = long_name_planner(table)
    rewritten = planner.transform_registered(sql, dialect="postgres")
    assert rewritten == planner.transform_registered(kept, dialect="postgres")
    if not sql.startswith("SELECT") and not sql.startswith("WITH"):
        assert f"{COLUMN} > 100" in rewritten
        return
    results = []
    for hidden in (50, 60, None):
        con = PgConnection(pg_cluster)
        try:
            con.execute(f'CREATE TABLE "{table}" (id integer, {COLUMN} integer)')
            rows = [(1, 150), (2, 200)] + ([(3, hidden)] if hidden is not None else [])
            con.executemany(f'INSERT INTO "{table}" VALUES (?, ?)', rows)
            # the original statement over the passing rows is the oracle
            results.append(sorted(con.execute(sql if hidden is None else rewritten).fetchall()))
        finally:
            con.close()
    assert results[0] == results[1] == results[2], (sql, rewritten, results)


@pytest.mark.parametrize("source,constraint,named", [
    (LONG + "_tail", f'"{LONG}_tail".{COLUMN} > 100', LONG + "_tail"),
    ("orders", f"orders.{COLUMN}_tail > 100", f"{COLUMN}_tail"),
    ("orders", f"sum(orders.{COLUMN}_tail) > 100", f"{COLUMN}_tail"),
])
def test_a_policy_on_a_name_postgres_cannot_keep_refuses_postgres_statements(source, constraint, named):
    import veltrane

    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": [source], "constraint": constraint, "on_fail": "REMOVE"}]))
    for sql in (f"SELECT id FROM {LONG}", "SELECT 1", f"SELECT id FROM {source}",
                f"UPDATE {source} SET {COLUMN}_tail = 1"):
        for collect_stats in (False, True):
            with pytest.raises(veltrane.QuorvelRewriteError) as error:
                planner.transform_registered(sql, dialect="postgres", collect_stats=collect_stats)
            assert (f"a PostgreSQL statement while a policy names {named}, a name longer than the 63 bytes "
                    "PostgreSQL keeps of it, under policies") in str(error.value)


def test_other_dialects_keep_names_whole():
    table = LONG + "_tail"
    planner = long_name_planner(table)
    # DuckDB keeps whole names: the long name is another table than its first
    # 63 bytes
    assert f"{COLUMN} > 100" in planner.transform_registered(f"SELECT id FROM {table}", dialect="duckdb")
    assert planner.transform_registered(f"SELECT id FROM {LONG}", dialect="duckdb") == f"SELECT id FROM {LONG}"
    assert long_name_planner(LONG).transform_registered(f"SELECT id FROM {LONG}_x", dialect="duckdb") == \
        f"SELECT id FROM {LONG}_x"
