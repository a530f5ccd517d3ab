"""Aggregate policies judged over the groups of the SELECT that aggregates
the policed table's rows, however the rows reach it: read directly, through
derived tables, through chains of CTEs (each read of a CTE, in the main query
and in other CTEs), UNION ALL branches, wildcards with EXCLUDE, EXCEPT or
REPLACE, joined to another table. Random grouping queries of each
shape run on DuckDB, SQLite, PostgreSQL and ClickHouse (chDB) against two
oracles written from the query's parts over the table itself:

- REMOVE: the query's groups with `HAVING <policy>` over the rows each group
  reads of the table;
- KILL: the statement stops exactly when one of those groups fails the
  policy, and returns the query's own rows otherwise.

A relation that does not hand rows on one by one (it groups, limits or is
read also by a SELECT that does not aggregate) keeps the policy where the
table is read."""

import random

import pytest

from policy_hunt import close_connections, run
from test_action_forms_engines import engine  # noqa: F401 (the fixture)
from engines import clickhouse_kill, planner as make_planner

veltrane = pytest.importorskip("veltrane")

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
COLUMNS = ["id", "customer", "region", "amount"]

# Groups by customer of every size and sum: a (5 rows, 150), b (2, 50, one
# row of 200), c (3, 130, one NULL), d (1, 500), e (4, 120, negatives),
# f (6, 6).
ORDERS = ([(1, "a", "EU", 10), (2, "a", "US", 20), (3, "a", "EU", 30), (4, "a", "EU", 40), (5, "a", "US", 50),
           (6, "b", "EU", 200), (7, "b", "EU", -150),
           (8, "c", "US", 60), (9, "c", "US", 70), (10, "c", "EU", None),
           (11, "d", "EU", 500),
           (12, "e", "US", -5), (13, "e", "EU", 5), (14, "e", "US", 0), (15, "e", "EU", 120)]
          + [(16 + i, "f", "EU" if i % 2 else "US", 1) for i in range(6)])
CUSTOMERS = [("a", 1), ("b", 2), ("c", 1), ("d", 2), ("e", 1), ("f", 3)]

# Each entry: the constraints of the policies registered together, written
# over the table's own columns (the oracle's HAVING reads them there).
POLICIES = [
    ["count(*) >= 3"],
    ["count(orders.amount) >= 2"],
    ["count(DISTINCT orders.region) >= 2"],
    ["sum(orders.amount) > 100"],
    ["avg(orders.amount) > 20"],
    ["min(orders.amount) >= 0"],
    ["max(orders.amount) < 150"],
    ["sum(orders.amount) > 50 AND count(*) >= 3"],
    ["sum(orders.amount) > 100", "max(orders.amount) < 300"],
]


def planner(constraints, on_fail):
    return make_planner(*[("orders", c, on_fail) for c in constraints],
                        catalog={"tables": {"orders": {"columns": COLUMNS}, "customers": {"columns": ["cname", "tier"]}}})


# ---- the random queries

def inner_form(rng, relation, engine_name):
    """A SELECT that hands on the rows of `relation` one by one, with the
    table's four columns under their names."""
    forms = [f"SELECT * FROM {relation}",
             f"SELECT id, customer, region, amount FROM {relation}",
             f"SELECT r.* FROM {relation} r",
             f"SELECT amount, region, customer, id FROM {relation} WHERE id > 0",
             f"SELECT x.id AS id, x.customer AS customer, x.region AS region, x.amount AS amount FROM {relation} AS x"]
    if engine_name == "duckdb":
        forms += [f"SELECT * EXCLUDE (region), region FROM {relation}",
                  f"SELECT * REPLACE (amount AS amount) FROM {relation}"]
    if engine_name == "clickhouse":
        forms += [f"SELECT * EXCEPT (region), region FROM {relation}",
                  f"SELECT * REPLACE (amount AS amount) FROM {relation}"]
    return rng.choice(forms)


