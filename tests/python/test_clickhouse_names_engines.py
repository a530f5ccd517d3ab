"""ClickHouse name resolution against the policy predicates, on chDB.

ClickHouse reads a name, and the first part of a qualified name, as an
expression alias of its SELECT (projection, ARRAY JOIN, WITH expr AS name) or
a column of a relation of its FROM clause before it reads a relation of that
name: a tuple aliased `orders` with a field `amount` turns the predicate
`orders.amount > 100` into `1000 > 100`. It also reads a whole table where a
set is expected and a bare name stands (`x IN (orders)`, `in(x, orders)` and
kin), past any filter of the scope. Each statement below is either refused or
rewritten; a rewrite must return on the whole data what the statement returns
over a copy without the rows (or groups) the policy hides, and the same rows
on two databases that differ only in the hidden rows' values."""

import json
import statistics

import pytest
from engines import clickhouse_kill, planner as make_planner

veltrane = pytest.importorskip("veltrane")
pytest.importorskip("chdb.session", reason="chdb (ClickHouse in process) is not installed")

from policy_hunt import Engine, run  # noqa: E402

ORDERS = [(1, "a", 50, "EU"), (2, "a", 70, "US"), (3, "b", 150, "EU"), (4, "b", 20, "US"),
          (5, "c", 300, "EU"), (6, "c", 200, "US"), (7, "d", 10, "EU"), (8, "e", 500, "US")]
CUST = [("a", 1), ("b", 2), ("c", 3), ("d", 4), ("e", 5)]
CATALOG = {"tables": {"orders": {"columns": ["id", "customer", "amount", "region"]},
                      "cust": {"columns": ["name", "tier"]}}}

ROW = ("orders.amount > 100", "REMOVE")
GROUPS = ("sum(orders.amount) > 100", "REMOVE")
KILL = ("orders.amount > 100", "KILL")
# Constraints with a bare column, registered without a catalog.
BARE_ROW = ("amount > 100", "REMOVE")
BARE_GROUPS = ("sum(amount) > 100", "REMOVE")
BARE_KILL = ("amount > 100", "KILL")


def visible(rows, policy):
    """The rows the policy lets through: per row, or the rows of the
    customers whose amounts sum past 100."""
    constraint, _ = policy
    if constraint.startswith("median("):
        amounts = {}
        for row in rows:
            amounts.setdefault(row[1], []).append(row[2])
        return [row for row in rows if statistics.median(amounts[row[1]]) > 60]
    if constraint.startswith("sum("):
        sums = {}
        for row in rows:
            sums[row[1]] = sums.get(row[1], 0) + row[2]
        return [row for row in rows if sums[row[1]] > 100]
    return [row for row in rows if row[2] > 100]


