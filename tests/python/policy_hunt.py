"""Random queries under random policies, judged by real engines.

A case is a random schema of three tables with random rows, a random policy
(per-row or aggregate constraint, over one source or two, REMOVE or KILL)
and a random query that reads the tables in every kind of place: joins of
every kind, derived tables, CTEs, subqueries in SELECT, WHERE and FROM,
EXISTS and IN, set operations, grouping, DISTINCT, window functions and
ORDER BY with LIMIT. The planner rewrites the query; the engine runs it.

The oracle: the rewritten query over all rows gives exactly the rows the
original query gives over a copy of the data from which each source's
violating rows (those whose per-row condition is not TRUE) were removed.
For KILL, a rewritten query that returns rows must return the original's
rows, and the original must give the same rows over the filtered data (no
violating row could change them); one that raises must read a table that
holds a violating row. An aggregate constraint in a grouping query is judged
by its groups: the groups of the query for which the constraint holds.

A refusal of the planner is no fault. A wrong answer is, and so is a policy
left unapplied. Everything is drawn from `random.Random(seed)`, so a seed
names one case for good."""

import json
import random
import re
from collections import Counter
import sqlite3
from engines import duckdb_kill, is_kill_error, Killed, POSTGRES_KILL, sqlite_kill

COLUMNS = ["id", "k", "x", "y"]

# Table names: plain, upper case, and names that need quotes.
TABLE_NAMES = ["t", "u", "orders", "Items", "line item", "v2"]


def ident(name):
    if name.replace("_", "").isalnum() and name.isascii() and not name[0].isdigit() and name == name.lower():
        return name
    return '"' + name.replace('"', '""') + '"'


class Table:
    def __init__(self, name, rows):
        self.name = name
        self.sql = ident(name)
        self.rows = rows


def draw_rows(rng, count):
    rows = []
    for i in range(count):
        rows.append((i, None if rng.random() < 0.1 else rng.randrange(0, 6),
                     None if rng.random() < 0.12 else rng.randrange(-3, 10),
                     None if rng.random() < 0.12 else rng.randrange(0, 8)))
    return rows


# Per-row conditions over one table, written with {q} for its qualifier.
ROW_CONDITIONS = [
    "{q}.x > 2",
    "{q}.y IS NOT NULL AND {q}.x < 7",
    "{q}.x % 3 <> 0 OR {q}.y IS NULL",
    "coalesce({q}.y, 0) BETWEEN 1 AND 6",
    "{q}.x < {q}.y",
    "{q}.k <> 2",
]

# Aggregate constraints with their per-row forms.
AGG_CONDITIONS = [
    ("sum({q}.x) > 3", "{q}.x > 3"),
    ("max({q}.y) >= 4", "{q}.y >= 4"),
    ("min({q}.x) > 0", "{q}.x > 0"),
    ("sum({q}.x + {q}.y) > 5", "{q}.x + {q}.y > 5"),
]


class Policy:
    """One policy: its sources, constraint, action, and per source the
    condition a row must meet (None: no row of it violates)."""

    def __init__(self, sources, constraint, action, row_forms, aggregate):
        self.sources = sources
        self.constraint = constraint
        self.action = action
        self.row_forms = row_forms
        self.aggregate = aggregate

    def spec(self):
        return {"sources": [t.name for t in self.sources], "constraint": self.constraint, "on_fail": self.action}

    def __repr__(self):
        return f"Policy({[t.name for t in self.sources]}, {self.constraint!r}, {self.action})"


def draw_policy(rng, tables):
    action = "KILL" if rng.random() < 0.25 else "REMOVE"
    if rng.random() < 0.2:
        first, second = rng.sample(tables, 2)
        a, b = rng.choice(ROW_CONDITIONS), rng.choice(ROW_CONDITIONS)
        fa, fb = a.format(q=first.sql), b.format(q=second.sql)
        constraint = f"({fa}) AND ({fb})"
        return Policy([first, second], constraint, action, {first.name: fa, second.name: fb}, False)
    table = rng.choice(tables)
    if rng.random() < 0.35:
        agg, row = rng.choice(AGG_CONDITIONS)
        return Policy([table], agg.format(q=table.sql), action, {table.name: row.format(q=table.sql)}, True)
    cond = rng.choice(ROW_CONDITIONS).format(q=table.sql)
    return Policy([table], cond, action, {table.name: cond}, False)


class Rel:
    """A FROM item as the enclosing scope sees it: the qualifier and the
    columns it exposes."""

    def __init__(self, alias, columns):
        self.alias = alias
        self.columns = columns


# Qualifiers under which an engine reads a table of the hunt's database as
# the table itself (DuckDB's in-memory database is the catalog `memory`).
CATALOG_QUALIFIERS = {"duckdb": ["main", "memory", "memory.main", '"memory"', "MEMORY", '"memory"."main"'],
                      "sqlite": ["main", '"main"', "[main]"]}


