"""The partial-push strategy judged by the engines. A policy whose aggregate
the full push cannot inline (median, string_agg, group_concat), or any
aggregate policy with use_partial_push, removes the groups of a query whose
policy aggregate fails. The oracle is the query itself with the policy's
constraint added to its HAVING: the rewritten query must give exactly its
rows, groups with a NULL key included, in the query's order when it has one,
with LIMIT and OFFSET applied once. A query that does not group keeps all its
rows when the policy holds over them and none otherwise."""

import json
import random
import sqlite3
import zlib

import pytest

from pair_engines import pair_fixture
from policy_hunt import Engine, close_connections, kill_window
from engines import delete_failing_sql, duckdb_kill, output, planner as make_planner, POSTGRES_KILL

veltrane = pytest.importorskip("veltrane")

COLUMNS = "id INTEGER, region TEXT, amount INTEGER, tag TEXT"


def sales_rows(rng, small_group=False):
    rows = []
    for i in range(60):
        # With small_group, region "g" holds two rows only: a group that count
        # and sum thresholds remove whatever else the draw gives.
        region = "g" if small_group and i < 2 else None if rng.random() < 0.15 else rng.choice("abcdef")
        amount = None if rng.random() < 0.1 else rng.randint(-20, 300)
        tag = None if rng.random() < 0.1 else rng.choice(["x", "yy", "zzz", "west", "east"])
        rows.append((i, region, amount, tag))
    return rows


class Parts:
    """A query over sales from its clauses; the oracle adds the policy to
    HAVING, or for a query that does not group, as a test over the rows its
    WHERE keeps."""

    def __init__(self, select, where=None, group=None, having=None, order=None, limit=None, offset=None,
                 with_clause=None):
        self.select, self.where, self.group, self.having = select, where, group, having
        self.order, self.limit, self.offset, self.with_clause = order, limit, offset, with_clause

    def sql(self, extra_having=None, rows_pass=None):
        from_clause = "sales" + (", w" if self.with_clause else "")
        text = (f"WITH w AS ({self.with_clause}) " if self.with_clause else "") + \
            f"SELECT {self.select} FROM {from_clause}"
        conditions = [c for c in (self.where, rows_pass) if c]
        if conditions:
            text += " WHERE " + " AND ".join(f"({c})" for c in conditions)
        if self.group:
            text += f" GROUP BY {self.group}"
        having = [c for c in (self.having, extra_having) if c]
        if having:
            text += " HAVING " + " AND ".join(f"({c})" for c in having)
        if self.order:
            text += f" ORDER BY {self.order}"
        if self.limit is not None:
            text += f" LIMIT {self.limit}"
        if self.offset is not None:
            text += f" OFFSET {self.offset}"
        return text

    def oracle(self, constraint):
        if self.group or self.aggregates:
            return self.sql(extra_having=constraint)
        # All rows or none: the policy over the rows the WHERE keeps.
        where = f" WHERE {self.where}" if self.where else ""
        return self.sql(rows_pass=f"(SELECT {constraint} FROM sales{where}) IS TRUE")

    @property
    def aggregates(self):
        return any(f in self.select for f in ("count(", "sum(", "median(", "max(", "min("))


def queries(rng, ordered_nulls):
    """Random queries: grouped (with NULL keys), limited, filtered, with
    HAVING, with a WITH list, and scans."""
    nulls = " NULLS FIRST" if ordered_nulls else ""
    out = []
    for _ in range(40):
        where = rng.choice([None, "amount > 0", "tag <> 'x'", "id % 3 <> 0", "amount IS NULL OR amount < 200"])
        metric = rng.choice(["count(*)", "sum(amount)", "max(amount)", "count(tag)"])
        kind = rng.choice(["group", "group", "limit", "alias", "having", "with", "scan", "total"])
        if kind == "group":
            out.append(Parts(f"region, {metric}", where, "region"))
        elif kind == "limit":
            direction = rng.choice(["", " DESC"])
            out.append(Parts(f"region, {metric} AS m", where, "region", order=f"region{direction}{nulls}",
                             limit=rng.randint(1, 4), offset=rng.choice([None, 0, 1, 2])))
        elif kind == "alias":
            out.append(Parts(f"upper(region) AS r, {metric} AS m", where, "upper(region)",
                             order=f"r{nulls}"))
        elif kind == "having":
            out.append(Parts(f"region, {metric} AS m", where, "region", having="count(*) > 2",
                             order=f"2 DESC, 1{nulls}"))
        elif kind == "with":
            out.append(Parts(f"region, {metric} AS m", where, "region", with_clause="SELECT 1 AS one",
                             order=f"region{nulls}"))
        elif kind == "scan":
            out.append(Parts("id, amount, region", where, order=rng.choice([None, "id", "id DESC"])))
        else:
            out.append(Parts(f"{metric} AS m", where))
    return out


def ordered(rows):
    return [tuple(r) for r in rows]


def judge(execute, planner, constraint, parts_list, dialect=None, partial=False):
    """Runs every query rewritten and its oracle; gives the differences."""
    differ, compared, removing, keeping = [], 0, 0, 0
    for parts in parts_list:
        sql = parts.sql()
        rewritten = planner.transform_registered(sql, use_partial_push=partial, dialect=dialect)
        assert "policy_eval" in rewritten, rewritten
        if parts.limit is not None:
            assert " cte AS (" in rewritten and "vek" in rewritten, rewritten
        got, want = execute(rewritten), execute(parts.oracle(constraint))
        if not parts.order:
            got, want = sorted(map(repr, got)), sorted(map(repr, want))
        original = execute(sql)
        removing += len(want) < len(original) or (parts.limit is not None and want != original)
        keeping += len(want) > 0
        compared += 1
        if got != want:
            differ.append((sql, rewritten, got, want))
    assert not differ, differ[:2]
    assert compared == len(parts_list)
    # The data make the policy remove some groups and keep others.
    assert removing and keeping, (removing, keeping)


def policy_planner(constraint, catalog=None, table="sales", on_fail="REMOVE", more=()):
    """A planner with the policy on the table, and `more` (table, constraint,
    ON FAIL) after it."""
    return make_planner((table, constraint, on_fail), *more, catalog=catalog or None)


DUCKDB_POLICIES = [
    # (constraint, asked for the partial push)
    ("median(sales.amount) > 100", False),
    ("length(string_agg(sales.tag, ',')) > 12", False),
    ("sum(sales.amount) > 250", True),
    ("count(*) >= 4", True),
]


@pytest.mark.parametrize("constraint,partial", DUCKDB_POLICIES)
def test_duckdb_groups_failing_the_policy_vanish(constraint, partial):
    duckdb = pytest.importorskip("duckdb")
    rng = random.Random(zlib.crc32(constraint.encode()) % 1000)
    con = duckdb.connect()
    con.execute(f"CREATE TABLE sales ({COLUMNS})")
    con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?)", sales_rows(rng))
    judge(lambda q: con.execute(q).fetchall(), policy_planner(constraint), constraint, queries(rng, True),
          partial=partial)


SQLITE_CATALOG = {"dialect": "sqlite",
                  "tables": {"sales": {"columns": ["id", "region", "amount", "tag"]}}}


@pytest.mark.parametrize("constraint,partial", [
    ("length(group_concat(sales.tag)) > 12", False),
    ("sum(sales.amount) > 250", True),
])
def test_sqlite_groups_failing_the_policy_vanish(constraint, partial):
    rng = random.Random(7 + len(constraint))
    con = sqlite3.connect(":memory:")
    con.execute(f"CREATE TABLE sales ({COLUMNS})")
    con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?)", sales_rows(rng))
    planner = policy_planner(constraint, SQLITE_CATALOG)
    # SQLite orders NULL first ascending, as the queries ask elsewhere.
    judge(lambda q: con.execute(q).fetchall(), planner, constraint, queries(rng, False), dialect="sqlite",
          partial=partial)


def test_null_key_group_is_kept_or_removed_like_any_other():
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.execute(f"CREATE TABLE sales ({COLUMNS})")
    con.execute("INSERT INTO sales VALUES (1, NULL, 500, 'x'), (2, NULL, 400, 'x'), (3, 'a', 1, 'x'), "
                "(4, 'b', 300, 'x'), (5, 'b', 200, 'x')")
    planner = policy_planner("median(sales.amount) > 100")
    sql = "SELECT region, count(*) AS n FROM sales GROUP BY region ORDER BY region NULLS FIRST"
    assert con.execute(planner.transform_registered(sql)).fetchall() == [(None, 2), ("b", 2)]
    limited = sql + " LIMIT 1 OFFSET 1"
    assert con.execute(planner.transform_registered(limited)).fetchall() == [("b", 2)]


def sql_value(v):
    if v is None:
        return "NULL"
    return repr(v) if isinstance(v, str) else str(v)