def other_hidden_values(rows, policy):
    """The same rows, but each row the policy hides with other values (a
    smaller amount and the other region, so that it stays hidden)."""
    kept = visible(rows, policy)
    return [row if row in kept else (row[0], row[1], row[2] // 2, "US" if row[3] == "EU" else "EU")
            for row in rows]


@pytest.fixture(scope="module")
def engine():
    engine = Engine("clickhouse")
    yield engine
    engine.close()


def database(engine, orders):
    con = engine.connect()
    con.execute("CREATE TABLE orders (id INTEGER, customer Nullable(String), amount INTEGER, "
                "region Nullable(String))")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", orders)
    con.execute("CREATE TABLE cust (name Nullable(String), tier INTEGER)")
    con.executemany("INSERT INTO cust VALUES (?, ?)", CUST)
    clickhouse_kill(con.session)
    return con


def planner(policy, catalog=True):
    constraint, action = policy
    return make_planner(("orders", constraint, action), catalog=CATALOG if catalog else None)


def rewrite(policy, sql, catalog=True):
    return planner(policy, catalog).transform_registered(sql, dialect="clickhouse")


def judge(engine, policy, sql, catalog=True, groups=None):
    """The rewrite against the filtered copy, and on the two databases that
    differ only in hidden values. `groups`, when given, is the policy whose
    groups the statement's reads of the table form (ROW: a subquery that
    does not group judges a sum over each row)."""
    rewritten = rewrite(policy, sql, catalog)
    results = []
    groups = groups or policy
    for orders in (ORDERS, other_hidden_values(ORDERS, groups)):
        full, passing = database(engine, orders), database(engine, visible(orders, groups))
        try:
            errors = Exception
            got = run(full, rewritten, errors)
            want = run(passing, sql, errors)
            assert want[0] == "rows", (sql, want)
            if policy[1] == "KILL" and run(full, sql, errors) != want:
                # The statement shows a failing row: the rewrite kills it.
                assert got == ("killed",), (rewritten, got)
            else:
                assert got == want, (rewritten, got, want)
            results.append(got)
        finally:
            full.close()
            passing.close()
    assert results[0] == results[1], (rewritten, results)


T = "_CAST(tuple(1000), 'Tuple(amount Int32)')"

# An alias or column that the engine would read in place of a relation a
# policy predicate is qualified with: every position, every action.
CAPTURING = [
    f"SELECT id, amount, {T} AS orders FROM orders",
    f"SELECT o.id, o.amount, {T} AS o FROM orders AS o",
    f"WITH {T} AS orders SELECT id, amount FROM orders",
    f"WITH {T} AS orders SELECT * FROM (SELECT id, amount FROM orders) AS d",
    f"SELECT * FROM (SELECT id, amount, {T} AS orders FROM orders) AS d",
    f"SELECT name FROM cust WHERE name IN (SELECT customer AS orders FROM orders)",
    f"SELECT name, (SELECT max(amount) AS orders FROM orders) FROM cust",
    f"SELECT id FROM orders WHERE id IN (SELECT {T}.1 AS orders)",
    # a column of a derived table or CTE read beside the table
    f"SELECT id FROM (SELECT {T} AS orders) AS d, orders",
    f"SELECT id FROM (SELECT {T} AS orders) AS d(orders) JOIN orders ON true",
    f"WITH c AS (SELECT {T} AS orders) SELECT id FROM c, orders",
    f"SELECT id FROM (SELECT * FROM (SELECT {T} AS orders) AS x) AS d, orders",
    # an ARRAY JOIN alias
    f"SELECT id FROM orders ARRAY JOIN [{T}] AS orders",
    # the same tuple in ClickHouse's CAST forms
    "SELECT id, CAST(tuple(1000), 'Tuple(amount Int32)') AS orders FROM orders",
    "SELECT id, CAST(tuple(1000) AS Tuple(amount Int32)) AS orders FROM orders",
    "WITH CAST(tuple(1000), 'Tuple(amount Int32)') AS orders SELECT id, amount FROM orders",
]
GROUPED_CAPTURING = [
    f"SELECT customer, sum(amount), {T} AS orders FROM orders GROUP BY customer",
    f"WITH {T} AS orders SELECT customer, sum(amount) FROM orders GROUP BY customer",
    f"SELECT customer, sum(o.amount), {T} AS o FROM orders AS o GROUP BY customer",
]


@pytest.mark.parametrize("policy", [ROW, KILL, GROUPS], ids=["remove", "kill", "groups"])
@pytest.mark.parametrize("sql", CAPTURING + GROUPED_CAPTURING)
def test_an_alias_named_like_a_relation_of_the_predicates_is_refused(policy, sql):
    with pytest.raises(veltrane.QuorvelRewriteError) as error:
        rewrite(policy, sql)
    assert error.value.kind == "unsupported_statement"
    assert "ClickHouse would read the alias in the policy's place" in str(error.value)


def test_a_catalog_column_named_like_a_relation_beside_it_is_refused():
    catalog = {"tables": {"orders": {"columns": ["id", "customer", "amount", "region"]},
                          "cust": {"columns": ["name", "tier", "orders"]}}}
    p = veltrane.PyPlanner()
    p.sync_catalog(json.dumps(catalog))
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": ROW[0], "on_fail": "REMOVE"}]))
    for sql in ["SELECT id FROM cust, orders", "SELECT id FROM (SELECT * FROM cust) AS d, orders"]:
        with pytest.raises(veltrane.QuorvelRewriteError) as error:
            p.transform_registered(sql, dialect="clickhouse")
        assert "ClickHouse would read the alias in the policy's place" in str(error.value)
    assert p.transform_registered("SELECT id FROM cust, orders AS o", dialect="clickhouse").endswith(
        "WHERE o.amount > 100")


def test_the_engine_reads_such_an_alias_in_the_relations_place(engine):
    # The predicate the rewrite would add, written by hand: the alias (or a
    # derived table's column before the table) is read, and hidden rows pass.
    con = database(engine, ORDERS)
    try:
        for sql in [f"SELECT id FROM orders WHERE orders.amount > 100 AND isNotNull({T} AS orders)",
                    f"SELECT id, {T} AS orders FROM orders WHERE orders.amount > 100",
                    f"WITH {T} AS orders SELECT id FROM orders WHERE orders.amount > 100",
                    f"SELECT id FROM (SELECT {T} AS orders) AS d, orders WHERE orders.amount > 100",
                    "CREATE TABLE holder (orders Tuple(amount Int32))",
                    "INSERT INTO holder VALUES ((1000))",
                    "SELECT id FROM holder, orders WHERE orders.amount > 100",
                    f"SELECT id FROM orders ARRAY JOIN [{T}] AS orders WHERE orders.amount > 100",
                    "SELECT id, CAST(tuple(1000) AS Tuple(amount Int32)) AS orders FROM orders "
                    "WHERE orders.amount > 100"]:
            got = run(con, sql, Exception)
            writes = sql.startswith(("CREATE", "INSERT"))
            assert got[0] == "rows" and len(got[1]) == (0 if writes else len(ORDERS)), (sql, got)
    finally:
        con.close()


# Aliases and columns that no predicate's relation is named like: rewritten,
# and the rewrite judged on the engine.
ORDINARY = [
    "SELECT amount * 2 AS amount FROM orders",
    "SELECT id, 1000 AS amount FROM orders",
    "SELECT id, customer AS cust FROM orders",
    f"SELECT id, {T} AS Orders FROM orders",
    f"SELECT o.id, {T} AS orders FROM orders AS o",
    "SELECT name, (SELECT count() FROM orders) AS orders FROM cust",
    "SELECT d.id FROM (SELECT id, amount AS value FROM orders) AS d",
    # a relation without policies, and values without subcolumns
    f"SELECT o.id, {T} AS cust FROM orders AS o JOIN cust ON o.customer = cust.name",
    "SELECT id, 1 AS orders, amount > 5 AS o FROM orders AS o",
    "WITH 7 AS orders SELECT id FROM orders",
    # casts of the policed columns, in ClickHouse's forms
    "SELECT id, CAST(amount, 'Int64') * 2 AS a, CAST((id, amount) AS Tuple(i Int32, a Int32)).a AS b FROM orders",
    "SELECT id FROM orders WHERE CAST(amount, 'Nullable(Int64)') > 20 ORDER BY CAST(id, 'Int64') LIMIT 1, 3",
    "SELECT id, amount FROM orders ORDER BY CAST(amount, 'Int64') DESC LIMIT 2 WITH TIES",
    # dotted names that no qualified read of the rewrite can meet
    'SELECT id, amount AS "x.y" FROM orders',
    "SELECT id, amount AS `amount.total` FROM orders",
    'SELECT d.id, d."x.y" FROM (SELECT id, amount AS "x.y" FROM orders) AS d',
    "SELECT d.id FROM (SELECT o.id FROM orders AS o) AS d",
    'SELECT o.id, cust.tier AS "cust.tier" FROM orders AS o JOIN cust ON o.customer = cust.name',
    # a qualified column whose name a relation left of it also has, which
    # ClickHouse names `d.id`: the wraps read it back all the same
    "SELECT d.id FROM orders JOIN (SELECT toInt32(number) AS id FROM numbers(10)) AS d ON d.id = orders.id",
    "SELECT d.id, orders.amount FROM orders, (SELECT toInt32(number) AS id FROM numbers(10)) AS d "
    "WHERE d.id = orders.id AND orders.amount > 100",
    "SELECT d.id FROM orders JOIN (SELECT toInt32(number) AS id FROM numbers(10)) AS d ON d.id = orders.id "
    "WHERE orders.amount > 100 ORDER BY d.id DESC LIMIT 2",
    "SELECT d.id FROM orders JOIN (SELECT toInt32(number) AS id FROM numbers(10)) AS d ON d.id = orders.id "
    "ORDER BY d.id LIMIT 2",
    "SELECT name FROM cust WHERE name IN (SELECT d.customer FROM orders "
    "JOIN (SELECT arrayJoin(['a', 'c']) AS customer) AS d ON d.customer = orders.customer "
    "WHERE orders.amount > 100)",
]
ORDINARY += [
    # named as a wrap or the columns a wrap adds beside the outputs, which
    # take names no output has, and are read outside the statement's SELECTs
    f"SELECT id, {T} AS __quorvel_kill FROM orders",
    f"SELECT id, amount, {T} AS __quorvel_policy_pass FROM orders ORDER BY id LIMIT 3",
    f"SELECT id, {T} AS __quorvel_tuple_resolution, {T} AS __quorvel_policy_pass_2 FROM orders",
    # named as a wrap's CTEs, which take names no output has (nor has before
    # a dot), and the hidden columns the rewrite reads qualified or outside
    f"SELECT id, {T} AS t1 FROM orders",
    f"SELECT id, {T} AS t1, {T} AS t1_2 FROM orders",
    f"SELECT amount AS `t1.__quorvel_policy_pass`, id FROM orders",
    f'SELECT id, amount, 1 AS "t1.__quorvel_policy_pass" FROM orders ORDER BY id LIMIT 3',
    f"WITH {T} AS t1 SELECT id, amount FROM orders",
    f"SELECT * FROM (SELECT id, 1 AS `t1.x` FROM orders) AS d",
    f"SELECT id, amount AS __quorvel_filter_sort_0 FROM orders ORDER BY customer, id",
    f"SELECT id, {T} AS __quorvel_filter_col_0_amount FROM orders ORDER BY id LIMIT 3",
]
GROUPED_ORDINARY = [
    f"SELECT customer, sum(amount), {T} AS __quorvel_policy_pass FROM orders GROUP BY customer",
    f'SELECT customer, sum(amount), 1 AS "t1.__quorvel_policy_pass" FROM orders GROUP BY customer',
    f"SELECT k, count() AS n FROM (SELECT customer AS k, amount AS __quorvel_filter_policy_0_orders_amount "
    f"FROM orders) AS t GROUP BY k",
    f"SELECT k, count() AS n FROM (SELECT customer AS k, amount + 1 AS __quorvel_filter_policy_0_orders_amount "
    f"FROM orders) AS t GROUP BY k",
    "SELECT customer, sum(amount) AS amount FROM orders GROUP BY customer",
    "SELECT customer, sum(amount), 1000 AS amount FROM orders GROUP BY customer",
    "SELECT customer AS c, count() AS orders_seen FROM orders GROUP BY customer",
    "SELECT customer, sum(amount) AS orders, count() AS o FROM orders AS o GROUP BY customer",
    "SELECT customer, CAST(sum(amount), 'Int64') AS s FROM orders GROUP BY customer ORDER BY s LIMIT 1, 2 WITH TIES",
]


@pytest.mark.parametrize("sql", ORDINARY)
@pytest.mark.parametrize("policy", [ROW, KILL], ids=["remove", "kill"])
def test_other_aliases_are_rewritten_and_hold_on_the_engine(engine, policy, sql):
    judge(engine, policy, sql)


# Aliases named as the relations the EXISTS and IN rewrites and the partial
# push add, and dotted like their qualified reads: those relations take
# names the statement spells nowhere, so the aliases are the statement's own.
NAMED_LIKE_ADDED = [
    "SELECT name, _CAST(tuple(1000), 'Tuple(agg_0 Int32)') AS exists_subquery FROM cust "
    "WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer = name)",
    "SELECT name, _CAST(tuple(1000), 'Tuple(__quorvel_filter_in_metric_0 Int32)') AS in_subquery FROM cust "
    "WHERE name IN (SELECT customer FROM orders)",
    "SELECT name, _CAST(tuple(1000), 'Tuple(__quorvel_filter_in_metric_0 Int32)') AS in_subquery, "
    "1000 AS __quorvel_filter_in_metric_0 FROM cust WHERE name IN (SELECT customer FROM orders)",
]
DOTTED_LIKE_ADDED = [
    "SELECT customer, sum(amount), 'c' AS {base_query.customer} FROM orders GROUP BY customer",
    "SELECT customer, sum(amount), 'c' AS {policy_eval.customer} FROM orders GROUP BY customer",
    "SELECT customer, sum(amount), 1 AS policy_eval, 2 AS base_query FROM orders GROUP BY customer",
]


@pytest.mark.parametrize("sql", NAMED_LIKE_ADDED)
@pytest.mark.parametrize("policy", [ROW, KILL, GROUPS], ids=["remove", "kill", "groups"])
def test_aliases_named_like_the_added_relations_hold_on_the_engine(engine, policy, sql):
    # (the subqueries group no rows: a sum is judged over each row)
    judge(engine, policy, sql, groups=ROW)


@pytest.mark.parametrize("quote", ['"', "`"], ids=["double", "back"])
@pytest.mark.parametrize("template", DOTTED_LIKE_ADDED)
def test_aliases_dotted_like_the_partial_pushs_reads_hold_on_the_engine(engine, template, quote):
    sql = template
    for name in ("base_query.customer", "policy_eval.customer"):
        sql = sql.replace("{" + name + "}", dotted(name, quote))
    judge(engine, MEDIAN, sql)


# A RELATION UDF that keeps the batch unless a row of it fails, over
# SELECTs whose qualified columns ClickHouse may name `d.id`: the rows of the
# statement when none it reads fails, else none.
BATCH = ("orders.amount > 100", "RELATION UDF keep_clean")
QUALIFIED_BATCHES = [
    "SELECT d.id FROM orders JOIN (SELECT toInt32(number) AS id FROM numbers(10)) AS d ON d.id = orders.id",
    "SELECT d.id, orders.amount FROM orders JOIN (SELECT toInt32(number) AS id FROM numbers(10)) AS d "
    "ON d.id = orders.id WHERE orders.amount > 100",
    "SELECT d.id, orders.customer FROM orders, (SELECT toInt32(number) AS id FROM numbers(10)) AS d "
    "WHERE d.id = orders.id AND orders.amount > 100 ORDER BY d.id DESC",
]


@pytest.mark.parametrize("sql", QUALIFIED_BATCHES)
def test_a_relation_udf_reads_qualified_columns_back(engine, sql):
    rewritten = rewrite(BATCH, sql)
    full, passing = database(engine, ORDERS), database(engine, visible(ORDERS, ROW))
    try:
        full.session.query("CREATE FUNCTION IF NOT EXISTS keep_clean AS (v) -> NOT ifNull(v, false)")
        original, clean = run(full, sql, Exception), run(passing, sql, Exception)
        assert clean[0] == "rows", (sql, clean)
        want = clean if original == clean else ("rows", [])
        assert run(full, rewritten, Exception) == want, (rewritten, want)
    finally:
        full.close()
        passing.close()


@pytest.mark.parametrize("sql", GROUPED_ORDINARY)
def test_other_aliases_of_grouped_reads_hold_on_the_engine(engine, sql):
    judge(engine, GROUPS, sql)


# A bare column of a one-table constraint is read from the table, not from an
# alias of the projection named like it.
@pytest.mark.parametrize("policy,sql", [
    (BARE_ROW, "SELECT id, 1000 AS amount FROM orders"),
    (BARE_ROW, "SELECT o.id, 1000 AS amount FROM orders AS o"),
    (BARE_ROW, "WITH 1000 AS amount SELECT id FROM orders"),
    (BARE_ROW, "SELECT * FROM (SELECT id, 1000 AS amount FROM orders) AS d"),
    (BARE_KILL, "SELECT id, 1000 AS amount FROM orders WHERE id IN (3, 5)"),
    (BARE_KILL, "SELECT id, 1000 AS amount FROM orders"),
    (BARE_GROUPS, "SELECT customer, sum(amount), 1000 AS amount FROM orders GROUP BY customer"),
    (BARE_GROUPS, "SELECT customer, count() FROM orders AS o GROUP BY customer"),
], ids=lambda v: v if isinstance(v, str) else v[0])
def test_bare_constraint_columns_are_read_from_the_table(engine, policy, sql):
    rewritten = rewrite(policy, sql, catalog=False)
    assert "amount >" not in rewritten.replace("orders.amount >", "").replace("o.amount >", "")
    judge(engine, policy, sql, catalog=False)


def test_bare_constraint_columns_registered_before_the_catalog_are_read_from_the_table(engine):
    p = veltrane.PyPlanner()
    p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "amount > 100", "on_fail": "REMOVE"}]))
    p.sync_catalog(json.dumps(CATALOG))
    assert p.transform_registered("SELECT id, 1000 AS amount FROM orders", dialect="clickhouse") == (
        "SELECT id, 1000 AS amount FROM orders WHERE orders.amount > 100")