class QueryGen:
    def __init__(self, rng, tables, engine, aggregates=True, one_scope=False, known=False, variety=None):
        self.rng = rng
        # The draws of the later forms (catalog-qualified names, OFFSET),
        # apart from `rng` so that a seed's other draws stay as they were.
        self.variety = variety
        self.one_scope = one_scope
        # Whether to draw the shapes of the faults known and not mended yet
        # (see KNOWN_FAULTS in test_random_policy_oracle.py).
        self.known = known
        self.tables = tables
        self.engine = engine
        self.aggregates = aggregates
        self.names = 0
        self.read = set()        # names of the tables the query reads
        self.ctes = []           # (name, columns) visible to the main query
        self.shadowed = set()    # table names a CTE of the query hides

    def fresh(self, stem):
        self.names += 1
        return f"{stem}{self.names}"

    def chance(self, p):
        return self.rng.random() < p

    # Each engine's quotes for one name: a name is its value, however it is
    # quoted (PostgreSQL and ClickHouse keep the case of a quoted name).
    QUOTES = {"sqlite": ['"{}"', "[{}]", "`{}`"], "clickhouse": ['"{}"', "`{}`"]}

    def spell(self, name):
        """The name `name` (its value), now and then in another of the
        engine's quote styles, or in upper case where that is the same name."""
        if not self.chance(0.3):
            return ident(name)
        styles = self.QUOTES.get(self.engine, ['"{}"'])
        if self.engine in ("duckdb", "sqlite") and name.isascii() and self.chance(0.3):
            return ident(name).upper() if ident(name) == name else ident(name.upper())
        return self.rng.choice(styles).format(name.replace('"', '""') if styles[0] == '"{}"' else name)

    # ---- expressions

    def column(self, rels):
        rel = self.rng.choice(rels)
        return f"{rel.alias}.{self.rng.choice(rel.columns)}"

    def value(self, rels):
        r = self.rng.random()
        if r < 0.6:
            return self.column(rels)
        if r < 0.8:
            return str(self.rng.randrange(-2, 9))
        if r < 0.9:
            return f"{self.column(rels)} + {self.rng.randrange(1, 4)}"
        return f"coalesce({self.column(rels)}, {self.rng.randrange(0, 5)})"

    def condition(self, rels, depth, outer=()):
        r = self.rng.random()
        if depth > 0 and r < 0.12:
            return f"({self.condition(rels, depth - 1, outer)} {self.rng.choice(['AND', 'OR'])} "\
                   f"{self.condition(rels, depth - 1, outer)})"
        if depth > 0 and r < 0.17:
            return f"NOT ({self.condition(rels, depth - 1, outer)})"
        if depth > 0 and r < 0.27:
            return self.exists(rels, depth - 1)
        if depth > 0 and r < 0.37:
            return self.in_subquery(rels, depth - 1)
        if depth > 0 and r < 0.42 and self.aggregates:
            return f"{self.value(rels)} {self.rng.choice(['<', '>=', '='])} ({self.scalar(rels, depth - 1)})"
        if r < 0.5:
            return f"{self.column(rels)} IS {self.rng.choice(['', 'NOT '])}NULL"
        if r < 0.55:
            return f"{self.column(rels)} IN ({self.rng.randrange(0, 5)}, {self.rng.randrange(0, 9)})"
        return f"{self.value(rels)} {self.rng.choice(['<', '<=', '>', '>=', '=', '<>'])} {self.value(rels)}"

    def exists(self, rels, depth):
        neg = "NOT " if self.chance(0.3) else ""
        inner, inner_rels = self.from_clause(depth, allow_join=self.chance(0.3))
        conds = [f"{self.column(inner_rels)} = {self.column(rels)}"]
        if self.chance(0.5):
            conds.append(self.condition(inner_rels, 0))
        return f"{neg}EXISTS (SELECT {self.rng.choice(['1', '*'])} FROM {inner} WHERE {' AND '.join(conds)})"

    def in_subquery(self, rels, depth):
        neg = "NOT " if self.chance(0.25) else ""
        inner, inner_rels = self.from_clause(depth, allow_join=self.chance(0.25))
        col = self.column(inner_rels)
        where = []
        if neg:
            where.append(f"{col} IS NOT NULL")
        if self.chance(0.5):
            where.append(self.condition(inner_rels, 0))
        if self.chance(0.2):
            where.append(f"{self.column(inner_rels)} = {self.column(rels)}")
        w = f" WHERE {' AND '.join(where)}" if where else ""
        distinct = "DISTINCT " if self.chance(0.2) else ""
        return f"{self.column(rels)} {neg}IN (SELECT {distinct}{col} FROM {inner}{w})"

    def scalar(self, rels, depth):
        inner, inner_rels = self.from_clause(depth, allow_join=False)
        agg = self.rng.choice(["count(*)", "max", "min", "sum"])
        if agg != "count(*)":
            agg = f"{agg}({self.column(inner_rels)})"
        where = f" WHERE {self.column(inner_rels)} {self.rng.choice(['<', '=', '>'])} {self.column(rels)}" \
            if self.chance(0.6) else ""
        return f"SELECT {agg} FROM {inner}{where}"

    # ---- FROM

    def base(self):
        table = self.rng.choice([t for t in self.tables if t.sql not in self.shadowed])
        self.read.add(table.name)
        r = self.rng.random()
        written = self.spell(table.name)
        if self.variety and self.engine in CATALOG_QUALIFIERS and self.variety.random() < 0.2:
            written = f"{self.variety.choice(CATALOG_QUALIFIERS[self.engine])}.{written}"
        if r < 0.3:
            return written, Rel(table.sql, COLUMNS)
        if r < 0.5 and self.engine != "clickhouse":
            # an alias that is the name of another table (maybe a policed
            # one; ClickHouse binds a later read of that name to the alias)
            other = self.rng.choice(self.tables)
            return f"{written} AS {self.spell(other.name)}", Rel(other.sql, COLUMNS)
        alias = self.fresh("r")
        return f"{written} {'AS ' if self.chance(0.5) else ''}{self.spell(alias)}", Rel(alias, COLUMNS)

    def item(self, depth):
        r = self.rng.random()
        if self.ctes and r < 0.2:
            name, cols = self.rng.choice(self.ctes)
            alias = self.fresh("c") if self.chance(0.5) else name
            text = name if alias == name else f"{name} AS {alias}"
            return text, Rel(alias, cols)
        if depth > 0 and r < 0.4:
            body, cols = self.select(depth - 1, want_columns=None, top=False)
            alias = self.rng.choice([self.fresh("d"), self.rng.choice(self.tables).sql])
            if self.engine == "clickhouse":
                alias = self.fresh("d")
            return f"({body}) AS {alias}", Rel(alias, cols)
        return self.base()

    def from_clause(self, depth, allow_join=True):
        text, rel = self.item(depth)
        rels = [rel]
        if allow_join:
            for _ in range(self.rng.choice([0, 1, 1, 2])):
                read = set(self.read)
                right_text, right = self.item(depth)
                if right.alias in {r.alias for r in rels}:
                    self.read = set(read)
                    right_text, right = self.base()
                    if right.alias in {r.alias for r in rels}:
                        self.read = read  # nothing of it is read
                        continue
                kind = self.rng.choice(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN", ",",
                                        "LEFT JOIN", "JOIN"])
                if kind in ("CROSS JOIN", ","):
                    text = f"{text} {kind} {right_text}" if kind != "," else f"{text}, {right_text}"
                else:
                    on = f"{self.column(rels)} = {right.alias}.{self.rng.choice(right.columns)}"
                    if self.chance(0.3):
                        on += f" AND {self.condition([right], 0)}"
                    text = f"{text} {kind} {right_text} ON {on}"
                rels.append(right)
        return text, rels

    # ---- SELECT

    def select(self, depth, want_columns, top, branch=False):
        """A SELECT and the output names it gives; `want_columns` fixes the
        number of output columns (for set operations, whose `branch`es take
        no ORDER BY)."""
        from_, rels = self.from_clause(depth)
        where = f" WHERE {self.condition(rels, min(depth, 2))}" if self.chance(0.6) else ""
        width = want_columns or self.rng.choice([1, 2, 2, 3])
        outs = [f"o{i}" for i in range(width)]
        grouped = self.aggregates and self.chance(0.3)
        items = []
        if grouped:
            keys = [self.column(rels) for _ in range(self.rng.choice([0, 1, 1, 2]))]
            for i in range(width):
                if i < len(keys):
                    items.append(f"{keys[i]} AS {outs[i]}")
                else:
                    agg = self.rng.choice(["count(*)", "sum", "max", "min", "count"])
                    items.append(f"{agg if agg == 'count(*)' else agg + '(' + self.column(rels) + ')'} AS {outs[i]}")
            group = f" GROUP BY {', '.join(keys)}" if keys else ""
            if keys and self.chance(0.3):
                group += f" HAVING count(*) {self.rng.choice(['>', '>=', '<'])} {self.rng.randrange(1, 3)}"
            distinct = ""
        else:
            for i in range(width):
                r = self.rng.random()
                if depth > 0 and r < 0.1 and self.aggregates:
                    items.append(f"({self.scalar(rels, depth - 1)}) AS {outs[i]}")
                elif r < 0.2:
                    part = self.column(rels)
                    fn = self.rng.choice(["count(*)", f"sum({self.column(rels)})", f"max({self.column(rels)})"])
                    items.append(f"{fn} OVER (PARTITION BY {part}) AS {outs[i]}")
                elif r < 0.3:
                    items.append(f"CASE WHEN {self.condition(rels, 0)} THEN 1 ELSE 0 END AS {outs[i]}")
                else:
                    items.append(f"{self.value(rels)} AS {outs[i]}")
            group = ""
            distinct = "DISTINCT " if self.chance(0.15) else ""
        body = f"SELECT {distinct}{', '.join(items)} FROM {from_}{where}{group}"
        if not branch and self.chance(0.1):
            # a limit too large to choose rows: the rows stay comparable
            body += f" ORDER BY {', '.join(str(i + 1) for i in range(width))} LIMIT 100000"
        elif top and not branch and self.variety and self.variety.random() < self.variety_limits:
            # a window after an OFFSET, in an order of every output (rows
            # alike in every output are one row to the judge)
            body += (f" ORDER BY {', '.join(str(i + 1) for i in range(width))}"
                     f" LIMIT {self.variety.randrange(1, 6)} OFFSET {self.variety.randrange(1, 5)}")
        return body, outs

    # the share of top-level SELECTs that the variety limits
    variety_limits = 0.15

    def query(self, depth=2):
        if self.one_scope:
            return self.select(0, None, top=True)[0]
        width = self.rng.choice([1, 2, 3])
        prefix = ""
        if self.chance(0.25):
            # a CTE may take a table's name (DuckDB reads the table in its
            # body; SQLite calls that a circular reference)
            names = [self.fresh("w")] + ([t.sql for t in self.tables] if self.engine == "duckdb" else [])
            name = self.rng.choice(names)
            body, cols = self.select(depth - 1, None, top=False)
            prefix = f"WITH {name} AS ({body}) "
            self.ctes.append((name, cols))
            self.shadowed.add(name)
        set_op = self.chance(0.2)
        body, _ = self.select(depth, width, top=True, branch=set_op)
        if set_op:
            op = self.rng.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
            other, _ = self.select(depth - 1, width, top=True, branch=True)
            body = f"{body} {op} {other}"
        return prefix + body