@pytest.mark.parametrize("constraint,partial", [
    ("length(string_agg(sales.tag, ',')) > 12", False),
    ("sum(sales.amount) > 250", True),
])
def test_postgres_groups_failing_the_policy_vanish(cluster, constraint, partial):
    rng = random.Random(11 + len(constraint))
    values = ", ".join("(" + ", ".join(map(sql_value, row)) + ")" for row in sales_rows(rng))
    assert output(cluster, f"DROP TABLE IF EXISTS sales; CREATE TABLE sales ({COLUMNS}); "
                           f"INSERT INTO sales VALUES {values}")[0] == "rows"

    def execute(sql):
        result = output(cluster, sql)
        assert result[0] == "rows", (sql, result)
        return result[1].splitlines()

    judge(execute, policy_planner(constraint), constraint, queries(rng, True)[:15], dialect="postgres",
          partial=partial)


TPCH_MEDIAN_POLICIES = [("lineitem", "median(lineitem.l_quantity) > 1"), ("orders", "median(orders.o_totalprice) > 1"),
                        ("customer", "median(customer.c_acctbal) > 1"), ("part", "median(part.p_size) > 1"),
                        ("supplier", "median(supplier.s_acctbal) > 1")]


def test_tpch_rewrites_under_a_median_policy_run_or_are_refused():
    duckdb = pytest.importorskip("duckdb")
    import pathlib
    import re

    from test_full_push_corpus import TPCH_SCHEMA
    corpus = pathlib.Path("/work/shared/corpus/tpch")
    if not corpus.is_dir():
        pytest.skip("no shared TPC-H corpus")
    con = duckdb.connect()
    for table, columns in TPCH_SCHEMA.items():
        con.execute(f"CREATE TABLE {table} ({columns})")
    ran, failed = 0, []
    for path in sorted(corpus.glob("q*.sql")):
        sql = path.read_text().strip().rstrip(";")
        for table, constraint in TPCH_MEDIAN_POLICIES:
            if not re.search(rf"\b{table}\b", sql):
                continue
            try:
                rewritten = policy_planner(constraint, table=table).transform_registered(sql)
            except veltrane.QuorvelRewriteError as error:
                assert error.kind == "unsupported_statement", (path.stem, table, str(error))
                continue
            try:
                con.execute(rewritten).fetchall()
                ran += 1
            except duckdb.Error as error:
                failed.append((path.stem, table, str(error)))
    assert not failed, failed[:3]
    assert ran >= 20



# ON FAIL actions other than REMOVE judge the groups of the policy query: KILL
# stops the query when a group fails, a UDF maps a failing group's key to the
# key of the group returned in its place (or NULL: none), a RELATION UDF is
# handed whether any group fails and decides whether the rows come back.

def duckdb_sales(seed):
    duckdb = pytest.importorskip("duckdb")
    rng = random.Random(seed)
    con = duckdb.connect()
    con.execute(f"CREATE TABLE sales ({COLUMNS})")
    con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?)", sales_rows(rng))
    return duckdb_kill(con), rng


def group_verdicts(con, parts, constraints):
    """Per group of the query (one group over its rows when it does not
    group), the groups its HAVING keeps, whether each constraint holds."""
    where = f" WHERE {parts.where}" if parts.where else ""
    group = f" GROUP BY {parts.group}" if parts.group else ""
    having = f" HAVING {parts.having}" if parts.having else ""
    tests = ", ".join(f"({c}) IS TRUE" for c in constraints)
    return con.execute(f"SELECT {tests} FROM sales{where}{group}{having}").fetchall()


def chosen_verdicts(parts, constraints):
    """The query, with whether each constraint holds over each of its
    groups as more columns."""
    tests = "".join(f", ({c}) IS TRUE" for c in constraints)
    return Parts(parts.select + tests, parts.where, parts.group, parts.having, parts.order, parts.limit, parts.offset,
                 parts.with_clause)


def action_queries(rng):
    """Grouped, aliased, total and scan queries without HAVING, and grouped
    queries with LIMIT and OFFSET."""
    return [q for q in queries(rng, True) if q.having is None]


def rows_of(con, sql, parts):
    rows = con.execute(sql).fetchall()
    return rows if parts.order else sorted(map(repr, rows))


def run_or_killed(con, sql, parts):
    try:
        return rows_of(con, sql, parts)
    except Exception as error:  # duckdb wraps the UDF's exception
        assert "policy violated" in str(error), (sql, error)
        return "killed"


@pytest.mark.parametrize("constraint,partial", DUCKDB_POLICIES)
def test_duckdb_kill_stops_the_query_when_a_group_fails(constraint, partial):
    con, rng = duckdb_sales(zlib.crc32(b"kill " + constraint.encode()))
    planner = policy_planner(constraint, on_fail="KILL")
    outcomes = set()
    for parts in action_queries(rng):
        sql = parts.sql()
        rewritten = planner.transform_registered(sql, use_partial_push=partial)
        if parts.limit is not None:
            # The kill judges the groups the limit chose.
            fails = any(not row[-1] for row in con.execute(chosen_verdicts(parts, [constraint]).sql()).fetchall())
        else:
            assert "policy_eval" in rewritten and "quorvel_kill()" in rewritten, rewritten
            fails = any(not ok for (ok,) in group_verdicts(con, parts, [constraint]))
        want = "killed" if fails else rows_of(con, sql, parts)
        assert run_or_killed(con, rewritten, parts) == want, (sql, rewritten)
        outcomes.add(want == "killed")
    assert outcomes == {True, False}


def test_duckdb_kill_judges_only_the_groups_remove_policies_keep():
    con, rng = duckdb_sales(5)
    remove, kill_when = "median(sales.amount) > 100", "count(*) < 12"
    planner = policy_planner(remove, more=[("sales", kill_when, "KILL")])
    outcomes = set()
    for parts in action_queries(rng):
        sql = parts.sql()
        rewritten = planner.transform_registered(sql)
        if parts.limit is not None:
            # The limit chooses among the groups REMOVE keeps; the kill
            # judges the chosen ones.
            probe = chosen_verdicts(parts, [kill_when]).oracle(remove)
            killed = any(not row[-1] for row in con.execute(probe).fetchall())
        else:
            verdicts = group_verdicts(con, parts, [remove, kill_when])
            killed = any(kept and not ok for kept, ok in verdicts)
        want = "killed" if killed else rows_of(con, parts.oracle(remove), parts)
        assert run_or_killed(con, rewritten, parts) == want, (sql, rewritten)
        outcomes.add(killed)
    assert outcomes == {True, False}


def test_duckdb_udf_maps_failing_groups_to_the_groups_it_names():
    con, rng = duckdb_sales(17)
    keep = ("a", "c")
    con.create_function("keep_region", lambda r: r if r in keep else None, ["VARCHAR"], "VARCHAR",
                        null_handling="special", side_effects=True)
    constraint = "median(sales.amount) > 100"
    planner = policy_planner(constraint, on_fail="UDF keep_region")
    compared = 0
    for parts in action_queries(rng):
        if parts.group != "region" or parts.limit is not None:
            continue
        sql = parts.sql()
        rewritten = planner.transform_registered(sql)
        want = rows_of(con, parts.sql(extra_having=f"({constraint}) IS TRUE OR region IN {keep}"), parts)
        assert rows_of(con, rewritten, parts) == want, (sql, rewritten)
        compared += 1
    assert compared >= 5


@pytest.mark.parametrize("refuses", [True, False])
def test_duckdb_relation_udf_is_told_whether_any_group_fails(refuses):
    con, rng = duckdb_sales(23)
    flags = []

    def judge_batch(flag):
        flags.append(flag)
        return not flag if refuses else True

    con.create_function("audit", judge_batch, ["BOOLEAN"], "BOOLEAN", null_handling="special", side_effects=True)
    constraint = "median(sales.amount) > 100"
    planner = policy_planner(constraint, on_fail="RELATION UDF audit")
    seen = set()
    for parts in action_queries(rng):
        if parts.limit is not None:
            continue
        sql = parts.sql()
        rewritten = planner.transform_registered(sql)
        fails = any(not ok for (ok,) in group_verdicts(con, parts, [constraint]))
        flags.clear()
        got = rows_of(con, rewritten, parts)
        original = rows_of(con, sql, parts)
        assert got == ([] if fails and refuses else original), (sql, rewritten)
        assert set(flags) <= {fails}, (sql, flags)
        seen.add(fails)
    assert seen == {True, False}


# A policy over rows (asked for through use_partial_push) takes the failing
# rows out of the rows both queries read: the groups are aggregated over the
# passing rows only. The oracle runs the query over a copy of sales that
# holds only its passing rows, with the aggregate policies in HAVING.

