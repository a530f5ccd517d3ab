"""The type stub of the extension module matches the module: mypy's stubtest
compares every class, method and signature with the runtime objects, and a
small client script type-checks against the stub."""

import subprocess
import sys

import pytest

pytest.importorskip("mypy")

CLIENT = '''
import json
from veltrane._quorvel import PyPlanner, QuorvelRewriteError, PyRewriteStats, parse_policy_to_json

planner = PyPlanner()
planner.register_policy_specs(json.dumps([]))
sql: str = planner.transform_registered("SELECT 1", collect_stats=True, dialect="duckdb")
stats: PyRewriteStats = planner.last_rewrite_stats()
total: float = stats.timings.elapsed_total_ms
report: str = planner.explain_rewrite_registered("SELECT 1") + planner.explain_rewrite("SELECT 1")
warnings: list[str] = planner.last_statement_rewrite_summary().warnings
followup: str | None = planner.last_ui_followup_sql()
try:
    parse_policy_to_json("SOURCES t CONSTRAINT t.a > 1 ON FAIL REMOVE")
except QuorvelRewriteError as error:
    kind: str = error.kind
'''


def test_stubtest_finds_no_difference(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "veltrane._quorvel"], capture_output=True,
                          text=True, timeout=600, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_client_type_checks_against_the_stub(tmp_path):
    client = tmp_path / "client.py"
    client.write_text(CLIENT)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                           str(client)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
