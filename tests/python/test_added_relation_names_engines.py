"""The relations and columns that the EXISTS and IN rewrites and the partial
push add beside a statement's own (`exists_subquery`, `in_subquery`, the
IN join's `__quorvel_filter_in_…` columns, `base_query`, `policy_eval`, the
push's constant key, the measured side `vek` of its LIMIT rewrite), the wraps and the columns they add
(`__quorvel_policy_pass`, `__quorvel_kill`) and the hidden columns (a limited
query's, a body's carried argument) take names that the statement and the
catalog spell nowhere. A statement that names its own columns, aliases, relations and
CTEs so is rewritten as the same statement written with a plain name.

Each name is a boolean column of the table flags, true on every row in one
database and false in the other, which is otherwise the same: a rewrite
that read the statement's column in place of its own (or the other way
round) would give rows that differ from the plain statement's in one of
them. Over FAILING (row 7 of orders fails orders.amount > 100, customer x's
amounts sum to 10) and PASSING, under REMOVE of a sum (which the EXISTS and
IN rewrites carry out), KILL, UDF and RELATION UDF, flat, as a CTE and
wrapped, on every engine: the rewrite of each naming returns what the
plain naming's returns, and under KILL that is the oracle's (killed over
FAILING, the statement's own rows over PASSING). A form the rewrite refuses
under the plain name (the partial push of a CTE) is refused under every
name, for the same reason."""

import pytest

from engines import planner as make_planner
from test_action_forms_engines import database as action_database
from test_action_forms_engines import define_judge_groups
from test_kill_nested_limits_engines import ROWS as FAILING
from test_kill_user_wrap_names_engines import Databases as WrapNameDatabases
from test_kill_user_wrap_names_engines import forms, rewrite
from test_kill_wildcards_engines import PASSING
from test_kill_wildcards_engines import engine  # noqa: F401 (the fixture, by the case's engine_name)

veltrane = pytest.importorskip("veltrane")

NAMES = ["exists_subquery", "in_subquery", "base_query", "policy_eval", "__quorvel_filter_in_key_0",
         "__quorvel_filter_in_row_0", "__quorvel_filter_in_metric_0", "__quorvel_filter_in_agg_0",
         "__quorvel_partial_push_key", "vek",
         # and the names of the wraps, the columns they add and the hidden
         # columns, which are spelled nowhere in the statement either
         "__quorvel_policy_pass", "__quorvel_kill", "__quorvel_filter_col_0_amount",
         "__quorvel_filter_policy_0_o_amount"]
PLAIN = "plain_flag"
CATALOG = {"tables": {"orders": {"columns": ["id", "customer", "amount", "region"]},
                      "archive": {"columns": ["id", "customer", "amount", "region"]},
                      "cust": {"columns": ["name", "tier"]},
                      "flags": {"columns": ["id", PLAIN] + NAMES}}}
ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
SUM = ("orders", "sum(orders.amount) > 100", "REMOVE")
ROW_ACTIONS = {"KILL": ("orders", "orders.amount > 100", "KILL"),
               "UDF": ("orders", "orders.amount > 100", "UDF drop_it"),
               "RELATION UDF": ("orders", "orders.amount > 100", "RELATION UDF judge_groups")}
MEDIAN = ("orders", "median(orders.amount) > 100", "REMOVE")