# ---- engines

class PgConnection:
    """A schema of its own in a throw-away PostgreSQL cluster (see the
    cluster fixture of conftest.py), with the calls of a
    DB-API connection the hunt makes."""

    schemas = 0

    def __init__(self, cluster):
        import psycopg

        _, sock = cluster
        PgConnection.schemas += 1
        self.schema = f"hunt{PgConnection.schemas}"
        self.con = psycopg.connect(host=sock, user="postgres", dbname="postgres", autocommit=True)
        self.con.execute(f"DROP SCHEMA IF EXISTS {self.schema} CASCADE")
        self.con.execute(f"CREATE SCHEMA {self.schema}")
        self.con.execute(f"SET search_path = {self.schema}")
        self.con.execute("SET statement_timeout = '20s'")
        self.con.execute(POSTGRES_KILL)

    def execute(self, sql, params=None):
        # (without parameters psycopg reads no placeholders: x % 3 stays)
        return self.con.execute(sql, params)

    def executemany(self, sql, rows):
        with self.con.cursor() as cur:
            cur.executemany(sql.replace("?", "%s"), rows)

    def close(self):
        self.con.execute(f"DROP SCHEMA IF EXISTS {self.schema} CASCADE")
        self.con.close()


def _ch_literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
    return str(value)


