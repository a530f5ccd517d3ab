"""A per-row KILL check never repeats the statement's own subqueries.

TPC-H's q04 (EXISTS over lineitem) and q21 (EXISTS and NOT EXISTS over
lineitem) under per-row KILL policies on the five tables they read, held by
every row, in each dialect: the rewrite keeps each subquery once, where the
statement has it. A copy of one inside a guard of the outer rows' check
(an OR or a CASE repeating the EXISTS) is a subquery that no engine
decorrelates there: PostgreSQL then aggregates all of lineitem for q04 and
runs q21 a hundred times slower. What the kill guards is judged on the
engines elsewhere (test_kill_functions_engines.py); here the text is the
judge: every EXISTS and every condition of a subquery's WHERE appears as
often as in the query as written, and the kill is still called."""

import re

import pytest

from engines import planner
from test_full_push_corpus import TPCH_SCHEMA, tpch_queries

pytest.importorskip("veltrane")

POLICIES = [
    ("lineitem", "lineitem.l_quantity >= 0"), ("orders", "orders.o_totalprice > 0"),
    ("customer", "customer.c_acctbal > -1000"), ("supplier", "supplier.s_acctbal > -1000"),
    ("part", "part.p_size > 0"),
]

# query: its subqueries' EXISTS and the conditions of their WHERE, as the
# printer writes them
SUBQUERY_CONDITIONS = {
    "q04": ["EXISTS", "l_orderkey = o_orderkey", "l_commitdate < l_receiptdate"],
    "q21": ["EXISTS", "l2.l_orderkey = l1.l_orderkey", "l2.l_suppkey <> l1.l_suppkey", "l3.l_orderkey = l1.l_orderkey",
            "l3.l_suppkey <> l1.l_suppkey", "l3.l_receiptdate > l3.l_commitdate"],
    # the statement's own rows, judged as the result is formed (ClickHouse
    # judges them in the wrap's WHERE, guarded by copies)
    "q20": ["p_name LIKE 'forest%'", "l_partkey = ps_partkey", "l_suppkey = ps_suppkey", "n_name = 'CANADA'"],
}
COPIED_ON = {"q20": ("clickhouse",)}


def catalog(dialect):
    tables = {}
    for table, columns in TPCH_SCHEMA.items():
        names = [c.split()[0] for c in re.split(r",\s*(?![^()]*\))", columns)]
        tables[table] = {"columns": names}
    return {"dialect": dialect, "tables": tables}


def flat(sql):
    return re.sub(r"\s+", " ", sql).strip()


def count(text, piece):
    return len(re.findall(r"(?<![\w.])" + re.escape(piece) + r"(?![\w(])", text, flags=re.I))


@pytest.mark.parametrize("name,dialect", [(name, dialect) for name in sorted(SUBQUERY_CONDITIONS)
                                           for dialect in ["duckdb", "postgres", "sqlite", "clickhouse"]
                                           if dialect not in COPIED_ON.get(name, ())])
def test_kill_keeps_each_subquery_once(name, dialect):
    written = flat(tpch_queries()[int(name[1:]) - 1])
    specs = [{"sources": [t], "constraint": c, "on_fail": "KILL"} for t, c in POLICIES]
    rewritten = flat(planner(*specs, catalog=catalog(dialect)).transform_registered(written, dialect=dialect))
    assert "quorvel_kill()" in rewritten, rewritten
    for piece in SUBQUERY_CONDITIONS[name]:
        assert count(written, piece) >= 1, (piece, written)
        assert count(rewritten, piece) == count(written, piece), (piece, rewritten)


