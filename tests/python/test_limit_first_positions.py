"""Every place a subquery can stand in a `... ORDER BY ... LIMIT n` query,
under a REMOVE policy on the table the query and its subquery both read.

The policy filters the rows of the query before its ORDER BY and LIMIT
choose among them, and every subquery, derived table and CTE is a scope of
its own: the subquery must read only the passing rows. The outer read of
the table also holds the policy, so a subquery that was passed over would
still leave the policy applied somewhere, and only its rows show the fault.

The judges:
  before  the original query over the passing rows;
  text    no engine runs the subquery there: the printed SQL holds the
          subquery, filtered;
  refused the rewrite fails loudly, with this message.
Each engine case is also checked to see a passed-over subquery: its answer
with the subquery over every row differs from the oracle's."""

import json

import pytest
from engines import planner as make_planner

duckdb = pytest.importorskip("duckdb")
import veltrane  # noqa: E402, F401 (the module under test)

POLICY = json.dumps([{"sources": ["orders"], "constraint": "orders.amount > 0", "on_fail": "REMOVE"}])
ROWS = [(i, (i * 7) % 13 - 4) for i in range(24)]
KEYS = [0, 1, 2]

# The subquery most cases place: -4 over every row, 1 over the passing ones.
LOWEST = "(SELECT min(amount) FROM {t})"

