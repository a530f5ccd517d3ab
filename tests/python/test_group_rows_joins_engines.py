"""Aggregate policies judged over groups whose rows are not the policed rows
as read: an outer join that may null-extend the policed table pads the
groups with rows count(*) counts, a semi or anti join keeps none of its rows
in any group, a NATURAL join would also match on the column a carried check
adds, and ClickHouse's WITH FILL adds rows to a derived table. Each such
statement is refused; the same joins with the policed table on the kept side
are rewritten and hold on DuckDB against the group oracle."""


import pytest

import veltrane
from policy_hunt import Engine, close_connections, run
from test_action_forms_engines import engine  # noqa: F401 (the fixture)
from engines import planner as make_planner

duckdb = pytest.importorskip("duckdb")

CATALOG = {"tables": {"orders": {"columns": ["id", "customer", "amount"]}, "customers": {"columns": ["name"]}}}
ROWS = [(1, "a", 1), (2, "a", 2), (3, "a", 5), (4, "c", 500), (5, "b", 3), (6, "b", 4)]


@pytest.fixture(scope="module")
def con():
    con = duckdb.connect()
    con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", ROWS)
    con.execute("CREATE TABLE customers (name VARCHAR)")
    con.execute("INSERT INTO customers VALUES ('a'), ('b'), ('c'), ('q')")
    return con


def planner(constraint, dialect="duckdb"):
    return make_planner(("orders", constraint), catalog=dict(CATALOG, dialect=dialect))


