"""A statement may name its own derived tables, CTEs and columns as the
rewrite names the wraps and columns it makes (`__quorvel_kill`,
`__quorvel_tuple_resolution`, `__quorvel_policy_pass`). The rewrite knows its
own wraps by what it made, never by those names, so a statement written with
them is rewritten as the same statement written with any other name.

Each shape below reads row 7 of orders. Under a per-row KILL
(orders.amount > 100) and a group KILL (min(orders.amount) > 50), row 7
fails in the first database and passes in the second: the rewrite of every
naming must kill over the first and return what the statement as written
returns over the second, on every engine; a naming is refused exactly when
the plain one is. (An output column under the name of the wrap's pass
column, or on ClickHouse of a relation the rewrite adds, is still refused:
expected failures.)"""

import pytest

from test_kill_nested_limits_engines import ROWS as FAILING
from test_kill_nested_limits_engines import outcome
from test_kill_wildcards_engines import PASSING
from test_kill_wildcards_engines import engine  # noqa: F401 (the fixture, by the case's engine_name)
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")

# the plain name first: the others must behave as it does
NAMES = ["w", "__quorvel_kill", "__quorvel_tuple_resolution", "__quorvel_policy_pass"]

# (name, statement with {n} for the name, engines that lack its form). A
# statement that reads such a name as a column or qualifier is refused
# whatever declares it, so these read the named relations by their stars.
SHAPES = [
    # the outer form of the kill wrap itself
    ("star_of_a_derived_table", "SELECT * FROM (SELECT id, amount FROM orders) AS {n}", ()),
    ("star_of_a_derived_table_sorted", "SELECT * FROM (SELECT id, amount FROM orders) AS {n} ORDER BY amount DESC", ()),
    ("star_of_a_derived_table_limited", "SELECT * FROM (SELECT id, amount FROM orders WHERE id > 2) AS {n} "
     "ORDER BY amount LIMIT 1", ()),
    ("star_of_a_derived_table_sorted_by_position", "SELECT * FROM (SELECT amount, id FROM orders) AS {n} "
     "ORDER BY 2 DESC", ()),
    # the wrap's whole form: one CTE, read column by column
    ("wrap_look_alike", "SELECT * FROM (WITH t1 AS (SELECT id, amount FROM orders) SELECT t1.id, t1.amount "
     "FROM t1) AS {n} ORDER BY id", ()),
    ("wrap_look_alike_with_a_literal", "SELECT * FROM (WITH t1 AS (SELECT id, 'x' AS tag FROM orders) "
     "SELECT t1.id, t1.tag FROM t1) AS {n}", ()),
    ("wrap_look_alike_grouped", "SELECT * FROM (WITH t1 AS (SELECT region, min(amount) AS low FROM orders "
     "GROUP BY region) SELECT t1.region, t1.low FROM t1) AS {n} ORDER BY region", ()),
    ("derived_table_grouped", "SELECT region, count(*) AS n FROM (SELECT region, amount FROM orders) AS {n} "
     "GROUP BY region", ()),
    ("cte_star", "WITH {n} AS (SELECT id, amount FROM orders) SELECT * FROM {n} ORDER BY amount", ()),
    ("cte_grouped", "WITH {n} AS (SELECT region, amount FROM orders) SELECT region, max(amount) AS top FROM {n} "
     "GROUP BY region", ()),
    ("column", "SELECT id, amount AS {n} FROM orders ORDER BY id", ()),
    ("column_of_a_derived_table", "SELECT * FROM (SELECT id, amount AS {n} FROM orders) AS d ORDER BY 2", ()),
    ("in_subquery", "SELECT id FROM orders WHERE id IN (SELECT * FROM (WITH t1 AS (SELECT id FROM orders) "
     "SELECT t1.id FROM t1) AS {n})", ()),
    ("exists", "SELECT 1 AS one WHERE EXISTS (SELECT * FROM (SELECT id FROM orders WHERE id = 7) AS {n})",
     ("clickhouse",)),
    ("insert", "INSERT INTO archive SELECT * FROM (SELECT * FROM orders WHERE id > 2) AS {n}", ()),
]
POLICIES = {"per_row": "orders.amount > 100", "group": "min(orders.amount) > 50"}
ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
# Output columns the rewrite still refuses under these names: the kill wrap
# adds its pass column under its own name beside the statement's outputs,
# and on ClickHouse an alias named as a relation the rewrite adds would be
# read in its place.
COLUMN_SHAPES = {"column", "column_of_a_derived_table"}
REFUSED_COLUMNS = {"__quorvel_policy_pass": set(ENGINES), "__quorvel_kill": {"clickhouse"},
                   "__quorvel_tuple_resolution": {"clickhouse"}}


def cases():
    for shape, sql, lacks in SHAPES:
        for policy in POLICIES:
            for engine in ENGINES:
                if engine in lacks:
                    continue
                refused = tuple(n for n in NAMES if shape in COLUMN_SHAPES and engine in REFUSED_COLUMNS.get(n, ()))
                yield pytest.param(engine, policy, sql, tuple(n for n in NAMES if n not in refused),
                                   id=f"{shape}-{policy}-{engine}")
                for name in refused:
                    yield pytest.param(engine, policy, sql, (name,), id=f"{shape}-{policy}-{engine}-{name}",
                                       marks=pytest.mark.xfail(strict=True, reason="an output column named as the "
                                                               "rewrite names its own is refused"))


def rewrite(planner, sql, dialect):
    try:
        return planner.transform_registered(sql, dialect=dialect), None
    except veltrane.QuorvelRewriteError as error:
        return None, str(error)


@pytest.mark.parametrize("engine_name,policy,shape,names", list(cases()))
def test_a_statement_naming_things_as_the_rewrite_does_is_rewritten_as_any_other(engine_name, policy, shape, names,
                                                                                   engine):
    planner = make_planner(("orders", POLICIES[policy], "KILL"))
    plain, plain_refusal = rewrite(planner, shape.format(n=NAMES[0]), engine.dialect)
    for name in names:
        sql = shape.format(n=name)
        rewritten, refusal = rewrite(planner, sql, engine.dialect)
        if plain is None:
            assert refusal == plain_refusal.replace(f"'{NAMES[0]}'", f"'{name}'"), (sql, refusal)
            continue
        assert rewritten is not None, (sql, refusal)
        assert outcome(engine, FAILING, rewritten) == "killed", (sql, rewritten)
        assert outcome(engine, PASSING, rewritten) == outcome(engine, PASSING, sql), (sql, rewritten)
