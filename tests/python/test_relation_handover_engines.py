"""Aggregate policies through every relation that stands between a read of
the policed table and the SELECT that groups its rows, on DuckDB, SQLite,
PostgreSQL and ClickHouse (chDB).

A random tester draws those relations from a table of relation kinds
(`KINDS`: one generator per kind), composes them two and three deep over a
read of `orders` and puts a grouping SELECT on top (with the user's own
HAVING, ORDER BY ... LIMIT ... OFFSET, window functions, or wrapped in a
derived table or CTE). Each statement runs under a REMOVE and a KILL policy
and is judged by what the relations do to the policed rows:

- hands them on (derived tables, CTEs, nested WITH, joins that filter,
  UNION ALL branches that split the table): the groups of the grouping
  SELECT, over the policed rows each one holds, decide;
- mixes in rows of other relations (a constant, VALUES or another table's
  branch of a UNION ALL): refused, or the policed rows a group holds
  decide, and what the others add neither rescues nor reveals a failing
  group;
- repeats them (a self UNION ALL, CROSS JOIN, a table function, ARRAY JOIN,
  LATERAL): refused, judged over the repeated rows as a join that repeats
  rows is, or (for a constraint rows that each pass cannot break) checked
  per row;
- pads them (an outer join that may null-extend the table): refused under a
  count of rows and on ClickHouse, judged over the groups otherwise (a
  group of padding alone fails, as it does in the grouping SELECT itself);
- groups, limits, numbers, samples, deduplicates, fills or recurses them,
  the SELECT above grouping them again: checked per row (a grouping relation
  over its own groups) where the constraint is one that rows which each
  pass cannot break, refused for every other.

Each judgement (a "model" below) gives the policed rows to take out of a
copy of the data (a failing group's rows, or the rows failing the per-row
form); then

- REMOVE: the rewritten statement's rows are the original's over that copy
  (rows that other relations add to a failing group stay; an ungrouped
  SELECT whose one group fails may give no row);
- pairs: the rewritten statement gives the same rows over the data and over
  the copy, which differ only in rows the policy hides;
- KILL: the statement stops exactly when a group it returns fails (or one
  its OFFSET skips; never one its HAVING, its LIMIT or a LIMIT above it
  drops), and over the copy it never stops and returns the original's rows;
  a check per row may stop at any failing row read, and must at one that
  reaches a group returned;
- a refusal is right only where every model refuses; `MUST_REFUSE` lists
  the shapes that must be refused.

VELTRANE_HANDOVER_CASES (default 40) sets the random statements per engine,
VELTRANE_HANDOVER_SEED the seed."""

import glob
import importlib.util
import json
import os
import random
import re
from dataclasses import dataclass, replace

import pytest

from engines import is_kill_error
from policy_hunt import Engine, close_connections

veltrane = pytest.importorskip("veltrane")

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
CASES = int(os.environ.get("VELTRANE_HANDOVER_CASES", "40"))
SEED = os.environ.get("VELTRANE_HANDOVER_SEED", "54")
IN_CI = os.environ.get("CI", "").strip().lower() in ("1", "true", "yes")

# Groups by customer: a (5 rows, 150), b (200 and -150: 50), c (60, 70,
# NULL), d (one of 500), e (-5, 5, 0, 120), h (150 and -100: its 150 passes
# `amount > 100` alone, the group fails `sum > 100`), g (90, 95), k (250, 200).
ORDERS = [(1, "a", "EU", 10), (2, "a", "US", 20), (3, "a", "EU", 30), (4, "a", "EU", 40), (5, "a", "US", 50),
          (6, "b", "EU", 200), (7, "b", "EU", -150), (8, "c", "US", 60), (9, "c", "US", 70), (10, "c", "EU", None),
          (11, "d", "EU", 500), (12, "e", "US", -5), (13, "e", "EU", 5), (14, "e", "US", 0), (15, "e", "EU", 120),
          (16, "h", "EU", 150), (17, "h", "US", -100), (18, "g", "US", 90), (19, "g", "US", 95),
          (20, "k", "EU", 250), (21, "k", "US", 200)]
OTHER = [(100, "h", "EU", 1), (101, "z", "US", 7), (102, "a", "EU", 3)]
CUSTOMERS = [("a", 1), ("b", 2), ("c", 1), ("d", 2), ("e", 1), ("g", 3), ("k", 2), ("q", 3)]  # no h; q has no order
COLUMNS = "id, customer, region, amount"
CATALOG = {"tables": {"orders": {"columns": COLUMNS.split(", ")}, "other": {"columns": COLUMNS.split(", ")},
                      "customers": {"columns": ["cname", "tier"]}, "two": {"columns": ["k"]},
                      "sink": {"columns": ["customer", "s"]}}}

# constraint: its per-row form where rows that each pass it make up groups
# that pass it too (None: any other constraint, refused where a SELECT
# groups such rows again)
CONSTRAINTS = {
    "sum(orders.amount) > 100": "orders.amount > 100",
    "count(*) >= 2": "1 >= 2",
    "count(orders.amount) >= 2": "1 >= 2",
    "min(orders.amount) > 5": "orders.amount > 5",
    "max(orders.amount) < 400": "orders.amount < 400",
    "sum(orders.amount) > 100 AND count(*) >= 2": "orders.amount > 100 AND 1 >= 2",
    "count(*) <= 2": None,
    "sum(orders.amount) < 300": None,
    "avg(orders.amount) > 60": None,
    "sum(orders.amount) > 100 OR count(*) >= 3": None,
}


def counts_rows(constraint):
    return "count(*)" in constraint


# ---- relations

@dataclass
class Rel:
    """A FROM item whose rows have the columns id, customer, region, amount,
    with what it does to the policed rows."""
    sql: str
    reach: str                  # a SELECT over the tables: the policed rows as they come out of it
    ctes: tuple = ()            # WITH entries of the statement it needs
    effect: str = "hands_on"    # of the one relation on the way that does more than hand rows on
    below: str = ""             # for a grouping, limiting, ... relation: the policed rows it reads
    base: bool = False
    kinds: tuple = ()           # the relation kinds it was made of, from the read up
    withheld: bool = False      # read by TABLE, which keeps the policy in the CTE's body


class Draw:
    """The random choices of one statement, and fresh names."""

    def __init__(self, rng, engine_name, shapes=None):
        self.rng, self.engine, self.n = rng, engine_name, 0
        # the choices of the shapes drawn inside a kind (trees of UNION ALL,
        # calls and their clauses, names): a stream of their own, so that
        # the kinds drawn stay those of the seed
        self.shapes = shapes or random.Random(f"{engine_name}-shapes")

    def name(self, stem):
        self.n += 1
        return f"{stem}{self.n}"

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, options):
        return self.rng.choice(options)

    def shape_chance(self, p):
        return self.shapes.random() < p

    def shape_pick(self, options):
        return self.shapes.choice(options)


FILTERS = ["id <> 3", "amount IS NOT NULL OR id = 10", "customer <> 'e'", "region = 'EU' OR amount > 60"]


def filtered(reach, condition):
    return f"SELECT * FROM ({reach}) r WHERE {condition}" if condition else reach


def select_of(d, rel, where=True):
    """A SELECT that hands on the rows of `rel` (maybe filtering them), and
    the filter."""
    items = ["*", COLUMNS, "amount, region, customer, id"]
    if d.engine == "duckdb":
        items += ["* EXCLUDE (region), region", "* REPLACE (amount AS amount)"]
    if d.engine == "clickhouse":
        items += ["* EXCEPT (region), region", "* REPLACE (amount AS amount)"]
    condition = d.pick(FILTERS) if where and d.chance(0.4) else ""
    return f"SELECT {d.pick(items)} FROM {rel.sql}{' WHERE ' + condition if condition else ''}", condition


def derived(d, sql):
    """A derived table over `sql`, without an alias where the engine takes one."""
    if d.engine != "postgres" and d.chance(0.35):
        return f"({sql})"
    return f"({sql}) AS {d.name('t')}"


