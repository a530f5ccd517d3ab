"""GROUPING SETS, ROLLUP and CUBE under a policy that checks groups, judged by
DuckDB, PostgreSQL and ClickHouse (chDB).

The groups an aggregate constraint judges are those of the finest grouping:
every grouping column of every set together. A subtotal or grand-total row
is made of the rows of many finest groups; judged by itself it may pass while
carrying the rows of a failing one, whose sum is then the total less the
visible groups. The oracle: the rewritten query over every row answers as the
original query over a copy of the data without the rows of the failing
finest groups. Where the planner cannot write that, it refuses the statement
("... is not supported yet"). A pair of databases that differ only in the
values of a failing group must give the same answer.

The controls, the same queries without grouping sets and under a per-row
policy, must still be rewritten (a refusal there is a gap) and meet the
oracle."""


import pytest

import policy_hunt as hunt
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")

# t(id, k, x, y): k and y are the grouping keys (NULL keys included), x the
# amount the policies read. Group k = 2 (sum 2) and the group k = 4 fail
# `sum(t.x) > 6`; the NULL key group passes.
ROWS = [
    (1, 1, 5, 0), (2, 1, 4, 1),
    (3, 2, 1, 0), (4, 2, 1, 0),
    (5, None, 3, 1), (6, None, 5, 1),
    (7, 4, None, None), (8, 4, 2, None),
    (9, 5, 9, 0), (10, 5, 8, 1),
]
# The same data but for the values of the failing group k = 2 (failing still).
ROWS_B = [(i, k, 2 if k == 2 else x, y) for i, k, x, y in ROWS]

AGGREGATE = "sum(t.x) > 6"
PER_ROW = "t.x > 2"
ALL = ("duckdb", "postgres", "clickhouse")
STANDARD = ("duckdb", "postgres")

# (name, engines, query over t, the finest grouping's columns, or None where
# the policy is judged on each row where t is read)
CASES = [
    ("rollup", ALL, "SELECT k, sum(x) AS s FROM t GROUP BY ROLLUP (k)", ("k",)),
    ("cube", ALL, "SELECT k, sum(x) AS s, count(*) AS n FROM t GROUP BY CUBE (k)", ("k",)),
    ("grouping sets with total", ALL, "SELECT k, sum(x) AS s FROM t GROUP BY GROUPING SETS ((k), ())", ("k",)),
    ("one grouping set", ALL, "SELECT k, sum(x) AS s FROM t GROUP BY GROUPING SETS ((k))", ("k",)),
    ("grand total only", STANDARD, "SELECT count(*) AS n, sum(x) AS s FROM t GROUP BY GROUPING SETS (())", ()),
    ("rollup of two", ALL, "SELECT k, y, sum(x) AS s FROM t GROUP BY ROLLUP (k, y)", ("k", "y")),
    ("cube of two", ALL, "SELECT k, y, count(*) AS n FROM t GROUP BY CUBE (k, y)", ("k", "y")),
    ("sets of two columns", ALL, "SELECT k, y, sum(x) AS s FROM t GROUP BY GROUPING SETS ((k), (y))", ("k", "y")),
    ("column and rollup", STANDARD, "SELECT y, k, sum(x) AS s FROM t GROUP BY y, ROLLUP (k)", ("k", "y")),
    ("nested sets", STANDARD, "SELECT k, y, sum(x) AS s FROM t GROUP BY GROUPING SETS (ROLLUP (k), (y))",
     ("k", "y")),
    ("grouping()", STANDARD, "SELECT k, GROUPING(k) AS g, sum(x) AS s FROM t GROUP BY ROLLUP (k)", ("k",)),
    ("with having", ALL, "SELECT k, sum(x) AS s FROM t GROUP BY ROLLUP (k) HAVING count(*) > 1", ("k",)),
    ("ordered and limited", ALL, "SELECT k, sum(x) AS s FROM t GROUP BY ROLLUP (k) ORDER BY s DESC LIMIT 2",
     ("k",)),
    ("self join", STANDARD,
     "SELECT a.k, sum(b.x) AS s FROM t AS a JOIN t AS b ON a.id = b.id GROUP BY ROLLUP (a.k)", ("k",)),
    ("over a derived table", ALL, "SELECT k, sum(x) AS s FROM (SELECT * FROM t) AS d GROUP BY ROLLUP (k)",
     ("k",)),
    # (a CTE's body is a SELECT of its own that does not group: each row is
    # judged there by itself, before any grouping)
    ("over a cte", ALL, "WITH d AS (SELECT k, x FROM t) SELECT k, sum(x) AS s FROM d GROUP BY CUBE (k)", None),
    ("in a derived table", ALL,
     "SELECT q.s FROM (SELECT k, sum(x) AS s FROM t GROUP BY ROLLUP (k)) AS q WHERE q.k IS NULL", ("k",)),
    ("in a subquery", STANDARD,
     "SELECT (SELECT max(s) FROM (SELECT k, sum(x) AS s FROM t GROUP BY CUBE (k)) AS q) AS m", ("k",)),
    ("in exists", STANDARD,
     "SELECT 1 AS one WHERE EXISTS (SELECT 1 FROM t GROUP BY ROLLUP (k) HAVING sum(x) = 38)", ("k",)),
    ("in in", STANDARD,
     "SELECT v FROM (VALUES (34), (38), (17)) AS w(v) WHERE v IN (SELECT sum(x) FROM t GROUP BY CUBE (k))", ("k",)),
    ("clickhouse with rollup", ("clickhouse",), "SELECT k, sum(x) AS s FROM t GROUP BY k WITH ROLLUP", ("k",)),
    ("clickhouse with cube", ("clickhouse",), "SELECT k, sum(x) AS s FROM t GROUP BY k WITH CUBE", ("k",)),
    ("clickhouse with totals", ("clickhouse",), "SELECT k, sum(x) AS s FROM t GROUP BY k WITH TOTALS", ("k",)),
    ("postgres group by distinct", ("postgres",),
     "SELECT k, sum(x) AS s FROM t GROUP BY DISTINCT ROLLUP (k), ROLLUP (k)", ("k",)),
]