def union_form(rng, relation):
    """A UNION ALL whose branches hand on every row of `relation` once."""
    return (f"SELECT id, customer, region, amount FROM {relation} WHERE id % 2 = 0 UNION ALL "
            f"SELECT z.id, z.customer, z.region, z.amount FROM {relation} AS z WHERE z.id % 2 = 1")


class Query:
    """One random grouping query and its oracles' parts: the flat FROM over
    the table, the filter, the keys and outputs, qualified by `{t}`."""

    def __init__(self, rng, engine_name):
        self.keys = rng.choice([["customer"], ["region"], ["customer", "region"], []])
        self.outputs = rng.sample(["count(*)", "sum({t}.amount)", "max({t}.id)", "min({t}.region)"],
                                  rng.randint(1, 2))
        self.where = rng.choice(["", "{t}.id <> 3", "{t}.amount IS NOT NULL OR {t}.id = 10"])
        self.join = rng.random() < 0.3
        shape = rng.choice(["table", "derived", "derived2", "cte", "cte", "cte", "cte_derived", "union", "cte_union"])
        ctes = []
        if shape == "union":
            source, name = f"({union_form(rng, 'orders')}) AS d", "d"
        elif shape == "table":
            source, name = "orders", "orders"
        elif shape == "derived":
            source, name = f"({inner_form(rng, 'orders', engine_name)}) AS d", "d"
        elif shape == "derived2":
            source = f"(SELECT * FROM ({inner_form(rng, 'orders', engine_name)}) AS y) AS d"
            name = "d"
        else:
            below = "orders"
            for i in range(rng.randint(1, 4)):
                body = inner_form(rng, below, engine_name)
                listed = engine_name != "clickhouse" and rng.random() < 0.25
                if listed:
                    body = f"SELECT id, customer, region, amount FROM {below}"
                ctes.append(f"c{i}{'(id, customer, region, amount)' if listed else ''} AS ({body})")
                below = f"c{i}"
            if shape == "cte_union":
                ctes.append(f"u AS ({union_form(rng, below)})")
                source, name = "u", "u"
            elif shape == "cte_derived":
                source, name = f"(SELECT id, customer, region, amount FROM {below}) AS d", "d"
            elif rng.random() < 0.5:
                source, name = f"{below} AS d", "d"
            else:
                source, name = below, below
        self.shape = shape
        self.sql = self.render(source, name, ctes)
        self.flat_from = "orders" + (" JOIN customers ON orders.customer = customers.cname" if self.join else "")

    def parts(self, name):
        t = name
        keys = [f"{t}.{k}" for k in self.keys] + (["customers.tier"] if self.join and self.keys else [])
        outputs = [o.format(t=t) for o in self.outputs]
        where = f" WHERE {self.where.format(t=t)}" if self.where else ""
        group = f" GROUP BY {', '.join(keys)}" if keys else ""
        return keys, outputs, where, group

    def render(self, source, name, ctes):
        keys, outputs, where, group = self.parts(name)
        join = f" JOIN customers ON {name}.customer = customers.cname" if self.join else ""
        with_ = f"WITH {', '.join(ctes)} " if ctes else ""
        return f"{with_}SELECT {', '.join(keys + outputs)} FROM {source}{join}{where}{group}"

    def flat(self, having):
        keys, outputs, where, group = self.parts("orders")
        return f"SELECT {', '.join(keys + outputs)} FROM {self.flat_from}{where}{group} HAVING {having}"

    def failing_groups(self, policies):
        keys, _, where, group = self.parts("orders")
        fails = " OR ".join(f"NOT coalesce({c}, false)" for c in policies)
        return f"SELECT count(*) FROM (SELECT count(*) AS one FROM {self.flat_from}{where}{group} HAVING {fails}) AS z"


def queries(engine_name, count=36, seed=46):
    rng = random.Random(f"{seed}-{engine_name}")
    return [Query(rng, engine_name) for _ in range(count)]


@pytest.fixture(scope="module")
def databases():
    """One connection per engine (its fixture's engine kept open)."""
    made = {}
    yield made
    close_connections(made.values())