REFUSED = [
    # (dialect, constraint, statement)
    ("duckdb", "count(*) >= 3", "SELECT coalesce(o.customer, p.k) AS g, count(*) FROM orders o "
                                "FULL JOIN (SELECT 'c' AS k FROM range(5)) p ON false GROUP BY g"),
    ("duckdb", "count(*) >= 2", "SELECT customer, count(*) FROM orders o RIGHT JOIN range(10) r ON o.id = r.range "
                                "GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "SELECT customer, count(*) FROM range(10) r LEFT JOIN orders o ON o.id = r.range "
                                "GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "SELECT customer, count(*) FROM (SELECT * FROM orders) o RIGHT JOIN range(10) r "
                                "ON o.id = r.range GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "WITH d AS (SELECT * FROM orders) SELECT customer, count(*) FROM range(10) r "
                                "LEFT JOIN d ON d.id = r.range GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "SELECT customer, count(*) FROM range(10) r LEFT JOIN (customers c JOIN orders o "
                                "ON o.customer = c.name) ON o.id = r.range GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "SELECT customer, count(*) FROM orders o POSITIONAL JOIN range(10) r GROUP BY customer"),
    ("duckdb", "count(*) >= 2", "SELECT name, count(*) FROM customers SEMI JOIN orders ON customer = name GROUP BY name"),
    ("duckdb", "sum(orders.amount) > 4", "SELECT name, count(*) FROM customers ANTI JOIN (SELECT * FROM orders) o "
                                         "ON customer = name GROUP BY name"),
    ("clickhouse", "count(*) >= 2", "SELECT name, count(*) FROM customers LEFT SEMI JOIN orders ON customer = name "
                                    "GROUP BY name"),
    ("postgres", "count(*) >= 2", "SELECT customer, count(*) FROM generate_series(0, 9) r(k) LEFT JOIN orders o "
                                  "ON o.id = r.k GROUP BY customer"),
    ("duckdb", "avg(orders.amount) < 3.5", "SELECT customer, count(*) FROM (SELECT customer FROM orders) a "
                                           "NATURAL JOIN (SELECT customer FROM orders) b GROUP BY customer"),
    ("duckdb", "avg(orders.amount) < 3.5", "WITH a AS (SELECT customer FROM orders) SELECT customer, count(*) "
                                           "FROM a NATURAL JOIN (SELECT customer FROM orders) b GROUP BY customer"),
]


@pytest.mark.parametrize("dialect,constraint,sql", REFUSED)
def test_groups_that_do_not_hold_the_policed_rows_as_read_are_refused(dialect, constraint, sql):
    with pytest.raises(veltrane.QuorvelRewriteError):
        planner(constraint, dialect).transform_registered(sql, dialect=dialect)


def test_with_fill_in_a_derived_table_carries_no_group_check():
    sql = ("SELECT customer, count(*) FROM (SELECT id, customer FROM orders ORDER BY id WITH FILL FROM 0 TO 10) d "
           "GROUP BY customer")
    out = planner("count(*) >= 2", "clickhouse").transform_registered(sql, dialect="clickhouse")
    assert "HAVING" not in out.upper()


KEPT_SIDE = [
    "SELECT o.customer, count(*) AS n FROM orders o LEFT JOIN customers c ON c.name = o.customer GROUP BY o.customer",
    "SELECT d.customer, count(*) AS n FROM (SELECT customer FROM orders) d LEFT JOIN customers c "
    "ON c.name = d.customer GROUP BY d.customer",
    "WITH d AS (SELECT customer FROM orders) SELECT d.customer, count(*) AS n FROM d "
    "LEFT JOIN customers c ON c.name = d.customer GROUP BY d.customer",
    "SELECT customer, count(*) AS n FROM orders SEMI JOIN customers ON customer = name GROUP BY customer",
]


@pytest.mark.parametrize("sql", KEPT_SIDE)
def test_the_policed_table_on_the_kept_side_is_judged_over_its_groups(con, sql):
    rewritten = planner("count(*) >= 2").transform_registered(sql, dialect="duckdb")
    got = sorted(con.execute(rewritten).fetchall())
    # the oracle: the groups of fewer than two orders gone
    want = sorted(row for row in con.execute(sql).fetchall() if row[1] >= 2)
    assert got == want
    assert ("c", 1) not in got


# Aggregates that skip NULLs see no padding row: the policy is judged over
# the groups of an outer join whichever side the policed table is on.
NULL_SKIPPING = [
    ("sum(orders.amount) > 4", "sum(o.amount) > 4"),
    ("count(DISTINCT orders.id) >= 2", "count(DISTINCT o.id) >= 2"),
    ("max(orders.amount) < 100", "max(o.amount) < 100"),
]


@pytest.mark.parametrize("constraint,having", NULL_SKIPPING)
def test_null_skipping_aggregates_hold_over_an_outer_join_that_pads_the_table(con, constraint, having):
    sql = "SELECT c.name, count(o.id) AS n FROM customers c LEFT JOIN orders o ON o.customer = c.name GROUP BY c.name"
    rewritten = planner(constraint).transform_registered(sql, dialect="duckdb")
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(sql + " HAVING " + having).fetchall())


# ---- the padding of an outer join below the aggregating SELECT

# A derived table, a CTE (chains of them) or a UNION ALL branch hands the
# groups the rows its own FROM makes: an outer join there that may
# null-extend the policed table pads them just as one in the aggregating
# SELECT does. `{rows}` is a SELECT whose rows are (g, a): a customer and one
# order's amount, NULL where the join padded the order.
CHAINS = {
    "derived": "SELECT g, sum(a) AS s, count(*) AS n FROM ({rows}) d GROUP BY g",
    "derived2": "SELECT g, sum(a) AS s, count(*) AS n FROM (SELECT * FROM ({rows}) d1) d GROUP BY g",
    "cte": "WITH d AS ({rows}) SELECT g, sum(a) AS s, count(*) AS n FROM d GROUP BY g",
    "cte3": "WITH d1 AS ({rows}), d2 AS (SELECT * FROM d1), d3 AS (SELECT g, a FROM d2) "
            "SELECT g, sum(a) AS s, count(*) AS n FROM d3 GROUP BY g",
    "cte_derived": "WITH d1 AS ({rows}) SELECT g, sum(a) AS s, count(*) AS n FROM (SELECT g, a FROM d1) d GROUP BY g",
    "union_all": "SELECT g, sum(a) AS s, count(*) AS n FROM ({rows} UNION ALL "
                 "SELECT customer, amount FROM orders WHERE id < 0) d GROUP BY g",
}
# The joins that may null-extend orders, per dialect; orders padded either
# as a table or as a derived table of its rows.
PADDING_JOINS = {
    "duckdb": ["customers c LEFT JOIN orders o ON o.customer = c.name",
               "orders o RIGHT JOIN customers c ON o.customer = c.name",
               "customers c FULL JOIN orders o ON o.customer = c.name",
               "customers c LEFT JOIN (SELECT * FROM orders) o ON o.customer = c.name"],
    "clickhouse": ["customers c LEFT JOIN orders o ON o.customer = c.name",
                   "customers c ANY LEFT JOIN orders o ON o.customer = c.name",
                   "customers c ALL LEFT JOIN orders o ON o.customer = c.name",
                   "orders o RIGHT JOIN customers c ON o.customer = c.name",
                   "customers c FULL JOIN orders o ON o.customer = c.name"],
}
PADDING_JOINS["postgres"] = PADDING_JOINS["sqlite"] = PADDING_JOINS["duckdb"]


def padded_rows(join, key="c.name"):
    return f"SELECT {key} AS g, o.amount AS a FROM {join}"


PADDED = [(dialect, shape, CHAINS[shape].format(rows=padded_rows(join)))
          for dialect, joins in PADDING_JOINS.items() for join in joins for shape in CHAINS]
# (coalesce keys: the padded side's key stands in for the missing one)
PADDED += [(dialect, "coalesce", "SELECT g, count(*) AS n FROM (SELECT coalesce(o.customer, c.name) AS g FROM "
                                 "customers c FULL JOIN orders o ON o.customer = c.name) d GROUP BY g")
           for dialect in PADDING_JOINS]


def policy(constraint, dialect, on_fail):
    return make_planner(("orders", constraint, on_fail), catalog=dict(CATALOG, dialect=dialect))


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("constraint", ["count(*) >= 2", "count(1) > 1", "count(*) >= 2 AND sum(orders.amount) > 0"])
@pytest.mark.parametrize("dialect,shape,sql", PADDED, ids=[f"{d}-{s}-{i}" for i, (d, s, _) in enumerate(PADDED)])
def test_a_count_of_rows_over_padding_below_the_grouping_select_is_refused(dialect, shape, sql, constraint, on_fail):
    with pytest.raises(veltrane.QuorvelRewriteError, match="outer join may null-extend"):
        policy(constraint, dialect, on_fail).transform_registered(sql, dialect=dialect)


# ClickHouse fills an unmatched row with default values (0, '') unless
# join_use_nulls = 1: sums, averages, minima, maxima and counts of a column
# all read the padding, so every group check over a padded table is refused,
# directly or below the grouping SELECT.
CLICKHOUSE_CONSTRAINTS = ["count(orders.amount) >= 2", "count(DISTINCT orders.id) >= 2", "sum(orders.amount) > 4",
                          "avg(orders.amount) < 300", "min(orders.amount) > 0", "max(orders.amount) < 100"]
CLICKHOUSE_PADDED = [sql for dialect, _, sql in PADDED if dialect == "clickhouse"]
CLICKHOUSE_PADDED += [f"SELECT c.name, sum(o.amount), count(o.id) FROM {join} GROUP BY c.name"
                      for join in PADDING_JOINS["clickhouse"]]


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("constraint", CLICKHOUSE_CONSTRAINTS)
@pytest.mark.parametrize("sql", CLICKHOUSE_PADDED, ids=range(len(CLICKHOUSE_PADDED)))
def test_clickhouse_refuses_every_group_check_over_padding(sql, constraint, on_fail):
    with pytest.raises(veltrane.QuorvelRewriteError, match="join_use_nulls"):
        policy(constraint, "clickhouse", on_fail).transform_registered(sql, dialect="clickhouse")


def test_clickhouse_pads_with_default_values_which_the_aggregates_read():
    """Why the refusal above: under ClickHouse's default join_use_nulls = 0
    the padding row of customer q reads amount 0, which count(o.amount)
    counts and min(o.amount) returns."""
    chdb = pytest.importorskip("chdb")
    rows = chdb.query("SELECT c.name, count(o.amount), min(o.amount) FROM "
                      "(SELECT 'q' AS name) AS c LEFT JOIN (SELECT 'a' AS customer, toInt32(5) AS amount) AS o "
                      "ON o.customer = c.name GROUP BY c.name", "CSV").bytes().decode().split()
    assert rows == ['"q",1,0']


# Aggregates that skip NULLs see no padding row on DuckDB, SQLite and
# PostgreSQL: the same chains are rewritten and hold against the oracle (the
# flat join's groups with HAVING <policy> over the orders they read), over
# two databases that differ only in the failing groups' values.
# Each: the constraint, the oracle's HAVING, and the hidden values the second
# database gives rows of groups that fail it (by id; they fail there too).
SKIPPING = [("sum(orders.amount) > 4", "sum(o.amount) > 4", {7: 3}),
            ("count(DISTINCT orders.id) >= 2", "count(DISTINCT o.id) >= 2", {4: 900, 7: 3}),
            ("max(orders.amount) < 100", "max(o.amount) < 100", {4: 900}),
            ("count(orders.amount) >= 2 AND min(orders.amount) > 0", "count(o.amount) >= 2 AND min(o.amount) > 0",
             {4: 900, 7: 3})]
# a (8 over 3 orders), b (7 over 2), c (one of 500), e (one of 2), q (none)
PADDED_ORDERS = ROWS + [(7, "e", 2)]


@pytest.fixture(scope="module")
def padded_databases():
    """By engine and hidden values: orders (with those values) and customers."""
    made = {}

    def get(engine, hidden):
        key = (engine.name, tuple(sorted(hidden.items())))
        if key not in made:
            eng = Engine(engine.name, engine.cluster)
            con = eng.connect()
            con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR(5), amount INTEGER)")
            con.executemany("INSERT INTO orders VALUES (?, ?, ?)",
                            [(i, c, hidden.get(i, a)) for i, c, a in PADDED_ORDERS])
            con.execute("CREATE TABLE customers (name VARCHAR(5))")
            con.executemany("INSERT INTO customers VALUES (?)", [("a",), ("b",), ("c",), ("e",), ("q",)])
            made[key] = (eng, con)
        return made[key]

    yield get
    close_connections((con, eng) for eng, con in made.values())