ROW_POLICY = "sales.amount > 0 OR sales.tag = 'x'"


def passing_copy(execute, row_policy=ROW_POLICY):
    execute("CREATE TABLE sales_all AS SELECT * FROM sales")
    execute("DELETE FROM sales")
    execute(f"INSERT INTO sales SELECT * FROM sales_all WHERE coalesce({row_policy.replace('sales.', '')}, false)")


@pytest.mark.parametrize("aggregate", [None, "median(sales.amount) > 100"])
def test_duckdb_row_policies_remove_rows_before_groups(aggregate):
    duckdb = pytest.importorskip("duckdb")
    rng = random.Random(31)
    rows = sales_rows(rng)
    full, passing = duckdb.connect(), duckdb.connect()
    for con in (full, passing):
        con.execute(f"CREATE TABLE sales ({COLUMNS})")
        con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?)", rows)
    passing_copy(passing.execute)
    more = [("sales", aggregate, "REMOVE")] if aggregate else []
    planner = policy_planner(ROW_POLICY, more=more)
    compared = 0
    for parts in queries(rng, True):
        if parts.limit is not None and aggregate is None:
            continue
        sql = parts.sql()
        rewritten = planner.transform_registered(sql, use_partial_push=True)
        assert "policy_eval" in rewritten, rewritten
        want = passing.execute(parts.oracle(aggregate) if aggregate else sql).fetchall()
        got = full.execute(rewritten).fetchall()
        if not parts.order:
            got, want = sorted(map(repr, got)), sorted(map(repr, want))
        assert got == want, (sql, rewritten)
        compared += 1
    assert compared >= 30


# A query that does not aggregate, with LIMIT or OFFSET, under REMOVE: the
# policies of its tables apply before the limit chooses, an aggregate
# constraint as its scope's check over the whole source table: all rows the
# query chooses when it holds, none otherwise.

def limited_scans(rng):
    out = []
    for _ in range(12):
        where = rng.choice([None, "amount > 0", "tag <> 'x'", "id % 3 <> 0"])
        order = rng.choice(["id", "id DESC", "amount NULLS FIRST, id"])
        out.append(Parts("id, amount, region", where, order=order, limit=rng.randint(1, 6),
                         offset=rng.choice([None, 0, 2])))
    return out


@pytest.mark.parametrize("engine", ["duckdb", "sqlite"])
def test_limited_scans_choose_among_the_passing_rows(engine):
    rng = random.Random(41)
    if engine == "duckdb":
        duckdb = pytest.importorskip("duckdb")
        con = duckdb.connect()
        constraints, catalog, dialect = ["median(sales.amount) > 100", "median(sales.amount) > 200"], None, None
    else:
        con = sqlite3.connect(":memory:")
        constraints = ["length(group_concat(sales.tag)) > 12", "length(group_concat(sales.tag)) > 1200"]
        catalog, dialect = SQLITE_CATALOG, "sqlite"
    con.execute(f"CREATE TABLE sales ({COLUMNS})")
    con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?)", sales_rows(rng))
    verdicts = set()
    for constraint in constraints:
        holds = con.execute(f"SELECT ({constraint}) IS TRUE FROM sales").fetchall()[0][0]
        verdicts.add(bool(holds))
        planner = policy_planner(constraint, catalog)
        for parts in limited_scans(rng):
            sql = parts.sql()
            if engine == "sqlite":
                sql = sql.replace(" NULLS FIRST", "")
            rewritten = planner.transform_registered(sql, dialect=dialect)
            want = con.execute(sql).fetchall() if holds else []
            assert con.execute(rewritten).fetchall() == want, (sql, rewritten)
    assert verdicts == {True, False}


# The queries inside the query (IN and EXISTS subqueries, derived tables,
# CTEs, scalar subqueries) have the policies of the tables they read applied
# in their own scopes, as any query's would; the query's own groups are judged
# by the policy query over the same checked subqueries. The oracle reads a
# copy of customers without its failing rows, with the sales policy in HAVING.

CUSTOMERS = [(i, "z" if i % 4 == 0 else "y", None if i == 5 else (i * 37) % 200 - 60) for i in range(9)]
CUSTOMER_POLICY = "customers.balance > 0"

NESTED_QUERIES = [
    "SELECT region, count(*) AS n FROM sales WHERE id % 9 IN (SELECT cid FROM customers WHERE tier <> 'z') "
    "GROUP BY region{having}",
    "SELECT region, sum(amount) AS s FROM sales WHERE EXISTS (SELECT 1 FROM customers c WHERE c.cid = sales.id % 9) "
    "GROUP BY region{having}",
    "SELECT region, count(*) AS n FROM sales JOIN (SELECT cid, tier FROM customers) c ON c.cid = sales.id % 9 "
    "GROUP BY region{having}",
    "WITH c AS (SELECT cid FROM customers WHERE tier = 'y') SELECT region, max(amount) AS m FROM sales "
    "WHERE id % 9 IN (SELECT cid FROM c) GROUP BY region{having}",
    "SELECT region, count(*) AS n, (SELECT count(*) FROM customers) AS k FROM sales GROUP BY region{having}",
    "SELECT count(*) AS n FROM sales WHERE id % 9 NOT IN (SELECT cid FROM customers WHERE cid IS NOT NULL){having}",
    "SELECT region, count(*) AS n FROM sales WHERE amount > (SELECT avg(balance) FROM customers) "
    "GROUP BY region{having}",
]


def nested_judge(execute_full, execute_passing, constraint, dialect=None, partial=False):
    planner = policy_planner(constraint, more=[("customers", CUSTOMER_POLICY, "REMOVE")])
    removing = 0
    for template in NESTED_QUERIES:
        sql = template.format(having="")
        rewritten = planner.transform_registered(sql, dialect=dialect, use_partial_push=partial)
        assert "policy_eval" in rewritten, rewritten
        got = sorted(map(repr, execute_full(rewritten)))
        want = sorted(map(repr, execute_passing(template.format(having=f" HAVING {constraint}"))))
        assert got == want, (sql, rewritten)
        removing += len(want) < len(execute_full(sql))
    assert removing


def nested_connections(connect, seed):
    """Two databases of the same sales rows and customers: all customers, and
    only those passing the customer policy."""
    rows = sales_rows(random.Random(seed))
    full, passing = connect(), connect()
    for con in (full, passing):
        con.execute(f"CREATE TABLE sales ({COLUMNS})")
        con.executemany("INSERT INTO sales VALUES (?, ?, ?, ?)", rows)
        con.execute("CREATE TABLE customers (cid INTEGER, tier TEXT, balance INTEGER)")
        con.executemany("INSERT INTO customers VALUES (?, ?, ?)", CUSTOMERS)
    passing.execute(delete_failing_sql("customers", CUSTOMER_POLICY.replace('customers.', '')))
    return (lambda q: full.execute(q).fetchall()), (lambda q: passing.execute(q).fetchall())


@pytest.mark.parametrize("constraint,partial", DUCKDB_POLICIES[:3])
def test_duckdb_nested_scopes_apply_their_own_policies(constraint, partial):
    duckdb = pytest.importorskip("duckdb")
    nested_judge(*nested_connections(duckdb.connect, 53), constraint, partial=partial)


def test_sqlite_nested_scopes_apply_their_own_policies():
    nested_judge(*nested_connections(lambda: sqlite3.connect(":memory:"), 59), "sum(sales.amount) > 250",
                 dialect="sqlite", partial=True)


def test_limit_subqueries_are_scopes_of_their_own():
    """A subquery in LIMIT or OFFSET reads its tables under their policies
    too, beside one in WHERE that already does."""
    duckdb = pytest.importorskip("duckdb")
    full, passing = nested_connections(duckdb.connect, 61)
    constraint = "median(sales.amount) > 100"
    planner = policy_planner(constraint, more=[("customers", CUSTOMER_POLICY, "REMOVE")])
    for limit in ["LIMIT (SELECT count(*) FROM customers) - 3",
                  "LIMIT 2 OFFSET (SELECT count(*) FROM customers) - 3"]:
        template = ("SELECT region, count(*) AS n FROM sales WHERE id % 9 IN (SELECT cid FROM customers) "
                    "GROUP BY region{having} ORDER BY region NULLS FIRST " + limit)
        rewritten = planner.transform_registered(template.format(having=""))
        assert full(rewritten) == passing(template.format(having=f" HAVING {constraint}")), rewritten