def handed_on(rel, sql, condition, ctes=None):
    return replace(rel, sql=sql, reach=filtered(rel.reach, condition), ctes=rel.ctes if ctes is None else ctes,
                   base=False)


def base_table(d, rel):
    return None  # (the read every statement starts from: see `start`)


def start(d):
    return Rel(d.pick(["orders", "orders AS o", "orders o"]), f"SELECT {COLUMNS} FROM orders", base=True)


RENAMED = f"SELECT id AS i, customer AS who, region AS r, amount AS a FROM {{rel}}"


def derived_table(d, rel):
    if d.engine in ("duckdb", "postgres") and d.chance(0.25):
        # a column list on the alias names the columns again
        return handed_on(rel, f"({RENAMED.format(rel=rel.sql)}) AS {d.name('t')}({COLUMNS})", "")
    sql, condition = select_of(d, rel)
    made = derived(d, sql)
    if d.shape_chance(0.15):
        # a name the rewrite gives relations of its own, here the user's
        made = f"({sql}) AS {d.shape_pick(['in_subquery', 'IN_SUBQUERY', 'exists_subquery'])}"
    return handed_on(rel, made, condition)


def cte_read(d, rel):
    sql, condition = select_of(d, rel)
    # a CTE named like the table it reads (SQLite would read its own name there)
    if rel.base and d.engine != "sqlite" and d.chance(0.5):
        return handed_on(rel, "orders", "", rel.ctes + ("orders AS (SELECT * FROM orders)",))
    name = d.name("c")
    if d.engine != "clickhouse" and d.chance(0.25):
        # a column list on the CTE, in the order of the body's columns or naming them again
        listed, sql, condition = d.pick([("amount, region, customer, id", f"SELECT amount, region, customer, id "
                                          f"FROM {rel.sql}", ""), (COLUMNS, RENAMED.format(rel=rel.sql), "")])
        name = f"{name}({listed})"
    return handed_on(rel, name.split("(")[0] if d.chance(0.6) else f"{name.split('(')[0]} AS {d.name('r')}",
                     condition, rel.ctes + (f"{name} AS ({sql})",))


def nested_with(d, rel):
    sql, condition = select_of(d, rel)
    x = d.name("x")
    body = f"WITH {x} AS ({sql}) SELECT * FROM {x}"
    if d.chance(0.5):
        return handed_on(rel, derived(d, body), condition)
    name = d.name("c")
    return handed_on(rel, name, condition, rel.ctes + (f"{name} AS ({body})",))


def union_form(d, rel, first, second, effect, reach):
    """`first UNION ALL second` as a derived table or a CTE's body."""
    union = f"{first} UNION ALL {second}"
    if d.chance(0.5):
        return replace(rel, sql=derived(d, union), reach=reach, effect=effect, base=False)
    name = d.name("u")
    return replace(rel, sql=name, reach=reach, effect=effect, base=False, ctes=rel.ctes + (f"{name} AS ({union})",))


def union_all(d, rel):
    """UNION ALL of the rows split in two branches (or three, in a tree
    parenthesised on the left or the right), or of the rows twice."""
    first = f"SELECT {COLUMNS} FROM {rel.sql}"
    split = d.chance(0.6)
    if d.engine != "sqlite" and d.shape_chance(0.3):
        parts = [first + f" WHERE id % 3 = {k}" for k in range(3)]
        left, right = d.shape_pick([(f"({parts[0]} UNION ALL {parts[1]})", parts[2]),
                              (parts[0], f"({parts[1]} UNION ALL {parts[2]})"),
                              (f"({parts[0]})", f"(({parts[1]}) UNION ALL {parts[2]})")])
        return union_form(d, rel, left, right, rel.effect, rel.reach)
    if split:
        return union_form(d, rel, first + " WHERE id % 2 = 0", first + " WHERE id % 2 = 1", rel.effect, rel.reach)
    return union_form(d, rel, first, first, "repeats", f"{rel.reach} UNION ALL {rel.reach}")


def mixing(branch):
    """UNION ALL with a branch of a constant row or of another table, maybe
    inside parentheses beside a branch of no rows, or reading the policed
    table only in an expression's subquery."""
    def make(d, rel):
        second = "SELECT 0, 'h', 'EU', 1" if branch == "constant" else f"SELECT {COLUMNS} FROM other"
        if d.shape_chance(0.3):
            second = d.shape_pick({"constant": ["SELECT 0, 'h', 'EU', (SELECT max(amount) FROM orders)"],
                             "other": [f"SELECT {COLUMNS} FROM other WHERE EXISTS (SELECT 1 FROM orders)",
                                       f"SELECT {COLUMNS} FROM other WHERE customer IN "
                                       "(SELECT customer FROM orders)"]}[branch])
        if d.engine != "sqlite" and d.shape_chance(0.3):
            second = f"(SELECT {COLUMNS} FROM orders WHERE 1 = 0 UNION ALL {second})"
        return union_form(d, rel, f"SELECT {COLUMNS} FROM {rel.sql}", second, "mixes", rel.reach)
    return make


def values(d, rel):
    first = f"SELECT {COLUMNS} FROM {rel.sql}"
    second = {"sqlite": "VALUES (0, 'z', 'US', 7), (0, 'h', 'EU', 2)",
              "clickhouse": "SELECT * FROM values('id Int32, customer String, region String, amount Int32', "
                            "(0, 'z', 'US', 7), (0, 'h', 'EU', 2))"}.get(
        d.engine, f"SELECT * FROM (VALUES (0, 'z', 'US', 7), (0, 'h', 'EU', 2)) AS {d.name('v')}({COLUMNS})")
    return union_form(d, rel, first, second, "mixes", rel.reach)


def breaking(rel, sql, effect, top):
    """A relation that groups, limits, numbers, samples or deduplicates the
    rows it reads, `top` being the policed rows it gives."""
    return replace(rel, sql=sql, effect=effect, below=rel.reach, reach=top, base=False)


def set_operation(keyword):
    def make(d, rel):
        if keyword == "UNION" and d.engine == "clickhouse":
            word = "UNION DISTINCT"
        else:
            word = keyword
        first = f"SELECT {COLUMNS} FROM {rel.sql}"
        second = first if keyword == "INTERSECT" else first + " WHERE id < 0"
        return breaking(rel, derived(d, f"{first} {word} {second}"), "deduplicates", rel.reach)
    return make


def limit(d, rel):
    count, offset = d.pick([(12, 0), (30, 0), (15, 2)])
    tail = f" ORDER BY id LIMIT {count}" + (f" OFFSET {offset}" if offset else "")
    return breaking(rel, derived(d, f"SELECT {COLUMNS} FROM {rel.sql}{tail}"), "limits",
                    f"SELECT * FROM ({rel.reach}) r{tail}")


def withholding(effect, forms):
    """A SELECT of the rows with a clause that keeps some back, or adds rows:
    its form by engine ("*": any)."""
    def make(d, rel):
        form = forms.get(d.engine, forms.get("*"))
        if form is None:
            return None
        return breaking(rel, derived(d, form.format(columns=COLUMNS, rel=rel.sql)), effect, rel.reach)
    return make


DISTINCT_ON = "SELECT DISTINCT ON (id) {columns} FROM {rel} ORDER BY id"
distinct = withholding("deduplicates", {"*": "SELECT DISTINCT {columns} FROM {rel}"})
distinct_on = withholding("deduplicates", {"duckdb": DISTINCT_ON, "postgres": DISTINCT_ON})
qualify = withholding("numbers", {"duckdb": "SELECT {columns} FROM {rel} QUALIFY row_number() OVER (ORDER BY id) > 0"})
limit_by = withholding("limits", {"clickhouse": "SELECT {columns} FROM {rel} ORDER BY id LIMIT 10 BY customer"})
with_fill = withholding("fills", {"clickhouse": "SELECT {columns} FROM {rel} ORDER BY id WITH FILL FROM 0 TO 25"})
sample = withholding("samples", {"duckdb": "SELECT {columns} FROM {rel} USING SAMPLE 100 PERCENT (bernoulli)"})