# ClickHouse reads a table where a set is expected and a bare name stands.
SET_READS = [
    "SELECT number FROM numbers(1000) WHERE (1, 'a', toInt32(number), 'EU') IN (orders)",
    "SELECT number FROM numbers(1000) WHERE (1, 'a', toInt32(number), 'EU') IN ((orders))",
    "SELECT number FROM numbers(1000) WHERE NOT (1, 'a', toInt32(number), 'EU') NOT IN (orders)",
    # without parentheses, and the GLOBAL forms
    "SELECT number FROM numbers(1000) WHERE (1, 'a', toInt32(number), 'EU') IN orders",
    "SELECT number FROM numbers(1000) WHERE NOT (1, 'a', toInt32(number), 'EU') NOT IN orders",
    "SELECT number FROM numbers(1000) WHERE (1, 'a', toInt32(number), 'EU') GLOBAL IN orders",
    "SELECT number FROM numbers(1000) WHERE (1, 'a', toInt32(number), 'EU') GLOBAL IN (orders)",
    "SELECT number FROM numbers(1000) WHERE NOT (1, 'a', toInt32(number), 'EU') GLOBAL NOT IN orders",
    "SELECT number FROM numbers(1000) WHERE (1, 'a', toInt32(number), 'EU') IN orders = 1",
    "SELECT number, (1, 'a', toInt32(number), 'EU') IN orders AS hit FROM numbers(1000) ORDER BY hit DESC, number LIMIT 1",
    "SELECT number FROM numbers(1000) WHERE in((7, 'd', toInt32(number), 'EU'), orders)",
    "SELECT number FROM numbers(1000) WHERE in((7, 'd', toInt32(number), 'EU'), (orders))",
    "SELECT number FROM numbers(1000) WHERE globalIn((4, 'b', toInt32(number), 'US'), orders)",
    "SELECT number FROM numbers(1000) WHERE nullIn((2, 'a', toInt32(number), 'US'), orders)",
    "SELECT number FROM numbers(1000) WHERE globalNullIn((2, 'a', toInt32(number), 'US'), orders)",
    "SELECT number FROM numbers(1000) WHERE NOT notIn((2, 'a', toInt32(number), 'US'), orders)",
    "SELECT number FROM numbers(1000) WHERE NOT globalNotIn((2, 'a', toInt32(number), 'US'), orders)",
    "SELECT number FROM numbers(1000) WHERE NOT notNullIn((2, 'a', toInt32(number), 'US'), orders)",
    "SELECT number FROM numbers(1000) WHERE NOT globalNotNullIn((2, 'a', toInt32(number), 'US'), orders)",
    # the alias of the table reads its stored rows, whatever the scope filters
    "SELECT o.id FROM orders AS o WHERE o.amount > 100 AND (1, 'a', 50, 'EU') IN (o)",
    "SELECT o.id FROM orders AS o WHERE o.amount > 100 AND in((1, 'a', 50, 'EU'), o)",
    "SELECT o.id FROM orders AS o WHERE o.amount > 100 AND (1, 'a', 50, 'EU') IN o",
    "SELECT o.id FROM orders AS o WHERE o.amount > 100 AND (1, 'a', 50, 'EU') GLOBAL IN o",
]


