"""INSERT output policies and dimension policies end to end through PyPlanner,
judged by the engines that run the SQL it returns.

An INSERT whose rows an aggregating CTE computes is checked, under its output
KILL, UDF and RELATION UDF policies, over the terms that CTE carries: the KILL
fires exactly when some written group fails count(DISTINCT ...) = 1 or its
arbitrary(...) comparison with the written value, the statement stays an
INSERT, and the target holds exactly the rows the oracle expects (all the
source rows, or none). Policies with a sink map `_OUTPUT_` and sink
references onto the written values, through INSERT column lists, wildcards
and UPDATE tuple assignments; the target is read after the run. Dimension
policies join their dimensions and report it in the statement summary's
warnings. What cannot be made sound is refused, never left unapplied."""

import json
import sqlite3

import pytest

from engines import output as pg_output, planner as make_planner, POSTGRES_KILL, sqlite_kill
from test_output_dimensions_duckdb import (CATALOG, CUSTOMER_RISK, ORDERS, REPORT_INSERT, REPORT_POLICY, REPORT_SOURCE,
                                           RISK_PASSES, SINGLE_CUSTOMER_REGIONS, connect, policy, rows,
                                           warning_codes)

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

REFUSAL_KINDS = ("unsupported_statement", "unsupported_policy_combination")


def planner_for(policies):
    return make_planner(*policies, catalog=CATALOG)


def transform(policies, sql):
    return planner_for(policies).transform_query(sql)


def refusal(policies, sql):
    with pytest.raises(veltrane.QuorvelRewriteError) as caught:
        transform(policies, sql)
    assert caught.value.kind in REFUSAL_KINDS, (caught.value.kind, str(caught.value))
    return str(caught.value)


def orders_con(where):
    con = connect()
    con.execute(f"CREATE OR REPLACE TABLE orders AS SELECT * FROM all_orders WHERE {where}")
    return con


def groups_failing(con, condition):
    """The written groups (regions) for which `condition` over the group's
    orders is not true."""
    return con.execute(
        f"SELECT count(*) FROM (SELECT region FROM orders GROUP BY region HAVING NOT coalesce({condition}, false))"
    ).fetchone()[0]


# Per-group conditions that the output policies below check, in DuckDB terms.
SINGLE_CUSTOMER = "count(DISTINCT customer_id) = 1"
SINGLE_SIGN = "count(DISTINCT amount > 0) = 1"

# Data sets: every order (groups fail), regions with one customer only (all
# pass), and one region failing among passing ones.
DATA = {
    "all": "TRUE",
    "single": SINGLE_CUSTOMER_REGIONS,
    "one_failing": f"{SINGLE_CUSTOMER_REGIONS} OR region = 'US'",
}

THROUGH_COLUMNS = (
    "INSERT INTO region_report (region, total) WITH base AS (SELECT * FROM orders), agg AS (SELECT "
    "orders.region AS r, sum(orders.amount) AS t FROM base AS orders GROUP BY orders.region) SELECT r, t FROM agg")
NESTED_BASE = (
    "INSERT INTO region_report WITH raw AS (SELECT * FROM orders), base AS (SELECT id, customer_id, amount, region "
    "FROM raw), agg AS (SELECT orders.region AS region, sum(orders.amount) AS total FROM base AS orders GROUP BY "
    "orders.region) "
    "SELECT region, total FROM agg WHERE total > 0")

