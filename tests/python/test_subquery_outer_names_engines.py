"""Subqueries of an outer SELECT whose columns share their names with the
subquery's table, judged on DuckDB, SQLite and PostgreSQL.

The tables t and u (policy_hunt's fixed tables) have the same columns, so a
bare outer column such as k names a column of both; a rewrite that brings a
relation with such a column into the outer scope (the EXISTS and IN
rewrites join a derived table there) must leave every bare name meaning what
it meant. Each case is a subquery form (EXISTS, NOT EXISTS, IN, NOT IN, a
scalar subquery) in WHERE, SELECT or HAVING, with the outer columns written
bare or qualified, under a policy on the subquery's table, on the outer
table, on both, or over both at once; with and without the catalog. The
oracle is policy_hunt's: the rewritten query over all rows gives the
original's rows over the rows the policies keep. A policy over both tables
holds only where one SELECT reads both: its cases may be refused."""

import pytest

from policy_hunt import fixed_cases
from test_random_policy_oracle import engine_cluster

pytest.importorskip("veltrane")

# (name, subquery test over the outer column {o}, whether it reads the
# policed table's rows without aggregating them)
TESTS = [
    ("exists", "EXISTS (SELECT 1 FROM t WHERE t.k = {o})", True),
    ("exists_bare_inner", "EXISTS (SELECT 1 FROM t WHERE t.k = {o} AND t.x IS NOT NULL)", True),
    ("not_exists", "NOT EXISTS (SELECT 1 FROM t WHERE t.k = {o})", True),
    ("in", "{o} IN (SELECT t.k FROM t)", True),
    ("in_filtered", "{o} IN (SELECT t.k FROM t WHERE t.y > 1)", True),
    ("not_in", "{o} NOT IN (SELECT t.k FROM t WHERE t.k IS NOT NULL)", True),
    ("scalar", "(SELECT count(*) FROM t WHERE t.k = {o}) > 1", False),
]

# (name, SELECT with the test in {test} and the outer qualifier in {q})
SHAPES = [
    ("where", "SELECT {q}id, {q}k, {q}x FROM u WHERE {test}"),
    ("where_and", "SELECT {q}k, {q}y FROM u WHERE {q}x > 0 AND {test}"),
    ("where_ordered", "SELECT {q}id, {q}k FROM u WHERE {test} ORDER BY {q}k, {q}id"),
    ("where_ordered_by_other", "SELECT {q}id FROM u WHERE {test} ORDER BY {q}k, {q}id"),
    ("where_grouped", "SELECT {q}k, count(*) AS n, sum({q}x) AS s FROM u WHERE {test} GROUP BY {q}k"),
    ("select", "SELECT {q}id, {q}k, CASE WHEN {test} THEN 1 ELSE 0 END AS flag FROM u"),
    ("having", "SELECT {q}k, count(*) AS n FROM u GROUP BY {q}k HAVING {test}"),
]

# (name, policies, whether a refusal is sound). The first policy's table
# decides which tests it is judged with: an aggregate constraint on t holds
# per row only where the subquery does not aggregate t itself.
POLICIES = [
    ("inner_row", [("t", "t.x > 2", "REMOVE")], False),
    ("inner_aggregate", [("t", "sum(t.x) > 3", "REMOVE")], False),
    ("inner_max", [("t", "max(t.y) >= 4", "REMOVE")], False),
    ("outer_row", [("u", "u.x > 2", "REMOVE")], False),
    ("both", [("t", "sum(t.x) > 3", "REMOVE"), ("u", "u.y IS NOT NULL AND u.x < 7", "REMOVE")], False),
    ("over_both", [("u,t", "(u.x > 2) AND (t.x > 2)", "REMOVE")], True),
]


def cases():
    for test_name, test, row_filter in TESTS:
        for shape_name, shape in SHAPES:
            for policy_name, policies, may_refuse in POLICIES:
                aggregate_inner = any(c.startswith(("sum(t", "max(t")) for _, c, _ in policies)
                if aggregate_inner and not row_filter:
                    continue
                # the outer columns bare, bare but for the subquery's
                # reference, or all qualified
                for style, q, ref in (("bare", "", ""), ("mixed", "", "u."), ("qualified", "u.", "u.")):
                    outer = f"{ref}k" if shape_name == "having" else f"{ref}y"
                    sql = shape.format(q=q, test=test.format(o=outer))
                    yield f"{test_name}-{shape_name}-{policy_name}-{style}", policies, may_refuse, sql