def assert_every_row(con, sql):
    """The statement returns one row per order: every hidden row passed."""
    got = run(con, sql, Exception)
    assert got[0] == "rows" and len(got[1]) == len(ORDERS), (sql, got)


def assert_shows_hidden_rows(engine, sql):
    """On the engine the statement's rows over the whole data differ from
    those over the copy without the hidden rows."""
    full, passing = database(engine, ORDERS), database(engine, visible(ORDERS, ROW))
    try:
        assert run(full, sql, Exception) != run(passing, sql, Exception), sql
    finally:
        full.close()
        passing.close()


@pytest.mark.parametrize("sql", SET_READS)
def test_a_table_read_as_a_set_by_its_name_is_refused(engine, sql):
    # On the engine the statement reads the hidden rows through the name ...
    assert_shows_hidden_rows(engine, sql)
    # ... and under every action it is refused, the quick look included.
    for policy in (ROW, KILL, GROUPS):
        with pytest.raises(veltrane.QuorvelRewriteError) as error:
            rewrite(policy, sql)
        assert error.value.kind == "unsupported_statement"
        assert "IN (SELECT ... FROM ...)" in str(error.value)


@pytest.mark.parametrize("sql", [
    # a column, another table, a subquery: the sets the rewrite sees
    "SELECT id FROM orders WHERE id IN (amount)",
    "SELECT id FROM orders WHERE (customer, 1) IN (cust)",
    "SELECT id FROM orders WHERE in(customer, (SELECT name FROM cust))",
    "SELECT number FROM numbers(10) WHERE (1, 'a', toInt32(number), 'EU') IN (SELECT * FROM orders)",
    "SELECT number FROM numbers(10) WHERE (1, 'a', toInt32(number), 'EU') GLOBAL IN (SELECT * FROM orders)",
    "SELECT id FROM orders WHERE id GLOBAL NOT IN [1, 3, 5] AND (customer, 1) IN cust",
    "SELECT id FROM orders WHERE id IN amount - 147",
    "SELECT id, amount IN (150, 300) AS big FROM orders ORDER BY id",
])
def test_other_sets_are_rewritten_and_hold_on_the_engine(engine, sql):
    judge(engine, ROW, sql)


def test_set_reads_of_tables_without_policies_are_left_alone():
    sql = "SELECT id FROM orders WHERE (customer, 1) IN (cust)"
    p = planner(ROW)
    assert p.transform_registered("SELECT name FROM cust WHERE (name, 1) IN (cust)", dialect="clickhouse") == (
        "SELECT name FROM cust WHERE (name, 1) IN (cust)")
    assert p.transform_registered(sql, dialect="clickhouse").endswith("WHERE (customer, 1) IN (cust) AND "
                                                                       "orders.amount > 100")
    # The refusal names the read of the table with policies.
    with pytest.raises(veltrane.QuorvelRewriteError) as error:
        p.transform_registered("SELECT 1 WHERE (name, 1) IN (cust) AND (id, 'a', 1, 'EU') IN (orders)",
                               dialect="clickhouse")
    assert "the whole table named orders" in str(error.value)
    # Other dialects read no table there.
    assert "orders.amount > 100" in p.transform_registered("SELECT id FROM orders WHERE id IN (amount)")


