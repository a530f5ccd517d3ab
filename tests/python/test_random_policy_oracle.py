"""Random queries under random policies, judged by DuckDB, SQLite,
PostgreSQL (a throw-away cluster) and ClickHouse (chDB) through the oracle of
policy_hunt: the rewritten query gives the rows of the original over the
data without the policy's violating rows, KILL raises only over a violating
row and never lets one change the rows; a write leaves the written table
as the original leaves it over that data, the table's own violating rows
kept as they were. A few fixed seeds run here;
tools/policy_hunt/policy_hunt.py runs as many as wanted."""

import pytest

from policy_hunt import assert_seeds_pass, draw_case, fixed_case, hunt, write_hunt

pytest.importorskip("veltrane")

# DuckDB takes some milliseconds a query, SQLite far less, PostgreSQL (a
# throw-away cluster) more.
SEEDS = {"duckdb": range(0, 12), "sqlite": range(0, 40), "postgres": range(0, 4)}


def engine_cluster(engine, request):
    """What the engine needs: the module of its package, a cluster for
    PostgreSQL."""
    if engine == "duckdb":
        pytest.importorskip("duckdb")
    if engine == "postgres":
        pytest.importorskip("psycopg")
        return request.getfixturevalue("pg_cluster")
    return None


@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "postgres"])
def test_random_queries_under_random_policies(engine, request):
    cluster = engine_cluster(engine, request)
    assert_seeds_pass(lambda seed: hunt(seed, engine, queries=12, cluster=cluster), SEEDS[engine], 12, 0.5)


