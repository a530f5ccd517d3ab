"""Dimension joins and INSERT output policies placed into statements, judged by
DuckDB. A dimension policy's query gives exactly the rows of the original query
over a copy of the data from which the policy's violating rows were removed; an
INSERT under an output KILL policy stays an INSERT, writes exactly the source
rows when every group passes, and is killed, writing nothing, when one fails."""

import json
import subprocess

import pytest

from build_tools import tab_answers, tool_binary
from engines import DUCKDB_KILL_MACRO, passing_copy_sql

duckdb = pytest.importorskip("duckdb")

ORDERS = [
    (1, 10, 5, "EU"),
    (2, 10, 7, "EU"),
    (3, 20, 11, "US"),
    (4, 30, 2, "US"),
    (5, None, 9, "EU"),
    (6, 99, 4, "APAC"),
    (7, 40, 60, "APAC"),
]
CUSTOMERS = [(10, 1, "a"), (20, 7, "a"), (30, 3, "b"), (40, 4, "c")]
SEGMENTS = [("a", 1), ("b", 5), ("c", 2)]

CATALOG = json.dumps({
    "tables": {
        "orders": {"columns": ["id", "customer_id", "amount", "region"]},
        "customers": {"columns": ["id", "risk", "segment"]},
        "segments": {"columns": ["id", "level"]},
        "settings": {"columns": ["cap"], "row_count": 1},
        "regions": {"columns": ["id", "score"], "row_count": 2},
        "region_report": {"columns": ["region", "total"]},
    },
    "unique_columns": [["customers", "id"], ["segments", "id"]],
    "aggregate_functions": [{"name": "arbitrary", "classification": "NonDistributive"}],
})


def connect(orders_where="TRUE", orders=ORDERS):
    con = duckdb.connect()
    con.execute("CREATE TABLE customers (id INTEGER, risk INTEGER, segment VARCHAR)")
    con.executemany("INSERT INTO customers VALUES (?, ?, ?)", CUSTOMERS)
    con.execute("CREATE TABLE segments (id VARCHAR, level INTEGER)")
    con.executemany("INSERT INTO segments VALUES (?, ?)", SEGMENTS)
    con.execute("CREATE TABLE settings AS SELECT 20 AS cap")
    con.execute("CREATE TABLE regions AS SELECT * FROM (VALUES (1, 1), (2, 2)) t(id, score)")
    con.execute("CREATE TABLE all_orders (id INTEGER, customer_id INTEGER, amount INTEGER, region VARCHAR)")
    con.executemany("INSERT INTO all_orders VALUES (?, ?, ?, ?)", orders)
    con.execute(passing_copy_sql("orders", "all_orders", orders_where))
    con.execute("CREATE TABLE region_report (region VARCHAR, total INTEGER)")
    con.execute(DUCKDB_KILL_MACRO)
    return con


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


def rewrite(kind, policies, sql):
    (answer,) = tab_answers("output_dimensions", [(kind, json.dumps(policies), CATALOG, sql)])
    text, _, warnings = answer.partition("\t")
    return text, [w for w in warnings.split("|") if w]


def policy(constraint, on_fail="REMOVE", **fields):
    return {"sources": ["orders"], "constraint": constraint, "on_fail": on_fail, **fields}


CUSTOMER_RISK = policy("max(c.risk) < 5 AND c.id = max(orders.customer_id)",
                       dimensions=["customers"], dimension_aliases={"c": "customers"})
RISK_PASSES = "customer_id IN (SELECT id FROM customers WHERE risk < 5)"

