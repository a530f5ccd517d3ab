"""Random single-scope queries judged through the oracles of
single_scope_hunt: under UDF and RELATION UDF policies on DuckDB, a UDF's
result is the passing rows and what the host's function makes of the
failing ones (NULL drops a row), and a relation function sees TRUE exactly
when some row of the result violates and its verdict decides whether the rows
come back; under REMOVE and KILL on DuckDB and SQLite, a query with ORDER BY
... LIMIT chooses its rows first and the policy then checks them. A few
fixed seeds run here; tools/policy_hunt/policy_hunt.py --udf or
--limit-first runs as many as wanted."""

import pytest

pytest.importorskip("veltrane")

from policy_hunt import assert_seeds_pass  # noqa: E402
from single_scope_hunt import limit_hunt, udf_hunt  # noqa: E402

UDF_SEEDS = range(0, 40)
LIMIT_SEEDS = {"duckdb": range(0, 20), "sqlite": range(0, 40)}


def test_random_queries_under_random_udf_policies():
    pytest.importorskip("duckdb")
    assert_seeds_pass(lambda seed: udf_hunt(seed, queries=12), UDF_SEEDS, 12, 0.8)


@pytest.mark.parametrize("engine", ["duckdb", "sqlite"])
def test_random_limited_queries_choose_their_rows_first(engine):
    if engine == "duckdb":
        pytest.importorskip("duckdb")
    assert_seeds_pass(lambda seed: limit_hunt(seed, engine, queries=12), LIMIT_SEEDS[engine], 12, 0.8)