# Faults the hunt found, cut down to small cases: (name, policy, query).
# Each runs on both engines under the same oracle as the random cases.
REGRESSIONS = [
    # A window call is no aggregate of its SELECT: the check stays per row
    # (a HAVING or a bare aggregate there would fold the rows into one).
    ("window_sum_under_aggregate_remove", ("t", "max(t.y) >= 4", "REMOVE"),
     "SELECT t.id, sum(t.y) OVER (PARTITION BY t.x) AS s FROM t"),
    ("window_count_under_aggregate_kill", ("t", "min(t.x) > 0", "KILL"),
     "SELECT DISTINCT t.k, count(*) OVER (PARTITION BY t.k) AS n FROM t"),
    ("window_under_limit", ("t", "max(t.y) >= 4", "REMOVE"),
     "SELECT t.id, max(t.x) OVER (PARTITION BY t.k) AS m FROM t ORDER BY 1, 2 LIMIT 100000"),
    # A source written with capitals ("Items") is the table the statement
    # reads as "Items" or items: its outer joins keep their null-extended rows.
    ("capitalised_source_left_join", ("Items", '"Items".x > 2', "REMOVE"),
     'SELECT a.id, b.id AS bid FROM u AS a LEFT JOIN "Items" AS b ON a.y = b.id'),
    ("capitalised_source_self_join_grouped", ("Items", '"Items".x > 2', "REMOVE"),
     'SELECT b.id, max(a.y) AS m FROM "Items" AS a LEFT JOIN items AS b ON a.y = b.id GROUP BY b.id'),
    # Under LIMIT, the row checks of a DISTINCT, grouping or windowed SELECT
    # are placed by its joins: the null-extended rows stay.
    ("limited_distinct_left_join", ("t", "t.x > 2", "REMOVE"),
     "SELECT DISTINCT a.id, b.id AS bid FROM u AS a LEFT JOIN t AS b ON a.y = b.id ORDER BY 1, 2 LIMIT 100000"),
    ("limited_grouped_left_join", ("t", "t.x > 2", "REMOVE"),
     "SELECT a.k, count(b.id) AS n FROM u AS a LEFT JOIN t AS b ON a.y = b.id GROUP BY a.k ORDER BY 1 LIMIT 100000"),
    ("limited_window_full_join", ("t", "max(t.y) >= 4", "REMOVE"),
     "SELECT a.id, b.id AS bid, count(*) OVER () AS n FROM u AS a FULL JOIN t AS b ON a.y = b.id "
     "ORDER BY 1, 2 LIMIT 100000"),
    # A scope's own check names only the tables it reads itself, never an
    # alias from inside one of its derived tables.
    ("inner_alias_under_limit", ("t", "sum(t.x) > 3", "REMOVE"),
     "SELECT a.id FROM t AS a JOIN (SELECT b.id FROM t AS b) AS d ON a.id = d.id ORDER BY 1 LIMIT 100000"),
    ("inner_alias_names_the_derived_table", ("t", "sum(t.x) > 3", "REMOVE"),
     "SELECT t.id, v.x FROM t JOIN (SELECT v.id, v.x FROM t AS v) AS v ON t.k = v.id ORDER BY 1, 2 LIMIT 100000"),
    ("limited_self_left_join", ("t", "sum(t.x + t.y) > 5", "REMOVE"),
     "SELECT a.y, b.x FROM t AS a LEFT JOIN t AS b ON a.x = b.x AND b.x IS NULL ORDER BY 1, 2 LIMIT 100000"),
    ("limited_right_join", ("t", "t.x > 2", "REMOVE"),
     "SELECT a.id, b.id AS bid FROM t AS a RIGHT JOIN u AS b ON a.y = b.id ORDER BY 1, 2 LIMIT 100000"),
    # Every read of a self-joined table is checked, the one without an
    # alias too.
    ("self_join_unaliased_read_kill", ("t", "t.x > 2", "KILL"),
     "SELECT c.id FROM t JOIN t AS c ON t.id = c.k WHERE c.x > 2"),
    ("capitalised_source_full_join", ("Items", '"Items".x > 2', "REMOVE"),
     'SELECT a.id, b.k FROM "Items" AS a FULL JOIN u AS b ON a.x = b.k'),
    # SQLite joins "a, b RIGHT JOIN c" as "(a, b) RIGHT JOIN c": t is
    # null-extended there, so its filter cannot go into WHERE.
    ("comma_before_right_join", ("t", "t.x > 2", "REMOVE"),
     "SELECT t.id, b.id AS bid FROM t, u AS a RIGHT JOIN u AS b ON a.id = b.k"),
    ("comma_before_full_join", ("t", "t.x > 2", "REMOVE"),
     "SELECT t.id, a.id AS aid, b.id AS bid FROM t JOIN u AS c ON t.k = c.id, u AS a FULL JOIN u AS b ON a.id = b.k"),
    # Of two RIGHT joins after a table, the first takes its filter: after
    # it the table's rows are null-extended, and a filter in the second ON
    # would drop the rows the first join kept.
    ("two_right_joins_after_the_table", ("t", "t.x > 2", "REMOVE"),
     "SELECT a.id, b.id AS bid FROM t RIGHT JOIN u AS a ON t.id = a.k RIGHT JOIN u AS b ON a.x = b.id"),
    ("two_right_joins_after_the_table_kill", ("t", "t.x > 2", "KILL"),
     "SELECT a.id, b.id AS bid FROM t RIGHT JOIN u AS a ON t.id = a.k + 100 RIGHT JOIN u AS b ON a.x = b.id"),
    # A KILL check of a table an outer join null-extends is made where the
    # join reads the table: the NULLs of a null-extended row are no failing
    # row, whether the scope groups, limits or reads the table twice.
    ("kill_on_a_null_extended_row", ("t", "t.id >= 0", "KILL"),
     "SELECT u.id, b.id AS bid FROM u LEFT JOIN t AS b ON u.id = b.k + 100"),
    ("kill_on_the_own_relation_of_a_right_join", ("t", "t.id >= 0", "KILL"),
     "SELECT a.id, u.id AS uid FROM t AS a RIGHT JOIN u ON a.k + 100 = u.id"),
    ("kill_on_both_sides_of_a_full_join", ("t", "t.id >= 0", "KILL"),
     "SELECT a.id, b.id AS bid FROM t AS a FULL JOIN t AS b ON a.id = b.k + 100"),
    ("kill_grouped_over_a_left_join", ("t", "t.id >= 0", "KILL"),
     "SELECT u.k, count(b.id) AS n FROM u LEFT JOIN t AS b ON u.id = b.k + 100 GROUP BY u.k"),
    # An engine may drop the group before the kill wrap checks it (SQLite
    # moves the outer WHERE inside): rows are checked before grouping.
    ("kill_grouped_under_an_outer_filter", ("t", "t.k <> 2", "KILL"),
     "SELECT count(*) AS n FROM (SELECT min(t.x) AS m, count(*) AS c FROM t) AS d WHERE 1 <= d.m"),
    ("kill_limited_grouped_full_join", ("t", "t.id >= 0", "KILL"),
     "SELECT a.k, count(*) AS n FROM t AS a FULL JOIN u AS b ON a.y = b.id + 100 GROUP BY a.k ORDER BY 1 LIMIT 100000"),
    ("kill_limited_left_join", ("t", "t.id >= 0", "KILL"),
     "SELECT u.id, b.id AS bid FROM u LEFT JOIN t AS b ON u.id = b.k + 100 ORDER BY 1, 2 LIMIT 100000"),
    ("kill_left_join_and_a_plain_read", ("t", "t.x > 2", "KILL"),
     "SELECT c.id, b.id AS bid FROM t AS c JOIN u ON c.k = u.k LEFT JOIN t AS b ON u.id = b.k + 100"),
    # Only the first RIGHT join null-extends the source with its own check:
    # the same check in the second join's ON would drop the rows where the
    # first join null-extended it.
    ("two_right_joins", ("t", "t.x > 2", "REMOVE"),
     "SELECT a.id, b.id AS bid, c.id AS cid FROM t AS a RIGHT JOIN u AS b ON a.id = b.id RIGHT JOIN u AS c ON b.x = c.k"),
    ("right_join_then_full_join", ("t", "t.x > 2", "REMOVE"),
     "SELECT a.id, b.id AS bid, c.id AS cid FROM t AS a RIGHT JOIN u AS b ON a.id = b.id FULL JOIN u AS c ON b.x = c.k"),
    ("inner_then_two_right_joins", ("t", "t.x > 2", "REMOVE"),
     "SELECT a.id, b.id AS bid, c.id AS cid FROM t AS a JOIN u AS d ON a.k = d.k RIGHT JOIN u AS b ON a.id = b.id "
     "RIGHT JOIN u AS c ON b.x = c.k"),
    # An IN subquery that outer-joins the source keeps the keys of rows
    # where the source is null-extended: no per-key metric stands for it.
    ("in_subquery_left_joins_the_source", ("u", "u.x > 2", "REMOVE"),
     "SELECT a.id FROM t AS a WHERE a.k IN (SELECT b.k FROM t AS b LEFT JOIN u AS c ON b.k = c.id)"),
    # A policy over several tables renames its sources alone: a third
    # table read under a source's name keeps its own columns.
    ("several_sources_a_third_table_under_a_source_name", ("u,Items", '(u.y > 1) AND ("Items".x > 2)', "REMOVE"),
     'SELECT a.k, b.id AS bid FROM t AS a CROSS JOIN "Items" AS b JOIN u AS t ON b.y = t.id'),
    ("in_key_under_a_shared_column_name", ("t", "sum(t.x) > 3", "REMOVE"),
     "SELECT a.id FROM u AS a WHERE a.k IN (SELECT t.k FROM u AS b JOIN t ON b.id = t.id)"),
    # A subquery whose table shares its name with a relation of the outer
    # SELECT may read that relation's columns (t.o2, t.o0 below): without
    # the catalog the EXISTS and IN rewrites leave it a subquery.
    ("in_subquery_table_named_like_an_outer_relation", ("t", "sum(t.x) > 3", "REMOVE"),
     "SELECT t.o0 FROM (SELECT u.id AS o0, u.k AS o2 FROM u) AS t WHERE t.o0 IN (SELECT t.k FROM t WHERE t.k = t.o2)"),
    ("exists_subquery_table_named_like_an_outer_relation", ("t", "max(t.y) >= 4", "REMOVE"),
     "SELECT t.o0 FROM (SELECT u.id AS o0 FROM u) AS t WHERE EXISTS (SELECT 1 FROM t WHERE t.x = t.o0 AND t.k = 5)"),
    # A correlated IN subquery stays a subquery: a derived table does not see
    # the outer column on SQLite (nor PostgreSQL).
    ("correlated_in_subquery", ("t", "sum(t.x) > 3", "REMOVE"),
     "SELECT a.id FROM u AS a WHERE a.k IN (SELECT t.k FROM t WHERE t.y = a.y)"),
    ("correlated_in_subquery_join_on", ("t", "sum(t.x) > 3", "REMOVE"),
     "SELECT a.id FROM u AS a WHERE a.k IN (SELECT t.k FROM t JOIN u AS b ON b.id = a.y)"),
]


