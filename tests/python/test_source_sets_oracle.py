"""Multi-source policies on outer joins and set operations, and policies
carried out of derived tables, judged by DuckDB and SQLite through
PyPlanner.transform_registered. The oracle: the original query over copies of
the tables from which each source's violating rows (by the policy's
conjuncts about that source) were removed; null-extended rows stay as the
join makes them."""

import random
import sqlite3

import pytest
from engines import duckdb_kill, is_kill_error, passing_copy_sql, planner as make_planner, sqlite_kill

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")

A = [(1, 5), (2, 20), (3, None), (4, 40), (5, 11), (6, 2)]
B = [(1, 1), (2, 9), (4, 3), (5, None), (7, 0), (8, 4)]

# (constraint over a and b, the same per table)
POLICIES = [
    ("a.x > 10 AND b.y < 5", "x > 10", "y < 5"),
    ("b.y IS NOT NULL AND (a.x < 30 OR a.x IS NULL) AND b.y <> 9", "(x < 30 OR x IS NULL)",
     "y IS NOT NULL AND y <> 9"),
]

QUERIES = [
    "SELECT a.id, b.id FROM a LEFT JOIN b ON a.id = b.id",
    "SELECT a.id, b.y FROM a RIGHT JOIN b ON a.id = b.id",
    "SELECT a.id, b.id FROM a FULL JOIN b ON a.id = b.id",
    "SELECT a.id, count(b.id) FROM a LEFT JOIN b ON a.id = b.id GROUP BY a.id",
    "SELECT id FROM a UNION SELECT id FROM b",
    "SELECT id FROM a UNION ALL SELECT id FROM b",
    "SELECT id FROM a INTERSECT SELECT id FROM b",
    "SELECT id FROM a EXCEPT SELECT id FROM b",
    "SELECT id FROM b EXCEPT SELECT id FROM a",
    "SELECT q.id FROM (SELECT id FROM a UNION SELECT id FROM b) q",
]


def engines():
    def duck():
        return duckdb.connect()

    def lite():
        return sqlite3.connect(":memory:")

    return [duck, lite]


def load(con, a_where="TRUE", b_where="TRUE"):
    con.execute("CREATE TABLE a_all (id INTEGER, x INTEGER)")
    con.execute("CREATE TABLE b_all (id INTEGER, y INTEGER)")
    con.executemany("INSERT INTO a_all VALUES (?, ?)", A)
    con.executemany("INSERT INTO b_all VALUES (?, ?)", B)
    con.execute(passing_copy_sql("a", "a_all", a_where))
    con.execute(passing_copy_sql("b", "b_all", b_where))
    return con


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


def planner(policies):
    return make_planner(*policies)


@pytest.mark.parametrize("connect", engines(), ids=["duckdb", "sqlite"])
@pytest.mark.parametrize("policy", POLICIES, ids=["conjunction", "or-conjunct"])
def test_split_policies_give_the_rows_of_the_filtered_tables(connect, policy):
    constraint, a_where, b_where = policy
    p = planner([{"sources": ["a", "b"], "constraint": constraint, "on_fail": "REMOVE"}])
    full = load(connect())
    passing = load(connect(), a_where, b_where)
    for sql in QUERIES:
        rewritten = p.transform_registered(sql)
        assert rewritten != sql, sql
        assert rows(full, rewritten) == rows(passing, sql), (sql, rewritten)


@pytest.mark.parametrize("connect", engines(), ids=["duckdb", "sqlite"])
def test_spanning_policies_that_cannot_be_split_are_refused(connect):
    p = planner([{"sources": ["a", "b"], "constraint": "max(a.x) > min(b.y)", "on_fail": "REMOVE"}])
    for sql in ["SELECT id FROM a UNION SELECT id FROM b", "SELECT id FROM a EXCEPT SELECT id FROM b",
                "SELECT id FROM a INTERSECT SELECT id FROM b"]:
        with pytest.raises(veltrane.QuorvelRewriteError) as refused:
            p.transform_registered(sql)
        assert refused.value.kind == "unsupported_statement", sql