# (name, flat statement with {n} for the name, policies, engines that lack
# its form). The customers of cust are a to e; x, y and the others are
# customers of orders alone.
STATEMENTS = [
    # the join of an EXISTS beside a column, an alias and a relation so named
    ("exists_beside_a_column", "SELECT cu.name, f.{n} AS {n} FROM cust AS cu JOIN flags AS f ON f.id = cu.tier "
     "WHERE EXISTS (SELECT 1 FROM orders AS o WHERE o.customer = cu.name)", [SUM], ()),
    ("exists_in_a_relation_so_named", "SELECT {n}.name FROM cust AS {n} JOIN flags AS f ON f.id = {n}.tier "
     "WHERE f.{n} AND EXISTS (SELECT 1 FROM orders AS o WHERE o.customer = {n}.name)", [SUM], ()),
    # the join of an IN and its columns
    ("in_beside_a_column", "SELECT cu.name, f.{n} AS {n} FROM cust AS cu JOIN flags AS f ON f.id = cu.tier "
     "WHERE cu.name IN (SELECT customer FROM orders)", [SUM], ()),
    ("in_filtered_by_a_column", "SELECT cu.name FROM cust AS cu JOIN flags AS f ON f.id = cu.tier "
     "WHERE f.{n} AND cu.name IN (SELECT o.customer FROM orders AS o)", [SUM], ()),
    ("in_over_a_relation_so_named", "SELECT cu.name, f.{n} FROM cust AS cu JOIN flags AS f ON f.id = cu.tier "
     "WHERE cu.name IN (SELECT {n}.customer FROM orders AS {n})", [SUM], ()),
    ("in_over_a_cte_so_named", "WITH {n} AS (SELECT customer FROM orders) SELECT cu.name, f.{n} FROM cust AS cu "
     "JOIN flags AS f ON f.id = cu.tier WHERE cu.name IN (SELECT customer FROM {n})", [SUM], ()),
    # rows of orders read beside the columns, under every action
    ("rows_beside_a_column", "SELECT o.id, f.{n} AS {n} FROM orders AS o JOIN flags AS f ON f.id = o.id",
     [ROW_ACTIONS["KILL"], ROW_ACTIONS["RELATION UDF"]], ()),
    ("rows_filtered_by_a_column", "SELECT o.amount FROM orders AS o JOIN flags AS f ON f.id = o.id WHERE NOT f.{n} "
     "OR o.id > 0", list(ROW_ACTIONS.values()), ()),
    # a bare read beside the wraps' columns, a limited query's hidden ones
    # and a body's carried argument
    ("rows_read_bare", "SELECT o.amount FROM orders AS o JOIN flags AS f ON f.id = o.id WHERE {n} OR o.id > 0",
     list(ROW_ACTIONS.values()), ()),
    ("limited_rows_read_bare", "SELECT o.id, f.{n} FROM orders AS o JOIN flags AS f ON f.id = o.id "
     "WHERE {n} OR o.id > 0 ORDER BY o.amount LIMIT 3", [ROW_ACTIONS["KILL"]], ()),
    ("grouped_body_read", "SELECT d.region, count(*) AS k FROM (SELECT o.region, f.{n} FROM orders AS o "
     "JOIN flags AS f ON f.id = o.id) AS d WHERE d.{n} OR d.region <> '' GROUP BY d.region", [SUM], ()),
    # a wildcard over the flags, whose listed columns the carried argument's
    # name steps aside from
    ("grouped_body_of_a_wildcard", "SELECT d.region, count(*) AS k FROM (SELECT o.region, f.* FROM orders AS o "
     "JOIN flags AS f ON f.id = o.id) AS d WHERE d.{n} OR d.region <> '' GROUP BY d.region", [SUM], ()),
    # the partial push's CTEs and key (median: DuckDB and ClickHouse)
    ("median_beside_a_column", "SELECT o.region, median(o.amount) AS m, max(f.{n}) AS {n} FROM orders AS o "
     "JOIN flags AS f ON f.id = o.id GROUP BY o.region", [MEDIAN], ("sqlite", "postgres")),
    ("median_of_everything", "SELECT median(o.amount) AS {n}, count(*) AS k FROM orders AS o JOIN flags AS f "
     "ON f.id = o.id WHERE f.{n} OR o.id > 0", [MEDIAN], ("sqlite", "postgres")),
    # the partial push of a LIMIT, whose outer query returns the statement's
    # own outputs by name
    ("median_limited", "SELECT o.region, median(o.amount) AS m, max(f.{n}) AS {n} FROM orders AS o "
     "JOIN flags AS f ON f.id = o.id GROUP BY o.region ORDER BY o.region LIMIT 2", [MEDIAN], ("sqlite", "postgres")),
]


def cases():
    for shape, sql, policies, lacks in STATEMENTS:
        for policy in policies:
            for engine in ENGINES:
                if engine not in lacks:
                    yield pytest.param(engine, policy, sql, id=f"{shape}-{policy[2].split()[0]}-{engine}")


class Databases(WrapNameDatabases):
    """orders (FAILING or PASSING), cust and flags (the flags all true or all
    false) on the engine, each made once."""

    def make(self, orders, flag):
        con = define_judge_groups(action_database(self.engine, orders), self.engine)
        columns = [PLAIN] + NAMES
        con.execute(f"CREATE TABLE flags (id INTEGER, {', '.join(c + ' BOOLEAN' for c in columns)})")
        con.executemany(f"INSERT INTO flags VALUES ({', '.join('?' * (len(columns) + 1))})",
                        [(i,) + (flag,) * len(columns) for i in range(1, 9)])
        return con


