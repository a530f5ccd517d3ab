"""Random single-scope queries under random policies: UDF and RELATION UDF
policies judged on DuckDB, where the host's functions are Python functions on
the connection, and queries that choose their rows by ORDER BY ... LIMIT
under REMOVE and KILL, judged on DuckDB and SQLite.

A case is a schema of policy_hunt (three tables, random rows), a per-row
policy on one of them whose action is a UDF or a RELATION UDF, and random
single-scope queries: inner and cross joins of the tables (the policed one
read once or twice), a WHERE without subqueries, and either plain items or
GROUP BY keys with aggregates.

The oracles, where R is the set of the scope's read rows that fail the
policy (the policy's per-row condition is not TRUE for some read of its
table):
- UDF, a scope that does not group: the rows of the query over the data
  without the failing rows, and for every other row of the query over all
  the data (the multiset difference), what the function returns for it,
  dropped when it returns NULL.
- UDF, a scope that groups: every group of the query over all the data,
  replaced by what the function returns for it when some read row of the
  group fails (the group keys tell which).
- RELATION UDF: the function sees TRUE exactly when some row of the result
  violates, and the result is the query's rows when it returns TRUE, none
  otherwise.

- LIMIT: each query projects the id of every table it reads and orders by
  all its columns, so its rows are one list. REMOVE applies before the limit
  chooses: the list is the query's over the data without the failing rows.
  KILL acts on the chosen rows (limit-first): it raises exactly when a row
  whose read of the policed table fails is among them and gives the list
  otherwise.

Everything is drawn from `random.Random(seed)`."""

import json
import random

from policy_hunt import COLUMNS, ROW_CONDITIONS, TABLE_NAMES, Engine, QueryGen, Rel, Table, catalog_json, draw_rows, \
    kill_window, load, run

SQL_TYPE = "HUGEINT"  # what sum() of integers gives


def repaired(values):
    """What the host's repair function makes of a failing row: a changed row,
    or None (the row is dropped) for about one row in four."""
    weight = sum((v or 0) * (i + 3) for i, v in enumerate(values))
    if weight % 4 == 0:
        return None
    return tuple(-9 if v is None else v * 7 + 1 for v in values)


class UdfCase:
    def __init__(self, seed):
        rng = random.Random(seed)
        self.rng = rng
        names = rng.sample(TABLE_NAMES, 3)
        self.tables = [Table(n, draw_rows(rng, rng.randrange(6, 14))) for n in names]
        self.source = rng.choice(self.tables)
        self.form = rng.choice(ROW_CONDITIONS)  # written with {q}
        self.action = rng.choice(["UDF", "RELATION UDF"])
        self.with_catalog = rng.random() < 0.5

    def spec(self, function):
        return {"sources": [self.source.name], "constraint": self.form.format(q=self.source.sql),
                "on_fail": f"{self.action} {function}"}