def connection(engine, databases):
    if engine.name not in databases:
        from policy_hunt import Engine
        eng = Engine(engine.name, engine.cluster)
        con = eng.connect()
        if eng.name == "clickhouse":
            clickhouse_kill(con.session)
        con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR(5), region VARCHAR(5), amount INTEGER)")
        con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", ORDERS)
        con.execute("CREATE TABLE customers (cname VARCHAR(5), tier INTEGER)")
        con.executemany("INSERT INTO customers VALUES (?, ?)", CUSTOMERS)
        databases[engine.name] = (con, eng)
    return databases[engine.name][0], databases[engine.name][1]


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("constraints", POLICIES, ids=[" & ".join(p) for p in POLICIES])
def test_groups_are_judged_through_derived_tables_and_ctes(engine, constraints, databases):
    con, eng = connection(engine, databases)
    remove, kill = planner(constraints, "REMOVE"), planner(constraints, "KILL")
    having = " AND ".join(f"({c})" for c in constraints)
    differ = 0
    for query in queries(engine.name):
        rewritten = remove.transform_registered(query.sql, dialect=engine.dialect)
        want = run(con, query.flat(having), eng.errors)
        assert want[0] == "rows", (query.flat(having), want)
        assert run(con, rewritten, eng.errors) == want, (query.sql, rewritten)
        differ += run(con, query.sql, eng.errors) != want
        killing = kill.transform_registered(query.sql, dialect=engine.dialect)
        failing = run(con, query.failing_groups(constraints), eng.errors)
        assert failing[0] == "rows", failing
        killed = failing[1] != [repr((0,))] and failing[1] != [repr(("0",))]
        got = run(con, killing, eng.errors)
        assert got == (("killed",) if killed else run(con, query.sql, eng.errors)), (query.sql, killing)
    # (the data tells failing groups apart in most queries)
    assert differ > 0


# ---- fixed shapes: a CTE read twice, an aggregating CTE, UNION ALL branches

# (query, the oracle with "{p}" where the policy over `orders` goes, and
# "{x}" / "{y}" for the policy over the reads named x and y)
FIXED = [
    ("WITH t AS (SELECT customer, amount, region FROM orders) SELECT a.customer, a.n, b.s FROM "
     "(SELECT customer, count(*) AS n FROM t GROUP BY customer) a JOIN "
     "(SELECT customer, sum(amount) AS s FROM t GROUP BY customer) b ON a.customer = b.customer",
     "SELECT a.customer, a.n, b.s FROM (SELECT customer, count(*) AS n FROM orders GROUP BY customer HAVING {p}) a "
     "JOIN (SELECT customer, sum(amount) AS s FROM orders GROUP BY customer HAVING {p}) b ON a.customer = b.customer"),
    ("WITH t AS (SELECT * FROM orders), g AS (SELECT customer, count(*) AS n FROM t GROUP BY customer) "
     "SELECT customer, n FROM g",
     "SELECT customer, count(*) AS n FROM orders GROUP BY customer HAVING {p}"),
    ("WITH t AS (SELECT id, customer, amount, region FROM orders) SELECT x.customer, count(*) FROM t x "
     "JOIN t y ON x.id = y.id GROUP BY x.customer",
     "SELECT x.customer, count(*) FROM orders x JOIN orders y ON x.id = y.id GROUP BY x.customer HAVING {x} AND {y}"),
    ("SELECT customer, count(*) FROM (SELECT customer, amount, region FROM orders WHERE id % 2 = 0 UNION ALL "
     "SELECT customer, amount, region FROM orders WHERE id % 2 = 1) d GROUP BY customer",
     "SELECT customer, count(*) FROM orders GROUP BY customer HAVING {p}"),
    ("WITH u AS (SELECT * FROM orders WHERE id <= 10 UNION ALL SELECT * FROM orders WHERE id > 10) "
     "SELECT region, sum(amount) FROM u GROUP BY region",
     "SELECT region, sum(amount) FROM orders GROUP BY region HAVING {p}"),
    ("WITH a AS (SELECT * FROM orders), b AS (SELECT customer, amount, region FROM a UNION ALL "
     "SELECT customer, amount, region FROM orders WHERE false) SELECT customer, max(amount) FROM b GROUP BY customer",
     "SELECT customer, max(amount) FROM orders GROUP BY customer HAVING {p}"),
    # long CTE names that share their first 37 bytes: the carried columns'
    # names stay apart within PostgreSQL's 63 bytes
    ("WITH stg_orders_cleaned_and_deduplicated_v1 AS (SELECT * FROM orders), "
     "stg_orders_cleaned_and_deduplicated_v2 AS (SELECT * FROM stg_orders_cleaned_and_deduplicated_v1), "
     "stg_orders_cleaned_and_deduplicated_v3 AS (SELECT * FROM stg_orders_cleaned_and_deduplicated_v2) "
     "SELECT customer, sum(amount) FROM stg_orders_cleaned_and_deduplicated_v3 GROUP BY customer",
     "SELECT customer, sum(amount) FROM orders GROUP BY customer HAVING {p}"),
]


