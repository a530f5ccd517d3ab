"""PyPlanner from Python: construction, the borrow flag, argument rules,
registration, catalog sync, deletion, listing, transforms and the result
classes."""

import inspect
import json
import os

import pytest

import veltrane._quorvel as q
from engines import planner as make_planner

ORDERS_POLICY = {"sources": ["orders"], "constraint": "sum(orders.amount) > 100", "on_fail": "REMOVE"}


def planner_with(*specs):
    return make_planner(*specs)


def spec(sources, constraint, on_fail="REMOVE", **extra):
    return {"sources": sources, "constraint": constraint, "on_fail": on_fail, **extra}


# --- the class ---------------------------------------------------------------

SIGNATURES = {
    "transform_query": "(query)",
    "register_policy_specs": "(policies_json)",
    "sync_catalog": "(catalog_json)",
    "register_aggregate_function_name": "(name, schema=None, classification=None)",
    "delete_policy": "(sources=None, sink=None, constraint=None, on_fail=None, description=None)",
    "transform_registered": "(query, use_partial_push=False, collect_stats=False, dialect=None, "
    "ui_stream_endpoint=None, ui_update_mode=None)",
    "last_rewrite_stats": "()",
    "last_ui_followup_sql": "()",
    "last_statement_rewrite_summary": "()",
    "explain_rewrite_registered": "(query)",
    "policies_json": "()",
    "has_registered_policies": "()",
    "explain_rewrite": "(query)",
}


def test_classes_and_signatures():
    planner = q.PyPlanner()
    assert q.PyPlanner.__module__ == "veltrane._quorvel"
    assert q.PyPlanner.__text_signature__ == "()"
    # The method table in its order, and nothing else defined on the class.
    assert [n for n in vars(q.PyPlanner) if not n.startswith("__")] == list(SIGNATURES)
    for name, signature in SIGNATURES.items():
        assert str(inspect.signature(getattr(planner, name))) == signature, name
        expected = "($self)" if signature == "()" else "($self, " + signature[1:]
        assert getattr(q.PyPlanner, name).__text_signature__ == expected, name
    for cls in (q.PyRewriteStats, q.PyRewriteStatsTimings, q.PyStatementRewriteSummary):
        assert cls.__module__ == "veltrane._quorvel"
        assert cls.__doc__ is None
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    with pytest.raises(TypeError):
        q.PyPlanner(1)
    with pytest.raises(TypeError):
        q.PyPlanner.policies_json(object())


def test_fresh_planner_reads_empty():
    planner = q.PyPlanner()
    stats = planner.last_rewrite_stats()
    for name in ("total_policies", "candidate_policies", "applicable_policies", "dominated_policies",
                 "query_nodes", "select_scopes_analyzed", "ast_nodes_visited_analysis",
                 "ast_nodes_visited_rewrite", "policy_constraints_parsed_during_rewrite"):
        assert getattr(stats, name) == 0
    timings = stats.timings
    assert [getattr(timings, n) for n in dir(timings) if n.startswith("elapsed_")] == [0.0] * 9
    summary = planner.last_statement_rewrite_summary()
    assert (summary.scope_count, summary.candidate_policies, summary.warnings) == (0, 0, [])
    assert planner.last_ui_followup_sql() is None
    assert planner.policies_json() == "[]"
    assert planner.has_registered_policies() is False


def test_result_objects_are_read_only_copies():
    planner = planner_with(ORDERS_POLICY)
    planner.transform_registered("SELECT a FROM t", collect_stats=True)
    stats = planner.last_rewrite_stats()
    first, second = stats.timings, stats.timings
    assert first is not second
    assert first.elapsed_total_ms == second.elapsed_total_ms
    with pytest.raises(AttributeError):
        stats.total_policies = 5
    with pytest.raises(AttributeError):
        del first.elapsed_parse_ms
    summary = planner.last_statement_rewrite_summary()
    summary.warnings.append("x")
    assert summary.warnings == []
    with pytest.raises(AttributeError):
        summary.scope_count = 1
    # Later transforms do not change an object already handed out.
    planner.transform_registered("SELECT a FROM t, u, v", collect_stats=True)
    assert stats.ast_nodes_visited_analysis == 4