# (policies, query, the orders rows that pass, as a predicate over all_orders,
# the warnings' dimension names with W1 joined / W2 not unique / W3 given up)
DIMENSION_CASES = [
    # The dimension's own columns must stay out of the output: an unqualified
    # * is refused (see below), a qualified one keeps the query's columns.
    ([CUSTOMER_RISK], "SELECT orders.* FROM orders", RISK_PASSES, ["W1 customers"]),
    ([CUSTOMER_RISK], "SELECT o.id, o.amount FROM orders o", RISK_PASSES, ["W1 customers"]),
    ([CUSTOMER_RISK], "SELECT orders.id, region FROM orders WHERE amount > 4", RISK_PASSES, ["W1 customers"]),
    ([CUSTOMER_RISK], 'SELECT "O".region, "O".amount FROM orders AS "O" WHERE "O".amount < 50', RISK_PASSES,
     ["W1 customers"]),
    # A dimension reached through another dimension.
    ([policy("max(s.level) < 3 AND c.id = max(orders.customer_id) AND c.segment = s.id",
             dimensions=["segments", "customers"], dimension_aliases={"c": "customers", "s": "segments"})],
     "SELECT orders.id FROM orders",
     "customer_id IN (SELECT c.id FROM customers c JOIN segments s ON s.id = c.segment WHERE s.level < 3)",
     ["W1 customers", "W1 segments"]),
    # A one-row dimension is joined ON TRUE.
    ([policy("max(orders.amount) <= max(settings.cap)", dimensions=["settings"])],
     "SELECT id, amount FROM orders", "amount <= 20", ["W1 settings"]),
    # A dimension that cannot be joined fails every row.
    ([policy("max(regions.score) > 0", dimensions=["regions"])], "SELECT id FROM orders", "FALSE",
     ["W3 regions"]),
    # A dimension subquery, joined on its link (its key not known unique).
    ([policy("max(d.risk) < 5 AND d.id = max(orders.customer_id)",
             dimension_queries={"d": "SELECT id, risk FROM customers WHERE segment = 'a'"})],
     "SELECT o.id FROM orders o WHERE o.region <> 'US'",
     "customer_id IN (SELECT id FROM customers WHERE segment = 'a' AND risk < 5)", ["W2 d", "W1 d"]),
    # Two policies sharing a dimension: joined once.
    ([CUSTOMER_RISK, policy("max(c.segment) <> 'c' AND c.id = max(orders.customer_id)",
                            dimensions=["customers"], dimension_aliases={"c": "customers"})],
     "SELECT orders.id FROM orders",
     "customer_id IN (SELECT id FROM customers WHERE risk < 5 AND segment <> 'c')", ["W1 customers"]),
]


def warning_codes(warnings):
    codes = []
    for w in warnings:
        name = w.split("'")[1]
        if "is joined for policy evaluation" in w:
            codes.append("W1 " + name)
        elif "not marked unique" in w:
            codes.append("W2 " + name)
        else:
            assert "was not joined" in w, w
            codes.append("W3 " + name)
    return codes


@pytest.mark.parametrize("policies,sql,passing,warnings", DIMENSION_CASES)
def test_dimension_policies_give_the_oracle_rows(policies, sql, passing, warnings):
    rewritten, got_warnings = rewrite("dimension", policies, sql)
    assert warning_codes(got_warnings) == warnings
    assert rows(connect(), rewritten) == rows(connect(passing), sql), rewritten


REPORT_POLICY = "count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = _OUTPUT_.region"
REPORT_INSERT = (
    "INSERT INTO region_report WITH base AS (SELECT * FROM orders), agg AS (SELECT orders.region AS region, "
    "sum(orders.amount) AS total FROM base AS orders GROUP BY orders.region) SELECT region, total FROM agg")
REPORT_SOURCE = "SELECT region, sum(amount) AS total FROM orders GROUP BY region"
# Regions whose orders all come from one customer (NULL customers do not count).
SINGLE_CUSTOMER_REGIONS = ("region IN (SELECT region FROM all_orders GROUP BY region "
                           "HAVING count(DISTINCT customer_id) = 1)")

INSERT_CASES = [
    ([policy(REPORT_POLICY, "KILL", sink="region_report")], REPORT_INSERT),
    # No sink: `_OUTPUT_` alone speaks about the written rows; the statement
    # stays an INSERT all the same.
    ([policy(REPORT_POLICY, "KILL")], REPORT_INSERT),
    # `_OUTPUT_` through the INSERT's column list, the sink by its name.
    ([policy("count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = region_report.region", "KILL",
             sink="region_report")],
     "INSERT INTO region_report (region, total) WITH base AS (SELECT * FROM orders), agg AS (SELECT "
     "orders.region AS r, sum(orders.amount) AS t FROM base AS orders GROUP BY orders.region) SELECT r, t FROM agg"),
    # Two policies with terms of their own.
    ([policy(REPORT_POLICY, "KILL", sink="region_report"),
      policy("count(DISTINCT orders.amount > 0) = 1 AND arbitrary(orders.region) = _OUTPUT_.region", "KILL")],
     REPORT_INSERT),
]


