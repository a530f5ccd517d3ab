"""Policy forms that a scope or statement must carry, judged on DuckDB
against the filtered-copy oracle: the rewritten statement over all rows must
give what the original gives over a copy of the data without the policies'
violating rows (or, for aggregate constraints, groups). Written rows are
judged by the table they end in.

Covered here: a constraint on the written row over an aggregated output
column, REMOVE policies that dominate one another, policies with a sink in
statements that do not write it, and the refusals whose text names the
cause."""

import json

import pytest
from engines import planner as make_planner

duckdb = pytest.importorskip("duckdb")
veltrane = pytest.importorskip("veltrane")

# Customer a: twelve small rows whose sum passes 100 with no row above 100;
# b: one row above 100 in a group whose sum stays below it; c: two rows.
ORDERS = ([(i, "a", 10, None) for i in range(1, 13)] +
          [(13, "b", 150, None)] + [(14 + i, "b", -10, None) for i in range(6)] +
          [(20, "c", 5, None), (21, "c", 9, None)])
OTHER_IDS = [1, 2, 3, 4, 5, 13, 20]
CUSTOMERS = [("a", 1, 3), ("b", 2, 9), ("c", 3, 1)]
CATALOG = json.dumps({"tables": {"orders": {"columns": ["id", "customer", "amount", "note"]},
                                 "report": {"columns": ["customer", "total"]},
                                 "archive": {"columns": ["id", "amount"]},
                                 "other": {"columns": ["id", "flag"]}}})


def connect(orders_where="TRUE"):
    con = duckdb.connect()
    con.execute("CREATE TABLE customers (name VARCHAR, id INTEGER, risk INTEGER)")
    con.executemany("INSERT INTO customers VALUES (?, ?, ?)", CUSTOMERS)
    con.execute("CREATE TABLE other (id INTEGER, flag BOOLEAN)")
    con.executemany("INSERT INTO other VALUES (?, ?)", [(i, i % 2 == 0) for i in OTHER_IDS])
    con.execute("CREATE TABLE all_orders (id INTEGER, customer VARCHAR, amount INTEGER, note VARCHAR)")
    con.executemany("INSERT INTO all_orders VALUES (?, ?, ?, ?)", ORDERS)
    con.execute(f"CREATE TABLE orders AS SELECT * FROM all_orders WHERE {orders_where}")
    con.execute("DROP TABLE all_orders")
    con.execute("CREATE TABLE report (customer VARCHAR, total BIGINT)")
    con.execute("CREATE TABLE archive (id INTEGER, amount INTEGER)")
    return con


def spec(constraint, on_fail="REMOVE", sink=None, sources=("orders",)):
    policy = {"sources": list(sources), "constraint": constraint, "on_fail": on_fail}
    if sink:
        policy["sink"] = sink
    return policy


def planner_for(policies, catalog=True):
    return make_planner(*policies, catalog=CATALOG if catalog else None)


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


def run(con, sql):
    """The rows a query returns, or the rows of the tables a write
    changes."""
    if sql.lstrip().upper().startswith("INSERT"):
        con.execute(sql)
        return {t: rows(con, f"SELECT * FROM {t}") for t in ("report", "archive")}
    if sql.lstrip().upper().startswith("UPDATE"):
        con.execute(sql)
        return {"orders": rows(con, "SELECT * FROM orders")}
    return rows(con, sql)


# ---- a constraint on the written row over an aggregated output column

# (constraint on the written row, INSERT, the same condition over the rows
# the INSERT's SELECT makes). The written row is a group: its total is the
# group's sum, never a single amount.
WRITTEN_GROUP_CASES = [
    ("_OUTPUT_.total > 100",
     "INSERT INTO report SELECT customer, sum(amount) AS total FROM orders GROUP BY customer", "total > 100"),
    ("report.total > 100",
     "INSERT INTO report SELECT customer, sum(amount) AS total FROM orders GROUP BY customer", "total > 100"),
    ("_OUTPUT_.total > 100",
     "INSERT INTO report (customer, total) SELECT customer, sum(amount) FROM orders GROUP BY customer",
     "total > 100"),
    ("_OUTPUT_.total <= 100",
     "INSERT INTO report SELECT o.customer, sum(o.amount) AS total FROM orders AS o WHERE o.id > 1 "
     "GROUP BY o.customer", "total <= 100"),
    ("_OUTPUT_.total > 20 AND _OUTPUT_.customer <> 'a'",
     "INSERT INTO report SELECT customer, sum(amount) AS total FROM orders GROUP BY customer HAVING count(*) > 1",
     "total > 20 AND customer <> 'a'"),
    # A group key alone is the same condition on rows and on groups.
    ("_OUTPUT_.customer <> 'a'",
     "INSERT INTO report SELECT customer, sum(amount) AS total FROM orders GROUP BY customer", "customer <> 'a'"),
]