# --- borrow flag and argument rules -----------------------------------------

class CallsDuring:
    """A sequence of one str whose element access runs `call` first."""

    def __init__(self, call):
        self.call = call

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError
        self.call()
        return "orders"


def test_reentrant_arguments_meet_the_borrow_flag():
    planner = planner_with(ORDERS_POLICY)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        planner.delete_policy(sources=CallsDuring(planner.has_registered_policies))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        planner.delete_policy(sources=CallsDuring(lambda: planner.sync_catalog("{}")))
    # Every borrow was released on the error paths, and nothing was deleted.
    assert planner.has_registered_policies()
    assert planner.delete_policy(sources=CallsDuring(lambda: None)) is True


@pytest.mark.parametrize(
    "call,parameter",
    [
        (lambda p: p.transform_query(b"SELECT 1"), "query"),
        (lambda p: p.transform_registered(1), "query"),
        (lambda p: p.transform_registered("SELECT 1", 1), "use_partial_push"),
        (lambda p: p.transform_registered("SELECT 1", use_partial_push=None), "use_partial_push"),
        (lambda p: p.transform_registered("SELECT 1", collect_stats="yes"), "collect_stats"),
        (lambda p: p.transform_registered("SELECT 1", dialect=7), "dialect"),
        (lambda p: p.transform_registered("SELECT 1", ui_stream_endpoint=b"x"), "ui_stream_endpoint"),
        (lambda p: p.transform_registered("SELECT 1", ui_update_mode=1), "ui_update_mode"),
        (lambda p: p.delete_policy(sources="orders"), "sources"),
        (lambda p: p.delete_policy(sink=1), "sink"),
        (lambda p: p.register_policy_specs(None), "policies_json"),
        (lambda p: p.register_aggregate_function_name("f", classification=1), "classification"),
    ],
)
def test_argument_type_errors_name_the_parameter(call, parameter):
    planner = planner_with(ORDERS_POLICY)
    with pytest.raises(TypeError, match=f"'{parameter}'"):
        call(planner)
    assert planner.has_registered_policies()


def test_arguments_are_matched_before_anything_runs():
    planner = q.PyPlanner()
    with pytest.raises(TypeError, match="missing 1 required argument: 'query'"):
        planner.transform_registered()
    with pytest.raises(TypeError, match="unexpected keyword argument 'sql'"):
        planner.transform_query(sql="SELECT 1")
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        planner.policies_json(1)


def test_numpy_bool_flags():
    numpy = pytest.importorskip("numpy")
    planner = planner_with(ORDERS_POLICY)
    assert planner.transform_registered("SELECT a FROM t", collect_stats=numpy.bool_(True)) == "SELECT a FROM t"
    assert planner.last_rewrite_stats().total_policies == 1
    with pytest.raises(TypeError, match="'collect_stats'"):
        planner.transform_registered("SELECT a FROM t", collect_stats=numpy.int64(1))


@pytest.mark.parametrize("mode", [None, "approval_only", "approval", "EDITED", "Edited_Rows", "edited"])
def test_ui_update_modes_accepted(mode):
    assert planner_with(ORDERS_POLICY).transform_registered("SELECT 1", ui_update_mode=mode) == "SELECT 1"


@pytest.mark.parametrize(
    "mode,shown",
    [(" edited", '" edited"'), ("Edit", '"edit"'), ("", '""'), ('a"b\\\t\n', '"a\\"b\\\\\\t\\n"'),
     ("x\x01", '"x\\u{1}"')],
)
def test_bad_ui_update_mode_is_a_value_error(mode, shown):
    planner = planner_with(ORDERS_POLICY)
    with pytest.raises(ValueError) as info:
        planner.transform_registered("SELECT 1", ui_update_mode=mode)
    assert type(info.value) is ValueError
    assert str(info.value) == f"invalid ui_update_mode {shown}: expected 'approval_only' or 'edited_rows'"


