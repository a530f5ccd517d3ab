"""Sink policies that read the written row by the sink's name or alias
(`report.total`, `r.n`), over INSERTs whose column lists name the sink's
columns in another order, name only some of them, or none, on DuckDB,
SQLite, PostgreSQL and ClickHouse (chDB).

Where a written column is computed by the INSERT's main SELECT, the check
reads that value: the rewritten INSERT writes exactly the rows the original
writes whose values pass. Where no value of the statement stands for the
column -- the INSERT does not write it, names no columns and no catalog
lists the sink's, or computes it in a CTE or derived table whose SELECT is
not the one the check lands in -- the statement is refused as reading no
projected output column, never handed to the engine with a reference to a
relation it does not read."""

import json

import pytest

from test_action_forms_engines import engine  # noqa: F401 (the fixture)

veltrane = pytest.importorskip("veltrane")

ORDERS = [(1, "EU", 150), (2, "US", 200), (3, "EU", 300), (4, "EU", 10), (5, "US", 500), (6, "AS", 90)]
CATALOG = {"tables": {"orders": {"columns": ["id", "region", "amount"]},
                      "report": {"columns": ["region", "total", "n"]}}}
ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]

# (constraint, sink alias, the check over a written row as a dict)
POLICIES = [
    ("report.total > 400", None, lambda r: r["total"] is not None and r["total"] > 400),
    ("r.total > 400", "r", lambda r: r["total"] is not None and r["total"] > 400),
    ("r.n >= 2", "r", lambda r: r["n"] is not None and r["n"] >= 2),
    ("r.n >= 2 AND sum(orders.amount) > 100", "r", None),
]

# (INSERT, the sink columns its main SELECT computes, whether a catalog is
# needed for them)
WRITES = [
    ("INSERT INTO report (n, region, total) SELECT count(*), region, sum(amount) FROM orders GROUP BY region",
     {"n", "region", "total"}, False),
    ("INSERT INTO report (total, n, region) SELECT sum(amount), count(*), region FROM orders GROUP BY region",
     {"n", "region", "total"}, False),
    ("INSERT INTO report SELECT region, sum(amount), count(*) FROM orders GROUP BY region",
     {"n", "region", "total"}, True),
    ("INSERT INTO report (total, region) SELECT sum(amount), region FROM orders GROUP BY region",
     {"region", "total"}, False),
    ("INSERT INTO report (region, total) SELECT region, amount FROM orders", {"region", "total"}, False),
    # the values are computed where the check does not land
    ("INSERT INTO report (n, region, total) SELECT c, region, s FROM "
     "(SELECT region, sum(amount) AS s, count(*) AS c FROM orders GROUP BY region) AS d", set(), False),

    ("INSERT INTO report (n, region, total) WITH agg AS (SELECT region, sum(amount) AS s, count(*) AS c "
     "FROM orders GROUP BY region) SELECT c, region, s FROM agg", set(), False),
]


def database(engine, orders):
    con = engine.connect()
    con.execute("CREATE TABLE orders (id INTEGER, region VARCHAR(5), amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", orders)
    con.execute("CREATE TABLE report (region VARCHAR(5), total INTEGER, n INTEGER)")
    return con


def written(engine, sql):
    con = database(engine, ORDERS)
    try:
        con.execute(sql)
        return sorted((tuple(row) for row in con.execute("SELECT region, total, n FROM report").fetchall()), key=str)
    finally:
        con.close()


def as_row(values):
    region, total, n = values
    to_int = (lambda v: None if v in (None, "\\N") else int(v))
    return {"region": region, "total": to_int(total), "n": to_int(n)}


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("catalog", [True, False], ids=["catalog", "no_catalog"])
@pytest.mark.parametrize("constraint,alias,passes", POLICIES, ids=range(len(POLICIES)))
@pytest.mark.parametrize("sql,computed,needs_catalog", WRITES, ids=range(len(WRITES)))
def test_a_sink_column_reads_the_written_value_or_is_refused(engine, catalog, constraint, alias, passes, sql,
                                                            computed, needs_catalog):
    planner = veltrane.PyPlanner()
    if catalog:
        planner.sync_catalog(json.dumps(CATALOG))
    spec = {"sources": ["orders"], "sink": "report", "constraint": constraint, "on_fail": "REMOVE"}
    if alias:
        spec["sink_alias"] = alias
    planner.register_policy_specs(json.dumps([spec]))
    read = {"total"} if "total" in constraint else {"n"}
    mappable = read <= computed and (catalog or not needs_catalog)
    try:
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
    except veltrane.QuorvelRewriteError as error:
        assert not mappable, (sql, error)
        assert error.kind == "invalid_sink_column", error
        assert "is not a projected output column" in str(error), error
        return
    assert mappable, rewritten
    got = written(engine, rewritten)
    if passes is None:
        # (r.n >= 2 over the groups whose sum also passes: count and sum
        # of the region's rows)
        groups = {}
        for _, region, amount in ORDERS:
            count, total = groups.get(region, (0, 0))
            groups[region] = (count + 1, total + amount)
        kept = {region for region, (count, total) in groups.items() if count >= 2 and total > 100}
        want = [row for row in written(engine, sql) if as_row(row)["region"] in kept]
    else:
        want = [row for row in written(engine, sql) if passes(as_row(row))]
    assert got == want, rewritten


# A written value that computes a window cannot be read by the check, which
# stands in WHERE or HAVING, before the windows run: refused, whichever name
# the constraint reads the sink by.
WINDOWED = [
    "INSERT INTO report (region, total, n) SELECT region, count(*) OVER () * 100, 1 FROM orders",
    "INSERT INTO report (region, total, n) SELECT region, sum(amount) OVER (PARTITION BY region), 1 FROM orders",
    "INSERT INTO report (region, total, n) SELECT region, 1 + lag(amount) OVER (ORDER BY id), 1 FROM orders",
    "INSERT INTO report (region, total, n) SELECT region, sum(sum(amount)) OVER (), count(*) FROM orders "
    "GROUP BY region",
    "INSERT INTO report (n, total, region) SELECT count(*), rank() OVER (ORDER BY sum(amount)), region FROM orders "
    "GROUP BY region",
]


@pytest.mark.parametrize("dialect", ["duckdb", "sqlite", "postgres", "clickhouse"])
@pytest.mark.parametrize("constraint,alias", [("report.total > 400", None), ("r.total > 400", "r"),
                                              ("_OUTPUT_.total > 400", None)])
@pytest.mark.parametrize("sql", WINDOWED)
def test_a_written_window_value_is_refused(dialect, constraint, alias, sql):
    planner = veltrane.PyPlanner()
    spec = {"sources": ["orders"], "sink": "report", "constraint": constraint, "on_fail": "REMOVE"}
    if alias:
        spec["sink_alias"] = alias
    planner.register_policy_specs(json.dumps([spec]))
    with pytest.raises(veltrane.QuorvelRewriteError, match="the written value of total computes a window function, "
                                                           "which the policy check that reads it cannot evaluate"):
        planner.transform_registered(sql, dialect=dialect)