@pytest.mark.parametrize("policies,sql", INSERT_CASES)
@pytest.mark.parametrize("data", ["all", "single"])
def test_insert_output_policies_write_the_oracle_rows(policies, sql, data):
    rewritten, _ = rewrite("insert", policies, sql)
    assert rewritten.startswith("INSERT INTO region_report"), rewritten
    con = connect()
    where = "TRUE" if data == "all" else SINGLE_CUSTOMER_REGIONS
    con.execute(f"CREATE OR REPLACE TABLE orders AS SELECT * FROM all_orders WHERE {where}")
    violating = con.execute(
        "SELECT count(*) FROM (SELECT region FROM orders GROUP BY region "
        "HAVING count(DISTINCT customer_id) <> 1 OR count(DISTINCT amount > 0) <> 1)").fetchone()[0]
    assert_report_insert(con, rewritten, violating)


def assert_report_insert(con, rewritten, violating):
    """The INSERT is killed and writes nothing when a group violates the
    policy, and writes exactly the source rows otherwise."""
    expected = rows(con, REPORT_SOURCE)
    if violating:
        with pytest.raises(duckdb.Error, match="policy violated"):
            con.execute(rewritten)
        assert rows(con, "SELECT * FROM region_report") == []
    else:
        con.execute(rewritten)
        assert rows(con, "SELECT * FROM region_report") == expected
        assert expected


def test_terms_the_cte_cannot_carry_refuse_the_insert():
    (answer,) = tab_answers_error(
        "insert", [policy("count(DISTINCT orders.customer_id) = 1 AND "
                          "coalesce(arbitrary(orders.region), '') = _OUTPUT_.region", "KILL")], REPORT_INSERT)
    assert answer.startswith("unsupported query form: output policy 0 has aggregate terms"), answer


def tab_answers_error(kind, policies, sql):
    line = "\t".join((kind, json.dumps(policies), CATALOG, sql)) + "\n"
    proc = subprocess.run([str(tool_binary("output_dimensions"))], input=line.encode(), capture_output=True,
                          timeout=60, check=True)
    status, _, rest = proc.stdout.decode().rstrip("\n").partition("\t")
    assert status == "error", rest
    return [rest]


def test_a_dimension_is_not_joined_under_an_unqualified_star():
    (answer,) = tab_answers_error("dimension", [CUSTOMER_RISK], "SELECT * FROM orders")
    assert "cannot be joined into a SELECT that projects an unqualified *" in answer, answer


def kill_policy(fields):
    return {**fields, "on_fail": "KILL"}


# (policy, query, the data's orders, whether a row the query reads violates)
SCOPE_KILL_CASES = [
    # Order 6's customer is missing and order 5 has none: both fail.
    (CUSTOMER_RISK, "SELECT o.id, o.amount FROM orders o ORDER BY o.id", "TRUE", True),
    (CUSTOMER_RISK, "SELECT o.id FROM orders o WHERE o.customer_id IN (10, 30)", "TRUE", False),
    (CUSTOMER_RISK, "SELECT o.id FROM orders o WHERE o.id = 6", "TRUE", True),
    (CUSTOMER_RISK, "SELECT orders.id, region FROM orders", RISK_PASSES, False),
    # A dimension that turns out empty fails every row it is joined to.
    (policy("max(orders.amount) <= max(settings.cap)", dimensions=["settings"]), "SELECT id FROM orders",
     "amount <= 20", False),
]


@pytest.mark.parametrize("fields,sql,data,violates", SCOPE_KILL_CASES)
def test_kill_with_dimensions_fires_exactly_when_a_read_row_violates(fields, sql, data, violates):
    rewritten, warnings = rewrite("scope", [kill_policy(fields)], sql)
    assert warnings, rewritten
    con = connect(data)
    if violates:
        with pytest.raises(duckdb.Error, match="policy violated"):
            con.execute(rewritten).fetchall()
    else:
        assert rows(con, rewritten) == rows(con, sql), rewritten
    # Emptied, the one-row dimension fails the rows instead of dropping them.
    if "settings" in rewritten:
        con.execute("DELETE FROM settings")
        with pytest.raises(duckdb.Error, match="policy violated"):
            con.execute(rewritten).fetchall()


@pytest.mark.parametrize("policies,sql,passing,warnings", DIMENSION_CASES)
def test_remove_with_dimensions_in_the_scope_planning_gives_the_oracle_rows(policies, sql, passing, warnings):
    rewritten, got_warnings = rewrite("scope", policies, sql)
    assert warning_codes(got_warnings) == warnings
    assert rows(connect(), rewritten) == rows(connect(passing), sql), rewritten