def test_dialect_names():
    planner = planner_with(ORDERS_POLICY)
    for dialect in (None, "", "no such dialect", "duckdb", " DuckDB "):
        assert planner.transform_registered("SELECT 1", dialect=dialect) == "SELECT 1"
    planner.sync_catalog(json.dumps({"dialect": "sqlite"}))
    assert planner.transform_registered("SELECT a FROM t LIMIT 2, 3") == \
        planner.transform_registered("SELECT a FROM t LIMIT 2, 3", dialect="sqlite")


# --- registration, deletion, listing ------------------------------------------

def test_register_policy_specs_json_errors_register_nothing():
    planner = q.PyPlanner()
    for text in ("[", "{}", '[{"sources": ["a"]}]', "[] x", '[{"sources": "a", "constraint": "x", "on_fail": "REMOVE"}]'):
        with pytest.raises(ValueError) as info:
            planner.register_policy_specs(text)
        assert type(info.value) is ValueError
        assert "line" in str(info.value) and "column" in str(info.value), str(info.value)
    assert planner.register_policy_specs("[]") is None
    assert not planner.has_registered_policies()


def test_on_fail_texts_are_read_before_anything_registers():
    planner = q.PyPlanner()
    with pytest.raises(ValueError) as info:
        planner.register_policy_specs(json.dumps([ORDERS_POLICY, spec(["t"], "sum(t.a) > 1", "DROP")]))
    assert type(info.value) is ValueError and str(info.value) == "invalid resolution: DROP"
    with pytest.raises(ValueError, match="^invalid resolution: Udf f$"):
        planner.register_policy_specs(json.dumps([spec(["t"], "sum(t.a) > 1", "  Udf f ")]))
    assert not planner.has_registered_policies()


def test_registration_error_keeps_the_earlier_policies():
    planner = q.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": ["id", "amount"]}}}))
    with pytest.raises(q.QuorvelRewriteError) as info:
        planner.register_policy_specs(json.dumps([ORDERS_POLICY, spec(["missing"], "sum(missing.a) > 1")]))
    assert info.value.kind == "unknown_table"
    listed = json.loads(planner.policies_json())
    assert [p["Pgn"]["sources"] for p in listed] == [["orders"]]


def test_policies_json_and_deletion():
    planner = planner_with(
        ORDERS_POLICY,
        spec(["Orders"], "count(orders.id) > 1", "udf notify", sink="Report", description="d"),
        spec(["a", "b"], "sum(a.x) + sum(b.y) > 1", "KILL"),
    )
    text = planner.policies_json()
    assert text.startswith("[\n  {\n    \"Pgn\": {")
    assert [p["Pgn"]["constraint"] for p in json.loads(text)] == [
        "sum(orders.amount) > 100", "count(orders.id) > 1", "sum(a.x) + sum(b.y) > 1"]
    assert planner.delete_policy(sink="report") is False
    assert planner.delete_policy(sources=["orders"], on_fail="UDF notify") is False
    with pytest.raises(ValueError, match="^invalid resolution: Udf notify$"):
        planner.delete_policy(on_fail="Udf notify")
    assert planner.delete_policy(sources=["Orders"], on_fail="udf notify", sink="Report", description="d") is True
    assert planner.delete_policy(sources=["a", "b"]) is True
    assert [p["Pgn"]["sources"] for p in json.loads(planner.policies_json())] == [["orders"]]
    assert planner.delete_policy() is True
    assert planner.delete_policy() is False
    assert planner.policies_json() == "[]"
    assert planner.has_registered_policies() is False
    assert planner.transform_query("not even SQL") == "not even SQL"


def test_sync_catalog_and_aggregate_names():
    planner = q.PyPlanner()
    assert planner.sync_catalog("{}") is None
    with pytest.raises(ValueError, match="line"):
        planner.sync_catalog("{")
    assert planner.register_aggregate_function_name("my_agg") is None
    assert planner.register_aggregate_function_name("my_agg", "s", "no such class") is None


