"""Random statements under one KILL policy, judged by where the failing rows
go: the statement must stop exactly when a row (or, for a constraint over
aggregates, a group) that fails reaches its result or is skipped by its
OFFSET, and otherwise return the rows it returns as written.

The shapes drawn are those where a check placed at the table's read sees
rows that never reach the result:
  - cte: every table read through a CTE of its own (`WITH t_r1 AS (SELECT *
    FROM t)`), the statement's conditions outside the CTE;
  - distinct: SELECT DISTINCT ... ORDER BY every output ... LIMIT n;
  - limit: ORDER BY every output ... LIMIT n OFFSET m;
  - second read: the policed table read twice, once through a plain derived
    table (`(SELECT a7.x AS c0 FROM t AS a7 WHERE ...) AS d8 CROSS JOIN t AS
    a9`), at times under an aggregate.
A joined table (LEFT JOIN, conditions on the policed read alone) keeps
every row of the policed one. Per-row policies judge plain SELECTs; policies over aggregates judge a
grouped SELECT (by the policed table's k, its groups' check its constraint
over their rows) or, in the second read, one aggregate over the joined rows
(`count(*) >= n`, so that the check does not depend on which read a column
comes from).

The judge is built from the drawn parts, not from the rewrite: the statement
again without DISTINCT, ORDER BY and LIMIT, projecting beside each output
row whether a failing row (or group) of the policed table made it; the rows
the statement returns (with those its OFFSET skips) then tell whether one
reached the result. Where the window cannot tell (a LIMIT that keeps some
of several equal rows, some failing and some not) the case is not judged.
A join drops a failing row only where the other side has no row at all;
there a kill is allowed (README: an engine may check a row where it reads
it) and a run is judged only by its rows. Everything is drawn from
`random.Random(seed)`."""

import json
import random

from engines import clickhouse_kill
from policy_hunt import AGG_CONDITIONS, ROW_CONDITIONS, Engine, Table, draw_rows, ident, load, run

SHAPES = ["cte", "distinct", "limit", "second read"]
COLUMNS = ["id", "k", "x", "y"]
# conditions of one read, with {q} for its qualifier
READ_CONDITIONS = ["{q}.k IS NULL", "{q}.x > 3", "{q}.y < 4", "{q}.k <> 1 AND {q}.x IS NOT NULL",
                   "coalesce({q}.y, 0) >= 2", "{q}.id % 2 = 0"]


def flag(condition):
    """1 where a row (or group) fails the condition, else 0."""
    return f"CASE WHEN coalesce({condition}, false) THEN 0 ELSE 1 END"


class Case:
    """A drawn statement and the statement that tells, per output row,
    whether a failing row or group made it (its last column)."""

    def __init__(self, constraint, sql, lineage, distinct, window, aggregate_top, join_empty_sql):
        self.constraint = constraint
        self.sql = sql
        self.lineage = lineage
        self.distinct = distinct
        self.window = window
        self.aggregate_top = aggregate_top
        self.join_empty_sql = join_empty_sql


def read_of(table, alias, cte):
    """The FROM item reading the table under the alias, and a CTE for it."""
    if cte:
        name = f"{table.name}_r{alias[1:]}"
        return f"{ident(name)} AS {alias}", f"{ident(name)} AS (SELECT * FROM {table.sql})"
    return f"{table.sql} AS {alias}", None


def ending(rng, shape, width):
    """ORDER BY ... LIMIT of the statement, and of the window it judges."""
    order = " ORDER BY " + ", ".join(str(i + 1) for i in range(width))
    if shape == "distinct" or (shape == "cte" and rng.random() < 0.3):
        n = rng.randrange(1, 4)
        return f"{order} LIMIT {n}", f"{order} LIMIT {n}"
    if shape == "limit":
        n, m = rng.randrange(1, 4), rng.randrange(0, 4)
        return f"{order} LIMIT {n} OFFSET {m}", f"{order} LIMIT {n + m}"
    return "", ""


