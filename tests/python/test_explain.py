"""The explain methods of PyPlanner: the JSON report, its errors, and that
explaining never changes the planner."""

import json
import os
import pathlib

import pytest

import veltrane._quorvel as quorvel
from engines import planner as make_planner

REPO = pathlib.Path(__file__).resolve().parents[2]
CORPUS = pathlib.Path(os.environ.get("VELTRANE_CORPUS_DIR") or REPO / "build" / "corpus")

REPORT_KEYS = ["scope", "applicable_policies", "candidates", "chosen", "steps", "policy_plan"]


def spec(sources, constraint, on_fail="REMOVE", sink=None, required=()):
    return {
        "sources": list(sources), "required_sources": list(required), "dimension_tables": [],
        "dimension_aliases": {}, "dimension_queries": {}, "sink": sink, "sink_alias": None,
        "source_aliases": {}, "constraint": constraint, "on_fail": on_fail, "description": None,
    }


def planner_with(*specs):
    return make_planner(*specs)


@pytest.mark.parametrize("with_policy", [False, True])
def test_explain_rewrite_ignores_registered_policies(with_policy):
    planner = planner_with(spec(["orders"], "sum(orders.amount) > 100")) if with_policy else planner_with()
    sql = "INSERT INTO archive\n  SELECT id FROM orders"
    text = planner.explain_rewrite(sql)
    report = json.loads(text)
    assert list(report) == REPORT_KEYS
    assert report["applicable_policies"] == []
    assert report["candidates"] == [{"strategy": "StableOutputFallback", "score": 0,
                                     "reasons": ["No applicable policies"], "applied_policies": []}]
    chosen = report["chosen"]
    assert chosen["rewritten_sql"] == sql
    assert chosen["rewrite_error"] is None
    assert chosen["finalize_metadata"] == ["sink_finalize_capable"]
    assert chosen["skipped_strategies"] == []
    assert report["policy_plan"]["warnings"] == []
    assert [s["stage"] for s in report["steps"]] == ["parse", "analyze", "optimize", "policy_plan"]
    assert report["steps"][-1]["detail"] == "total=0; candidates=0; applicable=0; dominated=0"
    # Layout: two blanks per level, empty containers on their key's line, escapes as written.
    assert text.startswith('{\n  "scope": {\n    "visible_tables": [\n      "orders",')
    assert '"applicable_policies": [],' in text
    assert '"rewritten_sql": "INSERT INTO archive\\n  SELECT id FROM orders",' in text
    assert not text.endswith("\n")


def test_explain_rewrite_registered_adds_the_statement_plan():
    planner = planner_with(spec(["a"], "sum(a.v) > 1"), spec(["a"], "sum(a.v) > 5"), spec(["z"], "count(*) > 0"))
    report = json.loads(planner.explain_rewrite_registered("SELECT * FROM a WHERE x IN (SELECT x FROM b)"))
    assert list(report) == REPORT_KEYS + ["statement_plan"]
    scopes = report["statement_plan"]["scope_diagnostics"]
    # The outer scope sees both bounds on a and drops the weaker one.
    assert [(p["applicable_policies"], p["dominated_policies"]) for p in scopes] == [(2, 1), (0, 0)]
    assert report["policy_plan"]["applicable_policies"] == 2
    assert report["policy_plan"]["dominated_policies"] == 1
    # Only the stricter of the two bounds is listed.
    assert [p["Pgn"]["constraint"] for p in report["applicable_policies"]] == ["sum(a.v) > 5"]
    assert report["chosen"]["strategy"] == "FullPush"
    assert report["candidates"][0]["applied_policies"] == ["pgn"]


@pytest.mark.parametrize("sql,scopes", [
    ("SELECT * FROM a", [(2, 1)]),
    ("UPDATE a SET v = 1", [(2, 1)]),
    # A DELETE has no scope to show, nor do the queries inside it.
    ("DELETE FROM a", []),
    ("DELETE FROM a WHERE x IN (SELECT x FROM a)", []),
    ("WITH c AS (SELECT x FROM a) DELETE FROM b USING c WHERE b.x = c.x", []),
])
def test_statement_plan_has_one_plan_per_select_scope(sql, scopes):
    planner = planner_with(spec(["a"], "sum(a.v) > 1"), spec(["a"], "sum(a.v) > 5"))
    report = json.loads(planner.explain_rewrite_registered(sql))
    plans = report["statement_plan"]["scope_diagnostics"]
    assert [(p["applicable_policies"], p["dominated_policies"]) for p in plans] == scopes
    assert report["policy_plan"]["applicable_policies"] == sum(a for a, _ in scopes)