class ChConnection:
    """A database of its own in ClickHouse in process (chDB), with the calls
    of a DB-API connection the hunt makes. Values come back as text."""

    databases = 0

    def __init__(self, session):
        self.session = session
        ChConnection.databases += 1
        self.database = f"hunt{ChConnection.databases}"
        self.rows = []
        session.query(f"DROP DATABASE IF EXISTS {self.database}")
        session.query(f"CREATE DATABASE {self.database}")

    def execute(self, sql, params=None):
        assert params is None
        if sql.startswith("CREATE TABLE "):
            # ClickHouse names the engine of every table and the nullability
            # of every column.
            if " AS SELECT " in sql:
                sql = sql.replace(" AS SELECT ", " ENGINE = Memory AS SELECT ", 1)
            else:
                sql = sql.replace("INTEGER", "Nullable(Int32)") + " ENGINE = Memory"
        self.session.query(f"USE {self.database}")
        text = self.session.query(sql, "TabSeparated").bytes().decode()
        self.rows = [tuple(line.split("\t")) for line in text.splitlines()]
        return self

    def executemany(self, sql, rows):
        if rows:
            values = ", ".join("(" + ", ".join(_ch_literal(v) for v in row) + ")" for row in rows)
            self.execute(sql.split(" VALUES ")[0] + " VALUES " + values)

    def fetchall(self):
        return self.rows

    def fetchone(self):
        return self.rows[0]

    def close(self):
        self.session.query(f"DROP DATABASE IF EXISTS {self.database}")


class Engine:
    """One engine the hunt runs on: duckdb, sqlite, postgres (it needs a
    running cluster, as (as_user, socket directory)) or clickhouse (chDB; an
    outer join's missing side reads as NULL, as in the others)."""

    DIALECTS = {"duckdb": None, "sqlite": "sqlite", "postgres": "postgres", "clickhouse": "clickhouse"}

    def __init__(self, name, cluster=None):
        self.name = name
        self.cluster = cluster
        self.dialect = self.DIALECTS[name]
        if name == "duckdb":
            import duckdb
            self.errors = duckdb.Error
        elif name == "postgres":
            import psycopg
            self.errors = psycopg.Error
        elif name == "clickhouse":
            import chdb
            self.errors = chdb.ChdbError
        else:
            self.errors = sqlite3.Error

    def connect(self):
        if self.name == "duckdb":
            import duckdb
            return duckdb_kill(duckdb.connect())
        if self.name == "postgres":
            return PgConnection(self.cluster)
        if self.name == "clickhouse":
            return ChConnection(self.clickhouse_session())
        return sqlite_kill(sqlite3.connect(":memory:"))


    def clickhouse_session(self):
        # chDB keeps one ClickHouse per process: one session serves every
        # connection, each in a database of its own, and is closed with the
        # engine, so that the next session of the process starts empty.
        if getattr(self, "session", None) is None:
            import chdb.session

            self.session = chdb.session.Session()
            self.session.query("SET join_use_nulls = 1")
        return self.session

    def close(self):
        if getattr(self, "session", None) is not None:
            self.session.close()
            self.session = None


def close_connections(opened):
    """Closes each (connection, engine) pair of a module's fixture: the
    connection (a PostgreSQL cluster another fixture stopped first has taken
    it along), then its engine."""
    for con, eng in opened:
        try:
            con.close()
        except Exception:  # noqa: BLE001 (the PostgreSQL cluster may be gone first)
            pass
        eng.close()


class BoolOr:
    """bool_or, which a SQLite host provides for the RELATION UDF rewrite."""

    def __init__(self):
        self.value = None

    def step(self, v):
        if v is not None:
            self.value = bool(self.value) or bool(v)

    def finalize(self):
        return self.value


def load(con, tables, filters=None):
    """The tables, each keeping only the rows that meet its filter."""
    for table in tables:
        holder = ident(table.name + "_all")
        con.execute(f"CREATE TABLE {holder} (id INTEGER, k INTEGER, x INTEGER, y INTEGER)")
        con.executemany(f"INSERT INTO {holder} VALUES (?, ?, ?, ?)", table.rows)
        cond = (filters or {}).get(table.name)
        where = f" WHERE coalesce({cond}, false)" if cond else ""
        con.execute(f"CREATE TABLE {table.sql} AS SELECT * FROM {holder} AS {table.sql}{where}")


def run(con, sql, errors, ordered=False):
    """The rows as texts (sorted unless `ordered`), ("killed",) or ("error",
    message)."""
    try:
        rows = [repr(row) for row in con.execute(sql).fetchall()]
        return ("rows", rows if ordered else sorted(rows))
    except errors as error:
        if is_kill_error(error):
            return ("killed",)
        return ("error", str(error).splitlines()[0][:200])
    except Killed:
        return ("killed",)