# --- transforms -----------------------------------------------------------------

def test_transform_query_without_policies_is_the_identity():
    planner = q.PyPlanner()
    text = "select garbage ((( -- \r not SQL"
    assert planner.transform_query(text) is text
    assert planner.transform_registered(text) == text


@pytest.mark.parametrize(
    "sql,message,kind",
    [
        ("SELECT 1; SELECT 2", "expected exactly one SQL statement", "parse"),
        ("SELEC 1", "SQL parse error: ", "dialect_parse_failure"),
        ("DROP TABLE orders", "unsupported query form: unsupported statement form with registered policies: drop",
         "unsupported_statement"),
        ("CREATE VIEW v AS SELECT 1", "unsupported query form: unsupported statement form with registered policies: "
         "other", "unsupported_statement"),
        ("SELECT count(*) FROM (SELECT x.*, id FROM MAIN.Orders, unlisted AS x) AS d",
         "a name the policy check reserves", "unsupported_statement"),
        ("DELETE FROM orders RETURNING *", "DELETE", "unsupported_statement"),
        ("DELETE FROM t WHERE id IN (SELECT id FROM orders)", "DELETE", "unsupported_statement"),
    ],
)
def test_transform_refusals(sql, message, kind):
    planner = planner_with(ORDERS_POLICY)
    for call in (planner.transform_query, planner.transform_registered):
        with pytest.raises(q.QuorvelRewriteError) as info:
            call(sql)
        assert message in str(info.value)
        assert info.value.kind == kind
        assert info.value.args == (str(info.value),)


def test_merge_into_a_policed_table_matches_its_passing_rows_only():
    sql = "MERGE INTO orders USING t ON orders.id = t.id WHEN MATCHED THEN DELETE"
    assert planner_with(ORDERS_POLICY).transform_registered(sql) == (
        "MERGE INTO orders USING t ON orders.id = t.id AND orders.amount > 100 WHEN MATCHED THEN DELETE")


def test_ui_policy_with_partial_push_refuses_everything():
    planner = planner_with(ORDERS_POLICY, spec(["orders"], "max(orders.amount) < 5", "UI"))
    for sql in ("DROP TABLE t", "SELECT 1"):
        with pytest.raises(q.QuorvelRewriteError, match="UI resolution is not supported with partial-push"):
            planner.transform_registered(sql, use_partial_push=True)


def test_statistics_of_the_last_collecting_transform():
    planner = planner_with(ORDERS_POLICY, spec(["items"], "count(items.x) > 1"))
    assert planner.transform_registered("SELECT a, b + 1 FROM t WHERE x IS NULL", collect_stats=True) == \
        "SELECT a, b + 1 FROM t WHERE x IS NULL"
    stats = planner.last_rewrite_stats()
    assert (stats.total_policies, stats.ast_nodes_visited_analysis, stats.query_nodes) == (2, 9, 1)
    t = stats.timings
    parts = [t.elapsed_parse_ms, t.elapsed_analysis_ms, t.elapsed_statement_tables_ms, t.elapsed_scope_analysis_ms,
             t.elapsed_candidate_lookup_ms, t.elapsed_planning_ms, t.elapsed_rewrite_ms, t.elapsed_format_ms]
    assert all(t.elapsed_total_ms >= p >= 0.0 for p in parts)
    assert t.elapsed_total_ms == pytest.approx(sum(parts), abs=1e-9)
    # Neither a transform without statistics nor transform_query touches them.
    planner.transform_registered("SELECT 1 FROM u")
    planner.transform_query("SELECT 2 FROM v, w")
    with pytest.raises(q.QuorvelRewriteError):
        planner.transform_registered("SELECT __quorvel_limited.id FROM orders")
    planner.transform_registered("UPDATE orders SET amount = 0")
    assert planner.last_rewrite_stats().ast_nodes_visited_analysis == 9