# (policies, INSERT, the per-group condition every written group must meet)
KILL_CASES = [
    ([policy(REPORT_POLICY, "KILL", sink="region_report")], REPORT_INSERT, SINGLE_CUSTOMER),
    # No sink: `_OUTPUT_` alone speaks about the written rows.
    ([policy(REPORT_POLICY, "KILL")], REPORT_INSERT, SINGLE_CUSTOMER),
    # The sink by its name, through the INSERT's column list.
    ([policy("count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = region_report.region", "KILL",
             sink="region_report")], THROUGH_COLUMNS, SINGLE_CUSTOMER),
    # `_OUTPUT_` through the column list as well.
    ([policy(REPORT_POLICY, "KILL")], THROUGH_COLUMNS, SINGLE_CUSTOMER),
    # Two policies with terms of their own: each checks its own.
    ([policy(REPORT_POLICY, "KILL", sink="region_report"),
      policy("count(DISTINCT orders.amount > 0) = 1 AND arbitrary(orders.region) = _OUTPUT_.region", "KILL")],
     REPORT_INSERT, f"{SINGLE_CUSTOMER} AND {SINGLE_SIGN}"),
    # The policy that reads amount signs alone, against data that fails the
    # other one: only its own term may decide.
    ([policy("count(DISTINCT orders.amount > 0) = 1 AND arbitrary(orders.region) = _OUTPUT_.region", "KILL")],
     REPORT_INSERT, SINGLE_SIGN),
    # The source reached through two CTEs, the main SELECT filtering.
    ([policy(REPORT_POLICY, "KILL")], NESTED_BASE, SINGLE_CUSTOMER),
    # Subqueries that read the source inside the aggregation CTE and in the
    # main SELECT: the terms go to the CTE's own SELECT only, and the check
    # to the main SELECT only.
    ([policy(REPORT_POLICY, "KILL", sink="region_report")],
     REPORT_INSERT.replace("GROUP BY orders.region", "WHERE orders.amount < (SELECT max(amount) + 1 FROM orders) "
                           "GROUP BY orders.region") + " WHERE total > (SELECT min(amount) FROM orders)",
     SINGLE_CUSTOMER),
    # The source read under an outer join inside the CTEs (that may
    # null-extend it): the output check stays in the main SELECT, none at the
    # read.
    ([policy(REPORT_POLICY, "KILL")],
     REPORT_INSERT.replace("base AS (SELECT * FROM orders)",
                           "base AS (SELECT orders.* FROM orders FULL JOIN regions ON regions.id = orders.id)"),
     SINGLE_CUSTOMER),
    # A limited subquery in the main SELECT: limited first, without the
    # output check, which stays in the main SELECT.
    ([policy(REPORT_POLICY, "KILL")],
     REPORT_INSERT + " WHERE region IN (SELECT region FROM orders ORDER BY id LIMIT 10)", SINGLE_CUSTOMER),
]


@pytest.mark.parametrize("policies,sql,condition", KILL_CASES)
@pytest.mark.parametrize("data", sorted(DATA))
def test_output_kill_fires_exactly_when_a_written_group_fails(policies, sql, condition, data):
    rewritten = transform(policies, sql)
    assert rewritten.startswith("INSERT INTO region_report"), rewritten
    assert "__quorvel_count_distinct_one" in rewritten, rewritten
    con = orders_con(DATA[data])
    source = sql[sql.index(" WITH "):]
    expected = rows(con, source)
    if groups_failing(con, condition):
        with pytest.raises(duckdb.Error, match="policy violated"):
            con.execute(rewritten)
        assert rows(con, "SELECT * FROM region_report") == []
    else:
        con.execute(rewritten)
        assert rows(con, "SELECT * FROM region_report") == expected, rewritten
        assert expected


def test_output_kill_summary_and_statement_kind():
    planner = planner_for([policy(REPORT_POLICY, "KILL", sink="region_report")])
    rewritten = planner.transform_query(REPORT_INSERT)
    assert rewritten.startswith("INSERT INTO region_report")
    # The hidden terms are computed in the aggregation CTE only.
    agg = rewritten[rewritten.index("agg AS"):rewritten.rindex(") SELECT")]
    assert "count(DISTINCT orders.customer_id) = 1 AS __quorvel_count_distinct_one" in agg, rewritten
    assert "arbitrary(orders.region) AS __quorvel_arbitrary_region" in agg, rewritten
    base = rewritten[rewritten.index("base AS"):rewritten.index("agg AS")]
    assert "__quorvel" not in base, rewritten
    assert planner.last_statement_rewrite_summary().applicable_policies >= 1