# (name, dialect, query with {t} for the subquery's table, judge, message)
CASES = [
    ("where", "duckdb", f"SELECT id, amount FROM orders WHERE amount >= {LOWEST} + 3 ORDER BY id LIMIT 8",
     "before", ""),
    ("where in", "duckdb",
     "SELECT id, amount FROM orders WHERE amount IN (SELECT amount + 2 FROM {t}) ORDER BY id LIMIT 8", "before", ""),
    ("where exists", "duckdb",
     "SELECT id FROM orders WHERE EXISTS (SELECT 1 FROM {t} AS o WHERE o.id = orders.id + 1) ORDER BY id LIMIT 8",
     "before", ""),
    ("projection", "duckdb", f"SELECT id, {LOWEST} AS m FROM orders ORDER BY id LIMIT 8", "before", ""),
    ("subquery in a subquery", "duckdb",
     f"SELECT id, (SELECT {LOWEST} + 1) AS m FROM orders ORDER BY id LIMIT 8", "before", ""),
    ("ARRAY of a subquery", "duckdb",
     "SELECT id, len(ARRAY(SELECT id FROM {t} WHERE amount < 3)) AS n FROM orders ORDER BY id LIMIT 8", "before", ""),
    ("order by", "duckdb", f"SELECT id, amount FROM orders ORDER BY abs(amount - {LOWEST} - 4), id LIMIT 8", "before", ""),
    ("limit", "duckdb", "SELECT id FROM orders ORDER BY id LIMIT (SELECT count(*) FROM {t}) - 5", "before", ""),
    ("offset", "duckdb", "SELECT id FROM orders ORDER BY id LIMIT 6 OFFSET (SELECT count(*) FROM {t}) - 10",
     "before", ""),
    ("join on", "duckdb",
     f"SELECT orders.id, k FROM orders JOIN keys ON keys.k = orders.id % 3 OR keys.k > {LOWEST} + 4 "
     "ORDER BY orders.id, k LIMIT 8", "before", ""),
    ("derived table", "duckdb",
     "SELECT orders.id, s.m FROM orders CROSS JOIN (SELECT min(amount) AS m FROM {t}) AS s ORDER BY orders.id LIMIT 8",
     "before", ""),
    ("lateral derived table", "duckdb",
     "SELECT orders.id, s.n FROM orders, LATERAL (SELECT count(*) AS n FROM {t} AS o WHERE o.id < orders.id) AS s "
     "ORDER BY orders.id LIMIT 8", "before", ""),
    ("unnest", "duckdb",
     f"SELECT id, u FROM orders, unnest([{LOWEST}]) AS x(u) ORDER BY id LIMIT 8", "before", ""),
    ("cte", "duckdb",
     "WITH s AS (SELECT min(amount) AS m FROM {t}) SELECT id, (SELECT m FROM s) AS m FROM orders ORDER BY id LIMIT 8",
     "before", ""),
    ("cte in from", "duckdb",
     "WITH s AS (SELECT min(amount) AS m FROM {t}) SELECT orders.id, s.m FROM orders, s ORDER BY orders.id LIMIT 8",
     "before", ""),
    ("group by", "duckdb",
     f"SELECT count(*) AS n, sum(id) AS s FROM orders GROUP BY amount > {LOWEST} + 3 ORDER BY n, s LIMIT 5",
     "before", ""),
    ("grouping sets", "duckdb",
     f"SELECT count(*) AS n, sum(id) AS s FROM orders GROUP BY GROUPING SETS ((amount > {LOWEST} + 3), ()) "
     "ORDER BY n, s LIMIT 5", "before", ""),
    ("having", "duckdb",
     f"SELECT amount % 3 AS k, count(*) AS n FROM orders GROUP BY amount % 3 HAVING count(*) > {LOWEST} + 4 "
     "ORDER BY k LIMIT 5", "before", ""),
    ("filter", "duckdb",
     f"SELECT count(*) FILTER (WHERE amount > {LOWEST} + 3) AS n, count(*) AS c FROM orders ORDER BY n LIMIT 3",
     "before", ""),
    ("ordered aggregate", "duckdb",
     f"SELECT string_agg(CAST(id AS VARCHAR), ',' ORDER BY abs(amount - {LOWEST} - 4), id) AS s FROM orders "
     "ORDER BY s LIMIT 3", "before", ""),
    ("qualify", "duckdb",
     f"SELECT id, amount FROM orders QUALIFY row_number() OVER (ORDER BY id) > {LOWEST} + 4 ORDER BY id LIMIT 8",
     "before", ""),
    ("window partition", "duckdb",
     f"SELECT id, sum(amount) OVER (PARTITION BY amount > {LOWEST} + 3 ORDER BY id) AS s FROM orders "
     "ORDER BY id LIMIT 8", "before", ""),
    ("window frame", "duckdb",
     "SELECT id, sum(amount) OVER (ORDER BY id ROWS BETWEEN (SELECT count(*) FROM {t}) - 14 PRECEDING AND "
     "CURRENT ROW) AS s FROM orders ORDER BY id LIMIT 8", "before", ""),
    ("distinct on", "duckdb",
     f"SELECT DISTINCT ON (amount > {LOWEST} + 3) id, amount FROM orders ORDER BY amount > {LOWEST} + 3, id LIMIT 8",
     "before", ""),
    ("left join on", "duckdb",
     f"SELECT k, orders.id FROM keys LEFT JOIN orders ON orders.id % 3 = keys.k AND orders.amount > {LOWEST} + 5 "
     "ORDER BY k, orders.id NULLS FIRST LIMIT 8", "before", ""),
    ("named window", "duckdb",
     f"SELECT id, sum(amount) OVER w AS s FROM orders WINDOW w AS (PARTITION BY amount > {LOWEST}) ORDER BY id LIMIT 8",
     "before", ""),
    # (a sample of the policed table itself is drawn before its policies
    # filter it: refused, whatever its size reads)
    ("using sample", "duckdb",
     "SELECT id FROM orders USING SAMPLE 1 + (SELECT count(*) FROM {t}) ROWS ORDER BY id LIMIT 8", "refused",
     "a sample"),
    ("tablesample", "duckdb",
     "SELECT id FROM orders TABLESAMPLE reservoir(1 + (SELECT count(*) FROM {t}) ROWS) ORDER BY id LIMIT 8",
     "refused", "a sample"),
    ("fetch", "postgres",
     "SELECT id FROM orders ORDER BY id OFFSET 0 ROWS FETCH FIRST (SELECT count(*) FROM {t}) - 20 ROWS ONLY",
     "text", ""),
    ("cte cycle mark", "postgres",
     "WITH RECURSIVE r AS (SELECT 1 AS n UNION ALL SELECT n + 1 FROM r WHERE n < 3) CYCLE n SET c TO "
     f"{LOWEST} DEFAULT 0 USING p SELECT id FROM orders ORDER BY id LIMIT 3", "text", ""),
    ("data-modifying cte", "postgres",
     "WITH d AS (DELETE FROM {t} RETURNING id) SELECT id FROM orders ORDER BY id LIMIT 3",
     "refused", "data-modifying WITH query"),
    ("prewhere", "clickhouse",
     f"SELECT id, amount FROM orders PREWHERE amount >= {LOWEST} + 3 ORDER BY id LIMIT 8", "before", ""),
    ("array join", "clickhouse",
     f"SELECT id, x FROM orders ARRAY JOIN [id, {LOWEST}] AS x ORDER BY id, x LIMIT 8", "before", ""),
    ("expression cte", "clickhouse",
     f"WITH {LOWEST} AS m SELECT id, amount FROM orders WHERE amount >= m + 3 ORDER BY id LIMIT 8", "before", ""),
    ("sample", "clickhouse",
     "SELECT id FROM orders SAMPLE 1 / (SELECT count() FROM {t}) ORDER BY id LIMIT 8", "text", ""),
    ("settings", "clickhouse",
     "SELECT id FROM orders ORDER BY id LIMIT 5 SETTINGS max_threads = (SELECT count() FROM {t})", "text", ""),
    ("limit by", "clickhouse",
     f"SELECT id FROM orders ORDER BY id LIMIT 1 BY amount > {LOWEST} LIMIT 8", "before", ""),
]