ORDERS = [(1, "EU", 60), (2, "EU", 70), (3, "US", 20), (4, "US", 150), (5, None, 5), (6, "APAC", 101)]


def load_orders(con):
    con.execute("CREATE TABLE orders (id INTEGER, r VARCHAR(10), amount INTEGER)")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", ORDERS)
    return con


@pytest.mark.parametrize("connect", engines(), ids=["duckdb", "sqlite"])
def test_carried_policies_keep_every_other_read_of_the_table(connect):
    # The aggregating side checks the groups of its derived table's rows; the
    # other side of the UNION and a scalar subquery read orders themselves
    # and keep the policy (on single rows, its per-row form).
    p = planner([{"sources": ["orders"], "constraint": "sum(amount) > 100", "on_fail": "REMOVE"}])
    con = load_orders(connect())
    cases = [
        ("SELECT r, sum(amount) FROM (SELECT * FROM orders) o GROUP BY r UNION ALL SELECT r, amount FROM orders",
         "SELECT r, sum(amount) FROM orders GROUP BY r HAVING sum(amount) > 100 "
         "UNION ALL SELECT r, amount FROM orders WHERE amount > 100"),
        ("SELECT r, count(*), (SELECT count(*) FROM orders) FROM (SELECT * FROM orders) o GROUP BY r",
         "SELECT r, count(*), (SELECT count(*) FROM orders HAVING sum(amount) > 100) FROM orders GROUP BY r "
         "HAVING sum(amount) > 100"),
        ("SELECT o.r, count(*) FROM (SELECT id, r, amount AS amt FROM orders WHERE id > 1) o GROUP BY o.r",
         "SELECT r, count(*) FROM orders WHERE id > 1 GROUP BY r HAVING sum(amount) > 100"),
    ]
    for sql, oracle in cases:
        rewritten = p.transform_registered(sql)
        assert rows(con, rewritten) == rows(con, oracle), (sql, rewritten)


# ---- random multi-source queries against the oracle

# (constraint over a and b, the same per table); every constraint is a
# conjunction of conditions on one table each, so that the violating rows of
# each source are known.
RANDOM_POLICIES = [
    ("a.x > 10 AND b.y < 5", "x > 10", "y < 5"),
    ("b.y IS NOT NULL AND (a.x < 30 OR a.x IS NULL) AND b.y <> 9", "(x < 30 OR x IS NULL)",
     "y IS NOT NULL AND y <> 9"),
    ("a.x BETWEEN 0 AND 30 AND b.y IN (1, 3, 4, 9)", "x BETWEEN 0 AND 30", "y IN (1, 3, 4, 9)"),
    ("coalesce(a.x, 0) <> 20 AND b.id > 1 AND a.id < 6", "coalesce(x, 0) <> 20 AND id < 6", "id > 1"),
]