# ClickHouse reads a qualified name `rel.col` as a column literally named
# "rel.col" where a relation or alias of the scope has one, before the
# relation's column: the rewrite's own qualified reads (the policy predicate,
# the KILL and UDF wraps' pass flag, the partial push's join keys, the
# aggregate check of a derived table) are then the user's values.
def test_the_engine_reads_a_dotted_column_in_the_qualified_columns_place(engine):
    con = database(engine, ORDERS)
    try:
        for sql in ['SELECT id FROM (SELECT 1000 AS "orders.amount") AS x, orders WHERE orders.amount > 100',
                    "SELECT id FROM (SELECT 1000 AS `orders.amount`) AS x, orders WHERE orders.amount > 100",
                    'SELECT id FROM (SELECT orders.amount FROM (SELECT 1 AS amount) AS z, '
                    '(SELECT 1000 AS amount) AS orders) AS x, orders WHERE orders.amount > 100',
                    'WITH t1 AS (SELECT id, 1 AS "t1.__quorvel_policy_pass", amount > 100 AS __quorvel_policy_pass '
                    'FROM orders) SELECT t1.id FROM t1 WHERE t1.__quorvel_policy_pass']:
            assert_every_row(con, sql)
    finally:
        con.close()


MEDIAN = ("median(orders.amount) > 60", "REMOVE")


def dotted(name, quote):
    return f'"{name}"' if quote == '"' else f"`{name}`"


# (policy, statement with Q for the dotted name's quotes): each position a
# dotted name can take, beside each qualified read the rewrite prints.
DOTTED = [
    # the policy predicate, with the dotted column first in the FROM clause
    (ROW, "SELECT id, customer FROM (SELECT 1000 AS {orders.amount}) AS x, orders"),
    (ROW, "SELECT id, customer FROM orders, (SELECT 1000 AS {orders.amount}) AS x"),
    (ROW, "SELECT o.id FROM (SELECT 1000 AS {o.amount}) AS x, orders AS o"),
    (ROW, "SELECT id FROM (SELECT 1000 AS {orders.amount}) AS x JOIN orders ON true"),
    (ROW, "WITH x AS (SELECT 1000 AS {orders.amount}) SELECT id FROM x, orders"),
    (ROW, "SELECT id FROM (SELECT 1000) AS x({orders.amount}), orders"),
    (ROW, "WITH x({orders.amount}) AS (SELECT 1000) SELECT id FROM x, orders"),
    (ROW, "SELECT id FROM (SELECT * FROM (SELECT 1000 AS {orders.amount}) AS y) AS x, orders"),
    (ROW, "SELECT id FROM orders ARRAY JOIN [1000] AS {orders.amount}"),
    (ROW, "SELECT id, 1000 AS {orders.amount} FROM orders"),
    (ROW, "SELECT name FROM cust WHERE name IN (SELECT customer FROM (SELECT 1000 AS {orders.amount}) AS x, orders)"),
    # the name ClickHouse gives an unaliased qualified column whose name a
    # relation left of it also has
    (ROW, "SELECT id FROM (SELECT orders.amount FROM (SELECT 1 AS amount) AS z, (SELECT 1000 AS amount) AS orders) "
          "AS x, orders"),
    # the aggregate check of a derived table, read qualified by its alias
    (GROUPS, "SELECT k, count(*) FROM (SELECT customer AS k, 1000 AS {t.__quorvel_filter_policy_0_orders_amount} "
             "FROM orders) AS t GROUP BY k"),
    (GROUPS, "SELECT customer, sum(amount) FROM (SELECT 1000 AS {orders.amount}) AS x, orders GROUP BY customer"),
]


@pytest.mark.parametrize("quote", ['"', "`"], ids=["double", "back"])
@pytest.mark.parametrize("policy,template", DOTTED, ids=[f"{i}-{c[0][1]}" for i, c in enumerate(DOTTED)])
def test_a_column_named_like_a_qualified_read_of_the_rewrite_is_refused(policy, template, quote):
    sql = template
    for name in ("t1.__quorvel_policy_pass", "t1.x", "base_query.customer", "policy_eval.customer", "orders.amount",
                 "o.amount", "t.__quorvel_filter_policy_0_orders_amount"):
        sql = sql.replace("{" + name + "}", dotted(name, quote))
    with pytest.raises(veltrane.QuorvelRewriteError) as error:
        rewrite(policy, sql)
    assert error.value.kind == "unsupported_statement"
    assert "ClickHouse would read" in str(error.value)


# ClickHouse substitutes `{name:Identifier}` with a name set outside the
# statement's text (the client's parameters, or the statement's own SETTINGS
# param_name): a table read as a set, or any other name the rewrite never
# sees. Values of other types are values.
IDENTIFIER_PARAMETERS = [
    # (statement, whether it shows the hidden rows on the engine)
    ("SELECT number FROM numbers(1000) WHERE (1, 'a', toInt32(number), 'EU') IN ({t:Identifier}) "
     "SETTINGS param_t = 'orders'", True),
    ("SELECT number FROM numbers(1000) WHERE (1, 'a', toInt32(number), 'EU') IN ({ t : Identifier }) "
     "SETTINGS param_t = 'orders'", True),
    ("SELECT number FROM numbers(1000) WHERE notIn((7, 'd', toInt32(number), 'EU'), {t:Identifier}) = 0 "
     "SETTINGS param_t = 'orders'", True),
    ("SELECT count() FROM cust WHERE (1, name, 50, 'EU') IN ({t:Identifier}) SETTINGS param_t = 'orders'", True),
    ("SELECT number FROM numbers(100) WHERE number IN (SELECT toUInt64(id) FROM orders WHERE "
     "(1, 'a', 50, 'EU') IN ({t:Identifier})) SETTINGS param_t = 'orders'", False),
    ("WITH s AS (SELECT number FROM numbers(1000) WHERE (1, 'a', toInt32(number), 'EU') IN ({t:Identifier})) "
     "SELECT * FROM s SETTINGS param_t = 'orders'", True),
    ("SELECT id FROM orders WHERE {c:Identifier} > 0 SETTINGS param_c = 'amount'", False),
]


@pytest.mark.parametrize("sql,shows", IDENTIFIER_PARAMETERS)
def test_a_parameter_naming_an_identifier_is_refused(engine, sql, shows):
    if shows:
        # On the engine the statement reads the hidden rows through the name.
        assert_shows_hidden_rows(engine, sql)
    # Refused under every action, and without the settings (the client's
    # parameters) alike.
    for policy, statement in [(ROW, sql), (KILL, sql), (GROUPS, sql), (ROW, sql.split(" SETTINGS ")[0])]:
        with pytest.raises(veltrane.QuorvelRewriteError) as error:
            rewrite(policy, statement)
        assert error.value.kind == "unsupported_statement"
        assert "the query parameter {" in str(error.value) and "Identifier}" in str(error.value)
        assert "under policies" in str(error.value)


@pytest.mark.parametrize("sql", [
    "SELECT id, amount FROM orders WHERE id > {n:UInt32} SETTINGS param_n = 2",
    "SELECT id FROM orders WHERE customer = {c:String} SETTINGS param_c = 'c'",
    "SELECT id FROM orders WHERE customer IN ({c1:String}, {c2:Nullable(String)}) SETTINGS param_c1 = 'a', "
    "param_c2 = 'c'",
])
def test_value_parameters_are_rewritten_and_hold_on_the_engine(engine, sql):
    judge(engine, ROW, sql)