def draw_query(case, limited=False):
    """A single-scope query, its FROM ... WHERE text, the qualifiers under
    which it reads the policed table, its width and its group keys (None
    when it does not group). A `limited` query projects the id of every
    read first (i0, i1, ...), never groups, and chooses its rows by ORDER BY
    all its columns and LIMIT; in place of group keys it gives the columns
    that hold the ids of the policed table's reads."""
    rng = case.rng
    gen = QueryGen(rng, case.tables, "duckdb")
    items, rels, reads = [], [], []

    def read(table):
        alias = gen.fresh("r")
        rels.append(Rel(alias, COLUMNS))
        if table is case.source:
            reads.append(alias)
        return f"{table.sql} AS {alias}"

    from_ = read(case.source if rng.random() < 0.5 else rng.choice(case.tables))
    for _ in range(rng.choice([0, 1, 1, 2])):
        table = rng.choice(case.tables)
        kind = rng.choice(["JOIN", "JOIN", "CROSS JOIN", ","])
        left = list(rels)
        text = read(table)
        if kind == "JOIN":
            from_ += f" JOIN {text} ON {gen.column(left)} = {rels[-1].alias}.{rng.choice(COLUMNS)}"
        elif kind == ",":
            from_ += f", {text}"
        else:
            from_ += f" CROSS JOIN {text}"
    if not reads:
        from_ += f" JOIN {read(case.source)} ON {gen.column(rels[:-1])} = {rels[-1].alias}.k"
    where = f" WHERE {gen.condition(rels, 0)}" if rng.random() < 0.6 else ""
    width = rng.choice([1, 2, 3])
    outs = [f"o{i}" for i in range(width)]
    keys = None
    if limited:
        ids = [f"{rel.alias}.id AS i{n}" for n, rel in enumerate(rels)]
        items = ids + [f"{gen.value(rels)} AS {o}" for o in outs]
        width = len(items)
        order = ", ".join(str(i + 1) for i in range(width))
        offset = f" OFFSET {rng.randrange(0, 4)}" if rng.random() < 0.3 else ""
        sql = f"SELECT {', '.join(items)} FROM {from_}{where} ORDER BY {order} LIMIT {rng.randrange(0, 8)}{offset}"
        # in place of group keys: the columns of the policed table's ids
        policed = [n for n, rel in enumerate(rels) if rel.alias in reads]
        return sql, f"FROM {from_}{where}", reads, width, policed
    if rng.random() < 0.35:
        keys = [gen.column(rels) for _ in range(min(width, rng.choice([0, 1, 1, 2])))]
        for i in range(width):
            if i < len(keys):
                items.append(f"{keys[i]} AS {outs[i]}")
            else:
                agg = rng.choice(["count(*)", "sum", "max", "min"])
                items.append(f"{agg if agg == 'count(*)' else agg + '(' + gen.column(rels) + ')'} AS {outs[i]}")
        group = f" GROUP BY {', '.join(keys)}" if keys else ""
        if keys and rng.random() < 0.3:
            group += f" HAVING count(*) {rng.choice(['>', '>=', '<'])} {rng.randrange(1, 3)}"
    else:
        items = [f"{gen.value(rels)} AS {o}" for o in outs]
        group = ""
    sql = f"SELECT {', '.join(items)} FROM {from_}{where}{group}"
    columns = [item.split(" AS ")[0] for item in items if item.split(" AS ")[0].count(".") == 1
               and item.split(" AS ")[0].split(".")[0].startswith("r")]
    if keys is None and columns and rng.random() < 0.2:
        # ordered by a projected column as the scope reads it (the wrap
        # returns it under its output name; a column it does not return is
        # left to the engine to refuse)
        sql += f" ORDER BY {rng.choice(columns)}"
    if rng.random() < 0.25:
        # the scope as a derived table of a query that passes its rows on
        sql = f"SELECT {', '.join(f'd.{o}' for o in outs)} FROM ({sql}) AS d"
    return sql, f"FROM {from_}{where}", reads, width, keys


def rows_of(con, sql):
    return sorted(map(repr, con.execute(sql).fetchall()))


def udf_hunt(seed, queries=12):
    """Runs the queries of one seed; gives the faults found and the counts of
    compared and refused queries."""
    import veltrane

    engine = Engine("duckdb")
    case = UdfCase(seed)
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([case.spec("host_fix" if case.action == "UDF" else "host_audit")]))
    # (after the policy: with the catalog, registration refuses per-row
    # constraints whose columns it cannot tell unique)
    if case.with_catalog:
        planner.sync_catalog(catalog_json(case.tables))
    full, passing = engine.connect(), engine.connect()
    load(full, case.tables)
    load(passing, case.tables, {case.source.name: case.form.format(q=case.source.sql)})
    faults, compared, refused = [], 0, 0
    # the verdict of the relation function, drawn per seed
    allow_violations = case.rng.random() < 0.5
    try:
        for _ in range(queries):
            sql, from_where, reads, width, keys = draw_query(case)
            try:
                rewritten = planner.transform_registered(sql)
            except veltrane.QuorvelRewriteError:
                refused += 1
                continue
            flags = []
            register(full, width, flags, allow_violations)
            fault = judge(case, full, passing, sql, rewritten, from_where, reads, keys, flags, allow_violations)
            if fault is None:
                compared += 1
            else:
                fault.update(seed=seed, action=case.action, policy=case.spec("f")["constraint"],
                             source=case.source.name, sql=sql, rewritten=rewritten)
                faults.append(fault)
    finally:
        full.close()
        passing.close()
    return faults, compared, refused


def register(con, width, flags, allow_violations):
    for name in ("host_fix", "host_audit"):
        try:
            con.remove_function(name)
        except Exception:  # not registered yet
            pass
    if width == 1:
        con.create_function("host_fix", lambda v: (repaired((v,)) or (None,))[0], [SQL_TYPE], SQL_TYPE,
                            null_handling="special")
    else:
        struct = "STRUCT(" + ", ".join(f"o{i} {SQL_TYPE}" for i in range(width)) + ")"

        def fix(*values):
            row = repaired(values)
            return None if row is None else {f"o{i}": v for i, v in enumerate(row)}
        # DuckDB reads the function's parameters: one name per column
        params = ", ".join(f"o{i}" for i in range(width))
        named = eval(f"lambda {params}: fix({params})", {"fix": fix})
        con.create_function("host_fix", named, [SQL_TYPE] * width, struct, null_handling="special")

    def audit(flag):
        flags.append(flag)
        return True if allow_violations else flag is not True
    con.create_function("host_audit", audit, ["BOOLEAN"], "BOOLEAN", null_handling="special", side_effects=True)