def catalog_json(tables):
    return json.dumps({"tables": {t.name: {"columns": COLUMNS} for t in tables}})


def draw_case(seed, engine_name):
    """The schema, data, policy and queries of one seed."""
    rng = random.Random(seed)
    names = rng.sample(TABLE_NAMES, 3)
    tables = [Table(n, draw_rows(rng, rng.randrange(6, 14))) for n in names]
    policy = draw_policy(rng, tables)
    with_catalog = rng.random() < 0.5
    return rng, tables, policy, with_catalog


def fixed_case(engine_name, policy, sql, rows=None, cluster=None):
    """Judges one query under one policy over the fixed tables t and u;
    gives the fault found, "compared", "refused" or None."""
    return fixed_cases(engine_name, [([policy], sql)], rows, cluster)[0]


def fixed_cases(engine_name, cases, rows=None, cluster=None, catalog=False):
    """Judges each (policies, query) case over the fixed tables t and u, on
    one connection; gives the verdicts of fixed_case in order. The policies
    of a case are registered together and judged together: a row is kept
    where it meets every policy over its table. With `catalog` the planner
    knows the tables' columns."""
    import veltrane

    engine = Engine(engine_name, cluster)
    rng = random.Random(11)
    tables = [Table(name, rows or draw_rows(rng, 12)) for name in ("t", "u", "Items")]
    by_name = {t.name: t for t in tables}
    full = engine.connect()
    loaded = {}
    verdicts = []
    try:
        load(full, tables)
        for policy_list, sql in cases:
            policies = [fixed_policy(by_name, p) for p in policy_list]
            sources, row_forms = [], {}
            for each in policies:
                sources += [t for t in each.sources if t not in sources]
                for name, form in each.row_forms.items():
                    row_forms[name] = f"({row_forms[name]}) AND ({form})" if name in row_forms else form
            judged = Policy(sources, policies[0].constraint, policies[0].action, row_forms,
                            any(p.aggregate for p in policies))
            planner = veltrane.PyPlanner()
            planner.register_policy_specs(json.dumps([p.spec() for p in policies]))
            if catalog:
                planner.sync_catalog(catalog_json(tables))
            read = {t.name for t in sources}  # each case reads its sources
            verdicts.append(judge(planner, engine, tables, judged, full, sql, read, loaded))
    finally:
        for con in [full, *loaded.values()]:
            con.close()
        engine.close()
    return verdicts


def fixed_policy(by_name, policy):
    """The Policy of a (sources, constraint, action) triple over the fixed
    tables, its per-row forms read off the constraint."""
    source, constraint, action = policy
    sources = [by_name[name] for name in source.split(",")]
    row_forms = {}
    # over several sources the constraint is "(part) AND (part)", a part a source
    parts = constraint[1:-1].split(") AND (") if len(sources) > 1 else [constraint]
    for table in sources:
        form = next(p for p in parts if p.startswith(table.sql + ".") or f"({table.sql}." in p)
        for agg, row in AGG_CONDITIONS:
            form = form.replace(agg.format(q=table.sql), row.format(q=table.sql))
        row_forms[table.name] = form
    aggregate = any(agg.format(q=t.sql) in constraint for t in sources for agg, _ in AGG_CONDITIONS)
    return Policy(sources, constraint, action, row_forms, aggregate)


def hunt(seed, engine_name, queries=20, known=False, cluster=None):
    """Runs the queries of one seed; gives the faults found, each a dict, and
    counts of compared and refused queries."""
    import veltrane

    engine = Engine(engine_name, cluster)
    rng, tables, policy, with_catalog = draw_case(seed, engine_name)
    variety = random.Random(f"variety-{seed}")
    if engine_name != "clickhouse":  # (the hunt's ClickHouse has no kill function)
        policy = correlated_kill(variety, tables) or policy
    planner = veltrane.PyPlanner()
    try:
        planner.register_policy_specs(json.dumps([policy.spec()]))
    except veltrane.QuorvelRewriteError:
        return [], 0, queries
    # (the catalog comes after the policy: with it, registration refuses the
    # per-row constraints whose columns it cannot tell unique)
    if with_catalog:
        planner.sync_catalog(catalog_json(tables))
    full = engine.connect()
    load(full, tables)
    faults, compared, refused = [], 0, 0
    loaded = {}
    try:
        for _ in range(queries):
            # A policy over several sources holds in the SELECTs that read all
            # of them: its queries are single SELECTs, where that is the whole
            # query.
            gen = QueryGen(rng, tables, engine_name, aggregates=not policy.aggregate,
                           one_scope=len(policy.sources) > 1, known=known, variety=variety)
            if "EXISTS" in policy.constraint:
                gen.variety_limits = 0.5
            sql, read = gen.query(), gen.read
            if len(policy.sources) > 1 and rng.random() < 0.25:
                sql, read = spanning_set_operation(rng, tables, engine_name, policy) or (sql, read)
            fault = judge(planner, engine, tables, policy, full, sql, read, loaded)
            if fault == "refused":
                refused += 1
            elif fault == "compared":
                compared += 1
            elif fault is not None:
                fault.update(seed=seed, engine=engine_name, policy=repr(policy), sql=sql)
                faults.append(fault)
    finally:
        for con in [full, *loaded.values()]:
            con.close()
        engine.close()
    return faults, compared, refused