@pytest.mark.parametrize("engine_name,policy,template", list(cases()))
def test_a_statement_naming_its_own_things_as_the_added_relations_is_rewritten_as_any_other(
        engine_name, policy, template, engine):
    planner = make_planner(policy, catalog=CATALOG)
    dbs = Databases(engine)
    try:
        for form, plain_sql in forms(template.format(n=PLAIN)).items():
            plain, plain_refusal = rewrite(planner, plain_sql, engine.dialect)
            if plain is None:
                # (refused as the plain naming is, and for its reason)
                for name in NAMES:
                    sql = forms(template.format(n=name))[form]
                    assert rewrite(planner, sql, engine.dialect)[1] == plain_refusal.replace(PLAIN, name), sql
                assert form != "flat", (plain_sql, plain_refusal)
                continue
            if policy[2] == "KILL":
                # the oracle: row 7 reaches every result of these statements
                assert dbs.rows(FAILING, True, plain) == "killed", plain
                assert dbs.rows(PASSING, True, plain) == dbs.rows(PASSING, True, plain_sql), plain
            for name in NAMES:
                sql = forms(template.format(n=name))[form]
                rewritten, refusal = rewrite(planner, sql, engine.dialect)
                assert rewritten is not None, (sql, refusal)
                for orders in (FAILING, PASSING):
                    for flag in (True, False):
                        assert dbs.rows(orders, flag, rewritten) == dbs.rows(orders, flag, plain), (
                            sql, flag, rewritten, plain)
    finally:
        dbs.close()


@pytest.mark.parametrize("engine_name", ["duckdb", "clickhouse"])
def test_the_added_names_step_aside_from_the_names_a_statement_spells(engine_name, engine):
    # (the join partner of an EXISTS, that of an IN and its columns, the
    # partial push's CTEs: each under the first name the statement spells
    # nowhere)
    for policy, sql, added in [
        (SUM, "SELECT cu.name, 1 AS exists_subquery FROM cust AS cu WHERE EXISTS "
              "(SELECT 1 FROM orders AS o WHERE o.customer = cu.name)", "exists_subquery_2"),
        (SUM, "SELECT cu.name, f.__quorvel_filter_in_key_0 FROM cust AS cu JOIN flags AS f ON f.id = cu.tier "
              "WHERE cu.name IN (SELECT customer FROM orders)", "__quorvel_filter_in_key_0_2"),
        (MEDIAN, "SELECT region, median(amount) AS policy_eval FROM orders GROUP BY region", "policy_eval_2"),
    ]:
        rewritten = make_planner(policy, catalog={"tables": {k: v for k, v in CATALOG["tables"].items()
                                                             if k != "flags"} | {"flags": {"columns": ["id"]}}}
                                 ).transform_registered(sql, dialect=engine.dialect)
        assert added in rewritten, rewritten


@pytest.mark.parametrize("engine_name", ["duckdb", "clickhouse"])
@pytest.mark.parametrize("name", ["m", "vek", "__quorvel_filter_own"])
def test_the_push_of_a_limit_returns_every_output_of_the_statement(engine_name, name, engine):
    # (its outer query returns the statement's own outputs by name, one named
    # like the hidden columns or like the measured side included; customer
    # x's median fails, so the limit then takes c in its place)
    sql = f"SELECT customer, median(amount) AS {name}, count(*) AS k FROM orders GROUP BY customer"
    planner = make_planner(MEDIAN, catalog=CATALOG)
    if engine_name == "clickhouse" and name.startswith("__quorvel_filter_"):
        # (ClickHouse would read such an alias in place of a hidden column)
        with pytest.raises(veltrane.QuorvelRewriteError, match="rename the alias"):
            planner.transform_registered(sql + " ORDER BY customer DESC LIMIT 2", dialect=engine.dialect)
        return
    rewritten = planner.transform_registered(sql + " ORDER BY customer DESC LIMIT 2", dialect=engine.dialect)
    con = action_database(engine, FAILING)
    try:
        got = sorted(tuple(r) for r in con.execute(rewritten).fetchall())
        want = sorted(tuple(r) for r in con.execute(
            sql + " HAVING median(amount) > 100 ORDER BY customer DESC LIMIT 2").fetchall())
        assert got == want and len(want) == 2 and len(want[0]) == 3, rewritten
    finally:
        con.close()