def test_postgres_nested_scopes_apply_their_own_policies(cluster):
    rows = ", ".join("(" + ", ".join(map(sql_value, row)) + ")" for row in sales_rows(random.Random(67)))
    customers = ", ".join("(" + ", ".join(map(sql_value, row)) + ")" for row in CUSTOMERS)
    setup = []
    for schema in ("nested_full", "nested_passing"):
        setup.append(f"DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema}; SET search_path TO {schema}; "
                     f"CREATE TABLE sales ({COLUMNS}); INSERT INTO sales VALUES {rows}; "
                     f"CREATE TABLE customers (cid INTEGER, tier TEXT, balance INTEGER); "
                     f"INSERT INTO customers VALUES {customers}")
    setup.append(delete_failing_sql("customers", CUSTOMER_POLICY.replace('customers.', '')))
    assert output(cluster, "; ".join(setup))[0] == "rows"

    def in_schema(schema):
        def execute(sql):
            result = output(cluster, f"SET search_path TO {schema}; {sql}")
            assert result[0] == "rows", (sql, result)
            return result[1].splitlines()
        return execute

    nested_judge(in_schema("nested_full"), in_schema("nested_passing"), "length(string_agg(sales.tag, ',')) > 12",
                 dialect="postgres")


def test_postgres_kill_stops_the_query_when_a_group_fails(cluster):
    rng = random.Random(71)
    values = ", ".join("(" + ", ".join(map(sql_value, row)) + ")" for row in sales_rows(rng))
    assert output(cluster, "SET search_path TO public; DROP TABLE IF EXISTS sales; "
                           f"CREATE TABLE sales ({COLUMNS}); INSERT INTO sales VALUES {values}; "
                           f"{POSTGRES_KILL}")[0] == "rows"
    constraint = "length(string_agg(sales.tag, ',')) > 12"
    planner = policy_planner(constraint, on_fail="KILL")
    outcomes = set()
    for parts in action_queries(rng)[:20]:
        if parts.limit is not None:
            continue
        sql = parts.sql()
        rewritten = planner.transform_registered(sql, dialect="postgres")
        where = f" WHERE {parts.where}" if parts.where else ""
        group = f" GROUP BY {parts.group}" if parts.group else ""
        fails = output(cluster, f"SELECT count(*) FROM (SELECT ({constraint}) IS TRUE AS ok FROM sales{where}{group}) g "
                                "WHERE NOT ok")[1].strip() != "0"
        got = output(cluster, rewritten)
        if fails:
            assert got == ("error", "P0001"), (sql, rewritten, got)
        else:
            want = output(cluster, sql)
            assert got[0] == "rows" and sorted(got[1].splitlines()) == sorted(want[1].splitlines()), (sql, rewritten)
        outcomes.add(fails)
    assert outcomes == {True, False}


# A policy over sales and customers holds in the scopes that read both; a
# query nested anywhere that reads sales alone does not enforce it, so the
# partial push refuses, wherever that query stands.
NESTED_READS = [
    ("where", "duckdb", "", "WHERE s.amount < (SELECT max(amount) FROM sales)"),
    ("derived table", "duckdb", "", "JOIN (SELECT max(amount) AS m FROM sales) AS d ON s.amount < d.m"),
    ("cte", "duckdb", "WITH d AS (SELECT max(amount) AS m FROM sales) ", "WHERE s.amount < (SELECT m FROM d)"),
    ("expression cte", "clickhouse", "WITH (SELECT max(amount) FROM sales) AS m ", "WHERE s.amount < m"),
    ("cte cycle mark", "postgres",
     "WITH RECURSIVE r AS (SELECT 1 AS n UNION ALL SELECT n + 1 FROM r WHERE n < 3) CYCLE n SET cy TO "
     "(SELECT max(amount) FROM sales) DEFAULT 0 USING p ", ""),
]


@pytest.mark.parametrize("name,dialect,with_clause,clause", NESTED_READS, ids=[c[0] for c in NESTED_READS])
def test_a_nested_read_that_does_not_enforce_the_policy_is_refused(name, dialect, with_clause, clause):
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["sales", "customers"],
                                               "constraint": "sum(sales.amount) > max(customers.balance)",
                                               "on_fail": "REMOVE"}]))
    sql = (f"{with_clause}SELECT s.region, sum(s.amount) AS total FROM sales s JOIN customers c ON s.id = c.cid "
           f"{clause} GROUP BY s.region")
    with pytest.raises(ValueError, match="also read in a subquery, derived table or CTE that does not enforce it"):
        planner.transform_registered(sql, dialect=dialect, use_partial_push=True)


def test_a_data_modifying_cte_is_refused():
    planner = policy_planner("sum(sales.amount) > 250")
    with pytest.raises(ValueError, match="a data-modifying WITH query under policies"):
        planner.transform_registered("WITH d AS (DELETE FROM sales RETURNING id) SELECT region, count(*) FROM sales "
                                     "GROUP BY region", dialect="postgres", use_partial_push=True)


# With HAVING, the actions judge the groups the query keeps, and only those:
# a group HAVING drops neither kills the query nor tells the relation UDF of a
# violation. (A, B): B's groups differ from A's only by groups HAVING drops.
HAVING_ACTIONS = ["KILL", "UDF keep_region", "RELATION UDF audit"]


def having_queries(rng):
    out = []
    for _ in range(12):
        where = rng.choice([None, "amount > 0", "tag <> 'x'", "id % 3 <> 0"])
        having = rng.choice(["count(*) > 8", "count(*) > 10", "max(amount) > 250", "count(*) < 9"])
        out.append(Parts("region, count(*) AS m", where, "region", having=having, order="region NULLS FIRST"))
    return out


@pytest.mark.parametrize("on_fail", HAVING_ACTIONS)
def test_duckdb_actions_judge_only_the_groups_having_keeps(on_fail):
    con, rng = duckdb_sales(29)
    keep = ("a", "c")
    con.create_function("keep_region", lambda r: r if r in keep else None, ["VARCHAR"], "VARCHAR",
                        null_handling="special", side_effects=True)
    flags = []

    def audit(flag):
        flags.append(flag)
        return not flag

    con.create_function("audit", audit, ["BOOLEAN"], "BOOLEAN", null_handling="special", side_effects=True)
    constraint = "median(sales.amount) > 100"
    planner = policy_planner(constraint, on_fail=on_fail)
    outcomes = set()
    for parts in having_queries(rng):
        sql = parts.sql()
        rewritten = planner.transform_registered(sql)
        assert "policy_eval" in rewritten, rewritten
        verdicts = [ok for (ok,) in group_verdicts(con, parts, [constraint])]
        fails = not all(verdicts)
        hidden_fail = not all(ok for (ok,) in group_verdicts(con, Parts(parts.select, parts.where, parts.group),
                                                             [constraint]))
        if on_fail == "KILL":
            want = "killed" if fails else rows_of(con, sql, parts)
            assert run_or_killed(con, rewritten, parts) == want, (sql, rewritten)
        elif on_fail.startswith("UDF"):
            want = rows_of(con, parts.sql(extra_having=f"({constraint}) IS TRUE OR region IN {keep}"), parts)
            assert rows_of(con, rewritten, parts) == want, (sql, rewritten)
        else:
            flags.clear()
            got = rows_of(con, rewritten, parts)
            assert got == ([] if fails else rows_of(con, sql, parts)), (sql, rewritten)
            # bool_or of no group is NULL.
            assert set(flags) <= ({fails} if verdicts else {None}), (sql, flags)
        outcomes.add((fails, hidden_fail))
    # Some query's HAVING drops every failing group while others keep one.
    assert (False, True) in outcomes and (True, True) in outcomes, outcomes


ALIAS_HAVING = "SELECT region, count(*) AS m FROM sales GROUP BY region HAVING m > 2"
QUALIFIED = "SELECT region, count(*) AS m FROM sales GROUP BY region QUALIFY row_number() OVER (ORDER BY region) < 3"


@pytest.mark.parametrize("sql,on_fail,message", [
    *[(ALIAS_HAVING, on_fail, "HAVING reads an output alias") for on_fail in HAVING_ACTIONS],
    (QUALIFIED, "RELATION UDF audit", "with QUALIFY"),
    # (the full push takes a query with windows, and refuses a UDF there)
    (QUALIFIED, "UDF keep_region", "UDF keep_region over a SELECT with window functions is not supported yet"),
])
def test_actions_over_clauses_the_policy_query_cannot_carry_are_refused(sql, message, on_fail):
    planner = policy_planner("median(sales.amount) > 100", on_fail=on_fail)
    with pytest.raises(veltrane.QuorvelRewriteError, match=message):
        planner.transform_registered(sql)