# The row limits of a query's end, as the tests write them, and the limit of
# the window a KILL judges under each: the first OFFSET + LIMIT rows.
# A limit of no rows shows none and reads none: it judges none.
WINDOW_FORMS = [
    (re.compile(r" LIMIT (\d+) OFFSET (\d+)( WITH TIES)?$"), lambda n, m: f" LIMIT {n + m if n else 0}"),
    (re.compile(r" LIMIT (\d+), (\d+)( WITH TIES)?$"), lambda m, n: f" LIMIT {n + m if n else 0}"),
    (re.compile(r" OFFSET (\d+) ROWS FETCH FIRST (\d+) ROWS( ONLY| WITH TIES)$"),
     lambda m, n: f" FETCH FIRST {n + m if n else 0} ROWS"),
]


def kill_window(sql):
    """The query limited to the rows a KILL judges: the rows its OFFSET skips
    and those it returns (WITH TIES kept). A limit inside the query, which
    KILL checks where its table is read, stays."""
    for form, window in WINDOW_FORMS:
        match = form.search(sql)
        if match:
            ties = match.group(3) or ""
            return sql[:match.start()] + window(int(match.group(1)), int(match.group(2))) + ties + sql[match.end():]
    return sql


def correlated_kill(variety, tables):
    """Now and then, in place of the seed's policy, a KILL whose constraint
    reads another table through a correlated subquery; that table comes first
    in `tables`, so that a filtered copy is made against it."""
    if variety.random() >= 0.2:
        return None
    other, table = tables[0], variety.choice(tables[1:])
    cond = (f"NOT EXISTS (SELECT 1 FROM {other.sql} AS s WHERE s.id = {table.sql}.id AND "
            f"s.x > {variety.randrange(4, 8)})")
    return Policy([table], cond, "KILL", {table.name: cond}, False)


def spanning_set_operation(rng, tables, engine_name, policy):
    """A set operation of two SELECTs that each read every source of the
    policy (so it holds in both), and the tables it reads; None when the
    draws do not get there."""
    width = rng.choice([1, 2])
    sides = []
    for _ in range(2):
        for _ in range(10):
            gen = QueryGen(rng, tables, engine_name, aggregates=not policy.aggregate, one_scope=True)
            body, _ = gen.select(0, width, top=True, branch=True)
            if all(t.name in gen.read for t in policy.sources):
                sides.append(body)
                break
    if len(sides) < 2:
        return None
    op = rng.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
    return f"{sides[0]} {op} {sides[1]}", {t.name for t in policy.sources}


def assert_seeds_pass(run_seed, seeds, per_seed, share):
    """Runs `run_seed(seed)` (a hunt giving faults, compared, refused) for
    every seed: no fault, and more than `share` of the `per_seed` cases of
    each seed compared."""
    faults, compared = [], 0
    for seed in seeds:
        found, c, _ = run_seed(seed)
        faults += found
        compared += c
    assert not faults, faults[:3]
    assert compared > len(seeds) * per_seed * share


def judge(planner, engine, tables, policy, full, sql, read, loaded=None):
    import veltrane

    base = run(full, sql, engine.errors)
    if base[0] != "rows":
        return None  # the engine does not run the query as written
    applies = all(t.name in read for t in policy.sources)
    filters = {name: form for name, form in policy.row_forms.items()} if applies else {}
    # the filtered copies, made once per filter set
    loaded = {} if loaded is None else loaded
    key = tuple(sorted(filters.items()))
    if key not in loaded:
        loaded[key] = engine.connect()
        load(loaded[key], tables, filters)
    passing = loaded[key]
    want = run(passing, sql, engine.errors)
    if want[0] != "rows":
        return None
    try:
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
    except veltrane.QuorvelRewriteError:
        return "refused"
    got = run(full, rewritten, engine.errors)
    if got[0] == "error":
        return {"fault": "rewrite does not run", "rewritten": rewritten, "got": got}
    if policy.action == "REMOVE":
        if got == want:
            return "compared"
        kind = "policy unapplied" if got == base and base != want else "wrong rows"
        return {"fault": kind, "rewritten": rewritten, "got": got[1][:6], "want": want[1][:6]}
    # KILL
    if got[0] == "killed":
        violating = any(f for f in filters) and any(
            full.execute(f"SELECT count(*) FROM {ident(t)} AS {ident(t)} WHERE coalesce({f}, false) = false"
                         ).fetchone()[0] for t, f in filters.items())
        if violating or not applies:
            # (a kill with the policy not applying counts as over-eager, not unsafe)
            return "compared"
        return {"fault": "killed without a violating row", "rewritten": rewritten}
    if got != base:
        return {"fault": "wrong rows under KILL", "rewritten": rewritten, "got": got[1][:6], "want": base[1][:6]}
    if base != want:
        return {"fault": "policy unapplied (no kill)", "rewritten": rewritten}
    return "compared"


# ---- writes

SINK = "sink"