def relation_con(where):
    con = orders_con(where)
    # The function sees the batch flag: it lets the rows through only when no
    # written row violates.
    con.execute("CREATE MACRO pass_clean(v) AS NOT coalesce(v, true)")
    con.execute("CREATE MACRO mark_row(ok) AS error('policy violated')")
    return con


@pytest.mark.parametrize("data", sorted(DATA))
def test_output_relation_udf_writes_all_rows_or_none(data):
    rewritten = transform([policy(REPORT_POLICY, "RELATION UDF pass_clean", sink="region_report")], REPORT_INSERT)
    assert rewritten.startswith("INSERT INTO region_report"), rewritten
    con = relation_con(DATA[data])
    expected = [] if groups_failing(con, SINGLE_CUSTOMER) else rows(con, REPORT_SOURCE)
    con.execute(rewritten)
    assert rows(con, "SELECT * FROM region_report") == expected, rewritten


@pytest.mark.parametrize("data", sorted(DATA))
def test_output_udf_replaces_the_rows_of_failing_groups(data):
    rewritten = transform([policy(REPORT_POLICY, "UDF fix_row", sink="region_report")], REPORT_INSERT)
    assert rewritten.startswith("INSERT INTO region_report"), rewritten
    con = orders_con(DATA[data])
    con.execute("CREATE MACRO fix_row(r, t) AS {'region': r, 'total': -1}")
    failing = {r for (r,) in con.execute(
        f"SELECT region FROM orders GROUP BY region HAVING NOT coalesce({SINGLE_CUSTOMER}, false)").fetchall()}
    expected = sorted(((r, -1 if r in failing else t) for (r, t) in rows(con, REPORT_SOURCE)), key=repr)
    con.execute(rewritten)
    assert rows(con, "SELECT * FROM region_report") == expected, rewritten


REFUSED_INSERTS = [
    # Two policies whose terms need different aggregation CTEs.
    ([policy(REPORT_POLICY, "KILL"),
      {"sources": ["customers"], "on_fail": "KILL",
       "constraint": "count(DISTINCT customers.risk) = 1 AND arbitrary(customers.segment) = _OUTPUT_.region"}],
     "INSERT INTO region_report WITH base AS (SELECT * FROM orders), cbase AS (SELECT * FROM customers), agg AS "
     "(SELECT orders.region AS region, sum(orders.amount) AS total FROM base AS orders GROUP BY orders.region), "
     "agg2 AS (SELECT customers.segment AS region, count(*) AS total FROM cbase AS customers GROUP BY "
     "customers.segment) SELECT agg.region, agg2.total FROM agg JOIN agg2 ON agg.region = agg2.region",
     "different aggregation CTEs"),
    # A wildcard would write the hidden columns.
    ([policy(REPORT_POLICY, "KILL")],
     REPORT_INSERT.replace("SELECT region, total FROM agg", "SELECT * FROM agg"), "wildcard"),
    # A limit would choose the rows after their check.
    ([policy(REPORT_POLICY, "KILL")], REPORT_INSERT + " LIMIT 2", "LIMIT"),
    # A term the CTE cannot carry.
    ([policy("count(DISTINCT orders.customer_id) = 1 AND coalesce(arbitrary(orders.region), '') = _OUTPUT_.region",
             "KILL")], REPORT_INSERT, "aggregate terms"),
    # An item of the CTE under a hidden name computing something else.
    ([policy(REPORT_POLICY, "KILL")],
     REPORT_INSERT.replace("sum(orders.amount) AS total", "sum(orders.amount) AS total, TRUE AS "
                           "__quorvel_count_distinct_one"), "__quorvel_count_distinct_one"),
    # A term whose qualifier the aggregation CTE does not read.
    ([policy(REPORT_POLICY, "KILL")], REPORT_INSERT.replace("orders.", "o.").replace("base AS orders", "base AS o"),
     "does not read under that name"),
]