# A relation of the statement named like a policy's dimension would be read in
# the dimension's place: a CTE visible where the dimension is joined (by
# DuckDB's scoping and case rule), or a derived table under the name or alias
# the policy reads the dimension by. Such a statement is refused; a CTE that
# is not visible there, or the dimension table itself read under its alias,
# changes nothing. (policies, query, refused)
FAKE_CUSTOMERS = "SELECT customer_id AS id, 0 AS risk, 'a' AS segment FROM all_orders"
DIMENSION_QUERY_RISK = policy("max(d.risk) < 5 AND d.id = max(orders.customer_id)",
                              dimension_queries={"d": "SELECT id, risk FROM customers WHERE segment <> 'z'"})
NAMED_RISK = policy("max(customers.risk) < 5 AND customers.id = max(orders.customer_id)", dimensions=["customers"])
SHADOWED_DIMENSIONS = [
    ([CUSTOMER_RISK], f"WITH customers AS ({FAKE_CUSTOMERS}) SELECT id, amount FROM orders", True),
    ([CUSTOMER_RISK], f'WITH "Customers" AS ({FAKE_CUSTOMERS}) SELECT id FROM orders', True),
    ([CUSTOMER_RISK], f"WITH customers AS ({FAKE_CUSTOMERS}) SELECT region FROM orders GROUP BY region", True),
    ([CUSTOMER_RISK], f"SELECT s.id FROM (WITH customers AS ({FAKE_CUSTOMERS}) SELECT id FROM orders) AS s", True),
    ([CUSTOMER_RISK], f"WITH customers AS ({FAKE_CUSTOMERS}) SELECT a.id FROM all_orders AS a "
     "WHERE a.id IN (SELECT id FROM orders)", True),
    ([DIMENSION_QUERY_RISK], f"WITH customers AS ({FAKE_CUSTOMERS}) SELECT o.id FROM orders o", True),
    ([NAMED_RISK], f"WITH customers AS ({FAKE_CUSTOMERS}) SELECT orders.id FROM orders", True),
    ([CUSTOMER_RISK], "SELECT orders.id FROM orders, (SELECT id, 0 AS risk FROM customers) AS c", True),
    ([CUSTOMER_RISK], "SELECT orders.id FROM orders JOIN (SELECT id, 0 AS risk FROM customers) AS c "
     "ON c.id = orders.customer_id", True),
    ([NAMED_RISK], "SELECT orders.id FROM orders, (SELECT id, 0 AS risk FROM customers) AS customers", True),
    ([CUSTOMER_RISK], "WITH c AS (SELECT id, 0 AS risk FROM customers) SELECT orders.id FROM orders "
     "JOIN c ON c.id = orders.customer_id", True),
    ([CUSTOMER_RISK], "WITH x AS (SELECT id, 0 AS risk FROM customers) SELECT orders.id FROM orders, x AS c", True),
    ([CUSTOMER_RISK], "SELECT orders.id FROM orders, segments AS c", True),
    ([CUSTOMER_RISK], "SELECT o.id FROM orders o, (customers AS x JOIN segments AS s ON s.id = x.segment) AS c",
     True),
    ([CUSTOMER_RISK], f"WITH a AS (SELECT id, amount FROM orders), customers AS ({FAKE_CUSTOMERS}) SELECT id FROM a",
     False),
    ([CUSTOMER_RISK], f"SELECT id FROM orders WHERE customer_id IN (WITH customers AS ({FAKE_CUSTOMERS}) "
     "SELECT id FROM customers)", False),
    ([CUSTOMER_RISK], "SELECT o.id FROM orders o JOIN customers c ON c.id = o.customer_id", False),
]


@pytest.mark.parametrize("policies,sql,refused", SHADOWED_DIMENSIONS)
def test_a_relation_named_like_a_dimension_is_never_read_for_it(policies, sql, refused):
    veltrane = pytest.importorskip("veltrane")
    planner = veltrane.PyPlanner()
    planner.sync_catalog(CATALOG)
    planner.register_policy_specs(json.dumps(policies))
    if refused:
        with pytest.raises(veltrane.QuorvelRewriteError) as raised:
            planner.transform_registered(sql)
        assert raised.value.kind == "unsupported_statement"
        return
    rewritten = planner.transform_registered(sql)
    passing = {"d": "customer_id IN (SELECT id FROM customers WHERE segment <> 'z' AND risk < 5)"}.get(
        next(iter(policies[0].get("dimension_queries", {})), None), RISK_PASSES)
    assert rows(connect(), rewritten) == rows(connect(passing), sql), rewritten
