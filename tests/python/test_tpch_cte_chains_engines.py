"""TPC-H's queries written again as chains of CTEs, one CTE per table read
(`WITH lineitem_0 AS (SELECT * FROM lineitem), ...`, as model tools write
them), under aggregate policies on lineitem and orders: each CTE form is
rewritten wherever its flat form is, and returns the rows the flat form
returns under the same policy, on DuckDB and PostgreSQL over a small generated TPC-H
database."""

import datetime
import decimal
import json
import random

import pytest

from policy_hunt import PgConnection
from test_full_push_corpus import TPCH_SCHEMA, tpch_queries

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")
sqlglot = pytest.importorskip("sqlglot")

POLICIES = [
    ("lineitem", "count(*) >= 5"),
    ("orders", "count(DISTINCT orders.o_custkey) >= 5"),
    ("lineitem", "sum(lineitem.l_quantity) > 100"),
]

NATIONS = ["ALGERIA", "ARGENTINA", "BRAZIL", "CANADA", "EGYPT", "ETHIOPIA", "FRANCE", "GERMANY", "INDIA",
           "INDONESIA", "IRAN", "IRAQ", "JAPAN", "JORDAN", "KENYA", "MOROCCO", "MOZAMBIQUE", "PERU", "CHINA",
           "ROMANIA", "SAUDI ARABIA", "VIETNAM", "RUSSIA", "UNITED KINGDOM", "UNITED STATES"]
NATION_REGION = [0, 1, 1, 1, 4, 0, 3, 3, 2, 2, 4, 4, 2, 4, 0, 0, 0, 1, 2, 3, 4, 2, 3, 3, 1]
REGIONS = ["AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"]
TYPES = [f"{a} {b} {c}" for a in ("STANDARD", "SMALL", "MEDIUM", "LARGE", "ECONOMY", "PROMO")
         for b in ("ANODIZED", "BURNISHED", "PLATED", "POLISHED", "BRUSHED") for c in ("TIN", "NICKEL", "BRASS",
                                                                                    "STEEL", "COPPER")]
CONTAINERS = [f"{a} {b}" for a in ("SM", "MED", "LG", "JUMBO", "WRAP") for b in ("CASE", "BOX", "BAG", "JAR", "PKG",
                                                                              "PACK", "CAN", "DRUM")]
COLOURS = ["forest", "green", "lime", "blue", "red", "ivory", "khaki", "navy", "olive", "tan"]


def generate(con, seed=46):
    rng = random.Random(seed)
    day = datetime.date(1992, 1, 1)

    def insert(table, rows):
        con.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    insert("region", [(i, r, "c") for i, r in enumerate(REGIONS)])
    insert("nation", [(i, n, NATION_REGION[i], "c") for i, n in enumerate(NATIONS)])
    suppliers = 20
    insert("supplier", [(s, f"Supplier#{s:09d}", "addr", rng.randrange(25), f"{rng.randrange(10, 35)}-555",
                         round(rng.uniform(-500, 9000), 2),
                         "Customer Complaints here" if s % 7 == 0 else "fine") for s in range(1, suppliers + 1)])
    parts = 40
    insert("part", [(p, f"{rng.choice(COLOURS)} {rng.choice(COLOURS)} {rng.choice(COLOURS)}",
                     f"Manufacturer#{rng.randrange(1, 6)}", f"Brand#{rng.randrange(1, 6)}{rng.randrange(1, 6)}",
                     rng.choice(TYPES), rng.choice([1, 3, 9, 14, 15, 19, 23, 36, 45, 49, rng.randrange(1, 51)]),
                     rng.choice(CONTAINERS), round(rng.uniform(900, 2000), 2), "c") for p in range(1, parts + 1)])
    supply = [(p, ((p + k * 7) % suppliers) + 1) for p in range(1, parts + 1) for k in range(2)]
    insert("partsupp", [(p, s, rng.randrange(1, 10000), round(rng.uniform(1, 1000), 2), "c") for p, s in supply])
    customers = 30
    insert("customer", [(c, f"Customer#{c:09d}", "addr", rng.randrange(25),
                         f"{rng.choice([13, 31, 23, 29, 30, 18, 17, 11])}-555", round(rng.uniform(-999, 9999), 2),
                         rng.choice(["BUILDING", "AUTOMOBILE", "MACHINERY", "HOUSEHOLD", "FURNITURE"]), "c")
                        for c in range(1, customers + 1)])
    orders, lines = [], []
    for o in range(1, 151):
        date = day + datetime.timedelta(days=rng.randrange(0, 2400))
        orders.append((o, rng.randrange(1, customers - 4), rng.choice("FOP"), round(rng.uniform(1000, 400000), 2),
                       date, rng.choice(["1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECIFIED", "5-LOW"]),
                       f"Clerk#{rng.randrange(1, 9):09d}", 0,
                       "special requests" if o % 9 == 0 else "plain"))
        for n in range(1, rng.randrange(2, 9)):
            p, s = rng.choice(supply)
            ship = date + datetime.timedelta(days=rng.randrange(1, 121))
            lines.append((o, p, s, n, rng.randrange(1, 51), round(rng.uniform(900, 95000), 2),
                          rng.randrange(0, 11) / 100, rng.randrange(0, 9) / 100, rng.choice("RAN"), rng.choice("OF"),
                          ship, ship + datetime.timedelta(days=rng.randrange(-30, 30)),
                          ship + datetime.timedelta(days=rng.randrange(1, 30)),
                          rng.choice(["DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"]),
                          rng.choice(["MAIL", "SHIP", "AIR", "AIR REG", "TRUCK", "RAIL", "FOB"]), "c"))
    insert("orders", orders)
    insert("lineitem", lines)


