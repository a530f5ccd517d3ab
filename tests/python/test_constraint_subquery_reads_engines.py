"""A constraint's own subquery reads its tables whole, kept on purpose: a
policy on s1 whose constraint asks EXISTS (SELECT 1 FROM s2 ...) beside a
policy that hides rows of s2 shows the s1 rows that only hidden s2 rows
vouch for, where the statement's own reads of s2 see none of them. (The
policy's author writes both; a lookup table a check reads must not change
the check's meaning when it gets a policy of its own.) Pinned on DuckDB,
SQLite, PostgreSQL and ClickHouse, so that it changes only on purpose."""

import json

import pytest

from test_action_combinations_engines import engine  # noqa: F401 (the fixture)

veltrane = pytest.importorskip("veltrane")

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
POLICIES = [{"sources": ["s1"], "constraint": "EXISTS (SELECT 1 FROM s2 WHERE s2.x = s1.a)", "on_fail": "REMOVE"},
            {"sources": ["s2"], "constraint": "s2.visible = 1", "on_fail": "REMOVE"}]
S1 = [(1,), (2,), (3,)]
# s2 row x = 2 is hidden; HIDDEN_OTHER differs from it only in hidden rows
S2 = [(1, 1), (2, 0)]
HIDDEN_OTHER = [(1, 1), (3, 0)]


def rows(engine, sql, s2):
    con = engine.connect()
    try:
        con.execute("CREATE TABLE s1 (a INTEGER)")
        con.execute("CREATE TABLE s2 (x INTEGER, visible INTEGER)")
        con.executemany("INSERT INTO s1 VALUES (?)", S1)
        con.executemany("INSERT INTO s2 VALUES (?, ?)", s2)
        return sorted(str(r[0]) for r in con.execute(sql).fetchall())
    finally:
        con.close()


@pytest.mark.parametrize("engine_name", ENGINES)
def test_a_constraint_subquery_reads_a_policed_table_whole(engine_name, engine):
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps(POLICIES))

    def run(sql, s2):
        return rows(engine, planner.transform_registered(sql, dialect=engine.dialect), s2)

    # the statement's own read of s2 sees only the visible row
    assert run("SELECT s2.x FROM s2", S2) == ["1"]
    assert run("SELECT s1.a FROM s1 WHERE EXISTS (SELECT 1 FROM s2 WHERE s2.x = s1.a)", S2) == ["1"]
    # the check of s1 reads s2 whole: a = 2 is vouched for by the hidden row
    assert run("SELECT s1.a FROM s1", S2) == ["1", "2"]
    # two databases that differ only in hidden s2 rows give different rows
    assert run("SELECT s1.a FROM s1", HIDDEN_OTHER) == ["1", "3"]