def window(d, rel):
    over = d.pick(["row_number() OVER (ORDER BY id)", "sum(amount) OVER (PARTITION BY customer)"])
    return breaking(rel, derived(d, f"SELECT {COLUMNS}, {over} AS w FROM {rel.sql}"), "numbers", rel.reach)


def grouping(d, rel):
    """A grouping derived table (or CTE) that the SELECT above groups again."""
    sql = (f"SELECT customer, region, min(id) AS id, sum(amount) AS amount FROM {rel.sql} "
           f"GROUP BY customer, region")
    return breaking(rel, derived(d, sql), "groups", rel.reach)


def operand(d, rel):
    """`rel` as a join's operand: a derived table there needs an alias."""
    unaliased = rel.sql.endswith(")") and not re.search(r"\) AS \w+\([^()]*\)$", rel.sql)
    return f"{rel.sql} AS {d.name('j')}" if unaliased else rel.sql


def join_of(joined, items=COLUMNS):
    return f"SELECT {items} FROM {joined}"


def inner_join(d, rel):
    sql = join_of(f"{operand(d, rel)} JOIN customers ON cname = customer")
    return handed_on(rel, derived(d, sql), "customer IN (SELECT cname FROM customers)")


def outer_join(side):
    """LEFT, RIGHT or FULL join with `customers`, the policed rows on the
    kept side (handed on) or on the side it pads."""
    def make(d, rel):
        padded, item = side == "FULL" or d.chance(0.5), operand(d, rel)
        left, right = (("customers", item) if side == "LEFT" else (item, "customers")) if padded else \
            ((item, "customers") if side == "LEFT" else ("customers", item))
        items = f"id, coalesce(customer, cname) AS customer, region, amount" if padded else COLUMNS
        sql = join_of(f"{left} {side} JOIN {right} ON cname = customer", items)
        if not padded:
            return handed_on(rel, derived(d, sql), "")
        kept = rel.reach if side == "FULL" else filtered(rel.reach, "customer IN (SELECT cname FROM customers)")
        return replace(rel, sql=derived(d, sql), reach=kept, effect="pads", base=False)
    return make


def cross_join(d, rel):
    return repeating(rel, derived(d, join_of(f"{operand(d, rel)} CROSS JOIN two")))


def table_function(d, rel):
    call = {"duckdb": "range(2) AS f(fn)", "postgres": "generate_series(1, 2) AS f(fn)",
            "clickhouse": "numbers(2) AS f"}.get(d.engine)
    if not call:
        return None
    return repeating(rel, derived(d, join_of(f"{operand(d, rel)} CROSS JOIN {call}")))


def lateral_join(join, on=""):
    """A lateral subquery of one row per row (CROSS JOIN LATERAL, LEFT JOIN LATERAL ... ON true)."""
    def make(d, rel):
        if d.engine not in ("duckdb", "postgres"):
            return None
        inner = d.name("l")
        sql = f"SELECT {inner}.* FROM (SELECT {COLUMNS} FROM {rel.sql}) AS {inner} {join} LATERAL " \
              f"(SELECT {inner}.id AS lk) AS {d.name('m')}{on}"
        return repeating(rel, derived(d, sql), 1)
    return make


def array_join(d, rel):
    if d.engine != "clickhouse":
        return None
    return repeating(rel, derived(d, join_of(f"{operand(d, rel)} ARRAY JOIN [1, 2] AS ak")))


def semi_anti(kind):
    def make(d, rel):
        word = {"duckdb": f"{kind} JOIN", "clickhouse": f"LEFT {kind} JOIN"}.get(d.engine)
        if not word:
            return None
        sql = join_of(f"{operand(d, rel)} {word} customers ON cname = customer")
        keep = "IN" if kind == "SEMI" else "NOT IN"
        return handed_on(rel, derived(d, sql), f"customer {keep} (SELECT cname FROM customers)")
    return make


def where(d, rel):
    condition = d.pick(FILTERS)
    return handed_on(rel, derived(d, f"SELECT {COLUMNS} FROM {rel.sql} WHERE {condition}"), condition)


def select(d, rel):
    """A SELECT with items of its own beside the handed-on columns."""
    return handed_on(rel, derived(d, f"SELECT {COLUMNS}, 1 AS one, id + 1 AS next FROM {rel.sql}"), "")


def nested_query(d, rel):
    if d.engine == "postgres":
        return handed_on(rel, f"((SELECT {COLUMNS} FROM {rel.sql})) AS {d.name('t')}", "")
    return handed_on(rel, derived(d, f"(SELECT {COLUMNS} FROM {rel.sql})"), "")


def nested_join(d, rel):
    if d.engine == "clickhouse":
        return None
    return handed_on(rel, derived(d, join_of(f"({operand(d, rel)} JOIN customers ON cname = customer)")),
                     "customer IN (SELECT cname FROM customers)")


def table_body(d, rel):
    """TABLE over a CTE (which keeps the policy in the CTE's body)."""
    if d.engine not in ("duckdb", "postgres"):
        return None
    name = d.name("c")
    sql, condition = select_of(d, rel)
    made = handed_on(rel, f"(TABLE {name}) AS {d.name('t')}", condition, rel.ctes + (f"{name} AS ({sql})",))
    return replace(made, withheld=True)


def recursive_with(d, rel):
    if any(cte.startswith("orders AS") for cte in rel.ctes):
        return None  # (under RECURSIVE a CTE named like the table would read itself)
    name = d.name("w")
    body = f"SELECT {COLUMNS} FROM {rel.sql} UNION ALL SELECT {COLUMNS} FROM {name} WHERE 1 = 0"
    return replace(breaking(rel, name, "recurses", rel.reach), ctes=rel.ctes + (f"RECURSIVE {name} AS ({body})",))


def repeating(rel, sql, times=2):
    return replace(rel, sql=sql, effect="repeats", base=False, below=rel.reach,
                   reach=" UNION ALL ".join([rel.reach] * times))


def unnest(d, rel):
    call = {"duckdb": "unnest([1, 2]) AS u(uk)", "postgres": "unnest(ARRAY[1, 2]) AS u(uk)"}.get(d.engine)
    if not call:
        return None
    return repeating(rel, derived(d, join_of(f"{operand(d, rel)} CROSS JOIN {call}")))


def rows_from(d, rel):
    if d.engine != "postgres":
        return None
    call = "ROWS FROM (generate_series(1, 2)) AS f(fn)"
    return repeating(rel, derived(d, join_of(f"{operand(d, rel)} CROSS JOIN {call}")))


# Calls that repeat each row twice, and the clause they stand in.
REPEATING_CALLS = {
    "duckdb": [("unnest([1, 2])", "item"), ("regexp_split_to_table('x,y', ',')", "item")],
    "postgres": [("generate_series(1, 2)", "item"), ("jsonb_path_query_tz('[1, 2]', '$[*]')", "item"),
                 ("generate_series(1, 2)", "order"), ("pg_catalog.unnest(ARRAY[1, 2])", "item")],
    "clickhouse": [("arrayJoin([1, 2])", "item"), ("arrayJoin([1, 2])", "with"), ("arrayJoin([1, 2])", "where")],
}
# Calls that give one value per row (DuckDB's generate_series and range a list).
ONE_VALUE_CALLS = {"duckdb": ["generate_series(1, 2)", "range(2)"], "clickhouse": ["range(2)"],
                   "postgres": ["abs(id)"]}


