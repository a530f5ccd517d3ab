"""The fixtures every test module shares, and: under CI=true a skipped test
is a failed test.

Fixtures: `cluster` (also named `pg_cluster`), a throw-away PostgreSQL
cluster per test worker, its `postgres` database made anew for each test
module, as (as_user, socket directory); the helpers that
go with it (psql runners, the kill function of each engine, planners) are
in engines.py.

Tests skip where an engine or package they need is missing (PostgreSQL's
server programs, duckdb, numpy, chdb, ...) or where no build or corpus was
given. On a developer's machine that keeps the rest of the suite usable; in
CI it would let a run pass without testing what it claims to, so there every
skip, of a test or of a whole module, is reported as a failure with its
reason. Expected failures (xfail) are left as they are.
"""

import os

import pytest

import engines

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


# The modules that run longest on one core (minutes under load), scheduled
# first, longest first: with each module on one worker (--dist loadfile) a
# long module dispatched last runs alone while the other workers stand idle.
LONG_MODULES = (
    "test_transform_deep_bodies.py",
    "test_sqllogictest_policy_oracle.py",
    "test_limit_oracle_engines.py",
    "test_host_recipes_engines.py",
    "test_random_several_policies.py",
    "test_sql_postgres_engine.py",
    "test_engine_rejections_engines.py",
    "test_random_kill_reach_engines.py",
    "test_random_policy_oracle.py",
)


def pytest_configure(config):
    # pytest-xdist hands out the modules by their number of tests, most
    # first, unless told to keep the order of the collection.
    if hasattr(config.option, "loadscopereorder"):
        config.option.loadscopereorder = False


def pytest_collection_modifyitems(items):
    rank = {name: i for i, name in enumerate(LONG_MODULES)}
    items.sort(key=lambda item: rank.get(item.path.name, len(rank)))


# ---- shared fixtures (their helpers are in engines.py)

@pytest.fixture(scope="session")
def worker_cluster():
    """The PostgreSQL cluster of this process (one per pytest-xdist worker),
    started when a module first asks for one."""
    yield from engines.postgres_cluster()


_renewed = set()


@pytest.fixture(scope="module")
def cluster(worker_cluster):
    """The worker's PostgreSQL cluster for the module, (as_user, socket
    directory), its `postgres` database made anew for each module after the
    first, so that modules see none of each other's objects. Skips where
    PostgreSQL's server programs are missing."""
    socket_dir = worker_cluster[1]
    if socket_dir in _renewed:
        engines.renew_postgres_database(worker_cluster)
    _renewed.add(socket_dir)
    return worker_cluster


@pytest.fixture(scope="module")
def pg_cluster(cluster):
    """The module's cluster, under the name some modules give it."""
    return cluster