# A named WINDOW clause (SQLite reads the word window as a name elsewhere).
REGRESSIONS += [
    ("named_window", ("t", "t.x > 2", "REMOVE"),
     "SELECT t.id, sum(t.y) OVER w AS s FROM t WINDOW w AS (PARTITION BY t.k ORDER BY t.id)"),
    ("named_window_aggregate_policy", ("t", "max(t.y) >= 4", "REMOVE"),
     "SELECT a.id, count(*) OVER w AS n FROM t AS a WINDOW w AS (ORDER BY a.id) ORDER BY a.id"),
]


# Cases an engine does not run as written: PostgreSQL tells "Items" from
# items, does not let a join's ON read a table before the comma, and reads
# t.o0 in a FROM t as that table's column only.
NOT_ON = {"postgres": {"capitalised_source_self_join_grouped", "in_subquery_reads_a_cte_named_like_the_table",
                       "in_subquery_table_named_like_an_outer_relation",
                       "exists_subquery_table_named_like_an_outer_relation"}}


def on_engines(cases):
    return [pytest.param(engine, *case, id=f"{case[0]}-{engine}") for case in cases
            for engine in ("duckdb", "sqlite", "postgres") if case[0] not in NOT_ON.get(engine, ())]


@pytest.mark.parametrize("engine,name,policy,sql", on_engines(REGRESSIONS))
def test_found_faults_stay_fixed(engine, name, policy, sql, request):
    assert fixed_case(engine, policy, sql, cluster=engine_cluster(engine, request)) == "compared"


