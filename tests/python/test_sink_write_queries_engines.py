"""Writes into a policy's sink that read its source through a query: the
scalar subqueries of UPDATE's SET, the IN and EXISTS tests of its WHERE, a
derived table of its FROM, MERGE's USING query and the subqueries of its
clauses, and INSERT's VALUES beside them. The policy (sources [t], sink
sink) governs what these statements write; they are judged on DuckDB,
SQLite and PostgreSQL: the rewritten write over all rows leaves the sink as
the original write leaves it over a copy of the data without t's violating
rows. A sink policy that reads the written row has no form inside such a
query and is refused there."""

import json
import random

import pytest

from policy_hunt import Engine, Table, draw_rows, load, written_rows
from test_random_policy_oracle import engine_cluster

pytest.importorskip("veltrane")

SINK_ROWS = [(i, i % 3, None if i % 4 == 0 else i) for i in range(-1, 13)]

# (name, engines, write): each reads t through a query.
WRITES = [
    ("update_set_scalar", "duckdb sqlite postgres", "UPDATE sink SET b = (SELECT min(t.x) FROM t)"),
    ("update_set_scalar_bare", "duckdb sqlite postgres", "UPDATE sink SET b = (SELECT max(x) FROM t)"),
    ("update_set_correlated", "duckdb sqlite postgres",
     "UPDATE sink SET b = (SELECT max(t.y) FROM t WHERE t.id = sink.a)"),
    ("update_set_correlated_alias", "duckdb postgres",
     "UPDATE sink AS w SET b = (SELECT max(o.y) FROM t AS o WHERE o.id = w.a)"),
    ("update_set_two_columns", "duckdb sqlite postgres",
     "UPDATE sink SET b = (SELECT count(*) FROM t WHERE t.k = sink.b), c = (SELECT sum(t.y) FROM t)"),
    ("update_set_in_case", "duckdb sqlite postgres",
     "UPDATE sink SET c = CASE WHEN a IN (SELECT t.k FROM t) THEN 1 ELSE 0 END"),
    ("update_where_in", "duckdb sqlite postgres", "UPDATE sink SET c = 1 WHERE a IN (SELECT t.k FROM t)"),
    ("update_where_not_in", "duckdb sqlite postgres",
     "UPDATE sink SET c = 2 WHERE a NOT IN (SELECT t.k FROM t WHERE t.k IS NOT NULL)"),
    ("update_where_exists", "duckdb sqlite postgres",
     "UPDATE sink SET c = 3 WHERE EXISTS (SELECT 1 FROM t WHERE t.id = sink.a AND t.y > 1)"),
    ("update_where_not_exists", "duckdb sqlite postgres",
     "UPDATE sink SET c = 4 WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.id = sink.a)"),
    ("update_where_scalar", "duckdb sqlite postgres",
     "UPDATE sink SET c = 5 WHERE b < (SELECT avg(t.x) FROM t)"),
    ("update_set_and_where", "duckdb sqlite postgres",
     "UPDATE sink SET b = (SELECT min(t.y) FROM t WHERE t.k = sink.b) WHERE a IN (SELECT t.id FROM t)"),
    ("update_from_derived", "duckdb sqlite postgres",
     "UPDATE sink SET b = s.m FROM (SELECT t.k, max(t.x) AS m FROM t GROUP BY t.k) AS s WHERE sink.a = s.k"),
    ("update_from_derived_in", "duckdb sqlite postgres",
     "UPDATE sink SET b = u.x FROM u WHERE sink.a = u.id AND u.k IN (SELECT t.k FROM t)"),
    ("merge_using_query", "duckdb postgres",
     "MERGE INTO sink USING (SELECT t.id, t.x FROM t) AS s ON sink.a = s.id "
     "WHEN MATCHED THEN UPDATE SET b = s.x WHEN NOT MATCHED THEN INSERT VALUES (s.id + 100, s.x, 0)"),
    ("merge_using_in", "duckdb postgres",
     "MERGE INTO sink AS m USING (SELECT u.id FROM u WHERE u.k IN (SELECT t.k FROM t)) AS s ON m.a = s.id "
     "WHEN MATCHED THEN UPDATE SET c = 7"),
    ("merge_clause_scalar", "duckdb postgres",
     "MERGE INTO sink AS m USING (SELECT u.id FROM u) AS s ON m.a = s.id "
     "WHEN MATCHED THEN UPDATE SET b = (SELECT min(t.x) FROM t)"),
    ("merge_clause_condition", "duckdb postgres",
     "MERGE INTO sink AS m USING (SELECT u.id, u.x FROM u) AS s ON m.a = s.id "
     "WHEN MATCHED AND EXISTS (SELECT 1 FROM t WHERE t.id = s.id) THEN UPDATE SET b = s.x"),
    ("insert_values_scalar", "duckdb sqlite postgres", "INSERT INTO sink VALUES (50, (SELECT min(t.x) FROM t), 0)"),
    # t read only in a CTE, a derived table or a subquery of the source
    ("insert_select_cte", "duckdb sqlite postgres",
     "INSERT INTO sink WITH c AS (SELECT t.id, t.x, t.y FROM t) SELECT c.id, c.x, c.y FROM c"),
    ("insert_select_derived", "duckdb sqlite postgres",
     "INSERT INTO sink SELECT d.id, d.x, 0 FROM (SELECT t.id, t.x FROM t) AS d"),
    ("insert_select_u_where_in_t", "duckdb sqlite postgres",
     "INSERT INTO sink SELECT u.id, u.x, u.y FROM u WHERE u.k IN (SELECT t.k FROM t)"),
    ("update_where_in_cte", "duckdb sqlite postgres",
     "UPDATE sink SET c = 6 WHERE a IN (WITH c AS (SELECT t.k FROM t) SELECT c.k FROM c)"),
    # the sink named with its schema
    ("insert_select_schema_qualified", "duckdb sqlite", "INSERT INTO main.sink SELECT t.id, t.x, t.y FROM t"),
    ("update_set_scalar_schema_qualified", "duckdb sqlite", "UPDATE main.sink SET b = (SELECT min(t.x) FROM t)"),
]

