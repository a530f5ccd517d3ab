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

# query: the conditions of its subqueries' WHERE, as the printer writes them
SUBQUERY_CONDITIONS = {
    "q04": ["l_orderkey = o_orderkey", "l_commitdate < l_receiptdate"],
    "q21": ["l2.l_orderkey = l1.l_orderkey", "l2.l_suppkey <> l1.l_suppkey", "l3.l_orderkey = l1.l_orderkey",
            "l3.l_suppkey <> l1.l_suppkey", "l3.l_receiptdate > l3.l_commitdate"],
}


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


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "sqlite", "clickhouse"])
@pytest.mark.parametrize("name", sorted(SUBQUERY_CONDITIONS))
def test_kill_keeps_each_subquery_once(name, dialect):
    written = flat(tpch_queries()[int(name[1:]) - 1])
    specs = [{"sources": [t], "constraint": c, "on_fail": "KILL"} for t, c in POLICIES]
    rewritten = flat(planner(*specs, catalog=catalog(dialect)).transform_registered(written, dialect=dialect))
    assert "quorvel_kill()" in rewritten, rewritten
    for piece in ["EXISTS"] + SUBQUERY_CONDITIONS[name]:
        assert count(written, piece) >= 1, (piece, written)
        assert count(rewritten, piece) == count(written, piece), (piece, rewritten)