def draw_write(rng, gen, tables, source_tables):
    """An INSERT ... SELECT into the sink table or into the policed table, a
    MERGE from a drawn query (MATCHED UPDATE or DELETE, NOT MATCHED INSERT),
    or an UPDATE of one table whose SET and WHERE read what the generator
    draws (subqueries included), with or without FROM; gives the statement
    and the table it writes (None, None for a write the engine gives no
    sound meaning to)."""
    policed = source_tables[0]
    r = rng.random()
    if r < 0.25:
        body, _ = gen.select(1, 3, top=True)
        return f"INSERT INTO {SINK} {body}", SINK
    if r < 0.4:
        # into the policed table, from a query that may read it
        body, _ = gen.select(1, 4, top=True)
        gen.read.add(policed.name)
        return f"INSERT INTO {policed.sql} {body}", policed.name
    if rng.random() < 0.3 and gen.engine != "sqlite" and gen.aggregates:
        # MERGE into any table, from a query that may read the policed one
        # (SQLite has no MERGE)
        target = rng.choice(tables)
        body, _ = gen.select(1, 2, top=True)
        gen.read.add(target.name)
        matched = rng.choice([f"UPDATE SET x = s.o1, y = {target.sql}.y + 1", "UPDATE SET k = s.o1", "DELETE"])
        inserted = "INSERT (id, k, x, y) VALUES (s.o0 + 100, s.o1, s.o1, 7)"
        # one source row per key: a target row matched twice is updated by
        # whichever row comes last (a grouping the generator keeps away from
        # aggregate policies, which judge groups)
        body = f"SELECT b.o0, max(b.o1) AS o1 FROM ({body}) AS b GROUP BY b.o0"
        return (f"MERGE INTO {target.sql} USING ({body}) AS s ON {target.sql}.id = s.o0 "
                f"WHEN MATCHED THEN {matched} WHEN NOT MATCHED THEN {inserted}"), target.name
    target = rng.choice(tables)
    rels = [Rel(target.sql, COLUMNS)]
    sets = {column: gen.value(rels) for column in rng.sample(["k", "x", "y"], rng.choice([1, 1, 2]))}
    where = f" WHERE {gen.condition(rels, 1)}" if rng.random() < 0.8 else ""
    from_ = ""
    if rng.random() < 0.3 and gen.aggregates:
        # FROM a drawn query, one row per key
        body, _ = gen.select(1, 2, top=True)
        from_ = f" FROM (SELECT b.o0, max(b.o1) AS o1 FROM ({body}) AS b GROUP BY b.o0) AS f"
        sets["x"] = "f.o1"
        where = f" WHERE {target.sql}.id = f.o0" + (f" AND {where[7:]}" if where else "")
    # SQLite's subqueries see the rows the UPDATE has already changed (the
    # others see the table as it was): no oracle holds there.
    self_reading = target.name in gen.read
    gen.read.add(target.name)
    if self_reading and gen.engine == "sqlite":
        return None, None
    assigned = ", ".join(f"{column} = {value}" for column, value in sets.items())
    return f"UPDATE {target.sql} SET {assigned}{from_}{where}", target.name


def kept_as_written(before, after):
    """The rows of the policed table a REMOVE write must leave over the
    passing rows (`before` and `after` the write, each row with whether it
    passes): the write's rows, each row it changed or added that then fails
    put back as it was (an added one dropped). Rows are matched by id."""
    old = Counter(row for row, _ in before)
    new = Counter(row for row, _ in after)
    came, gone = new - old, old - new
    failing = {row for row, ok in after if row in came and not ok}
    reverted = {row[0] for row in failing}
    kept = new - Counter({row: n for row, n in came.items() if row in failing})
    kept += Counter({row: n for row, n in gone.items() if row[0] in reverted})
    return list(kept.elements())


def written_rows(con, table, errors):
    return run(con, f"SELECT * FROM {ident(table)}", errors)


def attempt(con, sql, errors):
    """Runs a write: ("done",), ("killed",) or ("error", message)."""
    try:
        con.execute(sql)
        return ("done",)
    except errors as error:
        if is_kill_error(error):
            return ("killed",)
        return ("error", str(error).splitlines()[0][:200])
    except Killed:
        return ("killed",)


def rows_with_checks(con, table, form):
    """The rows of the table, each with whether it passes `form`."""
    found = con.execute(f"SELECT id, k, x, y, coalesce({form}, false) FROM {table.sql} AS {table.sql}").fetchall()
    return [(tuple(r[:4]), bool(r[4])) for r in found]


def write_hunt(seed, engine_name, writes=10, cluster=None):
    """Runs random writes under the policy of one seed. REMOVE: the table a
    rewritten write leaves over all the data is the one the original leaves
    over the data without the policy's violating rows, with the written
    table's own violating rows as they were, and without any row the write
    changed or added that fails afterwards (that row is left as it was).
    KILL: the write stops exactly when a row it changes or adds fails
    afterwards or a row it changes failed before, and does what the original
    does otherwise. Gives the faults found and the counts of compared and
    refused writes."""
    import veltrane

    engine = Engine(engine_name, cluster)
    rng, tables, policy, with_catalog = draw_case(seed, engine_name)
    if len(policy.sources) > 1:
        return [], 0, 0
    planner = veltrane.PyPlanner()
    try:
        planner.register_policy_specs(json.dumps([policy.spec()]))
    except veltrane.QuorvelRewriteError:
        return [], 0, writes
    if with_catalog:
        catalog = json.loads(catalog_json(tables))
        catalog["tables"][SINK] = {"columns": ["a", "b", "c"]}
        planner.sync_catalog(json.dumps(catalog))
    source = policy.sources[0]
    form = policy.row_forms[source.name]
    faults, compared, refused = [], 0, 0
    for _ in range(writes):
        gen = QueryGen(rng, tables, engine_name, aggregates=not policy.aggregate)
        if policy.action == "KILL":
            # over KILL, reads of the policed table kill by themselves: the
            # writes read only the other tables
            gen.tables = [t for t in tables if t is not source]
        sql, written = draw_write(rng, gen, tables, policy.sources)
        if sql is None or (policy.action == "KILL" and written != source.name):
            continue
        try:
            rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        except veltrane.QuorvelRewriteError:
            refused += 1
            continue
        judged = judge_kill_write if policy.action == "KILL" else judge_remove_write
        fault = judged(engine, tables, source, form, sql, rewritten, written, source.name in gen.read)
        if fault is None:
            continue
        if fault == "compared":
            compared += 1
        else:
            fault.update(seed=seed, engine=engine_name, policy=repr(policy), sql=sql, rewritten=rewritten)
            faults.append(fault)
    return faults, compared, refused