@pytest.mark.parametrize("policies,sql,message", REFUSED_INSERTS)
def test_output_policies_that_cannot_be_made_sound_are_refused(policies, sql, message):
    assert message in refusal(policies, sql)


# An output policy's dimensions would be joined to the main SELECT, where its
# sources are not read: refused with that cause, whatever the action, the
# sink, the dimension's form or how the CTEs read the source.
DIMENSION_OUTPUT_POLICIES = [
    policy(REPORT_POLICY + " AND max(c.risk) < 9 AND c.id = max(orders.customer_id)", "KILL",
           dimensions=["customers"], dimension_aliases={"c": "customers"}),
    policy(REPORT_POLICY + " AND max(c.risk) < 9 AND c.id = max(orders.customer_id)", "KILL", sink="region_report",
           dimensions=["customers"], dimension_aliases={"c": "customers"}),
    policy(REPORT_POLICY, "KILL", dimensions=["customers"], dimension_aliases={"c": "customers"}),
    policy(REPORT_POLICY + " AND max(settings.cap) > 0", "UDF fix_report", dimensions=["settings"]),
    policy(REPORT_POLICY + " AND max(d.risk) < 9 AND d.id = max(orders.customer_id)", "RELATION UDF audit",
           dimension_queries={"d": "SELECT id, risk FROM customers"}),
]


@pytest.mark.parametrize("sql", [
    REPORT_INSERT,
    REPORT_INSERT.replace("base AS (SELECT * FROM orders)",
                          "base AS (SELECT orders.* FROM orders LEFT JOIN regions ON regions.id = orders.id)"),
    NESTED_BASE,
])
@pytest.mark.parametrize("dimension_policy", DIMENSION_OUTPUT_POLICIES)
def test_an_output_policy_with_dimensions_is_refused(dimension_policy, sql):
    message = refusal([dimension_policy], sql)
    assert "output policy 0 of this INSERT has dimensions" in message, message


# ---- sink policies over the written values (no aggregation CTE)

PAIRS_CATALOG = json.loads(CATALOG)
PAIRS_CATALOG["tables"]["pairs"] = {"columns": ["a", "b"]}
PAIRS_CATALOG["tables"]["swapped"] = {"columns": ["b", "a"]}
PAIRS_CATALOG = json.dumps(PAIRS_CATALOG)


def pairs_con():
    con = connect()
    con.execute("CREATE TABLE pairs (a INTEGER, b INTEGER)")
    con.execute("CREATE TABLE swapped AS SELECT amount AS b, id AS a FROM orders")
    return con


def pairs_transform(policies, sql):
    return make_planner(*policies, catalog=PAIRS_CATALOG).transform_query(sql)


def sink_rule(rule, sources=("orders",)):
    return {"sources": list(sources), "sink": "pairs", "constraint": rule, "on_fail": "REMOVE"}


# (policy, INSERT): the target must hold what the INSERT writes, less the
# written rows that break the rule. The written column b is the item at
# b's position, whatever the items' own names say.
SINK_CASES = [
    (sink_rule("_OUTPUT_.b < 5"), "INSERT INTO pairs SELECT id AS a, amount AS b FROM orders"),
    (sink_rule("_OUTPUT_.b < 5"), "INSERT INTO pairs (b, a) SELECT id, amount FROM orders"),
    (sink_rule("pairs.b < 5"), "INSERT INTO pairs (b, a) SELECT id * 1, amount FROM orders"),
    # Through a wildcard over a derived table or a CTE: by position.
    (sink_rule("_OUTPUT_.b < 5"), "INSERT INTO pairs SELECT * FROM (SELECT amount AS b, id AS a FROM orders) AS s"),
    (sink_rule("_OUTPUT_.b < 5"), "INSERT INTO pairs WITH s AS (SELECT amount AS b, id AS a FROM orders) SELECT * FROM s"),
    (sink_rule("_OUTPUT_.b < 5"), "INSERT INTO pairs SELECT * FROM (SELECT id, amount FROM orders) AS s WHERE s.id > 1"),
    # Through a wildcard over a table: the catalog's columns in order.
    (sink_rule("_OUTPUT_.b < 5", ["swapped"]), "INSERT INTO pairs SELECT * FROM swapped"),
    (sink_rule("_OUTPUT_.b < 5", ["swapped"]), "INSERT INTO pairs SELECT * FROM swapped AS w"),
]