STAT_NAMES = ["total_policies", "candidate_policies", "applicable_policies", "dominated_policies", "query_nodes",
              "select_scopes_analyzed", "ast_nodes_visited_analysis", "ast_nodes_visited_rewrite",
              "policy_constraints_parsed_during_rewrite"]


def planner_state(planner):
    stats = planner.last_rewrite_stats()
    summary = planner.last_statement_rewrite_summary()
    return ([getattr(stats, n) for n in STAT_NAMES],
            [summary.scope_count, summary.candidate_policies, summary.applicable_policies,
             summary.dominated_policies, summary.warnings])


def test_rewrite_error_stays_in_the_report_and_nothing_of_the_planner_changes():
    planner = planner_with(spec(["t"], "median(t.x) > 1", on_fail="UI"))
    before = planner_state(planner)
    for method in (planner.explain_rewrite_registered, planner.explain_rewrite):
        method("SELECT x FROM t")
    report = json.loads(planner.explain_rewrite_registered("SELECT x FROM t"))
    chosen = report["chosen"]
    assert chosen["strategy"] == "PartialPush"
    assert "partial-push" in chosen["rewrite_error"]
    assert chosen["rewritten_sql"] == "SELECT x FROM t"
    assert [s["stage"] for s in report["steps"]] == ["parse", "analyze", "optimize", "fallback", "policy_plan"]
    assert report["steps"][3]["detail"] == "Rewrite failed: " + chosen["rewrite_error"]
    assert planner_state(planner) == before
    assert planner.last_ui_followup_sql() is None


@pytest.mark.parametrize("method", ["explain_rewrite", "explain_rewrite_registered"])
@pytest.mark.parametrize("sql, prefix", [
    ("SELEC 1", "SQL parse error: "),
    ("SELECT 1; SELECT 2", "expected exactly one SQL statement"),
    ("SELECT * FROM (a JOIN b ON true)", "unsupported query form: "),
])
def test_parse_and_description_failures_are_value_errors(method, sql, prefix):
    planner = planner_with()
    with pytest.raises(ValueError) as info:
        getattr(planner, method)(sql)
    assert type(info.value) is ValueError
    assert str(info.value).startswith(prefix)
    assert not hasattr(info.value, "kind")


def test_text_signatures():
    import inspect
    for name in ("explain_rewrite", "explain_rewrite_registered"):
        assert str(inspect.signature(getattr(quorvel.PyPlanner, name))) == "(self, /, query)"
    with pytest.raises(TypeError, match="query"):
        quorvel.PyPlanner().explain_rewrite(b"SELECT 1")


def corpus_statements(name):
    duckdb = pytest.importorskip("duckdb")
    path = CORPUS / name
    if not path.exists():
        pytest.skip(f"corpus not fetched: {path} (tools/fetch_corpus.sh)")
    lines = path.read_text().splitlines()
    text = "\n".join(line for line in lines if not line.startswith("#")) + "\n"
    return [s.query for s in duckdb.extract_statements(text)]


def explain_all(planner, statements):
    explained = 0
    for sql in statements:
        for method in (planner.explain_rewrite, planner.explain_rewrite_registered):
            try:
                text = method(sql)
            except ValueError:
                continue
            report = json.loads(text)
            assert report["chosen"]["rewritten_sql"], sql
            explained += 1
    return explained


@pytest.mark.parametrize("name", ["tpch/tpch.sql", "tpcds/tpcds.sql"])
def test_reports_of_benchmark_queries_are_json(name):
    statements = corpus_statements(name)
    assert explain_all(planner_with(), statements) > len(statements)


@pytest.mark.parametrize("name", ["tpch/tpch.sql", "tpcds/tpcds.sql"])
def test_reports_of_benchmark_queries_under_policies_are_json(name):
    statements = corpus_statements(name)
    planner = planner_with(
        spec(["lineitem"], "sum(lineitem.l_quantity) > 10"),
        spec(["store_sales"], "count(*) >= 2"),
        spec(["customer", "orders"], "min(orders.o_totalprice) < 5000 AND count(customer.c_custkey) > 0"),
        spec(["web_sales"], "median(web_sales.ws_quantity) > 1"),
    )
    assert explain_all(planner, statements) > len(statements)