def set_returning_call(d, rel):
    if d.engine not in REPEATING_CALLS:
        return None
    if d.shape_chance(0.25):
        call = d.shape_pick(ONE_VALUE_CALLS[d.engine])
        return handed_on(rel, derived(d, f"SELECT {COLUMNS}, {call} AS sr FROM {rel.sql}"), "")
    call, clause = d.shape_pick(REPEATING_CALLS[d.engine])
    sql = {"item": f"SELECT {COLUMNS}, {call} AS sr FROM {rel.sql}",
           "order": f"SELECT {COLUMNS} FROM {rel.sql} ORDER BY {call}",
           "with": f"WITH {call} AS sr SELECT {COLUMNS}, sr FROM {rel.sql}",
           "where": f"SELECT {COLUMNS} FROM {rel.sql} WHERE {call} > 0"}[clause]
    return repeating(rel, derived(d, sql))


def pivot(d, rel):
    if d.engine != "duckdb":
        return None
    sql = (f"SELECT 0 AS id, customer, 'EU' AS region, \"EU\" AS amount FROM (PIVOT (SELECT customer, region, amount "
           f"FROM {rel.sql}) ON region IN ('EU') USING sum(amount) GROUP BY customer) AS {d.name('p')}")
    return replace(rel, sql=derived(d, sql), effect="pivots", base=False)


def unpivot(d, rel):
    """UNPIVOT of one column: each row once, but the NULL amounts dropped."""
    if d.engine != "duckdb":
        return None
    sql = (f"SELECT id, customer, region, v AS amount FROM (UNPIVOT (SELECT {COLUMNS} FROM {rel.sql}) ON amount "
           f"INTO NAME k VALUE v) AS {d.name('p')}")
    return replace(repeating(rel, derived(d, sql), 1), reach=filtered(rel.reach, "amount IS NOT NULL"))


def asof_join(d, rel):
    if d.engine != "duckdb":
        return None
    return handed_on(rel, derived(d, join_of(f"{operand(d, rel)} ASOF JOIN two ON id >= k")), "")


def asof_left_join(d, rel):
    if d.engine != "duckdb":
        return None
    return handed_on(rel, derived(d, join_of(f"{operand(d, rel)} ASOF LEFT JOIN two ON id >= k")), "")


def positional_join(d, rel):
    """The policed rows beside no rows by position: DuckDB pads the shorter side (here the other)."""
    if d.engine != "duckdb":
        return None
    sql = join_of(f"{operand(d, rel)} POSITIONAL JOIN (SELECT 1 AS pk WHERE 1 = 0) AS {d.name('e')}")
    return replace(rel, sql=derived(d, sql), effect="pads", base=False)


def sampled_table(d, rel):
    clause = {"duckdb": "TABLESAMPLE 100%", "postgres": "TABLESAMPLE BERNOULLI (100)"}
    if not rel.base or d.engine not in clause:
        return None
    return breaking(rel, derived(d, f"SELECT {COLUMNS} FROM orders {clause[d.engine]}"), "samples", rel.reach)


def not_here(d, rel):
    """A form none of the engines here runs over these tables (PostgreSQL 17's
    JSON_TABLE, MATCH_RECOGNIZE, ClickHouse's FINAL of a MergeTree family)."""
    return None


# The relation kinds, each with a generator that puts one over a relation
# (None where the engine has no such form or the relation is not a table).
KINDS = {
    "base_table": base_table,
    "cte_read": cte_read,
    "derived_table": derived_table,
    "nested_join": nested_join,
    "table_function": table_function,
    "unnest": unnest,
    "rows_from": rows_from,
    "json_table": not_here,
    "pivot": pivot,
    "unpivot": unpivot,
    "match_recognize": not_here,
    "array_join": array_join,
    "final_table": not_here,
    "sampled_table": sampled_table,
    "inner_join": inner_join,
    "left_join": outer_join("LEFT"),
    "right_join": outer_join("RIGHT"),
    "full_join": outer_join("FULL"),
    "cross_join": cross_join,
    "semi_join": semi_anti("SEMI"),
    "anti_join": semi_anti("ANTI"),
    "asof_join": asof_join,
    "asof_left_join": asof_left_join,
    "positional_join": positional_join,
    "lateral": lateral_join("CROSS JOIN"),
    "outer_lateral": lateral_join("LEFT JOIN", " ON true"),
    "select": select,
    "nested_query": nested_query,
    "nested_with": nested_with,
    "union_all": union_all,
    "union": set_operation("UNION"),
    "intersect": set_operation("INTERSECT"),
    "except": set_operation("EXCEPT"),
    "values": values,
    "table_body": table_body,
    "constant_select": mixing("constant"),
    "other_table_branch": mixing("other"),
    "where": where,
    "group_by": grouping,
    "distinct": distinct,
    "distinct_on": distinct_on,
    "window": window,
    "qualify": qualify,
    "limit": limit,
    "limit_by": limit_by,
    "with_fill": with_fill,
    "sample": sample,
    "set_returning_call": set_returning_call,
    "recursive_with": recursive_with,
}


# ---- statements

@dataclass
class Case:
    """A statement with a grouping SELECT at its top, and what reaches it."""
    sql: str
    reach: str                  # the policed rows that reach the grouping SELECT
    effect: str = "hands_on"    # see Rel
    below: str = ""             # the policed rows a grouping, limiting, ... relation reads
    key: bool = True            # grouped by customer, the first output column (else one group)
    judged: str = ""            # the statement with its OFFSET counted into its LIMIT (KILL's groups)
    kinds: tuple = ()
    withheld: bool = False      # see Rel


AGGREGATES = ["count(*) AS n", "sum(amount) AS s", "max(id) AS hi", "min(region) AS lo"]
TOPS = [" HAVING count(*) >= 2", " HAVING sum(amount) > 0", " ORDER BY customer LIMIT 2 OFFSET 1",
        " ORDER BY {first} DESC, customer LIMIT 1", " ORDER BY customer LIMIT 3"]


def statement(d, rel):
    """The grouping SELECT over `rel`, maybe with the user's own HAVING, a
    window, a LIMIT, and maybe read through a derived table or CTE."""
    key = d.chance(0.85)
    aggs = ", ".join(d.rng.sample(AGGREGATES, d.rng.randint(1, 2)))
    where = d.pick(["", "", "amount <> 20"])
    reach = filtered(rel.reach, where)
    where = f" WHERE {where}" if where else ""
    ctes = list(rel.ctes)
    if not key:
        return Case(with_(ctes, f"SELECT {aggs} FROM {rel.sql}{where}"), reach, rel.effect, rel.below, key=False,
                    kinds=rel.kinds, withheld=rel.withheld)
    tail = d.pick(["", ""] + TOPS[:2] + (TOPS[2:] if rel.effect not in ("mixes", "pads") else []))
    tail = tail.format(first=aggs.split(" AS ")[1].split(",")[0])  # (ordered by an output: a KILL wrap reads it)
    # (a window over groups that hold no policed row would number those the check drops)
    window = ", rank() OVER (ORDER BY customer) AS rk" if d.chance(0.2) and rel.effect not in ("mixes", "pads") else ""
    sql = f"SELECT customer, {aggs}{window} FROM {rel.sql}{where} GROUP BY customer{tail}"
    # A window reads every group into the values of the others, so a KILL
    # judges every group the windows read, those a limit drops included.
    unlimited = f"SELECT customer, {aggs}{window} FROM {rel.sql}{where} GROUP BY customer"
    unlimited = unlimited + tail if "LIMIT" not in tail else unlimited
    if d.chance(0.3):
        limited = "LIMIT" not in tail and rel.effect not in ("mixes", "pads")
        outer = d.pick(["", " ORDER BY customer LIMIT 2"]) if limited else ""
        if d.chance(0.5):
            sql = f"SELECT * FROM ({sql}) AS g{outer}"
        else:
            ctes.append(f"g AS ({sql})")
            sql = f"SELECT * FROM g{outer}"
    judged = with_(ctes[:len(rel.ctes)], unlimited) if window else None
    sql = with_(ctes, sql)
    return Case(sql, reach, rel.effect, rel.below, judged=judged or sql.replace(" LIMIT 2 OFFSET 1", " LIMIT 3"),
                kinds=rel.kinds, withheld=rel.withheld)