def connections(engine, tables, filter_sets):
    out = []
    for filters in filter_sets:
        con = engine.connect()
        out.append(con)
        load(con, tables, filters)
        con.execute(f"CREATE TABLE {SINK} (a INTEGER, b INTEGER, c INTEGER)")
    return out


def judge_remove_write(engine, tables, source, form, sql, rewritten, written, applies):
    cons = connections(engine, tables, (None, {source.name: form} if applies else None))
    full, passing = cons
    try:
        before = rows_with_checks(passing, source, form) if written == source.name else None
        try:
            passing.execute(sql)
        except engine.errors:
            return None  # the engine does not run the write as written
        want = written_rows(passing, written, engine.errors)
        if written == source.name:
            after = rows_with_checks(passing, source, form)
            kept = kept_as_written(before, after)
            failing = run(full, f"SELECT * FROM {source.sql} AS {source.sql} WHERE NOT coalesce({form}, false)",
                          engine.errors)
            want = ("rows", sorted([repr(r) for r in kept] + failing[1]))
        try:
            full.execute(rewritten)
        except engine.errors as error:
            return {"fault": "rewrite does not run", "error": str(error).splitlines()[0][:200]}
        got = written_rows(full, written, engine.errors)
        if got != want:
            return {"fault": "wrong written rows", "got": got[1][:6], "want": want[1][:6]}
        return "compared"
    finally:
        for con in cons:
            con.close()


def judge_kill_write(engine, tables, source, form, sql, rewritten, written, applies):
    full, plain = connections(engine, tables, (None, None))
    try:
        before = rows_with_checks(plain, source, form)
        try:
            plain.execute(sql)
        except engine.errors:
            return None
        after = rows_with_checks(plain, source, form)
        old, new = Counter(before), Counter(after)
        # (a row set to the values it had is touched unseen: such a draw is
        # not judged)
        fails = any(not ok for _, ok in old - new) or any(not ok for _, ok in new - old)
        outcome = attempt(full, rewritten, engine.errors)
        if outcome[0] == "error":
            return {"fault": "rewrite does not run", "error": outcome[1]}
        if outcome[0] == "killed":
            if fails:
                return "compared"
            if sql.startswith("UPDATE"):
                return None  # maybe a row touched without a change
            return {"fault": "killed without a failing row"}
        if fails:
            return {"fault": "policy unapplied (no kill)"}
        got = written_rows(full, written, engine.errors)
        want = written_rows(plain, written, engine.errors)
        if got != want:
            return {"fault": "wrong written rows under KILL", "got": got[1][:6], "want": want[1][:6]}
        return "compared"
    finally:
        full.close()
        plain.close()


# ---- equivalent forms

def form_hunt(seed, engine_name, queries=12, cluster=None, partial=False):
    """Runs the queries of one seed in their flat, CTE and wrapped forms, and
    the CTE form wrapped (equivalent_forms.py), under the seed's policy (over
    one source or several): the four get one verdict
    and, rewritten, one outcome (rows, or stopped by the kill). Gives the
    faults found, counts of compared and refused queries. With `partial`,
    under the partial push."""
    import veltrane
    from equivalent_forms import forms, verdicts

    rng, tables, policy, with_catalog = draw_case(seed, engine_name)
    if engine_name == "clickhouse" and policy.action == "KILL":
        return [], 0, 0  # (the hunt's ClickHouse has no kill function)
    engine = Engine(engine_name, cluster)
    variety = random.Random(f"forms-{seed}")
    planner = veltrane.PyPlanner()
    try:
        planner.register_policy_specs(json.dumps([policy.spec()]))
    except veltrane.QuorvelRewriteError:
        return [], 0, queries
    if with_catalog:
        planner.sync_catalog(catalog_json(tables))
    full = engine.connect()
    load(full, tables)
    names = {t.name.lower() for t in tables if t.sql == t.name}
    faults, compared, refused = [], 0, 0
    try:
        for _ in range(queries):
            gen = QueryGen(rng, tables, engine_name, aggregates=not policy.aggregate,
                           one_scope=len(policy.sources) > 1, variety=variety)
            sql = gen.query()
            if run(full, sql, engine.errors)[0] != "rows":
                continue  # the engine does not run the query as written
            try:
                statements = forms(sql, names, engine.dialect or "duckdb", both=True)
            except Exception:  # sqlglot does not read it
                continue
            got = verdicts(planner, statements, engine.dialect, use_partial_push=partial)
            kinds = {name: v[0] for name, v in got.items()}
            fault = None
            if len(set(kinds.values())) != 1:
                fault = {"fault": "forms get different verdicts", "verdicts": got}
            elif kinds["flat"] == "refused":
                refused += 1
                continue
            else:
                outcomes = {name: run(full, v[1], engine.errors) for name, v in got.items()}
                # A KILL checks every row a CTE or derived table reads, which
                # the flat form may not read at all (a join drops it first):
                # a nested form may stop where the flat one returns rows.
                if policy.action == "KILL":
                    outcomes = {name: outcomes["flat"] if o == ("killed",) else o for name, o in outcomes.items()}
                if len(set(map(repr, outcomes.values()))) != 1:
                    fault = {"fault": "forms give different rows", "verdicts": got, "outcomes": outcomes}
            if fault is None:
                compared += 1
                continue
            fault.update(seed=seed, engine=engine_name, policy=repr(policy), sql=sql)
            faults.append(fault)
    finally:
        full.close()
        engine.close()
    return faults, compared, refused