@pytest.mark.parametrize("sink_policy,sql", SINK_CASES)
def test_sink_policies_filter_the_written_values(sink_policy, sql):
    rewritten = pairs_transform([sink_policy], sql)
    assert rewritten.startswith("INSERT INTO pairs"), rewritten
    oracle = pairs_con()
    oracle.execute(sql)
    expected = rows(oracle, "SELECT * FROM pairs WHERE b < 5")
    con = pairs_con()
    con.execute(rewritten)
    assert rows(con, "SELECT * FROM pairs") == expected, rewritten
    assert expected


# Scopes whose projection is not what the INSERT writes cannot name the
# written values: a policy that reads them there is refused.
SINK_REFUSALS = [
    "INSERT INTO pairs WITH x AS (SELECT id, amount FROM orders), y AS (SELECT amount AS b, id AS a FROM x) "
    "SELECT * FROM y",
    "INSERT INTO pairs WITH x AS (SELECT id AS a, amount AS b FROM orders) SELECT a, b * 100 FROM x",
    "INSERT INTO pairs SELECT id, amount FROM orders UNION ALL SELECT id, amount FROM orders",
    "INSERT INTO pairs SELECT * FROM (SELECT * FROM orders) AS s",
]


@pytest.mark.parametrize("sql", SINK_REFUSALS)
def test_sink_policies_are_refused_where_the_written_values_are_not_projected(sql):
    with pytest.raises(veltrane.QuorvelRewriteError) as caught:
        pairs_transform([sink_rule("_OUTPUT_.b < 5")], sql)
    assert caught.value.kind in REFUSAL_KINDS + ("invalid_sink_column",), (caught.value.kind, str(caught.value))


# An UPDATE writes its assigned values: a tuple assignment maps element by
# element. (UPDATE, which rows it updates, their new (amount, region));
# the rows whose new amount breaks the rule keep their old values.
UPDATE_CASES = [
    ("UPDATE orders SET (amount, region) = (amount * 2, 'X')", lambda r: True, lambda r: (r[2] * 2, "X")),
    ("UPDATE orders SET (region, amount) = ('X', amount * 2) WHERE id > 2", lambda r: r[0] > 2,
     lambda r: (r[2] * 2, "X")),
    ("UPDATE orders SET amount = amount + 10, region = 'Y'", lambda r: True, lambda r: (r[2] + 10, "Y")),
]


@pytest.mark.parametrize("sql,updated,new", UPDATE_CASES)
def test_sink_policies_judge_the_values_an_update_writes(sql, updated, new):
    rule = {"sources": ["orders"], "sink": "orders", "constraint": "_OUTPUT_.amount < 20", "on_fail": "REMOVE"}
    rewritten = transform([rule], sql)
    con = connect()
    con.execute(rewritten)
    expected = []
    for row in ORDERS:
        amount, region = new(row) if updated(row) else (row[2], row[3])
        expected.append((row[0], row[1], *((amount, region) if amount < 20 else (row[2], row[3]))))
    assert rows(con, "SELECT * FROM orders") == sorted(expected, key=repr), rewritten


# ---- dimension policies through the planner

def test_dimension_policy_warnings_reach_the_statement_summary():
    planner = planner_for([CUSTOMER_RISK])
    sql = "SELECT orders.id, amount FROM orders"
    rewritten = planner.transform_query(sql)
    assert "JOIN customers AS c ON c.id = orders.customer_id" in rewritten, rewritten
    assert warning_codes(planner.last_statement_rewrite_summary().warnings) == ["W1 customers"]
    assert rows(connect(), rewritten) == rows(connect(RISK_PASSES), sql), rewritten


