"""A row limit does not change what a REMOVE policy judges. Under a
constraint without a per-row form (median, a quantile, string_agg) a query
that does not aggregate is judged over the rows it reads; with LIMIT, OFFSET
or FETCH it is judged over the same rows, and the limit then chooses among
those kept: the limited query returns the unlimited one's rows, limited.
The rows that fail as the query's rows are hidden on a pair of databases that
differ only in their values."""

import json

import pytest

from policy_hunt import Engine, run

CASES = [
    ("duckdb", "median(orders.amount) > 0"),
    ("duckdb", "quantile_cont(orders.amount, 0.5) > 0"),
    ("duckdb", "string_agg(orders.region, ',') NOT LIKE '%EU%'"),
    ("clickhouse", "median(orders.amount) > 0"),
]
QUERIES = [
    "SELECT id, amount FROM orders WHERE customer = 'd'",
    "SELECT id, amount FROM orders WHERE customer <> 'a'",
    "SELECT o.id, o.region FROM orders AS o WHERE o.amount < 400",
    "SELECT id, amount FROM orders",
]
# (suffix of the limited query, the slice of the unlimited query's rows in id order it keeps)
LIMITS = [
    (" ORDER BY id LIMIT 1", slice(0, 1)),
    (" ORDER BY id LIMIT 1000", slice(0, 1000)),
    (" ORDER BY id LIMIT 2 OFFSET 1", slice(1, 3)),
    (" ORDER BY id DESC LIMIT 1", None),
]


def rows_sql(engine_name, hidden):
    integer, text = ("Int64", "String") if engine_name == "clickhouse" else ("INTEGER", "VARCHAR")
    return [f"CREATE TABLE orders (id {integer}, customer {text}, amount {integer}, region {text})",
            "INSERT INTO orders VALUES (1, 'a', 500, 'EU'), (2, 'b', 300, 'US'), "
            f"(3, 'd', {hidden}, 'EU'), (4, 'd', {hidden - 10}, 'EU'), (5, 'c', 200, 'US')"]


def results(engine_name, hidden, statements):
    engine = Engine(engine_name)
    con = engine.connect()
    try:
        for sql in rows_sql(engine_name, hidden):
            con.execute(sql)
        return [run(con, sql, engine.errors, ordered=True) for sql in statements]
    finally:
        engine.close()


@pytest.mark.parametrize("partial", [False, True], ids=["default", "partial_push"])
@pytest.mark.parametrize("engine_name,constraint", CASES)
def test_a_limit_chooses_among_the_rows_the_policy_keeps(engine_name, constraint, partial):
    pytest.importorskip({"duckdb": "duckdb", "clickhouse": "chdb"}[engine_name])
    import veltrane

    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint,
                                               "on_fail": "REMOVE"}]))
    dialect = None if engine_name == "duckdb" else engine_name

    def rewrite(sql):
        return planner.transform_registered(sql, use_partial_push=partial, dialect=dialect)

    statements = []
    for query in QUERIES:
        statements.append(rewrite(query + " ORDER BY id"))
        statements.extend(rewrite(query + suffix) for suffix, _ in LIMITS)
    per_query = 1 + len(LIMITS)
    outcomes = [results(engine_name, hidden, statements) for hidden in (-250, -300)]
    for outcome in outcomes:
        for q, query in enumerate(QUERIES):
            whole = outcome[q * per_query]
            assert whole[0] == "rows", (query, whole)
            for i, (suffix, keep) in enumerate(LIMITS):
                wanted = ("rows", whole[1][keep] if keep is not None else whole[1][::-1][:1])
                assert outcome[q * per_query + 1 + i] == wanted, (query + suffix, statements[q * per_query + 1 + i])
    # Customer d's rows fail the policy as the query's rows: hidden, with or
    # without a limit, whatever their values.
    assert outcomes[0][:per_query] == outcomes[1][:per_query] == [("rows", [])] * per_query