# Writes: INSERT ... SELECT into a sink, UPDATE with subqueries and (not on
# SQLite) MERGE from a drawn query. A DuckDB or PostgreSQL connection is slow
# to set up, and each write takes two.
WRITE_SEEDS = {"duckdb": range(0, 12), "sqlite": range(0, 200), "postgres": range(0, 6)}


@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "postgres"])
def test_random_writes_under_random_policies(engine, request):
    cluster = engine_cluster(engine, request)
    assert_seeds_pass(lambda seed: write_hunt(seed, engine, writes=10, cluster=cluster), WRITE_SEEDS[engine], 10,
                      0.3)


# ClickHouse (chDB) runs the REMOVE seeds of a few cases: it has no host
# function for KILL to call.
CLICKHOUSE_SEEDS = [seed for seed in range(0, 40) if draw_case(seed, "clickhouse")[2].action == "REMOVE"][:8]


def test_random_queries_on_clickhouse():
    pytest.importorskip("chdb")
    assert_seeds_pass(lambda seed: hunt(seed, "clickhouse", queries=12), CLICKHOUSE_SEEDS, 12, 0.5)


CLICKHOUSE_REGRESSIONS = [
    ("two_right_joins", ("t", "t.x > 2", "REMOVE"),
     "SELECT a.id, b.id AS bid, c.id AS cid FROM t AS a RIGHT JOIN u AS b ON a.id = b.id RIGHT JOIN u AS c ON b.x = c.k"),
    # ClickHouse names the output column of c.k "c.k" where another table of
    # the FROM has a k: the IN rewrite names its key itself.
    ("in_key_under_a_shared_column_name", ("t", "sum(t.x) > 3", "REMOVE"),
     "SELECT a.id FROM u AS a WHERE a.k IN (SELECT t.k FROM u AS b JOIN t ON b.id = t.id)"),
    # WITH 1 AS t names a value: FROM t still reads the table.
    ("expression_alias_named_like_the_table", ("t", "t.x > 2", "REMOVE"),
     "SELECT id FROM t UNION ALL SELECT id FROM (WITH 1 AS t SELECT id FROM t)"),
    ("expression_alias_named_like_the_table_under_limit", ("t", "t.x > 2", "REMOVE"),
     "WITH 1 AS t SELECT id FROM t ORDER BY id LIMIT 100000"),
]