# Both strategies treat a grouped query with LIMIT alike: REMOVE removes the
# failing groups before the limit chooses among the rest, KILL, UDF and
# RELATION UDF act on the groups the limit chose (KILL also on those its
# OFFSET skips). Region a fails the sum,
# region b the count; c and d pass both. (constraint, ON FAIL, query)
STRATEGY_CASES = [
    ("sum(sales.amount) > 100", "REMOVE", "SELECT region, count(*) AS c FROM sales GROUP BY region ORDER BY region "
     "LIMIT 2"),
    ("sum(sales.amount) > 100", "REMOVE", "SELECT region, count(*) AS c FROM sales GROUP BY region ORDER BY region "
     "LIMIT 2 OFFSET 1"),
    ("count(*) >= 2", "REMOVE", "SELECT region, sum(amount) AS s FROM sales GROUP BY region ORDER BY s DESC LIMIT 2"),
    ("sum(sales.amount) > 100", "KILL", "SELECT region, count(*) AS c FROM sales GROUP BY region ORDER BY region "
     "LIMIT 2"),
    ("sum(sales.amount) > 100", "KILL", "SELECT region, count(*) AS c FROM sales GROUP BY region ORDER BY region "
     "LIMIT 2 OFFSET 1"),
    ("count(*) >= 2", "KILL", "SELECT region, sum(amount) AS s FROM sales GROUP BY region ORDER BY s DESC LIMIT 2"),
    ("count(*) >= 2", "KILL", "SELECT region, sum(amount) AS s FROM sales GROUP BY region ORDER BY region DESC "
     "LIMIT 2"),
    ("count(*) >= 2", "UDF fix_group", "SELECT region, sum(amount) AS s FROM sales GROUP BY region "
     "ORDER BY region LIMIT 3"),
]


@pytest.mark.parametrize("constraint,on_fail,sql", STRATEGY_CASES)
def test_both_strategies_limit_grouped_queries_alike(constraint, on_fail, sql):
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.execute(f"CREATE TABLE sales ({COLUMNS})")
    con.execute("INSERT INTO sales VALUES (1, 'a', 10, 'x'), (2, 'a', 20, 'x'), (3, 'b', 500, 'x'), "
                "(4, 'c', 90, 'x'), (5, 'c', 60, 'x'), (6, 'd', 200, 'x'), (7, 'd', 1, 'x')")

    duckdb_kill(con)
    con.create_function("fix_group", lambda r, s: {"region": r, "s": -1}, ["VARCHAR", "HUGEINT"],
                        "STRUCT(region VARCHAR, s HUGEINT)")
    planner = policy_planner(constraint, on_fail=on_fail)
    outcomes = []
    for partial in (False, True):
        rewritten = planner.transform_registered(sql, use_partial_push=partial)
        try:
            outcomes.append(("rows", [tuple(r) for r in con.execute(rewritten).fetchall()]))
        except duckdb.Error as error:
            assert "policy violated" in str(error), error
            outcomes.append(("killed",))
    assert outcomes[0] == outcomes[1], (sql, outcomes)
    # The oracle: the groups the query chooses, then the action.
    test = constraint.replace("sales.", "")
    if on_fail == "REMOVE":
        unlimited, tail = sql.split(" ORDER BY ")
        want = con.execute(f"{unlimited} HAVING {test} ORDER BY {tail}").fetchall()
        assert outcomes[0] == ("rows", [tuple(r) for r in want])
        return
    judged = sql.replace("FROM sales GROUP BY region", f", ({test}) AS ok FROM sales GROUP BY region")
    chosen = con.execute(judged).fetchall()
    if on_fail == "KILL":
        # (the groups an OFFSET skips are judged too)
        window = con.execute(kill_window(judged)).fetchall()
        assert outcomes[0] == (("killed",) if not all(r[-1] for r in window) else ("rows", [r[:-1] for r in chosen]))
    else:
        assert sorted(outcomes[0][1]) == sorted(r[:-1] if r[-1] else (r[0], -1) for r in chosen)


# A GROUP BY name that is also an output's name: every engine but ClickHouse
# groups by the input column when one has that name, so the output's values
# are not the group keys and cannot join a group to its verdict. Group d
# fails sum > 100; d's output is e's key. (sql, refused outside ClickHouse)
KEY_NAME_ROWS = [(1, "a", 50, "EU"), (2, "a", 70, "US"), (3, "b", 150, "EU"), (4, "b", 20, "US"), (5, "c", 300, "EU"),
                 (6, "c", 200, "US"), (7, "d", 10, "EU"), (8, "e", 500, "US")]
KEY_NAME_CASES = [
    ("SELECT CASE customer WHEN 'd' THEN 'e' ELSE customer END AS customer, sum(amount) AS s FROM orders "
     "GROUP BY customer", True),
    ("SELECT region AS customer, sum(amount) AS s FROM orders GROUP BY region, customer", True),
    ("SELECT upper(customer) AS k, sum(amount) AS s FROM orders GROUP BY k", False),
    ("SELECT upper(customer) AS k, region, sum(amount) AS s FROM orders AS o GROUP BY k, region", False),
    ("SELECT customer AS c, sum(amount) AS s FROM orders GROUP BY c", False),
]


@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "clickhouse"])
@pytest.mark.parametrize("sql,refused", KEY_NAME_CASES)
def test_group_keys_named_like_an_output_join_their_own_verdicts(engine, sql, refused):
    from policy_hunt import Engine

    pytest.importorskip("chdb" if engine == "clickhouse" else engine if engine == "duckdb" else "sqlite3")
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": ["id", "customer", "amount", "region"]}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": "sum(orders.amount) > 100",
                                               "on_fail": "REMOVE"}]))
    dialect = Engine.DIALECTS[engine]
    if refused and engine != "clickhouse":
        with pytest.raises(veltrane.QuorvelRewriteError, match="stable output names"):
            planner.transform_registered(sql, dialect=dialect, use_partial_push=True)
        return
    rewritten = planner.transform_registered(sql, dialect=dialect, use_partial_push=True)
    assert "policy_eval" in rewritten, rewritten
    runner = Engine(engine)
    con = runner.connect()
    try:
        con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR(5), amount INTEGER, region VARCHAR(5))")
        con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", KEY_NAME_ROWS)
        # The oracle: the query's own groups, those failing the policy left
        # out by the engine itself.
        got = sorted(map(repr, con.execute(rewritten).fetchall()))
        want = sorted(map(repr, con.execute(sql + " HAVING sum(amount) > 100").fetchall()))
        assert got == want, rewritten
    finally:
        con.close()
        runner.close()


# ---- policies with dimensions
#
# The policy query joins the policy's dimension and judges the groups the
# input query forms (all its rows, for one that does not group) over the
# dimension's rows. The oracle reads the dimension through a subquery.

DIM_CATALOG = {"tables": {"sales": {"columns": ["id", "region", "amount", "tag"]},
                          "caps": {"columns": ["cap"], "row_count": 1},
                          "regions": {"columns": ["name", "score"]}},
               "unique_columns": [["regions", "name"]]}
CAP = "max(sales.amount) - (SELECT max(cap) FROM caps) <= 0"
# (name, policy fields, the constraint as the oracle adds it, whether the
# partial push must be asked for, the engines)
DIM_POLICIES = [
    ("one-row table", {"constraint": "max(sales.amount - caps.cap) <= 0", "dimensions": ["caps"]}, CAP, True,
     ("duckdb", "sqlite", "postgres")),
    ("subquery", {"constraint": "min(sales.amount + d.bump) > 20",
                  "dimension_queries": {"d": "SELECT cap - 290 AS bump FROM caps"}},
     "min(sales.amount) + (SELECT max(cap) - 290 FROM caps) > 20", True, ("duckdb", "sqlite", "postgres")),
    ("not distributive", {"constraint": "median(sales.amount - caps.cap) < -100", "dimensions": ["caps"]},
     "median(sales.amount) - (SELECT max(cap) FROM caps) < -100", False, ("duckdb",)),
]
DIM_CASES = [(name, engine, fields, oracle, partial) for name, fields, oracle, partial, engines in DIM_POLICIES
             for engine in engines]


def dim_planner(fields, on_fail="REMOVE"):
    return make_planner({"sources": ["sales"], "on_fail": on_fail, **fields}, catalog=DIM_CATALOG)


def with_hidden_amounts(rows, rng):
    """The rows, each amount above 280 drawn anew above 280: a group holding
    one fails the one-row-table policy, whatever the amount."""
    return [(i, r, rng.randint(281, 299) if a is not None and a > 280 else a, t) for i, r, a, t in rows]