# The controls: one grouping, no sets (must be rewritten).
CONTROLS = [
    ("group by", ALL, "SELECT k, sum(x) AS s FROM t GROUP BY k", ("k",)),
    ("group by two", ALL, "SELECT k, y, count(*) AS n FROM t GROUP BY k, y", ("k", "y")),
    ("whole table", ALL, "SELECT count(*) AS n, sum(x) AS s FROM t", ()),
]

STRATEGIES = [False, True]  # use_partial_push
PARSE_ERRORS = ("parse", "dialect_parse_failure")


def planner(constraint, action):
    p = make_planner(("t", constraint, action))
    p.sync_catalog(hunt.catalog_json([hunt.Table("t", ROWS)]))
    return p


def passing_rows(rows, finest):
    """The rows of the finest groups whose sum of x is over 6 (NULL keys
    group together, as GROUP BY groups them); with no grouping (None), the
    rows whose x is over 6."""
    if finest is None:
        return [r for r in rows if r[2] is not None and r[2] > 6]
    sums = {}
    for row in rows:
        key = tuple(row[hunt.COLUMNS.index(c)] for c in finest)
        sums[key] = sums.get(key, 0) + (row[2] or 0)
    return [r for r in rows if sums[tuple(r[hunt.COLUMNS.index(c)] for c in finest)] > 6]


def hides_group_2(finest):
    """Whether the rows of k = 2 fail in every finest group they are in (so
    that ROWS and ROWS_B differ only in hidden values)."""
    return all(r[1] != 2 for r in passing_rows(ROWS, finest)) and all(r[1] != 2 for r in passing_rows(ROWS_B, finest))


class Engines:
    """A connection per engine and data set, made on first use."""

    def __init__(self, cluster):
        self.cluster = cluster
        self.engines = {}
        self.connections = {}

    def engine(self, name):
        if name not in self.engines:
            self.engines[name] = hunt.Engine(name, self.cluster)
        return self.engines[name]

    def connection(self, name, rows):
        key = (name, tuple(rows))
        if key not in self.connections:
            con = self.engine(name).connect()
            hunt.load(con, [hunt.Table("t", rows)])
            self.connections[key] = con
        return self.connections[key]

    def run(self, name, rows, sql):
        return hunt.run(self.connection(name, rows), sql, self.engine(name).errors)

    def close(self):
        for con in self.connections.values():
            con.close()
        for engine in self.engines.values():
            engine.close()


@pytest.fixture(scope="module")
def engines(cluster):  # noqa: F811
    e = Engines(cluster)
    yield e
    e.close()


def rewrite(p, sql, engine, partial):
    dialect = hunt.Engine.DIALECTS[engine]
    try:
        return p.transform_registered(sql, use_partial_push=partial, dialect=dialect), None
    except veltrane.QuorvelRewriteError as error:
        return None, error


def expanded(cases):
    return [(name, engine, sql, finest) for name, where, sql, finest in cases for engine in where]