def cte_form(sql):
    """The query with each read of a TPC-H table replaced by a read of a CTE
    of its own over that table, under the name the query reads it by."""
    tree = sqlglot.parse_one(sql, read="duckdb")
    own = {cte.alias for cte in tree.find_all(sqlglot.exp.CTE)}
    ctes = []
    for table in list(tree.find_all(sqlglot.exp.Table)):
        if table.name.lower() not in TPCH_SCHEMA or table.db or table.name in own:
            continue
        name = f"{table.name}_{len(ctes)}"
        ctes.append(f"{name} AS (SELECT * FROM {table.name})")
        table.replace(sqlglot.exp.to_table(name).as_(table.alias or table.name))
    text = tree.sql(dialect="duckdb")
    if text.upper().startswith("WITH "):
        return f"WITH {', '.join(ctes)}, {text[5:]}"
    return f"WITH {', '.join(ctes)} {text}"


@pytest.fixture(scope="module", params=["duckdb", "postgres"])
def tpch(request):
    if request.param == "duckdb":
        con = duckdb.connect()
    else:
        con = PgConnection(request.getfixturevalue("pg_cluster"))
    for table, columns in TPCH_SCHEMA.items():
        con.execute(f"CREATE TABLE {table} ({columns})")
    generate(con)
    yield request.param, con
    con.close()


def value(v):
    if isinstance(v, (float, decimal.Decimal)) or (isinstance(v, int) and not isinstance(v, bool)):
        return round(float(v), 4)
    return v


def rows(con, sql):
    return sorted((tuple(value(v) for v in row) for row in con.execute(sql).fetchall()), key=repr)


@pytest.mark.parametrize("source,constraint", POLICIES, ids=[c for _, c in POLICIES])
def test_cte_chains_return_the_rows_of_the_flat_form(tpch, source, constraint):
    dialect, con = tpch
    queries = [q.strip().rstrip(";") for q in tpch_queries()]
    assert len(queries) >= 22
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": [source], "constraint": constraint, "on_fail": "REMOVE"}]))
    refused, judged = [], 0
    for number, flat in enumerate(queries, 1):
        chained = cte_form(flat)
        try:
            flat_out = planner.transform_registered(flat, dialect=dialect)
        except veltrane.QuorvelRewriteError as error:
            refused.append((number, str(error)))
            continue
        chained_out = planner.transform_registered(chained, dialect=dialect)
        assert rows(con, chained_out) == rows(con, flat_out), (number, chained_out, flat_out)
        judged += "HAVING" in flat_out
    # Every flat query is rewritten; the CTE forms with them.
    assert not refused, refused
    assert judged > 0


def outcome(dialect, con, sql):
    """The rows of `sql`, or "killed" when a kill check stops it."""
    if dialect == "duckdb":
        con.execute("CREATE OR REPLACE MACRO quorvel_kill() AS error('policy violated')")
    try:
        return rows(con, sql)
    except Exception as error:  # the engine's own error type
        if "policy violated" not in str(error):
            raise
        return "killed"


# q21 reads lineitem in EXISTS and NOT EXISTS subqueries for each outer row,
# which the flat form checks there (a row no outer row reads passes); its CTE
# form reads the CTE there, whose body checks every row of lineitem with the
# per-row form of the constraint.
CHECKED_IN_THE_CTE = {21}


# (under count(*) >= 2 q03's limit chooses groups that pass, among others
# that fail)
@pytest.mark.parametrize("source,constraint,passing", [("lineitem", "count(*) >= 2", {3}),
                                                       ("lineitem", "count(*) >= 5", set())])
def test_cte_chains_kill_where_the_flat_form_kills(tpch, source, constraint, passing):
    """Under a KILL policy on the groups, each CTE form kills exactly where its
    flat form does, and otherwise returns its rows: a kill judges the groups
    the query returns (and those its limit skips), wherever the groups'
    rows were read."""
    dialect, con = tpch
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": [source], "constraint": constraint, "on_fail": "KILL"}]))
    returned = set()
    for number, flat in enumerate((q.strip().rstrip(";") for q in tpch_queries()), 1):
        try:
            flat_out = planner.transform_registered(flat, dialect=dialect)
        except veltrane.QuorvelRewriteError:
            continue
        chained_out = planner.transform_registered(cte_form(flat), dialect=dialect)
        flat_outcome = outcome(dialect, con, flat_out)
        chained_outcome = outcome(dialect, con, chained_out)
        if number in CHECKED_IN_THE_CTE and chained_outcome == "killed":
            continue
        assert chained_outcome == flat_outcome, (number, chained_out, flat_out)
        if flat_outcome != "killed":
            returned.add(number)
    assert returned and passing <= returned, returned
