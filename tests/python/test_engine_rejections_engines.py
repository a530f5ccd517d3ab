"""Rewrites an engine must run as it reads them: every statement below is
rewritten (or refused where it says so) and the rewrite runs on the engine.

Two tables, t and u (id, k, x, y). Each case is a policy over one of them,
its per-row form (a row is hidden where that form is not TRUE), the columns
a hidden row may change without becoming visible, and statements. On each
engine three databases are judged:
- the full data, on which the rewrite runs;
- the filtered copy, without the hidden rows: under REMOVE the rewrite must
  return what the statement returns there; under KILL it returns the
  statement's own rows (and the copy gives the same) or is killed;
- the twin, whose hidden rows hold other values: it must give the rewrite's
  rows on the full data (under KILL, where neither is killed).

The classes: a per-row check with a subquery at a read that a join's ON
would take (ClickHouse evaluates no subquery in a join condition); reads
under WITH RECURSIVE as each engine scopes them (a CTE read in its own
recursive term, a CTE named like the policed table written after the one
that reads it, KILL in a recursive term); constraints whose column names are
spelled in another case than the catalog's (ClickHouse reads names
case-sensitively)."""


import pytest

from policy_hunt import Engine, run
from engines import clickhouse_kill, planner as make_planner

veltrane = pytest.importorskip("veltrane")

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
COLUMNS = ["id", "k", "x", "y"]
ROWS = {
    "t": [(0, 1, 5, 2), (1, 2, 1, 7), (2, 3, 8, None), (3, None, 4, 4), (4, 2, None, 1), (5, 4, 0, 3),
          (6, 1, 9, 9), (7, 5, 3, 0)],
    "u": [(0, 1, 2, 5), (1, 9, 7, 1), (2, 2, -1, 4), (3, 3, 6, None), (4, None, 3, 3), (5, 7, 8, 2),
          (6, 4, 1, 8)],
}
CATALOG = {"tables": {name: {"columns": COLUMNS} for name in ROWS}}


class Policy:
    def __init__(self, table, constraint, row_form, hidden_values, catalog=False):
        self.table = table
        self.constraint = constraint
        self.row_form = row_form
        # column: the value a hidden row takes in the twin, as SQL over it
        self.hidden_values = hidden_values
        self.catalog = catalog

    def planner(self, action, dialect):
        constraints = self.constraint if isinstance(self.constraint, list) else [self.constraint]
        return make_planner(*[(self.table, c, action) for c in constraints],
                            catalog={"dialect": dialect or "duckdb", **CATALOG} if self.catalog else None)


class Databases:
    """The full, filtered and twin databases of one engine, each made once
    per policy (the full one once)."""

    def __init__(self, engine):
        self.engine = engine
        self.made = {}

    def connect(self):
        """A connection with quorvel_kill, and `fix`, a UDF that repairs a
        value into itself."""
        con = self.engine.connect()
        if self.engine.name == "clickhouse":
            clickhouse_kill(con.session)
            con.session.query("CREATE FUNCTION IF NOT EXISTS fix AS (v) -> v")
        elif self.engine.name == "duckdb":
            con.execute("CREATE MACRO fix(v) AS v")
        elif self.engine.name == "sqlite":
            con.create_function("fix", 1, lambda v: v)
        else:
            con.execute("CREATE FUNCTION fix(anyelement) RETURNS anyelement AS 'SELECT $1' LANGUAGE sql")
        return con

    def get(self, policy=None, side="full"):
        key = (side, None if policy is None else (policy.table, policy.row_form))
        if key in self.made:
            return self.made[key]
        con = self.connect()
        for name, rows in ROWS.items():
            con.execute(f"CREATE TABLE {name}_all (id INTEGER, k INTEGER, x INTEGER, y INTEGER)")
            con.executemany(f"INSERT INTO {name}_all VALUES (?, ?, ?, ?)", rows)
            if policy is None or name != policy.table:
                con.execute(f"CREATE TABLE {name} AS SELECT * FROM {name}_all")
                continue
            passes = f"coalesce({policy.row_form}, false)"
            if side == "filtered":
                con.execute(f"CREATE TABLE {name} AS SELECT * FROM {name}_all AS {name} WHERE {passes}")
            else:
                values = ", ".join(f"CASE WHEN {passes} THEN {c} ELSE {policy.hidden_values[c]} END AS {c}"
                                   if c in policy.hidden_values else c for c in COLUMNS)
                con.execute(f"CREATE TABLE {name} AS SELECT {values} FROM {name}_all AS {name}")
        self.made[key] = con
        return con

    def close(self):
        for con in self.made.values():
            con.close()


