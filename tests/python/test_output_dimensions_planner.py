"""Dimension policies and INSERT output policies through the planner, judged by
DuckDB: whatever the planner returns must enforce the policy. A refusal (a
QuorvelRewriteError) is sound; SQL that comes back must give the oracle's rows
(a dimension policy) or, for an INSERT under an output KILL policy, stay an
INSERT that writes exactly the source rows when every group passes and is
killed, writing nothing, when one fails. What may never happen is SQL that
runs and lets a violation through."""


import pytest

from test_output_dimensions_duckdb import (CATALOG, CUSTOMER_RISK, REPORT_INSERT, REPORT_POLICY,
                                           RISK_PASSES, SINGLE_CUSTOMER_REGIONS, assert_report_insert, connect,
                                           policy, rows)
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")
duckdb = pytest.importorskip("duckdb")


def transform(policies, sql):
    planner = make_planner(*policies, catalog=CATALOG)
    try:
        return planner.transform_query(sql)
    except veltrane.QuorvelRewriteError as error:
        assert error.kind in ("unsupported_statement", "unsupported_policy_combination",
                              "rewrite_strategy_unavailable", "unsupported_resolution"), (error.kind, str(error))
        return None


@pytest.mark.parametrize("sql", ["SELECT orders.id, amount FROM orders", "SELECT o.id FROM orders o WHERE amount > 4"])
def test_a_dimension_policy_is_enforced_or_refused(sql):
    rewritten = transform([CUSTOMER_RISK], sql)
    if rewritten is not None:
        assert rows(connect(), rewritten) == rows(connect(RISK_PASSES), sql), rewritten


@pytest.mark.parametrize("sink", ["region_report", None])
@pytest.mark.parametrize("data", ["all", "single"])
def test_an_insert_output_policy_is_enforced_or_refused(sink, data):
    fields = {"sink": sink} if sink else {}
    rewritten = transform([policy(REPORT_POLICY, "KILL", **fields)], REPORT_INSERT)
    if rewritten is None:
        return
    assert rewritten.startswith("INSERT INTO region_report"), rewritten
    con = connect()
    where = "TRUE" if data == "all" else SINGLE_CUSTOMER_REGIONS
    con.execute(f"CREATE OR REPLACE TABLE orders AS SELECT * FROM all_orders WHERE {where}")
    assert_report_insert(con, rewritten, violating=data == "all")