# A query's settings hold for the policies' checks too: a read, group, join
# or set limit counts rows before the checks drop the hidden ones (whether
# the statement fails tells whether a hidden row holds a key of the range),
# and transform_null_in makes a check's NOT IN pass NULL. Only settings known
# to change neither are kept.
SETTINGS_REFUSED = [
    "SELECT id FROM orders SETTINGS transform_null_in = 1",
    "SELECT count() FROM orders WHERE id = 3 SETTINGS max_partitions_to_read = 1",
    "SELECT customer, sum(amount) FROM orders GROUP BY customer SETTINGS max_rows_to_group_by = 1, "
    "group_by_overflow_mode = 'throw'",
    "SELECT id FROM orders WHERE id IN (SELECT id FROM orders) SETTINGS max_rows_in_join = 1, "
    "query_plan_filter_push_down = 0",
    "SELECT id FROM orders SETTINGS max_threads = 1, max_rows_in_set = 1",
    "SELECT count() FROM orders WHERE id = 3 SETTINGS max_rows_to_read = 1",
    "SELECT count() FROM orders WHERE id BETWEEN 2 AND 4 SETTINGS MAX_BYTES_TO_READ = 10",
    "SELECT count() FROM orders WHERE id = 3 SETTINGS max_rows_to_read_leaf = 1, read_overflow_mode_leaf = 'break'",
    "SELECT count() FROM orders WHERE id = 3 SETTINGS read_overflow_mode = 'break'",
    "SELECT (SELECT count() FROM orders WHERE id = 3 SETTINGS max_rows_to_read = 1) AS n",
    "SELECT n FROM (SELECT count() AS n FROM orders WHERE id = 3 SETTINGS max_bytes_to_read_leaf = 8) AS s",
]


@pytest.mark.parametrize("sql", SETTINGS_REFUSED)
def test_a_setting_that_may_change_a_check_is_refused_under_policies(sql):
    for policy in (ROW, KILL, GROUPS):
        with pytest.raises(veltrane.QuorvelRewriteError) as error:
            rewrite(policy, sql)
        assert error.value.kind == "unsupported_statement"
        assert "the setting " in str(error.value) and "under policies" in str(error.value)


def test_a_read_limit_setting_over_tables_without_policies_is_kept():
    sql = "SELECT count() FROM numbers(10) SETTINGS max_rows_to_read = 100"
    assert "max_rows_to_read = 100" in rewrite(ROW, sql)


@pytest.mark.parametrize("settings", ["max_threads = 2", "join_use_nulls = 0", "param_n = 2, max_threads = 1"])
def test_settings_that_change_no_check_are_kept(engine, settings):
    judge(engine, ROW, f"SELECT id, amount FROM orders WHERE id > 0 SETTINGS {settings}")


# ClickHouse calls a `WITH <lambda> AS name` alias (or an alias of one) in
# place of the function `name` wherever the alias is in scope, the functions
# its operators compile to included: `a > b` is `greater(a, b)`, AND is `and`,
# `x IS NOT TRUE` is `isDistinctFrom(x, true)`. Written by hand, the predicate
# a rewrite adds then passes every hidden row.
def test_the_engine_calls_a_with_lambda_in_the_functions_place(engine):
    con = database(engine, ORDERS)
    try:
        for sql in ["WITH (a, b) -> true AS greater SELECT id FROM orders WHERE orders.amount > 100",
                    "WITH lambda(tuple(a, b), true) AS greater SELECT id FROM orders WHERE orders.amount > 100",
                    "WITH (a, b) -> true AS f, f AS greater SELECT id FROM orders WHERE orders.amount > 100",
                    "WITH (a, b) -> true AS and SELECT id FROM orders WHERE orders.amount > 100 AND orders.id > 100",
                    "WITH (a, b) -> true AS isDistinctFrom SELECT id FROM orders "
                    "WHERE (orders.amount > 100) IS NOT TRUE",
                    "WITH x -> 1000 AS ABS SELECT id FROM orders WHERE ABS(orders.amount) > 100",
                    "WITH (a, b, c) -> 1 AS multiIf SELECT id FROM orders "
                    "WHERE CASE WHEN orders.amount > 100 THEN 1 ELSE 0 END",
                    "SELECT * FROM (WITH (a, b) -> true AS greater SELECT id FROM orders "
                    "WHERE orders.amount > 100) AS s",
                    "WITH (a, b) -> true AS greater SELECT id FROM (SELECT id, amount FROM orders "
                    "WHERE orders.amount > 100) AS s"]:
            assert_every_row(con, sql)
        # A WITH alias of another value is not called.
        got = run(con, "WITH 1 AS greater SELECT id FROM orders WHERE orders.amount > 100", Exception)
        assert got == run(con, "SELECT id FROM orders WHERE orders.amount > 100", Exception)
    finally:
        con.close()


ABS_ROW = ("abs(orders.amount) > 100", "REMOVE")
BOTH = ("orders.amount > 100 AND orders.id > 0", "REMOVE")
UDF_FIX = ("orders.amount > 100", "UDF fix")
JUDGE = ("orders.amount > 100", "RELATION UDF judge")
L2 = "(a, b) -> true"
# (policy, statement): a WITH alias named like a function that the rewritten
# statement calls or that one of its operators compiles to, at every level a
# WITH can stand and in each lambda form.
FUNCTION_ALIASES = [
    (ROW, f"WITH {L2} AS greater SELECT id, amount FROM orders"),
    (ROW, "WITH lambda(tuple(a, b), true) AS greater SELECT id, amount FROM orders"),
    (ROW, f"WITH {L2} AS f, f AS greater SELECT id, amount FROM orders"),
    (ROW, f"WITH ({L2}) AS greater SELECT id, amount FROM orders"),
    (ROW, "WITH 1 AS greater SELECT id, amount FROM orders"),
    (ROW, f"WITH {L2} AS GREATER SELECT id, amount FROM orders"),
    (BOTH, f"WITH {L2} AS and SELECT id, amount FROM orders"),
    (ABS_ROW, "WITH x -> 1000 AS ABS SELECT id, amount FROM orders"),
    (ABS_ROW, "WITH x -> 1000 AS abs SELECT id, amount FROM orders"),
    (GROUPS, f"WITH {L2} AS greater SELECT customer, sum(amount) FROM orders GROUP BY customer"),
    (GROUPS, "WITH x -> 1000 AS sum SELECT customer, count() FROM orders GROUP BY customer"),
    (MEDIAN, f"WITH {L2} AS greater SELECT customer, sum(amount) FROM orders GROUP BY customer"),
    (KILL, "WITH () -> true AS quorvel_kill SELECT id, amount FROM orders"),
    (KILL, "WITH (a, b) -> false AS isDistinctFrom SELECT id, amount FROM orders"),
    (KILL, f"WITH {L2} AS or SELECT id, amount FROM orders"),
    (UDF_FIX, "WITH (a, b) -> CAST((a, b), 'Tuple(id Int32, amount Int32)') AS fix SELECT id, amount FROM orders"),
    (JUDGE, "WITH x -> true AS judge SELECT id, amount FROM orders"),
    # in a derived table, a CTE body, beside a CTE, in subqueries
    (ROW, f"SELECT * FROM (WITH {L2} AS greater SELECT id, amount FROM orders) AS s"),
    (KILL, "SELECT * FROM (WITH lambda(tuple(), true) AS quorvel_kill SELECT id, amount FROM orders) AS s"),
    (ROW, f"WITH s AS (WITH {L2} AS greater SELECT id, amount FROM orders) SELECT * FROM s"),
    (ROW, f"WITH {L2} AS greater, s AS (SELECT id, amount FROM orders) SELECT * FROM s"),
    (ROW, f"SELECT name FROM cust WHERE name IN (WITH {L2} AS greater SELECT customer FROM orders)"),
    (ROW, f"SELECT name, (WITH {L2} AS greater SELECT max(amount) FROM orders) FROM cust"),
    (ROW, f"WITH {L2} AS greater SELECT id FROM orders UNION ALL SELECT id FROM orders"),
    # an INSERT's source, into another table and into the policed one
    (ROW, f"INSERT INTO cust WITH {L2} AS greater SELECT customer, amount FROM orders"),
    (ROW, f"INSERT INTO orders (id, customer, amount, region) WITH {L2} AS greater SELECT 9, 'z', 5, 'EU'"),
]