@pytest.fixture(scope="module", params=ENGINES)
def databases(request):
    name = request.param
    pytest.importorskip({"postgres": "psycopg", "duckdb": "duckdb", "clickhouse": "chdb"}.get(name, "sqlite3"))
    engine = Engine(name, request.getfixturevalue("pg_cluster") if name == "postgres" else None)
    made = Databases(engine)
    yield made
    made.close()
    engine.close()


def judge(databases, policy, action, sql):
    """None when the case holds (or the engine does not run the statement as
    written), else what went wrong."""
    engine = databases.engine
    full, filtered, twin = (databases.get(), databases.get(policy, "filtered"), databases.get(policy, "twin"))
    base = run(full, sql, engine.errors)
    want = run(filtered, sql, engine.errors)
    if base[0] != "rows" or want[0] != "rows":
        return None
    try:
        rewritten = policy.planner(action, engine.dialect).transform_registered(sql, dialect=engine.dialect)
    except veltrane.QuorvelRewriteError as error:
        return ("refused", sql, str(error))
    got, other = run(full, rewritten, engine.errors), run(twin, rewritten, engine.errors)
    if got[0] == "error" or other[0] == "error":
        return ("does not run", rewritten, got, other)
    # (Under KILL which rows a check reads may follow the hidden rows' values,
    # as the statement's own conditions read them: the rows that come back
    # must not.)
    if got != other and (action == "REMOVE" or "killed" not in (got[0], other[0])):
        return ("the twin tells", rewritten, got, other)
    if action == "REMOVE" and got != want:
        return ("wrong rows", rewritten, got, want)
    if action == "KILL" and got[0] != "killed" and not (got == base == want):
        return ("wrong rows under KILL", rewritten, got, base, want)
    return None


def judge_all(databases, cases, refusals=()):
    """Every (policy, action, statement); a refusal is a fault unless its
    statement is listed in `refusals`."""
    faults = []
    for policy, action, sql in cases:
        fault = judge(databases, policy, action, sql)
        if fault and not (fault[0] == "refused" and sql in refusals):
            faults.append((policy.constraint, action, fault))
    assert not faults, faults
    return len(cases)


def each_action(policies, statements):
    return [(p, a, s) for p in policies for a in ("REMOVE", "KILL") for s in statements]


# ---- a per-row check with a subquery where a join's ON would take it

SUBQUERY_POLICIES = [
    Policy("u", "EXISTS (SELECT 1 FROM t WHERE t.k = u.k)", "EXISTS (SELECT 1 FROM t WHERE t.k = u.k)",
           {"x": "x + 100", "y": "-7"}),
    Policy("u", "u.k IN (SELECT t.k FROM t WHERE t.x > 2)", "u.k IN (SELECT t.k FROM t WHERE t.x > 2)",
           {"x": "x - 50", "id": "id + 40"}),
    Policy("u", "u.x > (SELECT min(t.x) FROM t WHERE t.k = u.k)", "u.x > (SELECT min(t.x) FROM t WHERE t.k = u.k)",
           {"y": "y * 3 + 1", "id": "id + 40"}),
]
JOINED_READS = [
    "SELECT t.id, u.id FROM t LEFT JOIN u ON u.k = t.k",
    "SELECT a.id, b.id, b.y FROM t AS a LEFT JOIN u AS b ON b.k = a.k",
    "SELECT t.id, u.id FROM u RIGHT JOIN t ON u.k = t.k",
    "SELECT t.id, u.id FROM t JOIN u ON u.k = t.k",
    "SELECT t.id, u.x FROM t LEFT JOIN u ON u.k = t.k AND u.x > 0 LEFT JOIN t AS t2 ON t2.id = u.id",
    "SELECT t.k, count(u.id) FROM t LEFT JOIN u ON u.k = t.k GROUP BY t.k",
    "SELECT t.id FROM t WHERE EXISTS (SELECT 1 FROM t AS s LEFT JOIN u ON u.k = s.k WHERE s.id = t.id AND u.y > 2)",
]


def test_checks_with_subqueries_at_joined_reads(databases):
    judge_all(databases, each_action(SUBQUERY_POLICIES, JOINED_READS))


# ---- WITH RECURSIVE, as each engine scopes it