def policy_over(constraints, name):
    return " AND ".join(f"({c.replace('orders.', name + '.')})" for c in constraints)


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("constraints", POLICIES, ids=[" & ".join(p) for p in POLICIES])
def test_fixed_shapes_judge_the_groups_of_each_reader(engine, constraints, databases):
    con, eng = connection(engine, databases)
    remove = planner(constraints, "REMOVE")
    for sql, oracle in FIXED:
        rewritten = remove.transform_registered(sql, dialect=engine.dialect)
        want = run(con, oracle.format(p=policy_over(constraints, "orders"), x=policy_over(constraints, "x"),
                                      y=policy_over(constraints, "y")), eng.errors)
        assert want[0] == "rows", (oracle, want)
        assert run(con, rewritten, eng.errors) == want, (sql, rewritten)


# A CTE whose rows some SELECT reads without aggregating them, or reads whole
# (TABLE), or that groups or limits them, keeps the policy where the table is
# read: the rewrite holds no HAVING for it, and the check stands in the CTE.
KEPT = [
    "WITH t AS (SELECT * FROM orders) SELECT customer, count(*) FROM t GROUP BY customer "
    "UNION ALL SELECT customer, id FROM t",
    "WITH t AS (SELECT * FROM orders) SELECT customer, count(*) FROM t GROUP BY customer "
    "UNION ALL SELECT cname, tier FROM customers WHERE EXISTS (SELECT 1 FROM t WHERE t.customer = cname)",
    "WITH t AS (SELECT customer, id FROM orders) SELECT customer, count(*) FROM t GROUP BY customer UNION ALL TABLE t",
    "WITH t AS (SELECT * FROM orders LIMIT 100) SELECT customer, count(*) FROM t GROUP BY customer",
    "WITH t AS (SELECT DISTINCT customer, amount FROM orders) SELECT customer, count(*) FROM t GROUP BY customer",
    "WITH t AS (SELECT *, row_number() OVER () AS n FROM orders) SELECT customer, count(*) FROM t GROUP BY customer",
    "WITH t AS (SELECT * FROM orders), u AS (SELECT * FROM t) SELECT customer, count(*) FROM u GROUP BY customer "
    "UNION ALL SELECT customer, id FROM u",
    # a nested WITH of the same name: a read there may be of either
    "WITH t AS (SELECT * FROM orders) SELECT customer, count(*) FROM t GROUP BY customer UNION ALL "
    "SELECT * FROM (WITH t AS (SELECT 'x' AS customer, 1 AS n) SELECT customer, n FROM t) z",
]


@pytest.mark.parametrize("sql", KEPT, ids=range(len(KEPT)))
def test_a_cte_that_does_not_hand_on_rows_to_aggregates_keeps_the_policy(sql):
    rewritten = planner(["sum(orders.amount) > 100"], "REMOVE").transform_registered(sql)
    assert "HAVING" not in rewritten and "orders.amount > 100" in rewritten, rewritten