@pytest.mark.parametrize("constraint,sql,condition", WRITTEN_GROUP_CASES)
def test_a_constraint_on_the_written_row_judges_each_written_group(constraint, sql, condition):
    rewritten = planner_for([spec(constraint, sink="report")]).transform_registered(sql)
    oracle = connect()
    select = sql[sql.index("SELECT"):]
    expected = rows(oracle, f"SELECT * FROM ({select}) AS s (customer, total) WHERE {condition}")
    con = connect()
    con.execute(rewritten)
    assert rows(con, "SELECT * FROM report") == expected, rewritten


# ---- a query's projected names, read by an `_OUTPUT_` reference

OUTPUT_SPELLINGS = ["_OUTPUT_.paid > 8", '"_OUTPUT_".paid > 8', "_output_.PAID > 8", "_Output_.paid > 8"]
PROJECTING = ["SELECT id, amount AS paid FROM orders",
              "SELECT o.id, o.paid FROM (SELECT id, amount AS paid FROM orders) AS o WHERE o.id > 2"]


@pytest.mark.parametrize("constraint", OUTPUT_SPELLINGS)
def test_an_output_reference_reads_the_projection_while_its_policy_is_registered(constraint):
    # Registered beside another policy, left alone when that one is deleted,
    # and registered again after its own deletion: each time the rows are
    # those of the query over the rows whose projected amount passes.
    planner = planner_for([spec("orders.id > 0"), spec(constraint)])
    steps = [lambda: None, lambda: planner.delete_policy(constraint="orders.id > 0"),
             lambda: (planner.delete_policy(constraint=constraint),
                      planner.register_policy_specs(json.dumps([spec("orders.id > 0"), spec(constraint)])))]
    for step in steps:
        step()
        for sql in PROJECTING:
            rewritten = planner.transform_registered(sql)
            assert run(connect(), rewritten) == run(connect("amount > 8"), sql), rewritten


# ---- REMOVE policies that dominate one another

GROUPED = "SELECT customer, count(*) AS n, sum(amount) AS s FROM orders GROUP BY customer"
GROUPS_OVER = "customer IN (SELECT customer FROM all_orders GROUP BY customer HAVING {})"

# (policies, statement, the copy's rows as a WHERE over orders). The stricter
# of two bounds on one expression enforces both; equalities and
# inequalities never stand for one another.
DOMINANCE_CASES = [
    (["count(*) > 5", "count(*) > 10"], GROUPED, GROUPS_OVER.format("count(*) > 10")),
    (["count(*) > 10", "count(*) > 5"], GROUPED, GROUPS_OVER.format("count(*) > 10")),
    (["count(*) >= 7", "count(*) > 7"], GROUPED, GROUPS_OVER.format("count(*) > 7")),
    (["count(*) < 8", "count(*) < 3"], GROUPED + " ORDER BY customer", GROUPS_OVER.format("count(*) < 3")),
    (["count(*) > 5", "count(*) > 10", "count(*) > 7"], GROUPED, GROUPS_OVER.format("count(*) > 10")),
    (["count(*) = 7", "count(*) = 7"], GROUPED, GROUPS_OVER.format("count(*) = 7")),
    (["count(*) = 7", "count(*) = 12"], GROUPED, "FALSE"),
    (["count(*) <> 7", "count(*) <> 7"], GROUPED, GROUPS_OVER.format("count(*) <> 7")),
    (["count(*) <> 7", "count(*) <> 12"], GROUPED, GROUPS_OVER.format("count(*) NOT IN (7, 12)")),
    (["orders.amount > 5", "orders.amount > 8"], "SELECT id, amount FROM orders", "amount > 8"),
    (["orders.amount > 8", "orders.amount >= 5"], "SELECT o.id FROM orders o WHERE o.customer <> 'a'",
     "amount > 8"),
    (["orders.amount > 5", "orders.amount > 8"], "SELECT customer, count(*) FROM orders GROUP BY customer",
     "amount > 8"),
    (["orders.amount < 100", "orders.amount < 10"],
     "SELECT id FROM orders WHERE id IN (SELECT id FROM orders WHERE customer = 'c')", "amount < 10"),
    # An UPDATE touches the rows that pass both bounds.
    (["orders.amount > 5", "orders.amount > 8"], "UPDATE orders SET note = 'seen'", "amount > 8"),
    (["orders.amount > 8", "orders.amount > 5"], "UPDATE orders SET note = 'seen' WHERE customer <> 'a'",
     "amount > 8"),
]