RECURSIVE_POLICIES = [Policy("t", "t.x > 2", "t.x > 2", {"x": "x - 10", "k": "k + 1", "y": "y + 3"})]
RECURSIVE_READS = [
    # the table read in the recursive term, in its FROM, a join, a subquery
    "WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT r.n + 1 FROM r JOIN t ON t.id = r.n) SELECT n FROM r",
    "WITH RECURSIVE r(n, s) AS (SELECT 0, 0 UNION ALL SELECT r.n + 1, t.y FROM t, r WHERE t.id = r.n + 1) "
    "SELECT n, s FROM r",
    "WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT r.n + 1 FROM r WHERE EXISTS "
    "(SELECT 1 FROM t WHERE t.id = r.n)) SELECT n FROM r",
    "WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT r.n + 1 FROM r WHERE r.n < (SELECT count(*) FROM t)) "
    "SELECT n FROM r",
    # the table read in the first term
    "WITH RECURSIVE r(n) AS (SELECT id FROM t UNION ALL SELECT r.n + 1 FROM r WHERE r.n < 3) SELECT n FROM r",
    # a recursive CTE named like the table reads itself in its recursive term
    "WITH RECURSIVE t(id, x) AS (SELECT 0, 1 UNION ALL SELECT id + 1, x FROM t WHERE id < 3) SELECT id, x FROM t",
    "WITH RECURSIVE t(id, x) AS (SELECT id, x FROM t_all WHERE id = 1 UNION ALL SELECT id + 1, x FROM t "
    "WHERE id < 4) SELECT id, x FROM t",
    # a CTE named like the table, written after the one that reads the name
    "WITH RECURSIVE a AS (SELECT id, x FROM t), t AS (SELECT 1 AS id, 1 AS x) SELECT id, x FROM a",
    "WITH RECURSIVE a AS (SELECT k FROM t), t AS (SELECT 1 AS k) SELECT k FROM a",
    "WITH RECURSIVE a AS (SELECT id, x FROM t), t(id, x) AS (SELECT 1, 1 UNION ALL SELECT id + 1, x FROM t "
    "WHERE id < 3) SELECT id, x FROM a",
    "WITH a AS (SELECT id, x FROM t), t AS (SELECT 1 AS id, 1 AS x) SELECT id, x FROM a",
    "WITH RECURSIVE a AS (SELECT id, x FROM t), b AS (SELECT id, x FROM a) SELECT id, x FROM b",
    "WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r WHERE n < 3), "
    "s AS (SELECT r.n, t.x FROM r JOIN t ON t.id = r.n) SELECT n, x FROM s",
]


# Where every read of the name reads a CTE, ClickHouse's statement is
# refused: its WITH does not reach every SELECT of a set operation on every
# server, so there the name may be the table.
CTE_READS_ONLY = [s for s in RECURSIVE_READS if s.startswith(("WITH RECURSIVE t", "WITH RECURSIVE a AS (SELECT id, x "
                                                                "FROM t), t(", "WITH RECURSIVE a AS (SELECT id, x "
                                                                "FROM t), t AS", "WITH RECURSIVE a AS (SELECT k",
                                                                "WITH a AS"))]


def test_recursive_ctes_read_as_the_engine_scopes_them(databases):
    refusals = CTE_READS_ONLY if databases.engine.name == "clickhouse" else ()
    judge_all(databases, each_action(RECURSIVE_POLICIES, RECURSIVE_READS), refusals)


# The same reads under a LIMIT or OFFSET of the main query, which then reads
# the table itself too: the limit-first rewrite checks the chosen rows, and
# the recursive term, rewritten apart, keeps its checks where its tables are
# read (the engines take the recursive read in the recursive SELECT itself
# only: "circular reference"). Besides the judgement above, the rewrite over
# the filtered copy (no row fails there) must give the statement's rows.
RECURSIVE_MAINS = [("SELECT n FROM r", "SELECT r.n AS n, t.x AS x FROM r JOIN t ON t.id = r.n"),
                   ("SELECT n, s FROM r", "SELECT r.n AS n, r.s AS s, t.k AS k FROM r LEFT JOIN t ON t.id = r.n"),
                   ("SELECT n, x FROM s", "SELECT s.n AS n, t.y AS y FROM s, t WHERE t.id = s.n + 1")]
ROW_LIMITS = [" LIMIT 2", " LIMIT 2 OFFSET 1", " LIMIT 3 OFFSET 2"]


def limited_recursive_reads():
    out = []
    for sql in RECURSIVE_READS:
        reads = [sql] + [sql[:-len(main)] + other for main, other in RECURSIVE_MAINS if sql.endswith(main)]
        for read in reads:
            outputs = read.rsplit(" FROM ", 1)[0].rsplit("SELECT ", 1)[1].count(",") + 1
            order = " ORDER BY " + ", ".join(str(i + 1) for i in range(outputs))
            out.extend(read + order + limit for limit in ROW_LIMITS)
    return out