# (policy, the orders rows that pass, the warnings' dimension names)
DIMENSION_WARNING_CASES = [
    # The key column is not known unique: W2 before W1.
    (policy("max(r.score) < 3 AND r.id = max(orders.id)", dimensions=["regions"],
            dimension_aliases={"r": "regions"}), "id IN (SELECT id FROM regions WHERE score < 3)",
     ["W2 regions", "W1 regions"]),
    # A dimension that cannot be joined gives W3 and every row fails.
    (policy("max(regions.score) > 0", dimensions=["regions"]), "FALSE", ["W3 regions"]),
    # A one-row dimension is joined without a condition.
    (policy("max(orders.amount) <= max(settings.cap)", dimensions=["settings"]), "amount <= 20", ["W1 settings"]),
]


@pytest.mark.parametrize("dim_policy,passing,codes", DIMENSION_WARNING_CASES)
def test_dimension_warnings_through_the_planner(dim_policy, passing, codes):
    planner = planner_for([dim_policy])
    sql = "SELECT orders.id, orders.amount FROM orders"
    rewritten = planner.transform_query(sql)
    assert warning_codes(planner.last_statement_rewrite_summary().warnings) == codes
    assert rows(connect(), rewritten) == rows(connect(passing), sql), rewritten


# (query, whether a row it reads has a customer that is missing or not low
# risk): a KILL with dimensions fires exactly then, and returns the query's
# rows otherwise.
KILL_DIMENSION_CASES = [
    ("SELECT o.id, o.amount FROM orders o ORDER BY o.id", True),
    ("SELECT o.id FROM orders o WHERE o.customer_id IN (10, 30)", False),
    ("SELECT o.id FROM orders o WHERE o.customer_id = 20", True),
    ("SELECT o.region FROM orders o WHERE o.customer_id < 35 AND o.customer_id <> 20", False),
]


@pytest.mark.parametrize("sql,violates", KILL_DIMENSION_CASES)
def test_kill_with_dimensions_through_the_planner(sql, violates):
    rewritten = transform([{**CUSTOMER_RISK, "on_fail": "KILL"}], sql)
    con = connect()
    if violates:
        with pytest.raises(duckdb.Error, match="policy violated"):
            con.execute(rewritten).fetchall()
    else:
        assert rows(con, rewritten) == rows(con, sql), rewritten


DERIVED_DIMENSION_QUERIES = [
    # Read twice: one predicate in WHERE cannot speak for both reads.
    "SELECT a.id FROM orders a JOIN orders b ON a.id = b.id",
    # Null-extended by an outer join: a WHERE would drop the extended rows.
    "SELECT c2.id FROM customers c2 LEFT JOIN orders ON orders.customer_id = c2.id",
]


# Where a WHERE is not exact, each read of the table is checked through a
# derived table that joins the dimension to that read alone.
@pytest.mark.parametrize("sql", DERIVED_DIMENSION_QUERIES)
def test_dimension_policies_where_a_where_is_not_exact_check_each_read(sql):
    rewritten = transform([CUSTOMER_RISK], sql)
    assert rows(connect(), rewritten) == rows(connect(RISK_PASSES), sql), rewritten


RELATION_DIMENSION_CASES = [
    # Passing rows only when every order's customer is low risk.
    (policy("max(c.risk) < 5 AND c.id = max(orders.customer_id)", "RELATION UDF pass_clean",
            dimensions=["customers"], dimension_aliases={"c": "customers"}),
     "SELECT orders.id, orders.amount FROM orders", "customer_id IN (SELECT id FROM customers WHERE risk < 5)"),
    (policy("max(orders.amount) <= max(settings.cap)", "RELATION UDF pass_clean", dimensions=["settings"]),
     "SELECT id, amount FROM orders", "amount <= 20"),
]