@pytest.mark.parametrize("constraints,sql,kept", DOMINANCE_CASES)
def test_dominated_policies_are_enforced_through_the_stricter_one(constraints, sql, kept):
    rewritten = planner_for([spec(c) for c in constraints]).transform_registered(sql)
    got = run(connect(), rewritten)
    if sql.startswith("UPDATE"):
        # The rows outside the copy stay as they were.
        want = connect()
        want.execute(f"UPDATE orders SET note = 'seen' WHERE ({kept}) AND "
                     f"({sql.partition('WHERE')[2] or 'TRUE'})")
        assert got["orders"] == rows(want, "SELECT * FROM orders"), rewritten
        return
    assert got == run(connect(kept), sql), rewritten


# ---- policies with a sink, in statements that do not write it

# (policy, statement, the copy's rows as a WHERE over orders, the archive's
# rows as a WHERE over what the INSERT writes). A policy with a sink
# governs what enters its sink: a read of its sources, or a write elsewhere,
# is not its business.
SINK_CASES = [
    (spec("orders.amount > 8", sink="archive"), "SELECT id FROM orders", "TRUE"),
    (spec("orders.amount > 8", "KILL", sink="archive"), "SELECT id, amount FROM orders WHERE id < 5", "TRUE"),
    (spec("sum(orders.amount) > 100", sink="archive"), GROUPED, "TRUE"),
    (spec("orders.amount > 8", sink="archive"),
     "INSERT INTO report SELECT customer, sum(amount) FROM orders GROUP BY customer", "TRUE"),
    (spec("orders.amount > 8", sink="archive"), "UPDATE orders SET note = 'seen'", "TRUE"),
    (spec("_OUTPUT_.amount > 8", sink="archive"), "SELECT id FROM orders", "TRUE"),
    # Into its sink the policy holds.
    (spec("orders.amount > 8", sink="archive"), "INSERT INTO archive SELECT id, amount FROM orders", "amount > 8"),
    (spec("_OUTPUT_.amount > 8", sink="archive"), "INSERT INTO archive SELECT id, amount FROM orders",
     "amount > 8"),
]


@pytest.mark.parametrize("policy,sql,kept", SINK_CASES)
def test_a_sink_policy_applies_only_to_writes_into_its_sink(policy, sql, kept):
    rewritten = planner_for([policy]).transform_registered(sql)
    assert run(connect(), rewritten) == run(connect(kept), sql), rewritten


# Beside a plain policy of its source, in both strategies (a median is
# judged over the query's groups by the partial push).
BESIDE_CASES = [
    (spec("orders.amount < 100"), "SELECT id, amount FROM orders", "amount < 100"),
    (spec("median(orders.amount) > 5"), GROUPED, GROUPS_OVER.format("median(amount) > 5")),
]


@pytest.mark.parametrize("plain,sql,kept", BESIDE_CASES)
def test_a_sink_policy_beside_a_plain_policy_of_its_source(plain, sql, kept):
    policies = [spec("orders.amount > 8", sink="archive"), plain]
    rewritten = planner_for(policies).transform_registered(sql)
    assert run(connect(), rewritten) == run(connect(kept), sql), rewritten


# ---- a constraint whose subquery reads the policy's table from outside

CORRELATED = "EXISTS (SELECT 1 FROM other WHERE other.id = orders.id)"
LISTED = "id IN (SELECT id FROM other)"

# (constraint, statement, the copy's rows as a WHERE over orders): the outer
# reference reads the row of the scope's read of orders, under whatever name
# the scope gives it.
CORRELATED_CASES = [
    (CORRELATED, "SELECT id FROM orders", LISTED),
    (CORRELATED, "SELECT o.id, o.amount FROM orders o", LISTED),
    (CORRELATED, "SELECT x.id FROM orders AS x WHERE x.amount > 0", LISTED),
    (CORRELATED, "SELECT o.id, p.id FROM orders o JOIN orders p ON p.id = o.id + 1", LISTED),
    (CORRELATED, "SELECT o.id, h.flag FROM other h LEFT JOIN orders o ON o.id = h.id", LISTED),
    (CORRELATED, "SELECT o.customer, count(*) FROM orders o GROUP BY o.customer", LISTED),
    (CORRELATED, "SELECT id FROM orders WHERE id IN (SELECT o.id FROM orders o WHERE o.amount > 5)", LISTED),
    ("NOT EXISTS (SELECT 1 FROM other WHERE other.id = orders.id AND other.flag)",
     "SELECT o.id FROM orders o", "id NOT IN (SELECT id FROM other WHERE flag)"),
    ("orders.amount < (SELECT max(other.id) FROM other WHERE other.id <> orders.id)",
     "SELECT b.id, b.amount FROM orders b", "amount < (SELECT max(h.id) FROM other h WHERE h.id <> all_orders.id)"),
]