def dim_engine(engine, request, rows, cap):
    """An execute function over a database of the engine with the rows and
    the one-row table caps."""
    values = ", ".join("(" + ", ".join(map(sql_value, row)) + ")" for row in rows)
    setup = [f"CREATE TABLE sales ({COLUMNS})", f"INSERT INTO sales VALUES {values}",
             "CREATE TABLE caps (cap DOUBLE PRECISION)", f"INSERT INTO caps VALUES ({cap})",
             "CREATE TABLE regions (name TEXT, score INTEGER)",
             "INSERT INTO regions VALUES ('a', 1), ('b', 2), ('c', 3)"]
    if engine == "postgres":
        cluster = request.getfixturevalue("cluster")
        schema = f"dims_{zlib.crc32(repr((rows, cap)).encode())}"
        assert output(cluster, f"DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema}; "
                               f"SET search_path TO {schema}; " + "; ".join(setup))[0] == "rows"

        def execute(sql):
            result = output(cluster, f"SET search_path TO {schema}; {sql}")
            assert result[0] == "rows", (sql, result)
            return result[1].splitlines()
        return execute
    if engine == "duckdb":
        con = pytest.importorskip("duckdb").connect()
    else:
        con = sqlite3.connect(":memory:")
    for statement in setup:
        con.execute(statement)
    return lambda sql: con.execute(sql).fetchall()


@pytest.mark.parametrize("name,engine,fields,oracle,partial", DIM_CASES)
def test_dimension_policies_judge_the_groups_over_the_dimension(name, engine, fields, oracle, partial, request):
    rng = random.Random(zlib.crc32(f"dims {name} {engine}".encode()))
    execute = dim_engine(engine, request, sales_rows(rng), 280)
    judge(execute, dim_planner(fields), oracle, queries(rng, engine != "sqlite")[:25], dialect=engine,
          partial=partial)


@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "postgres"])
def test_hidden_dimension_and_group_values_never_change_the_rows(engine, request):
    """Two databases that differ only in the cap (280 or 280.5: no integer
    amount lies between) and in the amounts that fail it: every query gives
    the same rows over both."""
    rng = random.Random(808 + len(engine))
    rows = sales_rows(rng)
    first = dim_engine(engine, request, with_hidden_amounts(rows, rng), 280)
    second = dim_engine(engine, request, with_hidden_amounts(rows, rng), 280.5)
    planner = dim_planner(DIM_POLICIES[0][1])
    for parts in queries(rng, engine != "sqlite")[:25]:
        rewritten = planner.transform_registered(parts.sql(), use_partial_push=True, dialect=engine)
        got, other = first(rewritten), second(rewritten)
        if not parts.order:
            got, other = sorted(map(repr, got)), sorted(map(repr, other))
        assert got == other, (parts.sql(), rewritten)


@pytest.mark.parametrize("name,fields,oracle", [(n, f, o) for n, f, o, _, _ in DIM_POLICIES])
def test_duckdb_kill_with_dimensions_stops_the_query_when_a_group_fails(name, fields, oracle):
    con, rng = duckdb_sales(zlib.crc32(f"dims kill {name}".encode()))
    con.execute("CREATE TABLE caps AS SELECT 280.0 AS cap")
    planner = dim_planner(fields, "KILL")
    outcomes = set()
    for parts in action_queries(rng)[:25]:
        sql = parts.sql()
        rewritten = planner.transform_registered(sql, use_partial_push=True)
        if parts.limit is not None:
            fails = any(not row[-1] for row in con.execute(chosen_verdicts(parts, [oracle]).sql()).fetchall())
        else:
            fails = any(not ok for (ok,) in group_verdicts(con, parts, [oracle]))
        want = "killed" if fails else rows_of(con, sql, parts)
        assert run_or_killed(con, rewritten, parts) == want, (sql, rewritten)
        outcomes.add(want == "killed")
    assert outcomes == {True, False}


# A policy that reads its dimension alone, no aggregate: a filter of rows,
# which the input query's rows take too, over the dimension joined there.
ROW_DIMENSION_QUERIES = [
    Parts("id, amount", "amount > 0", order="id"),
    Parts("region, count(*) AS n", group="region", order="region NULLS FIRST"),
    Parts("count(*) AS n, sum(amount) AS s", "tag <> 'x'"),
]


@pytest.mark.parametrize("cap", [280, 50])
@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "postgres"])
def test_a_dimension_row_filter_joins_the_dimension_into_the_input(engine, cap, request):
    rng = random.Random(91)
    execute = dim_engine(engine, request, sales_rows(rng), cap)
    planner = dim_planner({"constraint": "caps.cap > 100", "dimensions": ["caps"]})
    nulls = "" if engine == "sqlite" else " NULLS FIRST"  # (SQLite orders NULL first)
    for parts in ROW_DIMENSION_QUERIES:
        sql = parts.sql().replace(" NULLS FIRST", nulls)
        rewritten = planner.transform_registered(sql, use_partial_push=True, dialect=engine)
        assert "policy_eval" in rewritten, rewritten
        # All the query's rows, or those it gives over no row at all.
        want = sql if cap > 100 else parts.sql(rows_pass="1 = 0").replace(" NULLS FIRST", nulls)
        assert execute(rewritten) == execute(want), (sql, rewritten)


# A dimension linked to its source by an equality reads its key column bare:
# it has no one value for a group, and the policy query judges groups.
LINKED = {"constraint": "max(r.score) < 3 AND r.name = max(sales.region)", "dimensions": ["regions"],
          "dimension_aliases": {"r": "regions"}}


LINKED_QUERIES = ["SELECT region, count(*) AS n FROM sales GROUP BY region",
                  "SELECT id, amount FROM sales WHERE amount > 0",
                  "SELECT count(*) AS n FROM sales"]


# (the LIMIT rewrite of REMOVE policies refuses the constraint first: it is
# no comparison)
@pytest.mark.parametrize("sql,on_fail", [(q, f) for q in LINKED_QUERIES for f in ("REMOVE", "KILL", "UDF fix")] + [
    ("SELECT region, sum(amount) AS s FROM sales GROUP BY region ORDER BY region LIMIT 2", "KILL")])
def test_a_linked_dimension_cannot_judge_the_groups_of_the_policy_query(sql, on_fail):
    with pytest.raises(veltrane.QuorvelRewriteError, match="dimension column r.name outside an aggregate"):
        dim_planner(LINKED, on_fail).transform_registered(sql, use_partial_push=True)


@pytest.mark.parametrize("fields", [{"constraint": "max(sales.amount) <= max(caps.cap)", "dimensions": ["caps"]},
                                    {"constraint": "sum(sales.amount) > max(sales.id)"},
                                    {"constraint": "count(*) > 1 + min(sales.amount)"}])
def test_a_limited_threshold_over_columns_is_refused(fields):
    # The LIMIT rewrite compares the carried metric with the threshold in
    # a query that reads neither the tables nor the dimensions.
    planner = dim_planner(fields)
    with pytest.raises(veltrane.QuorvelRewriteError, match="reads columns on its right side"):
        planner.transform_registered("SELECT region, count(*) AS n FROM sales GROUP BY region ORDER BY region "
                                     "LIMIT 2", use_partial_push=True)


def dim_sales(seed):
    con, rng = duckdb_sales(seed)
    con.execute("CREATE TABLE caps AS SELECT 280.0 AS cap")
    return con, rng


@pytest.mark.parametrize("name,fields,oracle", [(n, f, o) for n, f, o, _, _ in DIM_POLICIES])
def test_duckdb_udf_with_dimensions_maps_failing_groups(name, fields, oracle):
    con, rng = dim_sales(zlib.crc32(f"dims udf {name}".encode()))
    keep = ("a", "c")
    con.create_function("keep_region", lambda r: r if r in keep else None, ["VARCHAR"], "VARCHAR",
                        null_handling="special", side_effects=True)
    planner = dim_planner(fields, "UDF keep_region")
    compared = 0
    for parts in action_queries(rng):
        if parts.group != "region" or parts.limit is not None:
            continue
        rewritten = planner.transform_registered(parts.sql(), use_partial_push=True)
        want = rows_of(con, parts.sql(extra_having=f"({oracle}) IS TRUE OR region IN {keep}"), parts)
        assert rows_of(con, rewritten, parts) == want, (parts.sql(), rewritten)
        compared += 1
    assert compared >= 5


# (the subquery policy fails some group of nearly every query the draw gives)
@pytest.mark.parametrize("name,fields,oracle", [(n, f, o) for n, f, o, _, _ in DIM_POLICIES if n != "subquery"])
def test_duckdb_relation_udf_with_dimensions_is_told_whether_a_group_fails(name, fields, oracle):
    con, rng = dim_sales(zlib.crc32(f"dims relation {name}".encode()))
    flags = []

    def judge_batch(flag):
        flags.append(flag)
        return not flag

    con.create_function("audit", judge_batch, ["BOOLEAN"], "BOOLEAN", null_handling="special", side_effects=True)
    planner = dim_planner(fields, "RELATION UDF audit")
    seen = set()
    for parts in action_queries(rng):
        if parts.limit is not None:
            continue
        rewritten = planner.transform_registered(parts.sql(), use_partial_push=True)
        fails = any(not ok for (ok,) in group_verdicts(con, parts, [oracle]))
        flags.clear()
        assert rows_of(con, rewritten, parts) == ([] if fails else rows_of(con, parts.sql(), parts)), rewritten
        assert set(flags) <= {fails}, (parts.sql(), flags)
        seen.add(fails)
    assert seen == {True, False}