# (name, constraint, the per-row condition of the rows it keeps, the writes
# it judges: a constraint over an aggregate judges the rows of a query that
# aggregates t as one group, which the row oracle does not model)
POLICIES = [
    ("row", "t.x > 2", "t.x > 2", None),
    ("row_two_columns", "t.y IS NOT NULL AND t.x < 7", "t.y IS NOT NULL AND t.x < 7", None),
    ("aggregate", "max(t.y) >= 4", "t.y >= 4",
     {"update_where_in", "update_where_not_in", "update_where_exists", "update_where_not_exists",
      "update_set_in_case", "update_from_derived_in", "merge_using_query", "merge_using_in",
      "merge_clause_condition"}),
]


def sink_connection(engine, tables, filters=None):
    con = engine.connect()
    load(con, tables, filters)
    con.execute("CREATE TABLE sink (a INTEGER, b INTEGER, c INTEGER)")
    con.executemany("INSERT INTO sink VALUES (?, ?, ?)", SINK_ROWS)
    return con


def write_faults(engine_name, cluster, catalog):
    import veltrane

    engine = Engine(engine_name, cluster)
    tables = [Table(name, draw_rows(random.Random(5), 12)) for name in ("t", "u")]
    faults = []
    for policy_name, constraint, form, judged in POLICIES:
        planner = veltrane.PyPlanner()
        planner.register_policy_specs(json.dumps([{"sources": ["t"], "sink": "sink", "constraint": constraint,
                                                   "on_fail": "REMOVE"}]))
        if catalog:
            planner.sync_catalog(json.dumps({"tables": {"t": {"columns": ["id", "k", "x", "y"]},
                                                        "u": {"columns": ["id", "k", "x", "y"]},
                                                        "sink": {"columns": ["a", "b", "c"]}}}))
        for name, engines, sql in WRITES:
            if engine_name not in engines.split() or (judged is not None and name not in judged):
                continue
            try:
                rewritten = planner.transform_registered(sql, dialect=engine.dialect)
            except veltrane.QuorvelRewriteError as error:
                faults.append((policy_name, name, "refused", str(error)))
                continue
            passing = sink_connection(engine, tables, {"t": form})
            full = sink_connection(engine, tables)
            try:
                passing.execute(sql)
                want = written_rows(passing, "sink", engine.errors)
                full.execute(rewritten)
                got = written_rows(full, "sink", engine.errors)
            except engine.errors as error:
                faults.append((policy_name, name, rewritten, str(error).splitlines()[0]))
                continue
            finally:
                passing.close()
                full.close()
            if got != want:
                faults.append((policy_name, name, rewritten, got[1][:4], want[1][:4]))
    engine.close()
    return faults


@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "postgres"])
@pytest.mark.parametrize("catalog", [False, True], ids=["no_catalog", "catalog"])
def test_sink_writes_through_queries_keep_the_policy(engine, catalog, request):
    faults = write_faults(engine, engine_cluster(engine, request), catalog)
    assert not faults, faults[:3]


# A sink policy that reads the written row (the sink's columns, under its
# name or its alias): inside a query of an UPDATE or MERGE no written value
# is named, so the statement is refused; the same write without the query
# keeps its rewrite.
READS_WRITTEN_ROW = [
    ({"constraint": "max(t.x) > sink.b"}, "UPDATE sink SET b = (SELECT min(t.x) FROM t)"),
    ({"constraint": "max(t.x) > w.b", "sink_alias": "w"}, "UPDATE sink SET c = 1 WHERE a IN (SELECT t.k FROM t)"),
    ({"constraint": "max(t.x) > SINK.b"},
     "MERGE INTO sink USING (SELECT t.id, t.x FROM t) AS s ON sink.a = s.id WHEN MATCHED THEN UPDATE SET b = s.x"),
    ({"constraint": "t.x > 2", "on_fail": "UI"}, "UPDATE sink SET b = (SELECT min(t.x) FROM t)"),
    ({"constraint": "t.x > 2", "on_fail": "RELATION UDF f"},
     "MERGE INTO sink USING (SELECT t.id, t.x FROM t) AS s ON sink.a = s.id WHEN MATCHED THEN UPDATE SET b = s.x"),
]