# (sql, summary (scopes, candidate, applicable, dominated), SELECT blocks the
# rewrite visits, their nodes as it finds them). A policy counts as applicable
# wherever the scope enforces it, also when its filter goes into WHERE; it is
# left out only where the join shape alone places it (skipped as pushed down).
COUNTED_SCOPES = [
    # 1 SELECT + 1 relation + 1 wildcard.
    ("SELECT * FROM a", (1, 1, 1, 0), 1, 3),
    ("SELECT x FROM a WHERE v < 3", (1, 1, 1, 0), 1, 6),
    # The KILL check of the rows goes where a is read, in an aggregating SELECT.
    ("SELECT count(*) FROM k", (1, 1, 1, 0), 1, 4),
    # The join shape places a's filter in WHERE, b's in the join's ON.
    ("SELECT * FROM a JOIN b ON a.x = b.x", (1, 2, 0, 0), 1, 5),
    # A LEFT join: b's filter in its ON, a's in WHERE beside it.
    ("SELECT * FROM a LEFT JOIN b ON a.x = b.x", (1, 2, 1, 0), 1, 5),
    # Outer SELECT 1 + b + (scalar subquery 1 + query 1 + inner 4); then the
    # inner SELECT's 4 again when the walk enters it.
    ("SELECT (SELECT max(v) FROM a) AS m FROM b", (2, 2, 2, 0), 2, 12),
    # An aggregate policy checks the groups in HAVING.
    ("SELECT g, sum(v) FROM c GROUP BY g", (1, 1, 1, 0), 1, 5),
]


@pytest.mark.parametrize("sql,summary,scopes,nodes", COUNTED_SCOPES)
def test_summary_and_statistics_count_every_applied_policy(sql, summary, scopes, nodes):
    planner = planner_with(spec(["a"], "a.v > 0"), spec(["b"], "b.w < 9"), spec(["k"], "k.v > 0", "KILL"),
                           spec(["c"], "sum(c.v) > 1"))
    planner.transform_registered(sql, collect_stats=True)
    got = planner.last_statement_rewrite_summary()
    assert (got.scope_count, got.candidate_policies, got.applicable_policies, got.dominated_policies) == summary
    stats = planner.last_rewrite_stats()
    assert (stats.candidate_policies, stats.applicable_policies, stats.dominated_policies) == summary[1:]
    assert (stats.select_scopes_analyzed, stats.ast_nodes_visited_rewrite) == (scopes, nodes)
    # Without statistics the summary is the same and the counters stay.
    planner.transform_registered("SELECT * FROM a JOIN b ON a.x = b.x")
    assert planner.last_rewrite_stats().ast_nodes_visited_rewrite == nodes


def test_printed_statements_give_the_same_rows_in_duckdb():
    planner = planner_with(ORDERS_POLICY)
    statements = [
        "select id, a + 1 as a1 from t where b is not null order by id",
        "SELECT b, count(*) FROM t GROUP BY b ORDER BY b NULLS FIRST",
        "WITH c AS (SELECT * FROM t WHERE a > 5) SELECT id FROM c ORDER BY 1",
        "SELECT id FROM t WHERE a IN (SELECT a FROM t WHERE id < 3) ORDER BY id",
        "SELECT id -- comment\nFROM t ORDER BY id DESC LIMIT 2",
    ]
    printed = [planner.transform_query(sql) for sql in statements]
    if os.environ.get("VELTRANE_VALGRIND") == "1":
        # (under valgrind memcheck judges the transforms; DuckDB's run of
        # them, none of our code, is judged by the plain run)
        return
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    con.execute("CREATE TABLE t (id INT, a INT, b VARCHAR)")
    con.execute("INSERT INTO t VALUES (1, 10, 'x'), (2, NULL, 'y'), (3, 30, NULL)")
    for sql, text in zip(statements, printed):
        assert con.execute(text).fetchall() == con.execute(sql).fetchall(), text