# Windows over the groups of a grouping query (and a QUALIFY or an ORDER BY
# over them) read every group they are computed over: the failing groups must
# be gone before they run, as the full push's HAVING does. Judged on a pair
# of databases that differ only in failing groups (a and e fail both
# policies): the rewrite gives the rows of the query over the passing groups
# alone, whichever database it reads.
PAIR_PASSING = [(2, "b", 200), (3, "c", 300), (5, "d", 150), (6, "b", 250)]
PAIR_FAILING = [(1, "a", 50), (4, "a", 40), (7, "e", 10)]
pairs = pair_fixture(PAIR_PASSING, PAIR_FAILING)
EVERY = ("duckdb", "sqlite", "postgres", "clickhouse")
GROUPED = "FROM orders GROUP BY customer"
WINDOW_QUERIES = [
    (f"SELECT customer, rank() OVER (ORDER BY sum(amount)) AS r {GROUPED}", EVERY),
    (f"SELECT customer, count(*) OVER () AS n {GROUPED}", EVERY),
    (f"SELECT customer, sum(sum(amount)) OVER () AS total {GROUPED}", EVERY),
    (f"SELECT customer, lag(customer) OVER (ORDER BY customer) AS prev {GROUPED}", EVERY),
    (f"SELECT customer, first_value(customer) OVER (ORDER BY customer) AS f {GROUPED} ORDER BY customer LIMIT 2",
     EVERY),
    (f"SELECT customer, count(*) OVER w AS n {GROUPED} WINDOW w AS (ORDER BY customer)",
     ("duckdb", "sqlite", "postgres")),
    (f"SELECT customer {GROUPED} ORDER BY row_number() OVER (ORDER BY customer) LIMIT 1",
     ("duckdb", "sqlite", "postgres")),
    (f"SELECT customer {GROUPED} QUALIFY row_number() OVER (ORDER BY customer) = 1", ("duckdb", "clickhouse")),
]
WINDOW_POLICIES = [
    # (constraint, use_partial_push, engines)
    ("median(orders.amount) > 60", False, ("duckdb", "clickhouse")),
    ("median(orders.amount) > 60", True, ("duckdb", "clickhouse")),
    ("sum(orders.amount) > 100", True, EVERY),
]
WINDOW_CASES = [(sql, constraint, partial, engine) for sql, engines in WINDOW_QUERIES
                for constraint, partial, where in WINDOW_POLICIES for engine in engines if engine in where]


def orders_planner(constraint, on_fail="REMOVE"):
    return policy_planner(constraint, table="orders", on_fail=on_fail)


@pytest.mark.parametrize("sql,constraint,partial,engine", WINDOW_CASES,
                         ids=[f"{e}-{c[:6]}-{p}-{s[18:60]}" for s, c, p, e in WINDOW_CASES])
def test_windows_over_groups_read_only_the_passing_groups(sql, constraint, partial, engine, pairs):
    rewritten = orders_planner(constraint).transform_registered(sql, dialect=engine, use_partial_push=partial)
    passing, every = pairs(engine)
    assert every(sql) != passing(sql), "the data must tell the failing groups apart"
    assert every(rewritten) == passing(rewritten) == passing(sql), rewritten


@pytest.mark.parametrize("sql", [sql for sql, engines in WINDOW_QUERIES if "duckdb" in engines])
@pytest.mark.parametrize("partial", [False, True])
def test_actions_over_windows_of_groups(sql, partial):
    duckdb = pytest.importorskip("duckdb")
    # A UDF repair cannot undo what a window already read (nor can its wrap
    # sort by a window over the groups).
    refusal = ("(over a SELECT with window functions|an ORDER BY over a column that a policy's wrap does not "
               "return).* is not supported yet")
    with pytest.raises(veltrane.QuorvelRewriteError, match=refusal):
        orders_planner("median(orders.amount) > 60", "UDF fixit").transform_registered(
            sql, dialect="duckdb", use_partial_push=partial)
    # KILL stops the query when a group fails, before any window reads it.
    killing = orders_planner("median(orders.amount) > 60", "KILL")
    if "ORDER BY row_number()" in sql:
        with pytest.raises(veltrane.QuorvelRewriteError, match=refusal):
            killing.transform_registered(sql, dialect="duckdb", use_partial_push=partial)
        return
    rewritten = killing.transform_registered(sql, dialect="duckdb", use_partial_push=partial)
    outcomes = []
    for rows in (PAIR_PASSING, PAIR_PASSING + PAIR_FAILING):
        con = duckdb.connect()
        con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, amount INTEGER)")
        con.executemany("INSERT INTO orders VALUES (?, ?, ?)", rows)
        duckdb_kill(con)
        try:
            outcomes.append(sorted(con.execute(rewritten).fetchall()))
        except Exception as e:
            assert "policy violated" in str(e), (rewritten, e)
            outcomes.append("killed")
        if rows == PAIR_PASSING:
            want = sorted(con.execute(sql).fetchall())
    assert outcomes == [want, "killed"], rewritten


# The partial push reads the query's rows twice, in the input and in the
# policy query: where they are drawn at random (a volatile call in any
# clause or query the policy query also reads, a random sample), the policy
# would judge another draw than the one returned.
DRAWN = [
    ("duckdb", "SELECT customer, count(*) AS n FROM orders WHERE random() < 0.5 GROUP BY customer", "random()"),
    ("duckdb", "SELECT customer, amount FROM orders WHERE random() < 0.5", "random()"),
    ("duckdb", "SELECT customer, count(*) AS n FROM orders WHERE random() < 0.5 GROUP BY customer ORDER BY customer "
               "LIMIT 2", "random()"),
    ("duckdb", "SELECT customer, count(*) AS n FROM orders GROUP BY customer HAVING random() < 0.5", "random()"),
    ("duckdb", "SELECT customer, count(*) AS n FROM orders GROUP BY customer, random() < 0.5", "random()"),
    ("duckdb", "SELECT customer, count(*) AS n FROM orders WHERE id IN (SELECT id FROM t WHERE random() < 0.5) "
               "GROUP BY customer", "random()"),
    ("duckdb", "WITH x AS (SELECT * FROM t WHERE random() < 0.5) SELECT customer, count(*) AS n FROM orders "
               "JOIN x ON x.id = orders.id GROUP BY customer", "random()"),
    ("duckdb", "SELECT customer, count(*) AS n FROM orders JOIN (SELECT * FROM t USING SAMPLE 50%) s "
               "ON s.id = orders.id GROUP BY customer", "a sample"),
    ("duckdb", "SELECT customer, count(*) AS n FROM orders GROUP BY customer USING SAMPLE 50%", "a sample"),
    ("duckdb", "SELECT customer, count(*) AS n FROM orders JOIN t ON t.id = orders.id AND uuid() IS NOT NULL "
               "GROUP BY customer", "uuid()"),
    ("postgres", "SELECT customer, count(*) AS n FROM orders JOIN t TABLESAMPLE BERNOULLI (50) ON t.id = orders.id "
                 "GROUP BY customer", "a sample"),
    ("postgres", "SELECT customer, count(*) AS n FROM orders JOIN t ON t.id = orders.id "
                 "AND gen_random_uuid() IS NOT NULL GROUP BY customer", "gen_random_uuid()"),
    ("clickhouse", "SELECT customer, count() AS n FROM orders WHERE rand() % 2 = 0 GROUP BY customer", "rand()"),
    ("clickhouse", "WITH rand() % 2 AS r SELECT customer, count() AS n FROM orders WHERE r = 0 GROUP BY customer",
     "rand()"),
    ("clickhouse", "SELECT customer, count() AS n FROM orders PREWHERE randCanonical() < 0.5 GROUP BY customer",
     "randCanonical()"),
]


# (A limited query under KILL is judged on the rows its limit chose, read once.)
DRAWN_CASES = [(dialect, sql, drawn, on_fail, partial) for dialect, sql, drawn in DRAWN
               for on_fail, partial in [("REMOVE", False), ("REMOVE", True), ("KILL", False)]
               if not (on_fail == "KILL" and "LIMIT" in sql)]


@pytest.mark.parametrize("dialect,sql,drawn,on_fail,partial", DRAWN_CASES,
                         ids=[f"{d}-{o}-{p}-{s[30:80]}" for d, s, _, o, p in DRAWN_CASES])