def test_recursive_ctes_under_a_row_limit(databases):
    engine = databases.engine
    # (On ClickHouse, besides those above: the CTE s projects t.x unaliased,
    # a name the main query's own read of t would answer.)
    refusals = [s for s in limited_recursive_reads() if s.startswith(tuple(CTE_READS_ONLY)) or "FROM s, t" in s] \
        if engine.name == "clickhouse" else []
    policy = RECURSIVE_POLICIES[0]
    cases = [(policy, "KILL", sql) for sql in limited_recursive_reads()]
    judge_all(databases, cases, refusals)
    filtered = databases.get(policy, "filtered")
    planner = policy.planner("KILL", engine.dialect)
    killed = []
    for _, _, sql in cases:
        want = run(filtered, sql, engine.errors)
        if want[0] != "rows" or sql in refusals:
            continue
        got = run(filtered, planner.transform_registered(sql, dialect=engine.dialect), engine.errors)
        if got != want:
            killed.append((sql, got, want))
    assert not killed, killed


# A UDF that repairs each failing row into itself gives the statement's own
# rows; on SQLite a SELECT that reads its own recursive CTE is refused (the
# UDF's wrap would read the CTE inside a CTE of its own).
RECURSIVE_ONE_COLUMN = [s for s in RECURSIVE_READS if s.endswith("SELECT n FROM r")]


def test_a_udf_in_a_recursive_cte(databases):
    engine = databases.engine
    full = databases.get()
    planner = RECURSIVE_POLICIES[0].planner("UDF fix", engine.dialect)
    faults = []
    for sql in RECURSIVE_ONE_COLUMN:
        base = run(full, sql, engine.errors)
        if base[0] != "rows":
            continue
        try:
            rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        except veltrane.QuorvelRewriteError as error:
            # (ClickHouse runs no UDF wrap of a correlated subquery either)
            if not (engine.name == "sqlite" and "reads its own recursive CTE, on SQLite" in str(error)) and not (
                    engine.name == "clickhouse" and "subquery that reads columns of the query around it" in str(error)):
                faults.append((sql, str(error)))
            continue
        got = run(full, rewritten, engine.errors)
        if got != base:
            faults.append((rewritten, got, base))
    assert not faults, faults


# ---- names spelled in another case than the catalog's

def spelled(constraint):
    return Policy("t", constraint, "t.x > 2", {"x": "x - 10", "y": "y + 3"}, catalog=True)


CASE_POLICIES = [spelled("T.X > 2"), spelled("t.X > 2"), spelled('"t"."X" > 2'),
                 spelled("T.X > (SELECT min(u.X) FROM u WHERE u.ID = -1) OR T.X > 2")]
CASE_READS = [
    "SELECT id, y FROM t",
    "SELECT a.id FROM t AS a WHERE a.y > 1",
    "SELECT u.id, t.id FROM u LEFT JOIN t ON t.k = u.k",
    "SELECT k, count(*) FROM t GROUP BY k",
    "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.k)",
]


def test_constraint_names_print_as_the_catalog_spells_them(databases):
    judge_all(databases, each_action(CASE_POLICIES, CASE_READS))


# ---- two aggregate policies over one column, read through a derived table

# The groups of t by k whose rows meet both constraints: the filtered copy
# keeps their rows; the twin changes the rows of the others where no
# constraint reads them.
GROUPS_PASS = ("coalesce(t.k, -1) IN (SELECT coalesce(k, -1) FROM t_all GROUP BY k "
               "HAVING avg(x) >= 4 AND max(x) <> 9)")
TWO_AGGREGATES = [
    Policy("t", ["avg(t.x) >= 4", "max(t.x) <> 9"], GROUPS_PASS, {"y": "y + 5", "id": "id + 50"}, catalog=catalog)
    for catalog in (False, True)]
GROUPED_DERIVED_READS = [
    "SELECT k, count(*) FROM (SELECT k FROM t) AS d GROUP BY k",
    "SELECT k, count(*) FROM (SELECT k, y FROM t WHERE id > 0) AS d GROUP BY k",
    "SELECT d.k, sum(d.y) FROM (SELECT a.k, a.y FROM t AS a) AS d GROUP BY d.k",
    "SELECT kk, count(*) FROM (SELECT k FROM t) AS d(kk) GROUP BY kk",
    "SELECT k, max(y) FROM (SELECT * FROM t) AS d GROUP BY k",
    "SELECT k, sum(x) FROM (SELECT k, x FROM t) AS d GROUP BY k",
]


def test_two_aggregate_policies_over_one_column_through_a_derived_table(databases):
    judge_all(databases, [(p, "REMOVE", s) for p in TWO_AGGREGATES for s in GROUPED_DERIVED_READS],
              refusals=["SELECT k, max(y) FROM (SELECT * FROM t) AS d GROUP BY k"])