@pytest.mark.parametrize("constraint,sql,kept", CORRELATED_CASES)
def test_an_outer_reference_in_a_constraint_reads_the_scopes_row(constraint, sql, kept):
    rewritten = planner_for([spec(constraint)]).transform_registered(sql)
    assert run(connect(), rewritten) == run(connect(kept), sql), rewritten


# ---- dimension joins into a scope that names its columns bare

# The customers dimension has an id of its own: a bare id of the scope must
# keep reading orders once customers is joined.
DIMENSION_CATALOG = json.dumps({
    "tables": {"orders": {"columns": ["id", "customer", "amount", "note"]},
               "customers": {"columns": ["name", "id", "risk"]}},
    "unique_columns": [["customers", "name"]]})
RISK = {"sources": ["orders"], "constraint": "max(c.risk) < 5 AND c.name = max(orders.customer)",
        "on_fail": "REMOVE", "dimensions": ["customers"], "dimension_aliases": {"c": "customers"}}
LOW_RISK = "customer IN (SELECT name FROM customers WHERE risk < 5)"

DIMENSION_CASES = [
    ([RISK], "SELECT id, amount FROM orders", LOW_RISK),
    ([RISK], "SELECT id FROM orders WHERE id > 3 AND amount <> 0 ORDER BY id", LOW_RISK),
    ([RISK], "SELECT o.id, amount FROM orders AS o WHERE id IN (SELECT id FROM orders WHERE amount > 0)",
     LOW_RISK),
    ([RISK], "SELECT id * 2 AS twice, customer FROM orders WHERE note IS NULL", LOW_RISK),
    ([RISK], "SELECT s.id FROM (SELECT id, customer FROM orders) AS s WHERE id < 15", LOW_RISK),
    # Mentioned only inside CASE, the dimension has no link to be joined
    # on: the constraint cannot be read over the scope, and every row fails.
    ([{**RISK, "constraint": "CASE WHEN c.name = max(orders.customer) THEN max(c.risk) < 5 ELSE false END"}],
     "SELECT id FROM orders", "FALSE"),
]


@pytest.mark.parametrize("policies,sql,kept", DIMENSION_CASES)
def test_a_dimension_join_keeps_the_scopes_bare_columns(policies, sql, kept):
    planner = veltrane.PyPlanner()
    planner.sync_catalog(DIMENSION_CATALOG)
    planner.register_policy_specs(json.dumps(policies))
    rewritten = planner.transform_registered(sql)
    assert run(connect(), rewritten) == run(connect(kept), sql), rewritten


# ---- refusals whose text names the cause

REFUSALS = [
    # A UI policy asks its host about the rows its sink receives; an INSERT
    # or UPDATE that writes elsewhere cannot be asked about.
    ([spec("orders.amount > 8", "UI", sink="archive")],
     "INSERT INTO report SELECT customer, amount FROM orders",
     "UI policy sink archive does not match insert target report"),
    ([spec("orders.amount > 8", "UI", sink="archive")], "UPDATE orders SET note = 'x'",
     "UI policy sink archive does not match update target orders"),
    ([spec("orders.amount > 8", "UI")], "SELECT id, amount AS id FROM orders",
     "UI resolution requires unambiguous output column names"),
    ([spec("orders.amount > 8", "UI")], "SELECT id, amount AS id, note FROM orders",
     "UI resolution requires unambiguous output column names"),
    # The subquery's own relation named o would capture the outer reference.
    ([spec("EXISTS (SELECT 1 FROM other AS o WHERE o.id = orders.id)")], "SELECT o.id FROM orders o",
     "inside a subquery of the constraint would read the subquery's own relation of the same name"),
]


@pytest.mark.parametrize("policies,sql,message", REFUSALS)
@pytest.mark.parametrize("catalog", [True, False], ids=["catalog", "no-catalog"])
def test_refusals_name_their_cause(policies, sql, message, catalog):
    with pytest.raises(veltrane.QuorvelRewriteError) as refused:
        planner_for(policies, catalog).transform_registered(sql)
    assert message in str(refused.value)
    assert refused.value.kind == "unsupported_statement"