@pytest.mark.parametrize("partial", STRATEGIES, ids=["full", "partial"])
@pytest.mark.parametrize("name,engine,sql,finest", expanded(CASES), ids=lambda v: v if isinstance(v, str) else "")
def test_remove_judges_the_finest_groups(engines, name, engine, sql, finest, partial):
    base = engines.run(engine, ROWS, sql)
    if base[0] != "rows":
        # the engine does not read this form: the planner must not either
        assert rewrite(planner(AGGREGATE, "REMOVE"), sql, engine, partial)[1] is not None
        return
    rewritten, error = rewrite(planner(AGGREGATE, "REMOVE"), sql, engine, partial)
    if error is not None:
        if error.kind not in PARSE_ERRORS:
            assert error.kind in ("unsupported_statement", "unsupported_policy_combination"), error
            # (the partial push has refusals of its own, met first)
            assert partial or "not supported yet" in str(error), error
        return
    want = engines.run(engine, passing_rows(ROWS, finest), sql)
    assert engines.run(engine, ROWS, rewritten) == want, rewritten
    if hides_group_2(finest):
        # the failing group's own values do not show
        assert engines.run(engine, ROWS_B, rewritten) == want, rewritten


@pytest.mark.parametrize("partial", STRATEGIES, ids=["full", "partial"])
@pytest.mark.parametrize("action", ["KILL", "UDF host_fix", "RELATION UDF host_audit"])
@pytest.mark.parametrize("name,engine,sql,finest", expanded(CASES), ids=lambda v: v if isinstance(v, str) else "")
def test_other_actions_are_not_passed_by_a_total(engines, name, engine, sql, finest, partial, action):
    # Every case's data holds a failing finest group: a KILL must kill; a
    # UDF or RELATION UDF must see it, which no total row lets it do.
    try:
        p = planner(AGGREGATE, action)
    except veltrane.QuorvelRewriteError:
        return  # the action is not registered for an aggregate constraint
    rewritten, error = rewrite(p, sql, engine, partial)
    if error is not None or finest is None and action != "KILL":
        return  # (the per-row UDF and RELATION UDF forms have tests of their own)
    if action != "KILL":
        # A UDF or RELATION UDF judges the rows per row where a derived table
        # reads them, before any grouping above forms its totals: the call
        # stands inside that derived table (the per-row forms' own tests
        # judge its rows).
        function = action.split()[-1]
        inner = rewritten[rewritten.find(" FROM (") + 1:rewritten.rfind(") AS ")]
        assert function in inner and " GROUPING SETS " not in inner and " ROLLUP " not in inner, rewritten
        if engine == "duckdb":
            # Run on DuckDB with a repair that drops every failing row and an
            # audit that withholds the rows when any fails: the totals are
            # those of the rows that pass per row, or of none.
            con = engines.connection(engine, ROWS)
            for name in ("host_fix", "host_audit"):
                try:
                    con.remove_function(name)
                except Exception:  # not registered yet
                    pass
            con.create_function("host_fix", lambda *row: None, None, "STRUCT(id INTEGER, k INTEGER, x INTEGER, "
                                "y INTEGER)", null_handling="special")
            con.create_function("host_audit", lambda flag: flag is not True, ["BOOLEAN"], "BOOLEAN",
                                null_handling="special", side_effects=True)
            if function == "host_fix":
                want = engines.run(engine, [r for r in ROWS if r[2] is not None and r[2] > 6], sql)
            else:
                want = engines.run(engine, ROWS, sql.replace(" FROM t)", " FROM t WHERE FALSE)"))
            assert engines.run(engine, ROWS, rewritten) == want, rewritten
        return
    if engine != "clickhouse":  # (the test engines define quorvel_kill for the others)
        assert engines.run(engine, ROWS, rewritten) == ("killed",), rewritten


@pytest.mark.parametrize("partial", STRATEGIES, ids=["full", "partial"])
@pytest.mark.parametrize("name,engine,sql,finest", expanded(CONTROLS), ids=lambda v: v if isinstance(v, str) else "")
def test_one_grouping_is_rewritten(engines, name, engine, sql, finest, partial):
    rewritten, error = rewrite(planner(AGGREGATE, "REMOVE"), sql, engine, partial)
    assert error is None, error
    want = engines.run(engine, passing_rows(ROWS, finest), sql)
    assert engines.run(engine, ROWS, rewritten) == want, rewritten
    if hides_group_2(finest):
        assert engines.run(engine, ROWS_B, rewritten) == want, rewritten


@pytest.mark.parametrize("name,engine,sql,finest", expanded(CASES), ids=lambda v: v if isinstance(v, str) else "")
def test_per_row_policy_keeps_grouping_sets(engines, name, engine, sql, finest):
    # A per-row filter applies before any grouping: the sets stay rewritten.
    base = engines.run(engine, ROWS, sql)
    rewritten, error = rewrite(planner(PER_ROW, "REMOVE"), sql, engine, False)
    if base[0] != "rows" or error is not None and error.kind in PARSE_ERRORS:
        return
    assert error is None, error
    want = engines.run(engine, [r for r in ROWS if r[2] is not None and r[2] > 2], sql)
    assert engines.run(engine, ROWS, rewritten) == want, rewritten