# Outer names in other spellings and from other relations: (name, engines,
# query), each judged under the aggregate policies on t.
SPELLINGS = [
    ("double_quoted", "duckdb sqlite postgres", 'SELECT "k", "id" FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.y)'),
    ("upper_case", "duckdb sqlite postgres", "SELECT K, ID FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.y)"),
    ("quoted_upper_case", "duckdb sqlite", 'SELECT "K" FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.y)'),
    ("bracketed", "sqlite", "SELECT [k] FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.y)"),
    ("backquoted", "sqlite", "SELECT `k` FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.y)"),
    ("quoted_key", "duckdb sqlite postgres", 'SELECT k FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t."k" = u.y)'),
    ("aliased_inner_table", "duckdb sqlite postgres",
     "SELECT k, id FROM u WHERE EXISTS (SELECT 1 FROM t AS c WHERE c.k = u.y AND c.y > 0)"),
    ("aliased_outer_table", "duckdb sqlite postgres",
     "SELECT k, id FROM u AS a WHERE EXISTS (SELECT 1 FROM t WHERE t.k = a.y)"),
    ("outer_join_partner", "duckdb sqlite postgres",
     "SELECT k, bid FROM u JOIN (SELECT \"Items\".id AS bid FROM \"Items\") AS b ON bid = u.id "
     "WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.y)"),
    ("key_column_of_a_derived_table", "duckdb sqlite postgres",
     "SELECT k FROM (SELECT u.id AS k, u.y AS w_y FROM u) AS w WHERE EXISTS (SELECT 1 FROM t WHERE t.k = w_y)"),
    ("agg_0_column_of_a_derived_table", "duckdb sqlite postgres",
     "SELECT agg_0 FROM (SELECT u.id AS agg_0, u.y AS w_y FROM u) AS w WHERE EXISTS (SELECT 1 FROM t WHERE t.k = w_y)"),
    ("key_in_a_nested_subquery", "duckdb sqlite postgres",
     "SELECT w.o, (SELECT count(*) FROM (SELECT \"Items\".id AS iid FROM \"Items\") AS c WHERE c.iid = k) AS n "
     "FROM (SELECT u.id AS k, u.id AS o, u.y AS w_y FROM u) AS w WHERE EXISTS (SELECT 1 FROM t WHERE t.k = w_y)"),
    ("key_in_the_correlation", "duckdb sqlite postgres",
     "SELECT w.o FROM (SELECT u.id AS o, u.y AS k FROM u) AS w WHERE EXISTS (SELECT 1 FROM t WHERE t.k = w.k + 0)"),
    ("in_key_named_like_outer", "duckdb sqlite postgres", "SELECT k, id FROM u WHERE y IN (SELECT t.k FROM t)"),
]
SPELLING_POLICIES = [[("t", "sum(t.x) > 3", "REMOVE")], [("t", "max(t.y) >= 4", "REMOVE")]]

CASES = list(cases())
ENGINES = ["duckdb", "sqlite", "postgres"]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("catalog", [False, True], ids=["no_catalog", "catalog"])
def test_outer_names_keep_their_meaning(engine, catalog, request):
    cluster = engine_cluster(engine, request)
    verdicts = fixed_cases(engine, [(policies, sql) for _, policies, _, sql in CASES], cluster=cluster,
                           catalog=catalog)
    faults = [(name, sql, verdict) for (name, _, may_refuse, sql), verdict in zip(CASES, verdicts)
              if verdict not in (("compared", "refused") if may_refuse else ("compared",))]
    assert not faults, faults[:3]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("catalog", [False, True], ids=["no_catalog", "catalog"])
def test_outer_names_in_every_spelling(engine, catalog, request):
    cluster = engine_cluster(engine, request)
    cases = [(name, policies, sql) for name, engines, sql in SPELLINGS if engine in engines.split()
             for policies in SPELLING_POLICIES]
    verdicts = fixed_cases(engine, [(policies, sql) for _, policies, sql in cases], cluster=cluster, catalog=catalog)
    faults = [(name, sql, verdict) for (name, _, sql), verdict in zip(cases, verdicts) if verdict != "compared"]
    assert not faults, faults[:3]