def planner():
    return make_planner(POLICY)


@pytest.fixture(scope="module")
def duck():
    """Two databases: orders with every row, and with the passing rows only;
    both with the passing rows as orders_ok and every row as orders_all."""
    out = {}
    for which, keep in (("full", lambda a: True), ("passing", lambda a: a > 0)):
        con = duckdb.connect()
        con.execute("CREATE TABLE orders (id INTEGER, amount INTEGER)")
        con.executemany("INSERT INTO orders VALUES (?, ?)", [r for r in ROWS if keep(r[1])])
        con.execute("CREATE TABLE orders_all (id INTEGER, amount INTEGER)")
        con.executemany("INSERT INTO orders_all VALUES (?, ?)", ROWS)
        con.execute("CREATE TABLE orders_ok AS SELECT * FROM orders_all WHERE amount > 0")
        con.execute("CREATE TABLE keys (k INTEGER)")
        con.executemany("INSERT INTO keys VALUES (?)", [(k,) for k in KEYS])
        out[which] = con
    return out


class ClickHouseRunner:
    """The two databases of the DuckDB fixture, in one chDB session."""

    def __init__(self):
        from chdb import session
        self.session = session.Session()
        for which, keep in (("full", lambda a: True), ("passing", lambda a: a > 0)):
            self.session.query(f"CREATE DATABASE IF NOT EXISTS vt_{which}")
            for name, rows in (("orders", [r for r in ROWS if keep(r[1])]), ("orders_all", ROWS),
                               ("orders_ok", [r for r in ROWS if r[1] > 0])):
                self.session.query(f"CREATE TABLE vt_{which}.{name} (id Int32, amount Int32) "
                                   "ENGINE = MergeTree ORDER BY id")
                self.session.query(f"INSERT INTO vt_{which}.{name} VALUES " +
                                   ", ".join(f"({i}, {a})" for i, a in rows))

    def run(self, which, sql):
        self.session.query(f"USE vt_{which}")
        text = self.session.query(sql, "JSONCompact").bytes().decode()
        return [tuple(row) for row in json.loads(text)["data"]]


@pytest.fixture(scope="module")
def clickhouse():
    pytest.importorskip("chdb.session")
    return ClickHouseRunner()


def runner(dialect, duck, request):
    if dialect == "duckdb":
        return lambda which, sql: [tuple(r) for r in duck[which].execute(sql).fetchall()]
    return request.getfixturevalue("clickhouse").run


@pytest.mark.parametrize("name,dialect,sql,judge,message", CASES, ids=[c[0] for c in CASES])
def test_a_subquery_reads_only_passing_rows(name, dialect, sql, judge, message, duck, request):
    text = sql.format(t="orders")
    if judge == "refused":
        with pytest.raises(ValueError, match=message):
            planner().transform_registered(text, dialect=dialect)
        return
    rewritten = planner().transform_registered(text, dialect=dialect)
    if judge == "text":
        assert "FROM orders WHERE orders.amount > 0)" in rewritten, rewritten
        return
    run = runner(dialect, duck, request)

    def oracle(table):
        return run("passing", sql.format(t=table))

    want = oracle("orders_ok")
    assert want != oracle("orders_all"), "the case cannot tell a subquery over every row"
    assert run("full", rewritten) == want, rewritten