NULL_SKIPPING_CHAINS = [(shape, join) for join in PADDING_JOINS["duckdb"] for shape in CHAINS]


@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("constraint,having,hidden", SKIPPING, ids=[c for c, _, _ in SKIPPING])
def test_null_skipping_aggregates_over_padding_below_the_grouping_select_hold(engine, constraint, having, hidden,
                                                                             padded_databases):
    remove, kill = policy(constraint, engine.name, "REMOVE"), policy(constraint, engine.name, "KILL")
    pair = [padded_databases(engine, {}), padded_databases(engine, hidden)]
    for shape, join in NULL_SKIPPING_CHAINS:
        sql = CHAINS[shape].format(rows=padded_rows(join))
        oracle = f"SELECT c.name AS g, sum(o.amount) AS s, count(*) AS n FROM {join} GROUP BY c.name HAVING {having}"
        failing = (f"SELECT count(*) FROM (SELECT c.name FROM {join} GROUP BY c.name "
                   f"HAVING NOT coalesce({having}, false)) z")
        rewritten = remove.transform_registered(sql, dialect=engine.dialect)
        killing = kill.transform_registered(sql, dialect=engine.dialect)
        results = []
        for eng, con in pair:
            want = run(con, oracle, eng.errors)
            assert want[0] == "rows", (oracle, want)
            assert run(con, rewritten, eng.errors) == want, (sql, rewritten)
            results.append(want)
            fails = run(con, failing, eng.errors)[1] not in (["(0,)"], ["('0',)"])
            assert fails  # (each constraint fails a group of these rows)
            assert run(con, killing, eng.errors) == ("killed",), killing
        # the failing groups' values do not show
        assert results[0] == results[1], sql
        assert run(pair[0][1], sql, pair[0][0].errors) != run(pair[1][1], sql, pair[1][0].errors)