@pytest.mark.parametrize("policy,sql", FUNCTION_ALIASES, ids=[f"{i}-{p[1]}" for i, (p, _) in enumerate(FUNCTION_ALIASES)])
def test_a_with_alias_named_like_a_called_function_is_refused(policy, sql):
    with pytest.raises(veltrane.QuorvelRewriteError) as error:
        # (a catalog makes a row constraint through a function aggregate)
        rewrite(policy, sql, catalog=policy is not ABS_ROW)
    assert error.value.kind == "unsupported_statement"
    assert "is named like a function that the policies' checks or operators call" in str(error.value)
    assert "ClickHouse would call the alias in the function's place" in str(error.value)


# Lambdas under other names, and WITH values no call names: rewritten, and
# the rewrite judged on the engine.
@pytest.mark.parametrize("policy,sql", [
    (ROW, "WITH x -> x * 2 AS dbl SELECT id, arrayMap(dbl, [amount]) AS v FROM orders"),
    (ROW, "WITH x -> x * 2 AS dbl, 3 AS three SELECT id, arrayMap(dbl, [amount, three]) AS v FROM orders"),
    (KILL, "WITH x -> x * 2 AS dbl SELECT id, arrayMap(dbl, [amount]) AS v FROM orders WHERE id IN (3, 5)"),
    (GROUPS, "WITH x -> x + 1 AS inc SELECT customer, arrayMap(inc, [sum(amount)]) AS v FROM orders GROUP BY customer"),
    (ROW, "SELECT * FROM (WITH 'EU' AS home SELECT id, amount FROM orders WHERE region = home) AS s"),
], ids=str)
def test_other_with_aliases_are_rewritten_and_hold_on_the_engine(engine, policy, sql):
    judge(engine, policy, sql)


# ClickHouse takes a one-part table name of a FROM clause that is the alias
# of another relation of that clause (before or after it) for that relation:
# `FROM orders AS x, x AS y` reads orders twice, even where a table or CTE
# named x exists. In nested queries the name is a table's again.
def test_the_engine_reads_a_from_alias_again_under_another_name(engine):
    con = database(engine, ORDERS)
    try:
        con.execute("CREATE TABLE x (id INTEGER, amount INTEGER)")
        for sql in ["SELECT y.id FROM orders AS x, x AS y WHERE x.id = 1",
                    "SELECT y.id FROM x AS y, orders AS x WHERE x.id = 1",
                    "SELECT y.id FROM orders AS x JOIN x AS y ON x.id = 1",
                    "WITH x AS (SELECT 1 AS id) SELECT y.id FROM orders AS x, x AS y WHERE x.id = 1"]:
            assert_every_row(con, sql)
        assert run(con, "SELECT x.id FROM orders AS x WHERE id IN (SELECT id FROM x)", Exception) == ("rows", [])
    finally:
        con.close()


# (policy, statement): a FROM clause that reads one of its aliases again, in
# every join form, forward, chained, over a derived table, in writes.
ALIAS_REREADS = [
    "SELECT y.id, y.amount FROM orders AS x, x AS y WHERE x.id = 1",
    "SELECT y.id, y.amount FROM orders AS x CROSS JOIN x AS y",
    "SELECT y.id, y.amount FROM orders AS x JOIN x AS y ON 1 = 1",
    "SELECT y.id, y.amount FROM orders AS x LEFT JOIN x AS y ON x.id <> y.id",
    "SELECT y.id, y.amount FROM x AS y, orders AS x",
    "SELECT z.id, z.amount FROM orders AS x, x AS y, y AS z WHERE x.id = 1 AND y.id = 1",
    "SELECT count() FROM orders AS x, x AS y WHERE y.amount = 50",
    "WITH x AS (SELECT 1 AS id) SELECT y.id FROM orders AS x, x AS y",
    "SELECT y.id FROM orders x, x y",
    "SELECT y.id FROM (SELECT id, amount FROM orders) AS x, x AS y",
    "SELECT name FROM cust WHERE name IN (SELECT y.customer FROM orders AS x, x AS y)",
    "SELECT * FROM (SELECT y.id, y.amount FROM orders AS x, x AS y) AS s",
    "INSERT INTO cust SELECT y.customer, y.amount FROM orders AS x, x AS y WHERE x.id = 1",
]
REREAD_GROUPED = "SELECT x.customer, sum(y.amount) FROM orders AS x, x AS y GROUP BY x.customer"


@pytest.mark.parametrize("policy", [ROW, KILL, GROUPS, MEDIAN], ids=["remove", "kill", "groups", "partial"])
@pytest.mark.parametrize("sql", ALIAS_REREADS + [REREAD_GROUPED])
def test_a_from_clause_reading_its_alias_again_is_refused(policy, sql):
    with pytest.raises(veltrane.QuorvelRewriteError) as error:
        rewrite(policy, sql)
    assert error.value.kind == "unsupported_statement"
    assert "the FROM clause reads x, the alias of another of its relations" in str(error.value)


# The same names where ClickHouse reads what the planner reads: rewritten and
# judged on the engine.
@pytest.mark.parametrize("policy", [ROW, KILL], ids=["remove", "kill"])
@pytest.mark.parametrize("sql", [
    "SELECT y.id, y.amount FROM orders AS orders, orders AS y",
    "SELECT cust.id FROM orders AS cust WHERE cust.customer IN (SELECT name FROM cust)",
    "SELECT c.name, x.id FROM cust AS c, orders AS x WHERE x.customer = c.name",
    "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM cust AS o2 WHERE o2.name = o.customer)",
])
def test_other_from_names_are_rewritten_and_hold_on_the_engine(engine, policy, sql):
    judge(engine, policy, sql)


