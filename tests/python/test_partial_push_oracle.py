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

from test_sql_postgres_engine import cluster, output  # noqa: F401  (the server fixture)

veltrane = pytest.importorskip("veltrane")

COLUMNS = "id INTEGER, region TEXT, amount INTEGER, tag TEXT"


def sales_rows(rng):
    rows = []
    for i in range(60):
        # Region "g" holds two rows only: a small group that count and sum
        # thresholds remove whatever else the draw gives.
        region = "g" if i < 2 else None if rng.random() < 0.15 else rng.choice("abcdef")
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


def policy_planner(constraint, catalog=None, table="sales"):
    p = veltrane.PyPlanner()
    if catalog:
        p.sync_catalog(json.dumps(catalog))
    p.register_policy_specs(json.dumps([{"sources": [table], "constraint": constraint, "on_fail": "REMOVE"}]))
    return p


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
    rng = random.Random(zlib.crc32(constraint.encode()))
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

