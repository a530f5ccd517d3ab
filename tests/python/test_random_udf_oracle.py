"""Random queries under random UDF and RELATION UDF policies, judged on
DuckDB through the oracles of udf_hunt: a UDF's result is the passing rows
and what the host's function makes of the failing ones (NULL drops a row);
a relation function sees TRUE exactly when some row of the result violates,
and its verdict decides whether the rows come back. A few fixed seeds run
here; tools/policy_hunt/policy_hunt.py --udf runs as many as wanted."""

import pytest

pytest.importorskip("veltrane")
pytest.importorskip("duckdb")

from udf_hunt import udf_hunt  # noqa: E402

SEEDS = range(0, 40)


def test_random_queries_under_random_udf_policies():
    faults, compared = [], 0
    for seed in SEEDS:
        found, c, _ = udf_hunt(seed, queries=12)
        faults += found
        compared += c
    assert not faults, faults[:3]
    assert compared > len(SEEDS) * 12 * 0.8