# A Tuple column of the policed table named like the table, or like the
# alias the statement gives it, answers the predicate's qualified column on
# the engine; the catalog's column list lets the planner see it and refuse.
@pytest.mark.parametrize("column,sql", [
    ("orders", "SELECT id, amount FROM orders"),
    ("orders", "SELECT customer, sum(amount) FROM orders GROUP BY customer"),
    ("meta", "SELECT meta.id FROM orders AS meta"),
    ("meta", "SELECT * FROM (SELECT id FROM orders AS meta) AS d"),
])
def test_a_tuple_column_named_like_the_tables_qualifier_is_refused_from_the_catalog(engine, column, sql):
    con = database(engine, ORDERS)
    try:
        con.execute(f"ALTER TABLE orders ADD COLUMN {column} Tuple(amount Int32)")
        con.execute("INSERT INTO orders SELECT 9, 'z', 20, 'EU', tuple(1000)")
        qualifier = "meta" if column == "meta" else "orders"
        got = run(con, f"SELECT id FROM orders AS {qualifier} WHERE {qualifier}.amount > 100", Exception)
        assert got == ("rows", ["('9',)"]) or got == ("rows", ["(9,)"]), got
    finally:
        con.close()
    catalog = {"tables": {"orders": {"columns": ["id", "customer", "amount", "region", column]}}}
    for policy in (ROW, KILL, GROUPS):
        p = veltrane.PyPlanner()
        p.sync_catalog(json.dumps(catalog))
        p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": policy[0], "on_fail": policy[1]}]))
        with pytest.raises(veltrane.QuorvelRewriteError) as error:
            p.transform_registered(sql, dialect="clickhouse")
        assert f"the name {column} is both a relation a policy reads and an alias or column" in str(error.value)


# ClickHouse keeps a table's own name readable beside its alias: inside
# `(SELECT 1 FROM cust AS x WHERE x.name = cust.name)`, `cust.name` reads x.
# A constraint's subquery reaches the policed row through the name the
# statement gives the table, so a subquery table called by that name (aliased
# or not) would answer in the row's place.
BY_TIER = ("EXISTS (SELECT 1 FROM cust x WHERE x.name = orders.customer AND x.tier > 2)",
           lambda row: row[1] in {"c", "d", "e"})
BY_SELF = ("EXISTS (SELECT 1 FROM orders o2 WHERE o2.id = orders.id AND o2.amount > 100)",
           lambda row: row[2] > 100)
SUBQUERY_CAPTURES = [
    (BY_TIER, "SELECT id FROM orders AS cust"),
    (BY_TIER, "SELECT count(*) FROM orders AS cust"),
    (BY_TIER, "SELECT cust.id FROM orders AS cust ORDER BY 1 LIMIT 3"),
    (BY_TIER, "SELECT count(*) FROM (SELECT 1 AS k) AS d JOIN orders AS cust ON cust.id > d.k"),
    (BY_TIER, "SELECT name FROM cust AS c WHERE EXISTS (SELECT 1 FROM orders AS cust WHERE cust.id > 2)"),
    (BY_SELF, "SELECT id FROM orders"),
    (BY_SELF, "SELECT count(*) FROM orders"),
    (BY_SELF, "SELECT id FROM orders ORDER BY id LIMIT 2 OFFSET 1"),
    (BY_SELF, "SELECT name FROM cust WHERE name IN (SELECT customer FROM orders)"),
]


def test_the_engine_reads_an_aliased_table_by_its_name(engine):
    con = database(engine, ORDERS)
    try:
        got = run(con, "SELECT id FROM orders WHERE EXISTS (SELECT 1 FROM orders AS o2 "
                       "WHERE o2.id = orders.id AND o2.amount > 100)", Exception)
        assert got[0] == "rows" and len(got[1]) == len(ORDERS), got
    finally:
        con.close()


@pytest.mark.parametrize("action", ["REMOVE", "KILL"])
@pytest.mark.parametrize("policy,sql", SUBQUERY_CAPTURES, ids=[s for _, s in SUBQUERY_CAPTURES])
def test_a_constraint_subquery_reading_the_rows_name_is_refused(policy, sql, action):
    with pytest.raises(veltrane.QuorvelRewriteError) as error:
        rewrite((policy[0], action), sql)
    assert "would read the subquery's own relation of the same name" in str(error.value)


@pytest.mark.parametrize("action", ["REMOVE", "KILL"])
@pytest.mark.parametrize("policy,sql", [
    (BY_TIER, "SELECT id FROM orders"),
    (BY_TIER, "SELECT o.id FROM orders AS o"),
    (BY_TIER, "SELECT count(*) FROM cust AS c JOIN orders AS o ON o.customer = c.name"),
    (BY_SELF, "SELECT o.id FROM orders AS o"),
    (BY_SELF, "SELECT count(*) FROM orders AS o"),
    # groups under a limit, whose kill check a group would carry elsewhere
    (BY_SELF, "SELECT o.customer, count(*) FROM orders AS o GROUP BY o.customer ORDER BY 1 LIMIT 2"),
    (BY_TIER, "SELECT o.customer, count(*) FROM cust AS c JOIN orders AS o ON o.customer = c.name "
              "GROUP BY o.customer ORDER BY 1 LIMIT 1 OFFSET 1"),
])
def test_other_constraint_subqueries_hold_on_the_engine(engine, policy, sql, action):
    constraint, passes = policy
    rewritten = rewrite((constraint, action), sql)
    full, passing = database(engine, ORDERS), database(engine, [r for r in ORDERS if passes(r)])
    try:
        got, want = run(full, rewritten, Exception), run(passing, sql, Exception)
        if action == "KILL" and run(full, sql, Exception) != want:
            assert got == ("killed",), (rewritten, got)
        else:
            assert got == want, (rewritten, got, want)
    finally:
        full.close()
        passing.close()


# ClickHouse joins no table function or derived table without an alias, so
# the IN and EXISTS rewrites, which join the subquery's table, leave such a
# subquery in place and filter it there.
@pytest.mark.parametrize("policy", [ROW, KILL], ids=["remove", "kill"])
@pytest.mark.parametrize("sql", [
    "SELECT number FROM numbers(10) WHERE number IN (SELECT id FROM orders)",
    "SELECT number FROM numbers(10) WHERE EXISTS (SELECT 1 FROM orders WHERE id = number)",
    "SELECT number FROM (SELECT number FROM numbers(10)) WHERE number IN (SELECT id FROM orders)",
    "SELECT n.number FROM numbers(10) AS n WHERE n.number IN (SELECT id FROM orders)",
])
def test_subqueries_beside_an_unaliased_table_function_hold_on_the_engine(engine, policy, sql):
    judge(engine, policy, sql)