@pytest.mark.parametrize("policy,sql", READS_WRITTEN_ROW)
def test_sink_policies_without_a_form_in_write_queries_are_refused(policy, sql):
    import veltrane

    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "sink": "sink", "on_fail": "REMOVE", **policy}]))
    with pytest.raises(veltrane.QuorvelRewriteError) as raised:
        planner.transform_registered(sql)
    assert raised.value.kind == "unsupported_statement"


# A sink policy over the written row's columns, the sink named with or
# without its schema, quoted or not: the rows written are those whose written
# value passes.
@pytest.mark.parametrize("engine_name,write", [
    ("duckdb", "INSERT INTO {} SELECT t.id, t.x, t.y FROM t"),
    ("sqlite", "INSERT INTO {} SELECT t.id, t.x, t.y FROM t"),
    # BY NAME sets the columns the source's names say, in any order
    ("duckdb", "INSERT INTO {} BY NAME SELECT t.y AS c, t.id AS a, t.x AS b FROM t"),
])
@pytest.mark.parametrize("target", ["sink", "main.sink", '"main"."sink"', "MAIN.SINK"])
@pytest.mark.parametrize("constraint", ["sink.b > 2", "main.sink.b > 2"])
def test_a_sink_check_of_the_written_row_under_every_name_of_the_sink(engine_name, write, target, constraint):
    import veltrane

    engine = Engine(engine_name, None)
    tables = [Table(name, draw_rows(random.Random(5), 12)) for name in ("t", "u")]
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "sink": "sink", "constraint": constraint,
                                               "on_fail": "REMOVE"}]))
    planner.sync_catalog(json.dumps({"tables": {"t": {"columns": ["id", "k", "x", "y"]},
                                                "sink": {"columns": ["a", "b", "c"]}}}))
    sql = write.format(target)
    rewritten = planner.transform_registered(sql, dialect=engine.dialect)
    full, passing = sink_connection(engine, tables), sink_connection(engine, tables, {"t": "t.x > 2"})
    try:
        passing.execute(sql)
        full.execute(rewritten)
        assert written_rows(full, "sink", engine.errors) == written_rows(passing, "sink", engine.errors), rewritten
    finally:
        full.close()
        passing.close()
        engine.close()


# Writes into the sink that read none of the policy's sources are not the
# policy's: every write form comes back as written, in each dialect that has
# it. (Those that read t anywhere are judged above.)
WRITES_WITHOUT_SOURCE = [
    ("duckdb sqlite postgres", "INSERT INTO sink VALUES (1, 2, 3)"),
    ("duckdb sqlite postgres", "INSERT INTO sink (a, b) VALUES (1, 2), (4, NULL)"),
    ("duckdb sqlite postgres", "INSERT INTO sink SELECT u.id, u.x, u.y FROM u"),
    ("duckdb sqlite postgres", "INSERT INTO sink WITH c AS (SELECT u.id, u.x FROM u) SELECT c.id, c.x, 0 FROM c"),
    ("duckdb sqlite postgres", "INSERT INTO sink SELECT u.id, u.x, 0 FROM u WHERE u.k IN (SELECT u.id FROM u)"),
    ("sqlite postgres", "INSERT INTO sink DEFAULT VALUES"),
    ("duckdb sqlite postgres", "UPDATE sink SET b = 1"),
    ("duckdb sqlite postgres", "UPDATE sink SET b = (SELECT max(u.x) FROM u) WHERE a > 3"),
    ("duckdb sqlite postgres", "UPDATE sink SET b = u.x FROM u WHERE sink.a = u.id"),
    ("duckdb postgres", "MERGE INTO sink USING u ON sink.a = u.id WHEN MATCHED THEN UPDATE SET b = u.x"),
    ("duckdb postgres", "MERGE INTO sink USING (SELECT u.id, u.x FROM u) AS s ON sink.a = s.id "
                        "WHEN NOT MATCHED THEN INSERT VALUES (s.id + 100, s.x, 0)"),
    ("duckdb sqlite postgres", "DELETE FROM sink WHERE a > 3"),
]


@pytest.mark.parametrize("dialect", ["duckdb", "sqlite", "postgres"])
@pytest.mark.parametrize("constraint", ["_OUTPUT_.b > 10", "t.x > 2", "max(t.y) >= 4"])
def test_a_write_into_the_sink_that_reads_no_source_comes_back_as_written(dialect, constraint):
    import veltrane

    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "sink": "sink", "constraint": constraint,
                                               "on_fail": "REMOVE"}]))
    for engines, sql in WRITES_WITHOUT_SOURCE:
        if dialect in engines.split():
            assert planner.transform_registered(sql, dialect=dialect) == sql