def draw_query(rng, policed, other, policy, grouped, shapes=SHAPES):
    """(shape, Case) under the policy's constraint (with {q} for the
    qualifier), of one of the shapes; a second read under one over
    aggregates counts rows."""
    shape = rng.choice(shapes)
    distinct = "DISTINCT " if shape == "distinct" or rng.random() < 0.15 else ""
    if shape == "second read":
        if grouped:
            policy = rng.choice(["count(*) >= 2", "count(*) >= 4", "count(*) >= 20"])
        return shape, second_read(rng, policed, policy, grouped)
    cte = shape == "cte"
    ctes = []
    first, body = read_of(policed, "a1", cte)
    ctes.append(body)
    from_ = first
    rels = ["a1"]
    if not grouped and rng.random() < 0.4:
        joined, body = read_of(other, "b2", cte)
        ctes.append(body)
        from_ += f" LEFT JOIN {joined} ON b2.k = a1.k"
        rels.append("b2")
    # conditions on the policed read alone: one on the joined table would
    # drop rows of the policed one as an inner join does (README: a check
    # where the table is read may see those)
    conditions = [rng.choice(READ_CONDITIONS).format(q="a1") for _ in range(rng.choice([0, 1, 1, 2]))]
    where = (" WHERE " + " AND ".join(conditions)) if conditions else ""
    prefix = ("WITH " + ", ".join(c for c in ctes if c) + " ") if cte else ""
    if grouped:
        items = ["a1.k AS k0", rng.choice(["count(*) AS a0", "sum(a1.x) AS a0", "max(a1.y) AS a0"])]
        check = flag(policy.format(q="a1"))
        group = " GROUP BY a1.k"
    else:
        picks = rng.sample([f"{r}.{c}" for r in rels for c in COLUMNS if c != "id" or rng.random() < 0.3],
                           rng.choice([1, 2]))
        items = [f"{p} AS c{i}" for i, p in enumerate(picks)]
        check = flag(policy.format(q="a1"))
        group = ""
    end, window_end = ending(rng, shape, len(items))
    select = f"SELECT {', '.join(items)} FROM {from_}{where}{group}"
    sql = f"{prefix}SELECT {distinct}{', '.join(items)} FROM {from_}{where}{group}{end}"
    window = f"{prefix}SELECT {distinct}{', '.join(items)} FROM {from_}{where}{group}{window_end}"
    if grouped:
        lineage = f"{prefix}SELECT {', '.join(items)}, {check} AS failing FROM {from_}{where}{group}"
    else:
        lineage = f"{prefix}{select.replace(' FROM ', f', {check} AS failing FROM ', 1)}"
    return shape, Case(policy.format(q="t"), sql, lineage, bool(distinct), window, False, None)


def second_read(rng, policed, policy, grouped):
    inner_cond = rng.choice(READ_CONDITIONS + ["", ""]).format(q="a7")
    outer_cond = rng.choice(READ_CONDITIONS + ["", ""]).format(q="a9")
    inner_where = f" WHERE {inner_cond}" if inner_cond else ""
    outer_where = f" WHERE {outer_cond}" if outer_cond else ""
    column = rng.choice(["x", "y", "k"])
    inner = f"(SELECT a7.{column} AS c0{{flag}} FROM {policed.sql} AS a7{inner_where}) AS d8"
    from_plain = f"{inner.format(flag='')} CROSS JOIN {policed.sql} AS a9"
    empty = (f"SELECT (SELECT count(*) FROM {policed.sql} AS a7{inner_where}) * "
             f"(SELECT count(*) FROM {policed.sql} AS a9{outer_where})")
    if grouped:
        # one group: the joined rows, judged by count(*)
        items = [f"{rng.choice(['min', 'max'])}(a9.{rng.choice(['x', 'y'])}) AS m0", "count(*) AS n0"]
        sql = f"SELECT {', '.join(items)} FROM {from_plain}{outer_where}"
        lineage = f"SELECT {', '.join(items)}, {flag(policy)} AS failing FROM {from_plain}{outer_where}"
        return Case(policy, sql, lineage, False, sql, True, None)
    fail_inner = flag(policy.format(q="a7"))
    from_flagged = f"{inner.format(flag=', ' + fail_inner + ' AS f0')} CROSS JOIN {policed.sql} AS a9"
    failing = f"CASE WHEN d8.f0 = 1 OR {flag(policy.format(q='a9'))} = 1 THEN 1 ELSE 0 END"
    if rng.random() < 0.3:
        items = [f"min(a9.{rng.choice(['x', 'y'])}) AS m0", "count(d8.c0) AS n0"]
        sql = f"SELECT {', '.join(items)} FROM {from_plain}{outer_where}"
        lineage = f"SELECT max({failing}) AS failing FROM {from_flagged}{outer_where}"
        return Case(policy.format(q="t"), sql, lineage, False, sql, True, empty)
    items = ["d8.c0 AS c0", f"a9.{rng.choice(['x', 'y', 'k'])} AS c1"]
    distinct = rng.random() < 0.3
    end, window_end = ending(rng, "limit" if rng.random() < 0.4 else "second read", 2)
    head = f"SELECT {'DISTINCT ' if distinct else ''}{', '.join(items)} FROM {from_plain}{outer_where}"
    lineage = f"SELECT {', '.join(items)}, {failing} AS failing FROM {from_flagged}{outer_where}"
    return Case(policy.format(q="t"), head + end, lineage, distinct, head + window_end, False, empty)