def failing_keys(case, con, from_where, reads, keys):
    """The group keys of the groups that hold a failing read row."""
    passes = " AND ".join(f"coalesce({case.form.format(q=alias)}, false)" for alias in reads)
    where = f"{from_where} AND NOT ({passes})" if " WHERE " in from_where else f"{from_where} WHERE NOT ({passes})"
    if not keys:
        return {()} if con.execute(f"SELECT count(*) {where}").fetchall()[0][0] else set()
    return set(con.execute(f"SELECT DISTINCT {', '.join(keys)} {where}").fetchall())


def judge(case, full, passing, sql, rewritten, from_where, reads, keys, flags, allow_violations):
    import duckdb

    try:
        got = rows_of(full, rewritten)
    except duckdb.Error as error:
        return {"fault": "rewrite does not run", "error": str(error).splitlines()[0][:200]}
    every = full.execute(sql).fetchall()
    if keys is None:
        good = passing.execute(sql).fetchall()
        rest = list(every)
        for row in good:
            rest.remove(row)
        violating = bool(rest)
    else:
        bad = failing_keys(case, full, from_where, reads, keys)
        good = [row for row in every if tuple(row[:len(keys)]) not in bad]
        rest = [row for row in every if tuple(row[:len(keys)]) in bad]
        violating = bool(rest)
    if case.action == "UDF":
        want = sorted(map(repr, good + [r for r in map(repaired, rest) if r is not None]))
        if got != want:
            return {"fault": "wrong repaired rows", "got": got[:6], "want": want[:6]}
        return None
    want = sorted(map(repr, every)) if allow_violations or not violating else []
    if got != want:
        return {"fault": "wrong rows under the relation function", "got": got[:6], "want": want[:6]}
    if every and set(flags) != {violating}:
        return {"fault": "wrong violation flag", "flags": sorted(map(repr, set(flags))), "violating": violating}
    return None


def limit_hunt(seed, engine_name, queries=12):
    """Runs the limited queries of one seed under a per-row REMOVE or KILL
    policy; gives the faults found and the counts of compared and refused
    queries."""
    import veltrane

    engine = Engine(engine_name)
    case = UdfCase(seed)
    case.action = "KILL" if case.rng.random() < 0.3 else "REMOVE"
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": [case.source.name],
                                               "constraint": case.form.format(q=case.source.sql),
                                               "on_fail": case.action}]))
    if case.with_catalog:
        planner.sync_catalog(catalog_json(case.tables))
    full = engine.connect()
    load(full, case.tables)
    passing = engine.connect()
    load(passing, case.tables, {case.source.name: case.form.format(q=case.source.sql)})
    failing = {row[0] for row in full.execute(
        f"SELECT id FROM {case.source.sql} WHERE NOT coalesce({case.form.format(q=case.source.sql)}, false)"
    ).fetchall()}
    faults, compared, refused = [], 0, 0
    try:
        for _ in range(queries):
            sql, _, _, _, ids = draw_query(case, limited=True)
            try:
                rewritten = planner.transform_registered(sql, dialect=engine.dialect)
            except veltrane.QuorvelRewriteError:
                refused += 1
                continue
            chosen = full.execute(sql).fetchall()
            # (a KILL judges the rows an OFFSET skips too)
            window = full.execute(kill_window(sql)).fetchall()
            violating = [row for row in window if any(row[i] in failing for i in ids)]
            got = run(full, rewritten, engine.errors, ordered=True)
            if case.action == "REMOVE":
                want = run(passing, sql, engine.errors, ordered=True)
            else:
                want = ("killed",) if violating else ("rows", [repr(row) for row in chosen])
            if got != want:
                faults.append({"fault": "wrong limited rows", "seed": seed, "engine": engine_name,
                               "action": case.action, "policy": case.form.format(q=case.source.sql),
                               "sql": sql, "rewritten": rewritten, "got": str(got)[:300], "want": str(want)[:300]})
            else:
                compared += 1
    finally:
        full.close()
        passing.close()
    return faults, compared, refused