def with_(ctes, sql):
    if not ctes:
        return sql
    recursive = "RECURSIVE " if any(cte.startswith("RECURSIVE ") for cte in ctes) else ""
    return f"WITH {recursive}{', '.join(cte.removeprefix('RECURSIVE ') for cte in ctes)} {sql}"


# The kinds that only hand rows on or filter them, drawn half the time.
HANDING_ON = ["derived_table", "cte_read", "nested_with", "where", "select", "nested_query", "nested_join",
              "inner_join", "semi_join", "anti_join", "asof_join", "asof_left_join", "union_all"]


def random_case(d):
    """Two or three relations over a read of orders: at most one of them does
    more than hand rows on, and a grouping relation is the last."""
    rel = start(d)
    for _ in range(d.rng.randint(2, 3)):
        for _ in range(50):
            kind = d.pick(HANDING_ON if d.chance(0.5) else sorted(KINDS))
            made = KINDS[kind](d, rel)
            if made is not None and (rel.effect == "hands_on" or made.effect == rel.effect) \
                    and rel.effect != "groups":
                rel = replace(made, kinds=rel.kinds + (kind,))
                break
    return statement(d, rel)


# ---- what each model of judgement expects

def models(case, constraint, engine_name):
    closed = CONSTRAINTS[constraint] is not None
    allowed = effect_models(case.effect, closed, constraint, engine_name)
    if case.withheld:  # (a CTE read by TABLE keeps the policy in its body, as a relation that withholds rows)
        allowed += [m for m in effect_models("withholds", closed, constraint, engine_name) if m not in allowed]
    return allowed


def effect_models(effect, closed, constraint, engine_name):
    if effect == "mixes":  # (the README refuses a UNION ALL branch that reads none of the policy's rows)
        return ["groups", "refused"]
    if effect == "hands_on":  # (and an OR of aggregates carried out of a derived table or CTE)
        return ["groups"] + (["refused"] if " OR " in constraint else [])
    if effect == "pads":
        return ["refused"] if engine_name == "clickhouse" or counts_rows(constraint) else ["groups"]
    if effect == "repeats":
        return ["refused", "groups"] + (["rows"] if closed else [])
    if effect == "groups":
        return ["inner groups"] if closed else ["refused"]
    if effect == "samples":  # (a sample of the table before its policies filter it is refused)
        return ["refused"] + (["rows"] if closed else [])
    if effect == "pivots":
        return ["refused"]
    return ["rows"] if closed else ["refused"]  # limits, numbers, deduplicates, fills, recurses


def over(constraint, alias):
    return constraint.replace("orders.", f"{alias}.")


def texts(con, sql):
    return [tuple(str(v) for v in row) for row in con.execute(sql).fetchall()]


def judged_keys(con, case):
    rows = texts(con, case.judged or case.sql)
    return {row[0] for row in rows} if case.key else ({"all"} if rows else set())


def removal(con, case, constraint, model):
    """The ids of the policed rows the model takes out of the data, and the
    ids whose failure a KILL must stop at (of groups the statement returns)
    and may stop at."""
    judged = judged_keys(con, case)
    if model == "rows":
        # (checked where the table is read, over each row read there)
        failing = {r[0] for r in texts(con, f"SELECT id FROM orders q "
                                            f"WHERE NOT coalesce({over(CONSTRAINTS[constraint], 'q')}, false)")}
        reaching = texts(con, f"SELECT id, customer FROM ({case.reach}) q")
        must = {i for i, c in reaching if i in failing and (c in judged if case.key else judged)}
        return failing, must, failing
    source, keys = (case.below, "customer, region") if model == "inner groups" else \
        (case.reach, "customer" if case.key else "'all'")
    group = f" GROUP BY {keys}" if keys != "'all'" else ""
    width = keys.count(",") + 1
    failing = {r[:width] for r in texts(con, f"SELECT {keys}, count(*) FROM ({source}) q{group} "
                                             f"HAVING NOT coalesce({over(constraint, 'q')}, false)")}
    rows = texts(con, f"SELECT id, {keys} FROM ({source}) q")
    ids = {r[0] for r in rows if r[1:] in failing}
    returned = {r[0] for r in rows if r[1:] in failing and (r[1] in judged if case.key else judged)}
    returned |= {("padding", k) for k in padding_groups(con, case)}
    if not case.key and failing and judged:
        returned.add(("the one group",))  # (it fails over no rows too, as the flat form's does)
    return ids, returned, ids if model == "inner groups" else returned


def padding_groups(con, case):
    """The groups of padding alone the statement returns: they hold no policed row, so their sums,
    minima, ... are NULL, and they fail as such a group fails in the grouping SELECT itself (none of
    these constraints passes no rows)."""
    if case.effect != "pads" or not case.key:
        return set()
    return judged_keys(con, case) - {r[0] for r in texts(con, f"SELECT DISTINCT customer FROM ({case.reach}) q")}


def without_padding(con, case, rows):
    alone = padding_groups(con, case)
    return (rows[0], [r for r in rows[1] if r[0] not in alone]) if alone and rows[0] == "rows" else rows


# ---- engines

class Databases:
    """Per engine two databases: the data, and a copy of it from which some
    policed rows were taken out (made again when another set is asked)."""

    def __init__(self, request):
        self.request, self.made = request, {}

    def get(self, engine_name):
        if engine_name not in self.made:
            pytest.importorskip({"postgres": "psycopg", "duckdb": "duckdb", "clickhouse": "chdb"}.get(engine_name,
                                                                                                     "sqlite3"))
            cluster = self.request.getfixturevalue("pg_cluster") if engine_name == "postgres" else None
            eng = Engine(engine_name, cluster)
            full, copy = eng.connect(), eng.connect()
            if engine_name == "clickhouse":
                full.session.query("CREATE FUNCTION IF NOT EXISTS quorvel_kill AS () -> "
                                   "throwIf(true, 'policy violated')")
            for con in (full, copy):
                for name, columns, rows in (("orders_all", "id INTEGER, customer VARCHAR(5), region VARCHAR(5), "
                                             "amount INTEGER", ORDERS),
                                            ("other", "id INTEGER, customer VARCHAR(5), region VARCHAR(5), "
                                             "amount INTEGER", OTHER),
                                            ("customers", "cname VARCHAR(5), tier INTEGER", CUSTOMERS),
                                            ("two", "k INTEGER", [(1,), (2,)]),
                                            ("sink", "customer VARCHAR(5), s INTEGER", [])):
                    con.execute(f"CREATE TABLE {name} ({columns})")
                    if rows:
                        con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
            full.execute("CREATE TABLE orders AS SELECT * FROM orders_all")
            self.made[engine_name] = [eng, full, copy, None]
        return self.made[engine_name]

    def copy_without(self, engine_name, ids):
        entry = self.get(engine_name)
        if entry[3] != ids:
            con = entry[2]
            con.execute("DROP TABLE IF EXISTS orders")
            kept = f" WHERE id NOT IN ({', '.join(sorted(ids, key=int))})" if ids else ""
            con.execute(f"CREATE TABLE orders AS SELECT * FROM orders_all{kept}")
            entry[3] = ids
        return entry[2]

    def close(self):
        close_connections((con, eng) for eng, full, copy, _ in self.made.values() for con in (full, copy))


@pytest.fixture(scope="module")
def databases(request):
    dbs = Databases(request)
    yield dbs
    dbs.close()


def outcome(con, sql, errors):
    """("rows", sorted rows as texts), ("killed",) or ("error", message)."""
    try:
        return ("rows", sorted(texts(con, sql)))
    except Exception as error:  # noqa: BLE001 (each engine raises its own; the hunt's kill too)
        if is_kill_error(error):
            return ("killed",)
        return ("error", str(error).splitlines()[0][:300] if str(error) else type(error).__name__)


PLANNERS = {}