class MultiSourceQueries:
    """Random queries that read both a(id, x) and b(id, y): joins of every
    kind (aliased or not), set operations, aggregates, derived tables, CTEs
    and subqueries, with conditions that meet NULLs."""

    def __init__(self, rng, sqlite):
        self.rng = rng
        self.sqlite = sqlite

    def pick(self, options):
        return self.rng.choice(options)

    def cond(self, qa, qb):
        n = self.rng.randint(0, 30)
        return self.pick([
            f"{qa}.x > {n}", f"{qb}.y < {n % 10}", f"{qa}.x IS NULL", f"{qb}.y IS NOT NULL",
            f"{qa}.id <> {n % 8}", f"({qa}.x > {n} OR {qb}.y = {n % 10})", f"coalesce({qb}.y, -1) >= 0",
            f"NOT ({qa}.x < {n})",
        ])

    def where(self, qa, qb):
        return f" WHERE {self.cond(qa, qb)}" if self.rng.random() < 0.5 else ""

    def side(self, table, column):
        where = f" WHERE {table}.{column} > {self.rng.randint(0, 20)}" if self.rng.random() < 0.4 else ""
        return f"SELECT {table}.id FROM {table}{where}"

    def join(self):
        qa, qb = self.pick([("a", "b"), ("p", "q"), ("a", "q")])
        fa = "a" if qa == "a" else f"a AS {qa}"
        fb = "b" if qb == "b" else f"b {qb}"
        kinds = ["JOIN", "INNER JOIN", "LEFT JOIN", "LEFT OUTER JOIN", "CROSS JOIN"]
        kinds += ["RIGHT JOIN", "FULL JOIN"]
        kind = self.pick(kinds)
        first, second = (fa, fb) if self.rng.random() < 0.7 else (fb, fa)
        on = "" if kind == "CROSS JOIN" else f" ON {qa}.id = {qb}.id" + (
            f" AND {self.cond(qa, qb)}" if self.rng.random() < 0.3 else "")
        return qa, qb, f"{first} {kind} {second}{on}"

    def query(self):
        form = self.rng.random()
        if form < 0.35:
            qa, qb, source = self.join()
            items = self.pick([f"{qa}.id, {qb}.y", f"{qa}.x, {qb}.id", f"{qa}.id, {qa}.x, {qb}.y", "*"])
            return f"SELECT {items} FROM {source}{self.where(qa, qb)}"
        if form < 0.45:
            return f"SELECT a.id, b.y FROM a, b WHERE a.id = b.id{' AND ' + self.cond('a', 'b') if self.rng.random() < 0.5 else ''}"
        if form < 0.6:
            qa, qb, source = self.join()
            agg = self.pick([f"count({qb}.id)", f"sum({qa}.x)", f"max({qb}.y)", "count(*)", f"min({qa}.x)"])
            having = f" HAVING count(*) > {self.rng.randint(0, 1)}" if self.rng.random() < 0.3 else ""
            return (f"SELECT {qa}.id % 3 AS g, {agg} FROM {source}{self.where(qa, qb)} GROUP BY {qa}.id % 3"
                    f"{having}")
        if form < 0.75:
            op = self.pick(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
            left, right = self.side("a", "x"), self.side("b", "y")
            if self.rng.random() < 0.5:
                left, right = right, left
            return f"{left} {op} {right}"
        if form < 0.85:
            qa, qb, source = self.join()
            return f"SELECT d.id FROM (SELECT {qa}.id FROM {source}{self.where(qa, qb)}) AS d"
        if form < 0.92:
            return self.pick([
                "WITH c AS (SELECT a.id, b.y FROM a JOIN b ON a.id = b.id) SELECT c.id, c.y FROM c",
                f"SELECT a.id FROM a WHERE a.x > (SELECT min(b.y) FROM b) OR a.id = {self.rng.randint(1, 6)}",
                "SELECT a.id FROM a WHERE a.id IN (SELECT b.id FROM b)",
                "SELECT a.id, (SELECT count(*) FROM b WHERE b.id = a.id) FROM a",
            ])
        qa, qb, source = self.join()
        # A second read of a source, meeting other rows than the first.
        return self.pick([
            f"SELECT {qa}.id, a2.id FROM {source} JOIN a AS a2 ON a2.id = {qa}.id + 1{self.where(qa, qb)}",
            f"SELECT {qa}.id, b2.y FROM {source}, b AS b2 WHERE b2.id = {qa}.id - 1",
        ])


def transformed_or_refused(p, sql, refused):
    """The rewritten SQL, or None for a refusal, which is sound only as an
    unsupported form (recorded in `refused`)."""
    try:
        return p.transform_registered(sql)
    except veltrane.QuorvelRewriteError as error:
        assert error.kind.startswith("unsupported"), (sql, error.kind, str(error))
        refused.append(sql)
        return None


def outcome_of(con, sql):
    try:
        return ("rows", rows(con, sql))
    except Exception as error:  # both engines
        return ("error", type(error).__name__)


@pytest.mark.parametrize("connect,seed", [(engines()[0], 23), (engines()[1], 2023)], ids=["duckdb", "sqlite"])
def test_random_multi_source_queries_equal_the_rows_over_passing_data(connect, seed):
    rng = random.Random(seed)
    gen = MultiSourceQueries(rng, sqlite=seed == 2023)
    differ, refused, compared = [], [], 0
    for constraint, a_where, b_where in RANDOM_POLICIES:
        p = planner([{"sources": ["a", "b"], "constraint": constraint, "on_fail": "REMOVE"}])
        full = load(connect())
        passing = load(connect(), a_where, b_where)
        for _ in range(60):
            sql = gen.query()
            want = outcome_of(passing, sql)
            if want[0] != "rows":
                continue
            rewritten = transformed_or_refused(p, sql, refused)
            if rewritten is None:
                continue
            compared += 1
            if outcome_of(full, rewritten) != want:
                differ.append((constraint, sql, rewritten))
    assert not differ, differ[:3]
    assert compared > 150, (compared, refused[:5])


# ---- KILL over several sources, split over joins and set operations

KILL_QUERIES = [
    "SELECT a.id, b.y FROM a JOIN b ON a.id = b.id",
    "SELECT a.id, b.id FROM a LEFT JOIN b ON a.id = b.id",
    "SELECT a.id, b.y FROM a RIGHT JOIN b ON a.id = b.id",
    "SELECT a.id, b.id FROM a FULL JOIN b ON a.id = b.id",
    "SELECT id FROM a UNION SELECT id FROM b",
    "SELECT id FROM a UNION ALL SELECT id FROM b",
    "SELECT id FROM a INTERSECT SELECT id FROM b",
    "SELECT id FROM a EXCEPT SELECT id FROM b",
    "SELECT q.id FROM (SELECT id FROM a UNION SELECT id FROM b) q",
]


def kill_engine(connect, a_rows, b_rows):
    con = connect()
    con.execute("CREATE TABLE a (id INTEGER, x INTEGER)")
    con.execute("CREATE TABLE b (id INTEGER, y INTEGER)")
    con.executemany("INSERT INTO a VALUES (?, ?)", a_rows)
    con.executemany("INSERT INTO b VALUES (?, ?)", b_rows)
    return sqlite_kill(con) if isinstance(con, sqlite3.Connection) else duckdb_kill(con)


def killed(con, sql):
    try:
        con.execute(sql).fetchall()
    except Exception as error:  # the engines wrap the Python exception
        assert is_kill_error(error), error
        return True
    return False


@pytest.mark.parametrize("connect", engines(), ids=["duckdb", "sqlite"])
def test_kill_split_over_sources_raises_exactly_when_a_read_row_violates(connect):
    # Every row on both sides is read by every query below (ids 1..3 on
    # both sides), so a single violating row on either side must kill.
    p = planner([{"sources": ["a", "b"], "constraint": "a.x > 0 AND b.y < 50", "on_fail": "KILL"}])
    clean_a, clean_b = [(1, 5), (2, 6), (3, 7)], [(1, 1), (2, 2), (3, 3)]
    datasets = [
        (clean_a, clean_b, False),
        ([(1, -5), (2, 6), (3, 7)], clean_b, True),
        (clean_a, [(1, 1), (2, 99), (3, 3)], True),
        ([(1, None), (2, 6), (3, 7)], clean_b, True),
    ]
    refused = []
    for sql in KILL_QUERIES:
        if connect.__name__ == "lite":
            # SQLite 3.40 calls the CASE's kill branch for rows of a RIGHT or
            # FULL join whose condition holds.
            if "RIGHT" in sql or "FULL" in sql:
                continue
        rewritten = transformed_or_refused(p, sql, refused)
        if rewritten is None:
            continue
        assert rewritten != sql, sql
        for a_rows, b_rows, violates in datasets:
            con = kill_engine(connect, a_rows, b_rows)
            assert killed(con, rewritten) == violates, (sql, a_rows, b_rows, rewritten)
            if not violates:
                assert rows(con, rewritten) == rows(con, sql), (sql, rewritten)
    assert len(refused) < len(KILL_QUERIES), refused