# Small statements on orders (a per-row KILL) beside marks: a grouping
# SELECT read by another's FROM (a CTE, a derived table) judges its rows in
# its groups, so its conditions over queries are not read again; nor does
# the check of a SELECT DISTINCT under a limit, whose rows carry it to the
# limited rows the kill wrap judges (no engine moves that check below the
# limit, before the conditions).
# (query, the condition's text, times the rewrite may hold it)
SMALL_COPIES = [
    ("WITH c AS (SELECT orders.customer, sum(orders.amount) AS s FROM orders, marks WHERE marks.mid = orders.id "
     "AND orders.amount BETWEEN (SELECT min(mid) FROM marks) * 20 AND 1000 GROUP BY orders.customer) "
     "SELECT count(*) AS n FROM c", "SELECT min(mid) FROM marks", 1),
    ("SELECT d.customer FROM (SELECT customer FROM orders WHERE orders.amount > (SELECT min(mid) FROM marks) "
     "GROUP BY customer) AS d", "SELECT min(mid) FROM marks", 1),
    ("SELECT DISTINCT region FROM orders WHERE (SELECT count(*) FROM marks WHERE marks.mid = orders.id) > 0 "
     "ORDER BY region LIMIT 5", "marks.mid = orders.id", 1),
    ("SELECT DISTINCT region FROM orders WHERE EXISTS (SELECT 1 FROM marks WHERE marks.mid = orders.id) "
     "ORDER BY region LIMIT 2 OFFSET 1", "marks.mid = orders.id", 1),
    # the policed table counted again in a correlated subquery of the
    # condition: its check there is the subquery's own
    ("SELECT DISTINCT o1.customer FROM orders AS o1 WHERE (SELECT count(*) FROM orders WHERE orders.region = "
     "o1.region AND orders.amount > 0) > 0 ORDER BY o1.customer LIMIT 3", "orders.region = o1.region", 1),
]


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "sqlite", "clickhouse"])
@pytest.mark.parametrize("sql,piece,times", SMALL_COPIES)
def test_kill_reads_a_subquery_condition_again_at_most_once(sql, piece, times, dialect):
    small = {"dialect": dialect, "tables": {"orders": {"columns": ["id", "customer", "amount", "region"]},
                                            "marks": {"columns": ["mid"]}}}
    spec = {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "KILL"}
    rewritten = planner(spec, catalog=small).transform_registered(sql, dialect=dialect)
    assert "quorvel_kill()" in rewritten, rewritten
    assert sql.count(piece) == 1 and rewritten.count(piece) == times, rewritten


# TPC-DS 09's shape: scalar subqueries of one value each (a count, an
# average) judge their rows in that value, with no kill wrap of their own,
# and their conditions stand once.
SCALAR_VALUES = ("SELECT CASE WHEN (SELECT count(*) FROM orders WHERE amount BETWEEN 1 AND 20) > 5 THEN "
                 "(SELECT avg(amount) FROM orders WHERE amount BETWEEN 1 AND 20) ELSE (SELECT avg(id) FROM orders "
                 "WHERE id IN (SELECT mid FROM marks)) END AS b FROM marks WHERE mid = 1")


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "sqlite"])
@pytest.mark.parametrize("constraint", ["orders.amount > 100", "min(orders.amount) > 100"])
def test_a_scalar_subquery_judges_its_rows_in_its_value(dialect, constraint):
    small = {"dialect": dialect, "tables": {"orders": {"columns": ["id", "customer", "amount", "region"]},
                                            "marks": {"columns": ["mid"]}}}
    spec = {"sources": ["orders"], "constraint": constraint, "on_fail": "KILL"}
    rewritten = planner(spec, catalog=small).transform_registered(SCALAR_VALUES, dialect=dialect)
    assert rewritten.count("quorvel_kill()") == 3 and "__quorvel_kill" not in rewritten, rewritten
    assert rewritten.count("BETWEEN 1 AND 20") == 2 and rewritten.count("SELECT mid FROM marks") == 1, rewritten


# A derived table's or CTE's groups that keep a kill wrap of their own (the
# body joins the policed table; its reader filters or ranks its rows) under
# a HAVING over a subquery (TPC-DS 44's shape): on DuckDB the wrap reads the HAVING from a column of the groups,
# so the subquery stands once; the other engines' wraps hold a copy of it.
HAVING_BODY = ("SELECT orders.customer, sum(orders.amount) AS s FROM orders JOIN marks ON marks.mid = orders.id "
               "GROUP BY orders.customer HAVING sum(orders.amount) > (SELECT min(mid) FROM marks) * 20")


@pytest.mark.parametrize("constraint", ["orders.amount > 100", "sum(orders.amount) > 100"])
@pytest.mark.parametrize("sql", [f"SELECT d.customer FROM ({HAVING_BODY}) AS d WHERE d.s > 0",
                                 f"WITH d AS ({HAVING_BODY}) SELECT d.customer, rank() OVER (ORDER BY d.s) AS r FROM d",
                                 f"SELECT * FROM (SELECT d.customer FROM ({HAVING_BODY}) AS d WHERE d.s > 0) AS w"])
def test_a_group_wrap_reads_its_having_once_on_duckdb(sql, constraint):
    small = {"dialect": "duckdb", "tables": {"orders": {"columns": ["id", "customer", "amount", "region"]},
                                             "marks": {"columns": ["mid"]}}}
    spec = {"sources": ["orders"], "constraint": constraint, "on_fail": "KILL"}
    rewritten = planner(spec, catalog=small).transform_registered(sql, dialect="duckdb")
    assert "quorvel_kill()" in rewritten and "__quorvel_kill" in rewritten, rewritten
    assert rewritten.count("SELECT min(mid) FROM marks") == 1, rewritten