def planner(constraint, on_fail, dialect):
    if (constraint, on_fail, dialect) not in PLANNERS:
        p = veltrane.PyPlanner()
        p.sync_catalog(json.dumps(dict(CATALOG, dialect=dialect)))
        p.register_policy_specs(json.dumps([{"sources": ["orders"], "constraint": constraint, "on_fail": on_fail}]))
        PLANNERS[constraint, on_fail, dialect] = p
    return PLANNERS[constraint, on_fail, dialect]


def transform(constraint, on_fail, engine_name, sql):
    try:
        return planner(constraint, on_fail, engine_name).transform_registered(sql, dialect=engine_name)
    except veltrane.QuorvelRewriteError as error:
        return veltrane.QuorvelRewriteError(str(error))


def judge(dbs, engine_name, case, constraint):
    """The faults of one statement under the policy, as texts (none: it holds)."""
    eng, full, _, _ = dbs.get(engine_name)
    allowed = models(case, constraint, engine_name)
    faults = []

    def fault(on_fail, what, sql, want, got):
        kinds = f"\n  relations: {' > '.join(case.kinds)}" if case.kinds else ""
        faults.append(f"[{engine_name}] {on_fail} `{constraint}` ({case.effect}; judged as {' or '.join(allowed)}): "
                      f"{what}{kinds}\n  statement: {case.sql}\n  rewritten: {sql}\n  expected: {want}\n"
                      f"  got:      {got}")
    original = outcome(full, case.sql, eng.errors)
    assert original[0] == "rows", (engine_name, case.sql, original)
    for on_fail in ("REMOVE", "KILL"):
        out = transform(constraint, on_fail, engine_name, case.sql)
        if isinstance(out, Exception):
            if "refused" not in allowed:
                fault(on_fail, "refused where a rewrite holds", "-", "a rewrite", out)
            continue
        if allowed == ["refused"]:
            fault(on_fail, "not refused", out, "a refusal", outcome(full, out, eng.errors)[:2])
            continue
        got = outcome(full, out, eng.errors)
        tried = []
        for model in (m for m in allowed if m != "refused"):
            ids, must, may = removal(full, case, constraint, model)
            copy = dbs.copy_without(engine_name, frozenset(ids))
            over_copy, got_copy = outcome(copy, case.sql, eng.errors), outcome(copy, out, eng.errors)
            # (an ungrouped SELECT whose one group fails gives no row, and over the copy its empty
            # group is judged again: there the pair tells nothing)
            alone = not case.key and (ids or must) and model != "rows"
            if on_fail == "REMOVE":
                judged_here = without_padding(copy, case, over_copy) if model == "groups" else over_copy
                wants = [judged_here] + ([("rows", [])] if alone else [])
                holds = got in wants and (got_copy == got or alone)
                tried.append(f"{model}: {wants[0]}, the same over the copy")
            else:
                if model == "groups" and padding_groups(copy, case):
                    over_copy = ("killed",)
                holds = ((got == ("killed",) and (may or must)) or (not must and got == original)) \
                    and (got_copy == over_copy or alone)
                kill = "killed" if must else ("killed or the original's rows" if may else original)
                tried.append(f"{model}: {kill}, over the copy {over_copy}")
            if holds:
                break
        else:
            what = "differs from the group oracle" if on_fail == "REMOVE" else "kills otherwise than the groups"
            fault(on_fail, what, out, "; ".join(tried), f"{got}, over the copy {got_copy}")
    return faults


def report(faults):
    return f"{len(faults)} faults:\n\n" + "\n\n".join(faults[:25])


# ---- the random statements

def random_cases(engine_name):
    rng = random.Random(f"{SEED}-{engine_name}")
    d = Draw(rng, engine_name, random.Random(f"{SEED}-{engine_name}-shapes"))
    return [(random_case(d), rng.sample(sorted(CONSTRAINTS), 3)) for _ in range(CASES)]


@pytest.mark.parametrize("engine_name", ENGINES)
def test_random_relations_between_the_read_and_the_grouping_select(databases, engine_name):
    faults = []
    for case, constraints in random_cases(engine_name):
        for constraint in constraints:
            faults += judge(databases, engine_name, case, constraint)
    assert not faults, report(faults)


# ---- each class of relation as a fixed statement

BASE = f"SELECT {COLUMNS} FROM orders"
NOT_SQLITE = ("duckdb", "postgres", "clickhouse")
UNALIASED = ("duckdb", "sqlite", "clickhouse")
VALUES_ROW = {"duckdb": "SELECT * FROM (VALUES ('h', 2)) AS v(customer, amount)",
              "postgres": "SELECT * FROM (VALUES ('h', 2)) AS v(customer, amount)", "sqlite": "VALUES ('h', 2)",
              "clickhouse": "SELECT * FROM values('customer String, amount Int32', ('h', 2))"}