@pytest.mark.parametrize("dim_policy,sql,passing", RELATION_DIMENSION_CASES)
@pytest.mark.parametrize("data", ["all", "passing"])
def test_relation_udf_with_dimensions_judges_the_joined_rows(dim_policy, sql, passing, data):
    rewritten = transform([dim_policy], sql)
    where = "TRUE" if data == "all" else passing
    con = relation_con(where)
    clean = rows(con, f"SELECT count(*) FROM orders WHERE NOT coalesce({passing}, false)") == [(0,)]
    expected = rows(con, sql) if clean else []
    assert rows(con, rewritten) == expected, rewritten
    if data == "passing":
        assert expected


# ---- the same INSERT under an output KILL on SQLite

def test_output_kill_on_sqlite():
    rewritten = transform([policy(REPORT_POLICY, "KILL", sink="region_report")], REPORT_INSERT)
    for where, fails in (("TRUE", True), (SINGLE_CUSTOMER_REGIONS, False)):
        con = sqlite3.connect(":memory:")
        con.execute("CREATE TABLE all_orders (id INTEGER, customer_id INTEGER, amount INTEGER, region TEXT)")
        con.executemany("INSERT INTO all_orders VALUES (?, ?, ?, ?)", ORDERS)
        con.execute(f"CREATE TABLE orders AS SELECT * FROM all_orders WHERE {where}")
        con.execute("CREATE TABLE region_report (region TEXT, total INTEGER)")

        sqlite_kill(con, arguments=-1)
        # SQLite has no arbitrary(): any value of a group whose values agree.
        con.create_aggregate("arbitrary", 1, type("Arbitrary", (), {
            "__init__": lambda self: setattr(self, "v", None),
            "step": lambda self, v: setattr(self, "v", v if self.v is None else self.v),
            "finalize": lambda self: self.v}))
        expected = sorted(con.execute(REPORT_SOURCE).fetchall(), key=repr)
        if fails:
            with pytest.raises(sqlite3.OperationalError):
                con.execute(rewritten)
            assert con.execute("SELECT * FROM region_report").fetchall() == []
        else:
            con.execute(rewritten)
            assert sorted(con.execute("SELECT * FROM region_report").fetchall(), key=repr) == expected


# ---- the same INSERT under an output KILL on PostgreSQL

PG_SETUP = """DROP SCHEMA IF EXISTS output_policies CASCADE; CREATE SCHEMA output_policies;
SET search_path = output_policies;
CREATE TABLE orders (id INTEGER, customer_id INTEGER, amount INTEGER, region TEXT);
INSERT INTO orders VALUES {values};
DELETE FROM orders WHERE NOT coalesce({where}, false);
CREATE TABLE region_report (region TEXT, total INTEGER);
""" + POSTGRES_KILL + """;
CREATE FUNCTION first_value_of(anyelement, anyelement) RETURNS anyelement LANGUAGE sql IMMUTABLE STRICT
AS 'SELECT $1';
CREATE AGGREGATE arbitrary(anyelement) (SFUNC = first_value_of, STYPE = anyelement)"""


@pytest.mark.parametrize("data", sorted(DATA))
def test_output_kill_on_postgres(cluster, data):  # noqa: F811
    rewritten = transform([policy(REPORT_POLICY, "KILL", sink="region_report")], REPORT_INSERT)
    values = ", ".join("(" + ", ".join("NULL" if v is None else repr(v) for v in row) + ")" for row in ORDERS)
    where = DATA[data].replace("all_orders", "orders")
    assert pg_output(cluster, PG_SETUP.format(values=values, where=where))[0] == "rows"
    con = orders_con(DATA[data])
    expected = sorted(f"{r}|{t}" for r, t in rows(con, REPORT_SOURCE))
    inserted = pg_output(cluster, "SET search_path = output_policies; " + rewritten)
    written = pg_output(cluster, "SET search_path = output_policies; SELECT region, total FROM region_report")
    if groups_failing(con, SINGLE_CUSTOMER):
        assert inserted == ("error", "P0001"), rewritten
        assert written == ("rows", "")
    else:
        assert inserted[0] == "rows", (inserted, rewritten)
        assert sorted(written[1].split()) == expected
