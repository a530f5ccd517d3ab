"""Random queries under several policies at once, judged by DuckDB and
SQLite: two or three per-row policies over the tables of the hunt's schema,
several on one table at times, REMOVE or one of them KILL; at times two
bounds on one column, of which the stricter enforces both, and a policy
whose sink no query writes, which changes nothing. The rewritten
query over all rows gives the rows of the original over the data without
the REMOVE policies' violating rows of the tables it reads. Under KILL, a
query that raises reads a table that holds a row violating the KILL policy;
one that returns rows returns those of the REMOVE oracle, and the KILL
policy's violating rows could not have changed them."""

import json
import random

import pytest

import policy_hunt as ph

veltrane = pytest.importorskip("veltrane")

SEEDS = {"duckdb": range(0, 12), "sqlite": range(0, 60)}


def draw_policies(rng, tables, kill):
    policies = []
    for _ in range(rng.randrange(2, 4)):
        table = rng.choice(tables)
        policies.append([table, rng.choice(ph.ROW_CONDITIONS).format(q=table.sql), "REMOVE", None])
    if kill:
        policies[rng.randrange(len(policies))][2] = "KILL"
    if rng.random() < 0.4:
        # Two bounds on one column: the stricter enforces both.
        table = rng.choice(tables)
        low, high = sorted(rng.sample(range(-2, 7), 2))
        pair = [[table, f"{table.sql}.x > {low}", "REMOVE", None], [table, f"{table.sql}.x >= {high}", "REMOVE", None]]
        policies += pair if rng.random() < 0.5 else pair[::-1]
    if rng.random() < 0.4:
        # A policy with a sink that no query writes leaves every read alone.
        table = rng.choice(tables)
        policies.append([table, f"{table.sql}.x > 100", rng.choice(["REMOVE", "KILL"]), "elsewhere"])
    return policies


def filters_of(policies, read, action):
    filters = {}
    for table, condition, on_fail, sink in policies:
        if on_fail != action or table.name not in read or sink:
            continue
        filters[table.name] = f"({filters[table.name]}) AND ({condition})" if table.name in filters else condition
    return filters


def judge_seed(seed, engine_name, kill, queries=10):
    engine = ph.Engine(engine_name)
    rng = random.Random(seed * 7919 + (13 if kill else 5))
    tables = [ph.Table(n, ph.draw_rows(rng, rng.randrange(6, 14))) for n in rng.sample(ph.TABLE_NAMES, 3)]
    policies = draw_policies(rng, tables, kill)
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps(
        [{"sources": [t.name], "constraint": c, "on_fail": a, **({"sink": sink} if sink else {})}
         for t, c, a, sink in policies]))
    if rng.random() < 0.5:
        planner.sync_catalog(ph.catalog_json(tables))
    full = engine.connect()
    ph.load(full, tables)
    faults, compared = [], 0
    for _ in range(queries):
        gen = ph.QueryGen(rng, tables, engine_name)
        sql = gen.query()
        base = ph.run(full, sql, engine.errors)
        if base[0] != "rows":
            continue
        removed = engine.connect()
        ph.load(removed, tables, filters_of(policies, gen.read, "REMOVE"))
        want = ph.run(removed, sql, engine.errors)
        if want[0] != "rows":
            continue
        try:
            rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        except veltrane.QuorvelRewriteError:
            continue
        got = ph.run(full, rewritten, engine.errors)
        case = {"seed": seed, "sql": sql, "rewritten": rewritten,
                "policies": [(t.name, c, a, sink) for t, c, a, sink in policies]}
        if got[0] == "killed":
            kills = filters_of(policies, gen.read, "KILL")
            violating = any(
                full.execute(f"SELECT count(*) FROM {ph.ident(t)} AS {ph.ident(t)} WHERE coalesce({f}, false) = false"
                             ).fetchone()[0] for t, f in kills.items())
            if not violating:
                faults.append(dict(case, fault="killed without a violating row"))
            compared += 1
            continue
        if got != want:
            faults.append(dict(case, fault="wrong rows", got=got[1][:5] if got[0] == "rows" else got,
                               want=want[1][:5]))
            continue
        kills = filters_of(policies, gen.read, "KILL")
        if kills:
            both = {**filters_of(policies, gen.read, "REMOVE")}
            for name, condition in kills.items():
                both[name] = f"({both[name]}) AND ({condition})" if name in both else condition
            checked = engine.connect()
            ph.load(checked, tables, both)
            if ph.run(checked, sql, engine.errors) != want:
                faults.append(dict(case, fault="KILL policy unapplied (no kill)"))
                continue
        compared += 1
    return faults, compared


@pytest.mark.parametrize("kill", [False, True], ids=["remove", "kill"])
@pytest.mark.parametrize("engine", ["duckdb", "sqlite"])
def test_random_queries_under_several_policies(engine, kill):
    if engine == "duckdb":
        pytest.importorskip("duckdb")
    faults, compared = [], 0
    for seed in SEEDS[engine]:
        found, c = judge_seed(seed, engine, kill)
        faults += found
        compared += c
    assert not faults, faults[:2]
    assert compared > len(SEEDS[engine]) * 10 * 0.5