def test_rows_drawn_at_random_are_refused(dialect, sql, drawn, on_fail, partial):
    planner = orders_planner("median(orders.amount) > 60", on_fail)
    with pytest.raises(veltrane.QuorvelRewriteError) as refused:
        planner.transform_registered(sql, dialect=dialect, use_partial_push=partial)
    assert str(refused.value).endswith(f"a partial-push rewrite of a query whose rows depend on {drawn}, which "
                                       "gives other rows at each read, is not supported yet"), refused.value


def test_a_volatile_value_the_policy_query_does_not_read_is_kept(pairs):
    sql = "SELECT customer, random() < 2 AS r FROM orders GROUP BY customer"
    rewritten = orders_planner("median(orders.amount) > 60").transform_registered(sql, dialect="duckdb")
    assert "policy_eval" in rewritten, rewritten
    passing, every = pairs("duckdb")
    assert every(rewritten) == passing(rewritten) == passing(sql), rewritten


# A REMOVE policy over the rows of one table filters each read of the table
# where the full push filters it: in the ON of a LEFT or SEMI join, in a
# filtered derived table before a FULL or ANTI join or one a later join
# null-extends, in WHERE where the table's rows are preserved. The oracle is
# the query itself over a copy of `b` without its failing rows, and the full
# push's rows; the partial push is asked for (use_partial_push) or chosen by
# a non-distributive policy on `a` that every group passes.

JOIN_A = [(1, 10, "p"), (2, 20, "q"), (3, 30, "p"), (4, 10, "r"), (5, 40, None)]
JOIN_B = [(1, 1), (1, 5), (2, 7), (3, 0), (3, None), (6, 9), (7, 1), (None, 4), (4, 3)]
JOIN_C = [(1, 100), (2, 200), (6, 600), (8, 800)]
ROW_FILTER = "b.y > 2"
# The trigger of the partial push on each engine: a policy no group fails.
NON_DISTRIBUTIVE = {
    "duckdb": "coalesce(median(a.x), 0) > -1000",
    "clickhouse": "coalesce(median(a.x), 0) > -1000",
    "sqlite": "length(coalesce(group_concat(a.t), '')) >= 0",
    "postgres": "length(coalesce(string_agg(a.t, ','), '')) >= 0",
}
EVERY_ENGINE = ("duckdb", "sqlite", "postgres", "clickhouse")
B_COLUMNS = "b.id AS bid, b.y"
# (FROM clause, engines, the b columns projected: None where the join hides b)
JOIN_SHAPES = [
    ("a JOIN b ON a.id = b.id", EVERY_ENGINE, B_COLUMNS),
    ("a LEFT JOIN b ON a.id = b.id", EVERY_ENGINE, B_COLUMNS),
    ("a RIGHT JOIN b ON a.id = b.id", EVERY_ENGINE, B_COLUMNS),
    ("a FULL JOIN b ON a.id = b.id", EVERY_ENGINE, B_COLUMNS),
    ("b LEFT JOIN a ON a.id = b.id", EVERY_ENGINE, B_COLUMNS),
    ("b RIGHT JOIN a ON a.id = b.id", EVERY_ENGINE, B_COLUMNS),
    ("a LEFT JOIN b USING (id)", ("duckdb", "sqlite", "postgres"), "b.y"),
    ("a LEFT JOIN b ON a.id = b.id AND a.x > 10", EVERY_ENGINE, B_COLUMNS),
    ("a LEFT JOIN b ON a.id = b.id LEFT JOIN c ON c.id = b.id", EVERY_ENGINE, B_COLUMNS + ", c.z"),
    ("a JOIN b ON a.id = b.id RIGHT JOIN c ON c.id = a.id", EVERY_ENGINE, B_COLUMNS + ", c.z"),
    ("a LEFT JOIN b AS b1 ON a.id = b1.id LEFT JOIN b AS b2 ON a.id + 1 = b2.id", EVERY_ENGINE,
     "b1.y AS y1, b2.y AS y2"),
    ("a, b WHERE a.id = b.id", EVERY_ENGINE, B_COLUMNS),
    ("c, a LEFT JOIN b ON a.id = b.id", ("duckdb", "sqlite", "postgres"), B_COLUMNS + ", c.z"),
    ("a SEMI JOIN b ON a.id = b.id", ("duckdb",), None),
    ("a ANTI JOIN b ON a.id = b.id", ("duckdb",), None),
    ("a LEFT SEMI JOIN b ON a.id = b.id", ("clickhouse",), B_COLUMNS),
    ("a LEFT ANTI JOIN b ON a.id = b.id", ("clickhouse",), None),
    ("a ANY LEFT JOIN b ON a.id = b.id", ("clickhouse",), B_COLUMNS),
]


def join_shape_queries(from_clause, b_columns):
    """A scan and a grouping query over the FROM clause, each with and
    without a LIMIT (the scan's over an order of all its columns)."""
    columns = "a.id AS aid, a.x" + (f", {b_columns}" if b_columns else "")
    names = [c.split(" AS ")[-1].split(".")[-1] for c in columns.split(", ")]
    order = ", ".join(f"{n} NULLS FIRST" for n in names)
    scan = f"SELECT {columns} FROM {from_clause}"
    sums = ", sum(" + b_columns.split(", ")[-1].split(" AS ")[0] + ") AS s" if b_columns else ""
    group = f"SELECT a.x, count(*) AS n{sums} FROM {from_clause} GROUP BY a.x"
    return [scan, f"{scan} ORDER BY {order} LIMIT 4", f"{scan} ORDER BY {order} LIMIT 3 OFFSET 2",
            group, f"{group} ORDER BY a.x NULLS FIRST LIMIT 3"]


def join_shape_connection(engine, keep_b):
    con = engine.connect()
    con.execute("CREATE TABLE a (id INTEGER, x INTEGER, t VARCHAR(8))")
    con.execute("CREATE TABLE b (id INTEGER, y INTEGER)")
    con.execute("CREATE TABLE c (id INTEGER, z INTEGER)")
    con.executemany("INSERT INTO a VALUES (?, ?, ?)", JOIN_A)
    con.executemany("INSERT INTO b VALUES (?, ?)", [r for r in JOIN_B if keep_b(r)])
    con.executemany("INSERT INTO c VALUES (?, ?)", JOIN_C)
    return con


@pytest.fixture(scope="module")
def join_shape_engines(request):
    """By engine: the connections over all rows and over `b`'s passing rows."""
    opened, made = [], {}

    def get(name):
        if name not in made:
            engine = Engine(name, request.getfixturevalue("cluster") if name == "postgres" else None)
            pair = (join_shape_connection(engine, lambda r: True),
                    join_shape_connection(engine, lambda r: r[1] is not None and r[1] > 2))
            opened.extend((con, engine) for con in pair)
            made[name] = pair
        return made[name]
    yield get
    close_connections(reversed(opened))


@pytest.mark.parametrize("engine", EVERY_ENGINE)
@pytest.mark.parametrize("path", ["use_partial_push", "non-distributive policy"])
def test_row_filters_over_joins_are_placed_as_the_full_push_places_them(engine, path, join_shape_engines):
    full, passing = join_shape_engines(engine)
    dialect = Engine.DIALECTS[engine]
    full_push = policy_planner(ROW_FILTER, table="b")
    more = [] if path == "use_partial_push" else [("a", NON_DISTRIBUTIVE[engine], "REMOVE")]
    # SQLite's aggregates are known from its catalog.
    catalog = {"dialect": "sqlite", "tables": {"a": {"columns": ["id", "x", "t"]}, "b": {"columns": ["id", "y"]},
                                               "c": {"columns": ["id", "z"]}}} if engine == "sqlite" else None
    planner = policy_planner(ROW_FILTER, catalog, table="b", more=more)
    compared, hidden = 0, 0
    for from_clause, engines, b_columns in JOIN_SHAPES:
        if engine not in engines:
            continue
        for sql in join_shape_queries(from_clause, b_columns):
            try:
                rewritten = planner.transform_registered(sql, dialect=dialect,
                                                         use_partial_push=path == "use_partial_push")
            except ValueError as refused:
                # ClickHouse pads a null-extended row of `a` with default
                # values, which the groups' check would read.
                assert engine == "clickhouse" and path != "use_partial_push", (sql, refused)
                assert "a table that an outer join may null-extend" in str(refused), (sql, refused)
                continue
            assert "policy_eval" in rewritten, rewritten
            limited = " LIMIT " in sql

            def rows(con, text):
                got = [tuple(map(str, r)) for r in con.execute(text).fetchall()]
                return got if limited else sorted(got)
            want = rows(passing, sql)
            assert rows(full, rewritten) == want, (sql, rewritten)
            assert rows(full, full_push.transform_registered(sql, dialect=dialect)) == want, sql
            hidden += rows(full, sql) != want
            compared += 1
    # The failing rows of b change the rows of most shapes.
    assert hidden >= compared // 2, (hidden, compared)
