"""Under CI=true a skipped test is a failed test.

Tests skip where an engine or package they need is missing (PostgreSQL's
server programs, duckdb, numpy, chdb, ...) or where no build or corpus was
given. On a developer's machine that keeps the rest of the suite usable; in
CI it would let a run pass without testing what it claims to, so there every
skip, of a test or of a whole module, is reported as a failure with its
reason. Expected failures (xfail) are left as they are.
"""

import os

import pytest

IN_CI = os.environ.get("CI", "").strip().lower() in ("1", "true", "yes")


def _fail_skip(report):
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    reason = reason.removeprefix("Skipped: ")
    report.outcome = "failed"
    report.longrepr = (f"{reason} (under CI={os.environ['CI']} a skip is a failure; "
                       "the README names what the tests need)")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if IN_CI and report.skipped and not hasattr(report, "wasxfail"):
        _fail_skip(report)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    report = outcome.get_result()
    if IN_CI and report.skipped:
        _fail_skip(report)
