"""The PyPlanner's result slots through the test-only module: the follow-up
slot's emptying by each transform entry, and each slot once its lock has
failed under an internal failure."""

import json

import pytest

from test_module_binding import t

POLICY = json.dumps([{"sources": ["orders"], "constraint": "sum(orders.amount) > 100", "on_fail": "REMOVE"}])


def internal_failure_of(call):
    try:
        call()
    except Exception:  # noqa: BLE001 - the internal failure is no Exception
        pytest.fail("an ordinary exception where the internal failure was expected")
    except BaseException as exc:  # noqa: BLE001
        assert type(exc).__bases__ == (BaseException,)
        return str(exc)
    return None


def test_followup_is_taken_once_and_emptied_by_every_transform_entry():
    planner = t.PyPlanner()
    t.store_followup(planner, "UPDATE t SET a = 1")
    # transform_query without active policies does not reach the planner.
    assert planner.transform_query("SELECT 1") == "SELECT 1"
    assert planner.last_ui_followup_sql() == "UPDATE t SET a = 1"
    assert planner.last_ui_followup_sql() is None
    t.store_followup(planner, "UPDATE t SET a = 2")
    assert planner.transform_registered("not SQL") == "not SQL"
    assert planner.last_ui_followup_sql() is None
    planner.register_policy_specs(POLICY)
    for call in (planner.transform_query, planner.transform_registered):
        t.store_followup(planner, "UPDATE t SET a = 3")
        with pytest.raises(t.QuorvelRewriteError):
            call("SELEC 1")
        assert planner.last_ui_followup_sql() is None
    # A refused ui_update_mode leaves the slot alone.
    t.store_followup(planner, "UPDATE t SET a = 4")
    with pytest.raises(ValueError):
        planner.transform_registered("SELECT 1", ui_update_mode="bad")
    assert planner.last_ui_followup_sql() == "UPDATE t SET a = 4"


def test_failed_statistics_fail_every_later_read_and_collecting_transform():
    planner = t.PyPlanner()
    planner.register_policy_specs(POLICY)
    t.fail_planner_lock(planner, "stats")
    for _ in range(2):
        assert internal_failure_of(planner.last_rewrite_stats) == "rewrite stats lock"
    assert internal_failure_of(lambda: planner.transform_registered("SELECT 1", collect_stats=True)) == \
        "rewrite stats lock"
    # Everything else keeps working.
    assert planner.transform_registered("SELECT 1") == "SELECT 1"
    assert planner.has_registered_policies()


def test_failed_plan_log_reads_as_empty():
    planner = t.PyPlanner()
    planner.register_policy_specs(POLICY)
    t.fail_planner_lock(planner, "plans")
    assert planner.transform_registered("SELECT 1") == "SELECT 1"
    summary = planner.last_statement_rewrite_summary()
    assert (summary.scope_count, summary.candidate_policies, summary.warnings) == (0, 0, [])


def test_failed_followup_slot_drops_stores():
    planner = t.PyPlanner()
    t.store_followup(planner, "UPDATE t SET a = 1")
    t.fail_planner_lock(planner, "followup")
    assert planner.last_ui_followup_sql() is None
    t.store_followup(planner, "UPDATE t SET a = 2")
    assert planner.last_ui_followup_sql() is None
    assert planner.transform_registered("SELECT 1") == "SELECT 1"