def reaches(case, window_rows, lineage_rows):
    """True when a failing row or group reaches the window, False when none
    does, None when the window cannot tell."""
    if case.aggregate_top:
        return any(row[-1] for row in lineage_rows)  # every joined row makes the one row
    shown = {}
    for row in window_rows:
        shown[row] = shown.get(row, 0) + 1
    copies = {}
    for row in lineage_rows:
        key, failing = tuple(row[:-1]), bool(row[-1])
        fails, passes = copies.get(key, (0, 0))
        copies[key] = (fails + failing, passes + (not failing))
    verdict = False
    for key, count in shown.items():
        fails, passes = copies.get(key, (0, 0))
        if not fails:
            continue
        if case.distinct or count >= fails + passes or not passes:
            return True
        verdict = None  # some of the equal rows shown, and which the engine chose is not told
    return verdict


def texts(con, sql):
    """The rows as tuples of texts (ClickHouse gives texts, the others
    values), NULL as "NULL"."""
    return [tuple("NULL" if v is None or v == "\\N" else str(v) for v in row) for row in con.execute(sql).fetchall()]


def planner_for(constraint):
    import veltrane

    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": ["t"], "constraint": constraint, "on_fail": "KILL"}]))
    planner.sync_catalog(json.dumps({"tables": {"t": {"columns": COLUMNS}, "u": {"columns": COLUMNS}}}))
    return planner


def hunt(seed, engine_name, queries=12, cluster=None, shapes=SHAPES, over_aggregates=None):
    """Runs the cases of one seed, drawn of the shapes (under a policy over
    aggregates, or a per-row one, when told which): (faults, judged,
    refused)."""
    rng = random.Random(seed)
    policed, other = Table("t", draw_rows(rng, rng.randrange(4, 10))), Table("u", draw_rows(rng, 6))
    grouped = rng.random() < 0.35
    if over_aggregates is not None:
        grouped = over_aggregates
    if grouped:
        constraint = rng.choice([a for a, _ in AGG_CONDITIONS] + ["count(*) >= 2", "count(*) >= 3"])
    else:
        constraint = rng.choice(ROW_CONDITIONS)
    planners = {}
    engine = Engine(engine_name, cluster)
    con = engine.connect()
    if engine_name == "clickhouse":
        clickhouse_kill(engine.session)
    faults, judged, refused = [], 0, 0
    try:
        load(con, [policed, other])
        for _ in range(queries):
            shape, case = draw_query(rng, policed, other, constraint, grouped, shapes)
            if case.constraint not in planners:
                planners[case.constraint] = planner_for(case.constraint)
            verdict = judge(planners[case.constraint], engine, con, case)
            if verdict == "refused":
                refused += 1
            elif verdict == "judged":
                judged += 1
            elif verdict is not None:
                verdict.update(seed=seed, engine=engine_name, shape=shape, constraint=case.constraint, sql=case.sql)
                faults.append(verdict)
    finally:
        con.close()
        engine.close()
    return faults, judged, refused


def judge(planner, engine, con, case):
    import veltrane

    try:
        window_rows = texts(con, case.window)
        lineage_rows = [r[:-1] + (r[-1] == "1",) for r in texts(con, case.lineage)]
    except engine.errors:
        return None  # the engine does not run the statement as written
    base = run(con, case.sql, engine.errors)
    if base[0] != "rows":
        return None
    want = reaches(case, window_rows, lineage_rows)
    if want is None:
        return None
    try:
        rewritten = planner.transform_registered(case.sql, dialect=engine.dialect)
    except veltrane.QuorvelRewriteError:
        return "refused"
    got = run(con, rewritten, engine.errors)
    if got[0] == "error":
        return {"fault": "rewrite does not run", "rewritten": rewritten, "got": got}
    if want:
        return "judged" if got[0] == "killed" else {"fault": "a failing row reaches the result, no kill",
                                                    "rewritten": rewritten}
    if got[0] == "killed":
        if case.join_empty_sql and texts(con, case.join_empty_sql)[0][0] == "0":
            return None  # the join keeps no row: a check where the table is read may stop it
        return {"fault": "killed, no failing row reaches the result", "rewritten": rewritten}
    if got != base:
        return {"fault": "other rows than as written", "rewritten": rewritten, "got": got[1][:6],
                "want": base[1][:6]}
    return "judged"