# (name, engines, statement, effect, the policed rows that reach its grouping SELECT, those a grouping,
# deduplicating, ... relation reads, read by TABLE: see Rel)
FIXED = [
    ("nested WITH in a derived table", ENGINES,
     "SELECT customer, sum(amount) AS s FROM (WITH x AS (SELECT customer, amount FROM orders) SELECT * FROM x) t "
     "GROUP BY customer"),
    ("nested WITH in a CTE body", ENGINES,
     "WITH c AS (WITH x AS (SELECT customer, amount FROM orders) SELECT * FROM x) "
     "SELECT customer, sum(amount) AS s, count(*) AS n FROM c GROUP BY customer"),
    ("nested WITH two deep", ENGINES,
     "SELECT customer, count(*) AS n FROM (WITH x AS (SELECT * FROM (WITH y AS (SELECT id, customer, amount "
     "FROM orders) SELECT * FROM y) AS z) SELECT * FROM x) AS t GROUP BY customer"),
    ("a CTE named like the table", NOT_SQLITE,
     "WITH orders AS (SELECT * FROM orders) SELECT customer, sum(amount) AS s FROM orders GROUP BY customer"),
    ("a CTE named like the table, read by another CTE", NOT_SQLITE,
     "WITH orders AS (SELECT * FROM orders), o2 AS (SELECT customer, amount FROM orders) "
     "SELECT customer, count(*) AS n, sum(amount) AS s FROM o2 GROUP BY customer"),
    ("UNION ALL with a constant branch", ENGINES,
     "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders UNION ALL SELECT 'h', 1) t "
     "GROUP BY customer", "mixes"),
    ("UNION ALL with another table's branch", ENGINES,
     "SELECT customer, sum(amount) AS s, count(*) AS n FROM (SELECT customer, amount FROM orders UNION ALL "
     "SELECT customer, amount FROM other) t GROUP BY customer", "mixes"),
    ("UNION ALL with VALUES", ENGINES,
     "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders UNION ALL {values}) t "
     "GROUP BY customer", "mixes"),
    ("UNION ALL in a CTE with a constant branch", ENGINES,
     "WITH u AS (SELECT customer, amount FROM orders UNION ALL SELECT 'z', 500) "
     "SELECT customer, count(*) AS n FROM u GROUP BY customer", "mixes"),
    ("UNION ALL of the table with itself", ENGINES,
     "SELECT customer, count(*) AS n FROM (SELECT customer, amount FROM orders UNION ALL "
     "SELECT customer, amount FROM orders) t GROUP BY customer", "repeats", f"{BASE} UNION ALL {BASE}"),
    ("a derived table without an alias", UNALIASED,
     "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders) GROUP BY customer"),
    ("a derived table without an alias, * EXCEPT", ("clickhouse",),
     "SELECT customer, sum(amount) AS s FROM (SELECT * EXCEPT (region) FROM orders) GROUP BY customer"),
    ("a derived table without an alias, * REPLACE", ("clickhouse", "duckdb"),
     "SELECT customer, sum(amount) AS s FROM (SELECT * REPLACE (amount AS amount) FROM orders) GROUP BY customer"),
    ("derived tables without aliases, two deep", UNALIASED,
     "SELECT customer, count(*) AS n FROM (SELECT * FROM (SELECT id, customer, amount FROM orders)) "
     "GROUP BY customer"),
    ("ORDER BY ... LIMIT 1 over a CTE", ENGINES,
     "WITH c AS (SELECT * FROM orders) SELECT customer, sum(amount) AS s FROM c GROUP BY customer "
     "ORDER BY s DESC, customer LIMIT 1"),
    ("ORDER BY ... LIMIT 1 over a derived table", ENGINES,
     "SELECT customer, sum(amount) AS s FROM (SELECT * FROM orders) AS d GROUP BY customer "
     "ORDER BY sum(amount) DESC, customer LIMIT 1"),
    ("LIMIT ... OFFSET over a CTE", ENGINES,
     "WITH c AS (SELECT * FROM orders) SELECT customer, count(*) AS n FROM c GROUP BY customer "
     "ORDER BY customer LIMIT 1 OFFSET 1"),
    ("LIMIT 1 above the grouping CTE", ENGINES,
     "WITH g AS (SELECT customer, sum(amount) AS s FROM orders GROUP BY customer) "
     "SELECT * FROM g ORDER BY s DESC, customer LIMIT 1"),
    ("the user's HAVING and a window", ENGINES,
     "SELECT customer, sum(amount) AS s, rank() OVER (ORDER BY sum(amount)) AS r FROM orders GROUP BY customer "
     "HAVING sum(amount) > 100"),
    ("the user's HAVING of counts and a window", ENGINES,
     "SELECT customer, count(*) AS n, row_number() OVER (ORDER BY customer) AS r FROM orders GROUP BY customer "
     "HAVING count(*) >= 2"),
    ("the user's HAVING", ENGINES,
     "SELECT customer, sum(amount) AS s FROM orders GROUP BY customer HAVING sum(amount) > 100 AND count(*) >= 2"),
    ("the user's HAVING through a CTE", ENGINES,
     "WITH c AS (SELECT * FROM orders) SELECT customer, max(amount) AS m FROM c GROUP BY customer "
     "HAVING sum(amount) < 300 AND count(*) <= 2"),
    ("a grouping derived table regrouped", ENGINES,
     "SELECT customer, sum(s) AS s FROM (SELECT customer, region, sum(amount) AS s FROM orders "
     "GROUP BY customer, region) t GROUP BY customer", "groups", "", BASE),
    # A wildcard over a relation whose outputs are a parenthesised query's
    # or a set operation's: the rewrite's hidden columns are told from the
    # user's and the statement is served.
    ("a wildcard over a parenthesised query", ENGINES,
     "SELECT customer, count(*) AS n FROM (SELECT * FROM ((SELECT id, customer, region, amount FROM orders)) AS p "
     "WHERE id <> 3) t GROUP BY customer", "hands_on", f"SELECT * FROM ({BASE}) r WHERE id <> 3"),
    ("a wildcard over a parenthesised query without an alias", UNALIASED,
     "WITH c AS (SELECT * FROM ((SELECT id, customer, region, amount FROM orders)) WHERE id <> 3) "
     "SELECT customer, count(*) AS n FROM c GROUP BY customer", "hands_on",
     f"SELECT * FROM ({BASE}) r WHERE id <> 3"),
    ("a wildcard over a UNION ALL CTE read from a nested WITH", ENGINES,
     f"WITH u AS (SELECT {COLUMNS} FROM orders WHERE id % 2 = 0 UNION ALL SELECT {COLUMNS} FROM orders "
     "WHERE id % 2 = 1), c AS (WITH x AS (SELECT * FROM u) SELECT * FROM x) "
     "SELECT customer, sum(amount) AS s FROM c GROUP BY customer"),
    ("a wildcard over a UNION ALL tree in a derived table", NOT_SQLITE,
     f"SELECT customer, sum(amount) AS s FROM (SELECT * FROM ((SELECT {COLUMNS} FROM orders WHERE id % 3 = 0) "
     f"UNION ALL ((SELECT {COLUMNS} FROM orders WHERE id % 3 = 1) UNION ALL SELECT {COLUMNS} FROM orders "
     "WHERE id % 3 = 2)) AS u) t GROUP BY customer"),
    # The outer CTE named like the table, read from a nested WITH: a read of
    # the CTE, whose check is carried once.
    ("a CTE named like the table, read from a nested WITH", NOT_SQLITE,
     "WITH orders AS (SELECT * FROM orders) SELECT customer, min(region) AS lo, sum(amount) AS s "
     "FROM (WITH x AS (SELECT * FROM orders) SELECT * FROM x) AS t GROUP BY customer"),
    ("a nested WITH's CTE named like the table", NOT_SQLITE,
     "SELECT customer, sum(amount) AS s, count(*) AS n FROM (WITH orders AS (SELECT * FROM orders) "
     "SELECT * FROM orders) AS t GROUP BY customer"),
    ("a UNION over a nested WITH over a CTE read", ENGINES,
     f"WITH c1 AS (SELECT * FROM orders), c3 AS (WITH x2 AS (SELECT * FROM c1) SELECT * FROM x2) "
     f"SELECT customer, sum(amount) AS s FROM (SELECT {COLUMNS} FROM c3 {{union}} SELECT {COLUMNS} FROM c3 "
     "WHERE id < 0) AS t GROUP BY customer", "deduplicates", "", BASE),
    ("a WITH RECURSIVE", ENGINES,
     f"WITH RECURSIVE w AS (SELECT {COLUMNS} FROM orders UNION ALL SELECT {COLUMNS} FROM w WHERE 1 = 0) "
     "SELECT customer, sum(amount) AS s, count(*) AS n FROM w GROUP BY customer", "recurses", "", BASE),
    ("a WITH RECURSIVE through a derived table", ENGINES,
     f"WITH RECURSIVE w AS (SELECT {COLUMNS} FROM (SELECT * FROM orders) AS o UNION ALL SELECT {COLUMNS} FROM w "
     "WHERE 1 = 0) SELECT customer, avg(amount) AS a FROM (SELECT * FROM w) AS t GROUP BY customer",
     "recurses", "", BASE),
    # TABLE over a CTE keeps the policy in the CTE's body; the join pads it
    # or keeps it.
    ("TABLE over a CTE, the padded side of a RIGHT JOIN", ("duckdb", "postgres"),
     "WITH c AS (SELECT * FROM orders) SELECT customer, count(*) AS n, sum(amount) AS s FROM (SELECT id, "
     "coalesce(customer, cname) AS customer, region, amount FROM (TABLE c) AS t RIGHT JOIN customers "
     "ON cname = customer) AS j GROUP BY customer", "pads",
     f"SELECT * FROM ({BASE}) r WHERE customer IN (SELECT cname FROM customers)", "", True),
    ("TABLE over a CTE, the kept side of a RIGHT JOIN", ("duckdb", "postgres"),
     f"WITH c AS (SELECT * FROM orders) SELECT customer, sum(amount) AS s FROM (SELECT {COLUMNS} FROM customers "
     "RIGHT JOIN (TABLE c) AS t ON cname = customer) AS j GROUP BY customer", "hands_on", "", "", True),
]


def fixed_case(engine_name, entry):
    name, engines, sql, effect, reach, below, withheld = entry + (None,) * (7 - len(entry))
    sql = sql.replace("{values}", VALUES_ROW[engine_name])
    sql = sql.replace("{union}", "UNION DISTINCT" if engine_name == "clickhouse" else "UNION")
    return Case(sql, reach or BASE, effect or "hands_on", below or "",
                judged=sql.replace(" LIMIT 1 OFFSET 1", " LIMIT 2"), withheld=bool(withheld))


FIXED_CASES = [(entry[0], e) for entry in FIXED for e in entry[1]]


@pytest.mark.parametrize("name,engine_name", FIXED_CASES, ids=[f"{e}-{n}" for n, e in FIXED_CASES])
def test_each_class_of_relation(databases, name, engine_name):
    case = fixed_case(engine_name, next(entry for entry in FIXED if entry[0] == name))
    faults = [f for constraint in CONSTRAINTS for f in judge(databases, engine_name, case, constraint)]
    assert not faults, report(faults)