# ClickHouse's own forms: the strictness before the side of a join, and the
# GROUP BY modifiers under a per-row policy (which filters before grouping;
# an aggregate policy refuses them, as it refuses ROLLUP and CUBE).
CLICKHOUSE_REGRESSIONS += [
    ("semi_left_join_policy_on_the_left", ("t", "t.x > 2", "REMOVE"),
     "SELECT a.id, a.k FROM t AS a SEMI LEFT JOIN u AS b ON a.k = b.k"),
    ("semi_left_join_policy_on_the_right", ("u", "u.x > 2", "REMOVE"),
     "SELECT a.id, a.k FROM t AS a SEMI LEFT JOIN u AS b ON a.k = b.k"),
    ("anti_left_join_policy_on_the_right", ("u", "u.y IS NOT NULL AND u.x < 7", "REMOVE"),
     "SELECT a.id FROM t AS a ANTI LEFT JOIN u AS b ON a.k = b.k"),
    ("semi_right_join_policy_on_the_left", ("t", "t.x > 2", "REMOVE"),
     "SELECT b.id FROM t AS a SEMI RIGHT JOIN u AS b ON a.k = b.k"),
    ("anti_right_join_policy_on_the_left", ("t", "t.x > 2", "REMOVE"),
     "SELECT b.id FROM t AS a ANTI RIGHT JOIN u AS b ON a.k = b.k"),
    ("group_by_with_totals", ("t", "t.x > 2", "REMOVE"),
     "SELECT t.k, sum(t.y) AS s, count(*) AS n FROM t GROUP BY t.k WITH TOTALS"),
    ("group_by_with_rollup", ("t", "t.x > 2", "REMOVE"),
     "SELECT t.k, t.y, count(*) AS n FROM t GROUP BY t.k, t.y WITH ROLLUP"),
    ("group_by_with_cube_and_totals", ("t", "t.k <> 2", "REMOVE"),
     "SELECT t.k, sum(t.x) AS s FROM t GROUP BY t.k WITH CUBE WITH TOTALS"),
]


@pytest.mark.parametrize("name,policy,sql", CLICKHOUSE_REGRESSIONS, ids=[r[0] for r in CLICKHOUSE_REGRESSIONS])
def test_found_faults_stay_fixed_on_clickhouse(name, policy, sql):
    pytest.importorskip("chdb")
    assert fixed_case("clickhouse", policy, sql) == "compared"


# Faults the hunt found where a refusal is the sound answer for now: the
# rewrite must never run with a wrong or missing check.
REFUSED_OR_RIGHT = [
    # A CTE that takes a policed table's name is the CTE in a limited
    # query as in any other: no check of the table's columns on it.
    ("cte_named_like_the_table_under_limit", ("t", "t.k <> 2", "REMOVE"),
     "WITH t AS (SELECT u.id AS o FROM u) SELECT d.o FROM (SELECT c.o FROM t AS c ORDER BY 1 LIMIT 100000) AS d"),
    ("cte_named_like_the_table_limited_body", ("t", "t.k <> 2", "REMOVE"),
     "WITH t AS (SELECT u.id AS o FROM u) SELECT c.o FROM t AS c ORDER BY 1 LIMIT 100000"),
    # A CTE named like the policed table is what an IN subquery reads: the
    # IN rewrite must not treat it as the table.
    ("in_subquery_reads_a_cte_named_like_the_table", ("t", "sum(t.x) > 3", "REMOVE"),
     "WITH t AS (SELECT 1 AS o0 FROM u) SELECT t.o0, d.o0 AS d0 FROM t, (SELECT 8 AS o0 FROM u AS a "
     "WHERE a.y IN (SELECT b.y FROM u AS b, t AS c2 RIGHT JOIN u AS c ON b.k = c.x)) AS d"),
    # One predicate over several sources names one read of each source.
    ("several_sources_outer_join_under_limit", ("t,u", "(t.x > 2) AND (u.y > 1)", "REMOVE"),
     "SELECT a.id, t.k FROM u AS a LEFT JOIN t ON a.id = t.x ORDER BY 1, 2 LIMIT 100000"),
    ("several_sources_one_read_twice", ("t,u", "(t.x > 2) AND (u.y > 1)", "REMOVE"),
     "SELECT a.id FROM u AS a JOIN t ON a.id = t.x JOIN u AS b ON t.k = b.k"),
    # A source read under another source's name would be renamed twice.
    ("several_sources_one_read_under_another_name", ("t,u", "(t.x > 2) AND (u.y > 1)", "REMOVE"),
     "SELECT r.y, u.id AS uid FROM t AS u JOIN u AS r ON u.y = r.x"),
    # An ORDER BY over a column the kill wrap does not return cannot be
    # sorted by outside the wrap.
    ("order_by_a_column_the_kill_wrap_does_not_return", ("t", "t.id >= 0", "KILL"),
     "SELECT a.y FROM t AS a ORDER BY a.x"),
]


@pytest.mark.parametrize("engine,name,policy,sql", on_engines(REFUSED_OR_RIGHT))
def test_found_faults_are_refused_or_right(engine, name, policy, sql, request):
    assert fixed_case(engine, policy, sql, cluster=engine_cluster(engine, request)) in ("compared", "refused")