# ---- what must be refused

REGROUPED = "SELECT customer, sum(s) AS s FROM ({inner}) t GROUP BY customer"
GROUPING = "SELECT customer, id, sum(amount) AS s FROM orders WHERE customer = 'b' GROUP BY customer, id"
NOT_CLOSED = [c for c, per_row in CONSTRAINTS.items() if per_row is None]
# (shape, engines, constraints, statement): a SELECT that groups rows again
# after a relation that grouped or limited them, under a constraint rows
# that each pass can break; padding under a count of rows (any padding on
# ClickHouse); subtotals of ROLLUP, CUBE, TOTALS
MUST_REFUSE = [
    ("grouping derived table regrouped", ENGINES, NOT_CLOSED, REGROUPED.format(inner=GROUPING)),
    ("grouping CTE regrouped", ENGINES, NOT_CLOSED,
     f"WITH t AS ({GROUPING}) SELECT customer, sum(s) AS s FROM t GROUP BY customer"),
    ("grouping nested WITH regrouped", ENGINES, NOT_CLOSED,
     f"SELECT customer, sum(s) AS s FROM (WITH x AS ({GROUPING}) SELECT * FROM x) t GROUP BY customer"),
    ("grouping derived table without an alias regrouped", UNALIASED, NOT_CLOSED,
     f"SELECT customer, sum(s) AS s FROM ({GROUPING}) GROUP BY customer"),
    ("limited derived table regrouped", ENGINES, NOT_CLOSED,
     "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders ORDER BY id LIMIT 10) t "
     "GROUP BY customer"),
    ("limited nested WITH regrouped", ENGINES, NOT_CLOSED,
     "SELECT customer, sum(amount) AS s FROM (WITH x AS (SELECT customer, amount FROM orders ORDER BY id "
     "LIMIT 10) SELECT * FROM x) t GROUP BY customer"),
    ("DISTINCT in a CTE named like the table, regrouped", NOT_SQLITE, NOT_CLOSED,
     "WITH orders AS (SELECT DISTINCT * FROM orders) SELECT customer, sum(amount) AS s FROM orders "
     "GROUP BY customer"),
    ("padding below the grouping SELECT", ENGINES, ["count(*) >= 2", "sum(orders.amount) > 100 AND count(*) >= 2"],
     "SELECT customer, count(*) AS n FROM (SELECT cname AS customer, amount FROM customers LEFT JOIN orders "
     "ON cname = customer) t GROUP BY customer"),
    ("padding in a nested WITH", ENGINES, ["count(*) >= 2"],
     "SELECT customer, count(*) AS n FROM (WITH x AS (SELECT cname AS customer, amount FROM customers "
     "LEFT JOIN orders ON cname = customer) SELECT * FROM x) t GROUP BY customer"),
    ("padding in a derived table without an alias", ("clickhouse",), list(CONSTRAINTS),
     "SELECT customer, sum(amount) AS s FROM (SELECT cname AS customer, amount FROM customers LEFT JOIN orders "
     "ON cname = customer) GROUP BY customer"),
    ("WITH ROLLUP over a derived table without an alias", ("clickhouse",), list(CONSTRAINTS),
     "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders) GROUP BY customer WITH ROLLUP"),
    ("WITH CUBE over a derived table without an alias", ("clickhouse",), ["sum(orders.amount) > 100"],
     "SELECT customer, sum(amount) AS s FROM (SELECT customer, amount FROM orders) GROUP BY customer WITH CUBE"),
    ("WITH TOTALS over a derived table without an alias", ("clickhouse",), ["count(*) >= 2"],
     "SELECT customer, count(*) AS n FROM (SELECT customer, amount FROM orders) GROUP BY customer WITH TOTALS"),
    ("INSERT of WITH ROLLUP over a derived table without an alias", ("clickhouse",), ["sum(orders.amount) > 100"],
     "INSERT INTO sink SELECT customer, sum(amount) FROM (SELECT customer, amount FROM orders) "
     "GROUP BY customer WITH ROLLUP"),
    ("ROLLUP over a nested WITH", ("duckdb", "postgres"), ["sum(orders.amount) > 100", "count(*) >= 2"],
     "SELECT customer, sum(amount) AS s FROM (WITH x AS (SELECT customer, amount FROM orders) SELECT * FROM x) t "
     "GROUP BY ROLLUP (customer)"),
]
REFUSALS = [(shape, e, c, on_fail, sql) for shape, engines, constraints, sql in MUST_REFUSE for e in engines
            for c in constraints for on_fail in ("REMOVE", "KILL")]


@pytest.mark.parametrize("shape,engine_name,constraint,on_fail,sql", REFUSALS,
                         ids=[f"{e}-{s}-{c}-{f}" for s, e, c, f, _ in REFUSALS])
def test_what_must_be_refused(shape, engine_name, constraint, on_fail, sql):
    out = transform(constraint, on_fail, engine_name, sql)
    assert isinstance(out, Exception), out


# ---- INSERT ... SELECT into a sink

INSERTS = [
    ("clickhouse", "INSERT INTO sink SELECT customer, sum(amount) FROM (SELECT customer, amount FROM orders) "
                   "GROUP BY customer"),
    ("clickhouse", "INSERT INTO sink SELECT customer, sum(amount) FROM (SELECT * EXCEPT (region) FROM orders) "
                   "GROUP BY customer"),
] + [(e, "INSERT INTO sink SELECT customer, sum(amount) FROM (WITH x AS (SELECT customer, amount FROM orders) "
         "SELECT * FROM x) AS t GROUP BY customer") for e in ENGINES]


@pytest.mark.parametrize("engine_name,sql", INSERTS, ids=[f"{e}-{i}" for i, (e, _) in enumerate(INSERTS)])
@pytest.mark.parametrize("constraint", ["sum(orders.amount) > 100", "count(*) >= 2"])
def test_an_insert_writes_only_the_groups_that_pass(databases, engine_name, sql, constraint):
    eng, full, _, _ = databases.get(engine_name)
    query = sql.removeprefix("INSERT INTO sink ")
    case = Case(query, BASE)
    ids, _, _ = removal(full, case, constraint, "groups")
    want = outcome(databases.copy_without(engine_name, frozenset(ids)), query, eng.errors)
    for on_fail in ("REMOVE", "KILL"):
        out = transform(constraint, on_fail, engine_name, sql)
        assert not isinstance(out, Exception), out
        full.execute("DELETE FROM sink" if engine_name == "sqlite" else "TRUNCATE TABLE sink")
        done = outcome(full, out, eng.errors)
        written = outcome(full, "SELECT customer, s FROM sink", eng.errors)
        if on_fail == "KILL":  # (every group is written)
            assert (done == ("killed",)) == bool(ids), (out, done)
        if done != ("killed",):
            assert written == want, (on_fail, out, written, want)


# ---- the core's table of relation kinds

def core_relation_kinds():
    """(kind, effect) pairs of the planner's table of relation kinds, from
    the test module of the build; None where the build has no such table."""
    build_dir = os.environ.get("VELTRANE_BUILD_DIR")
    found = glob.glob(os.path.join(build_dir, "py", "_quorvel_testing*.so")) if build_dir else []
    if not found:
        return None
    spec = importlib.util.spec_from_file_location("_quorvel_testing", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.relation_kinds() if hasattr(module, "relation_kinds") else None


def test_the_generators_draw_every_relation_kind_of_the_planner():
    kinds = core_relation_kinds()
    if kinds is None and not IN_CI:
        pytest.skip("the build's test module lists no relation kinds (relation_kinds)")
    assert kinds is not None, "the build's test module (_quorvel_testing) has no relation_kinds()"
    names = {name for name, _ in kinds}
    assert not names - set(KINDS), f"relation kinds without a generator here: {sorted(names - set(KINDS))}"
    assert not set(KINDS) - names, f"generators of kinds the planner does not list: {sorted(set(KINDS) - names)}"
