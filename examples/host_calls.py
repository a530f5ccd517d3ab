"""What a host reads off a rewritten statement to serve its UDF and UI calls
(README, "The host's part"): the calls of a function with their argument
texts, the SELECT a UDF call judges, and the recipes built on them.

- DuckdbUdf serves ON FAIL UDF on DuckDB: before a statement runs it
  registers a function for every shape the statement calls the policy's
  function with (one call per judged SELECT: the statement's own query, a
  derived table, a CTE or a subquery), typed by DESCRIBE of the SELECT that
  call judges, and names it in the call (by_shape).
- ClickhouseFunctions does the same on ClickHouse with a lambda per shape,
  which needs no types.
- text_values serves ON FAIL UI on PostgreSQL: it casts the values of every
  address_violating_rows call to text, so that one function taking
  VARIADIC text[] serves every statement.

Run as a script, it prints the calls of a statement under a UDF policy."""

import json
import re

WRAP_INPUT = re.compile(r"(t1(?:_\d+)?)\.")


def calls(sql, name):
    """Each call of the function `name` in the SQL text, in text order, as
    (start, end, argument texts): sql[start:end] is the call."""
    found = []
    for match in re.finditer(r"(?<![\w.\"])" + re.escape(name) + r"\(", sql):
        depth, quote, args, begin = 0, None, [], match.end()
        for i in range(match.end(), len(sql)):
            c = sql[i]
            if quote:
                quote = None if c == quote else quote  # a doubled quote closes and opens again
            elif c in "'\"":
                quote = c
            elif c == "(":
                depth += 1
            elif c == ")" and depth > 0:
                depth -= 1
            elif c in ",)" and depth == 0:
                if sql[begin:i].strip():
                    args.append(sql[begin:i].strip())
                begin = i + 1
                if c == ")":
                    found.append((match.start(), i + 1, args))
                    break
    return found


def depths(sql):
    """The parenthesis depth before each character (quotes respected)."""
    depth, quote, out = 0, None, []
    for c in sql:
        out.append(depth)
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
    return out


def closing(sql, open_at):
    """The index of the parenthesis that closes the one at open_at."""
    depth = depths(sql)
    return next(i for i in range(open_at + 1, len(sql)) if sql[i] == ")" and depth[i] == depth[open_at] + 1)


def judged_select(sql, start):
    """The SELECT that the UDF call at `start` judges: the body of the CTE
    t1 (t1_2, ... where the statement reads a relation t1) of the WITH that
    holds the call, `SELECT <judged columns>, <carried columns>, <check> AS
    __quorvel_policy_pass FROM ...`. Its first columns are the call's
    arguments, in order."""
    first = calls(sql[start:], sql[start:sql.index("(", start)])[0][2][0]
    cte = WRAP_INPUT.match(first).group(1)
    depth = depths(sql)
    # the call is in `t3 AS (SELECT f(...` of the WITH whose first CTE is cte
    level = depth[start] - 1
    heads = [m for m in re.finditer(r"\bWITH " + cte + r" AS \(", sql[:start]) if depth[m.end() - 1] == level]
    open_at = heads[-1].end() - 1
    return statement_ctes(sql, heads[-1].start()) + sql[open_at + 1:closing(sql, open_at)]


def statement_ctes(sql, before):
    """`WITH ... ` holding the CTEs of the statement's own WITH that end
    before the position `before` (a judged SELECT may read them), or ''."""
    if not sql.startswith("WITH "):
        return ""
    ctes, at = [], len("WITH ")
    while True:
        head = re.match(r'(?:"(?:[^"]|"")*"|\w+)(?: \([^()]*\))? AS (?:(?:NOT )?MATERIALIZED )?\(', sql[at:])
        if head is None:
            break
        end = closing(sql, at + head.end() - 1)
        if end > before:
            break
        ctes.append(sql[at:end + 1])
        if not sql.startswith(", ", end + 1):
            break
        at = end + 3
    return "WITH " + ", ".join(ctes) + " " if ctes else ""


def output_name(argument):
    """The column an argument `t1.c` reads, unquoted."""
    name = argument.split(".", 1)[1]
    return name[1:-1].replace('""', '"') if name.startswith('"') else name


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def by_shape(rewritten, name, function_for):
    """The statement with each call of `name` naming instead the function
    that function_for(statement, start, argument texts) gives for it (a name
    other than `name`). The calls are taken in text order, so the calls
    inside a judged SELECT already name their functions when the SELECT's
    own call is taken."""
    while calls(rewritten, name):
        start, _, args = calls(rewritten, name)[0]
        rewritten = rewritten[:start] + function_for(rewritten, start, args) + rewritten[start + len(name):]
    return rewritten


class ClickhouseFunctions:
    """Serves the calls of `name` on ClickHouse, whose SQL functions are
    lambdas of one number of arguments: each shape (`shape(arguments)`, the
    names of a UDF's columns or the number of a UI call's arguments) gets a
    lambda of its own, name_1, name_2, ..., made by `run("CREATE OR REPLACE
    FUNCTION name_n AS " + lambda_for(shape))`; prepare gives the statement
    with each call naming its shape's lambda."""

    def __init__(self, run, name, shape, lambda_for):
        self.run, self.name, self.shape, self.lambda_for = run, name, shape, lambda_for
        self.functions = {}

    def prepare(self, rewritten):
        return by_shape(rewritten, self.name, self.function_for)

    def function_for(self, rewritten, start, args):
        shape = self.shape(args)
        if shape not in self.functions:
            function = f"{self.name}_{len(self.functions) + 1}"
            self.run(f"CREATE OR REPLACE FUNCTION {function} AS {self.lambda_for(shape)}")
            self.functions[shape] = function
        return self.functions[shape]


class DuckdbUdf:
    """Serves the calls of the UDF `name` on a DuckDB connection with the
    host's repair(row) -> row or None, where row maps the judged scope's
    output names to its values. Every shape (the names and types of a
    call's columns) gets a Python function of its own, name_1, name_2, ...,
    whose result is the STRUCT of those columns (the value for one column);
    prepare gives the statement with each call naming its shape's function."""

    def __init__(self, con, name, repair):
        self.con, self.name, self.repair = con, name, repair
        self.functions = {}  # shape -> the function registered for it

    def prepare(self, rewritten):
        """The statement to run; raises duckdb.Error where a judged SELECT
        cannot be described alone."""
        return by_shape(rewritten, self.name, self.function_for)

    def function_for(self, rewritten, start, args):
        names = tuple(output_name(a) for a in args)
        described = self.con.execute("DESCRIBE " + judged_select(rewritten, start)).fetchall()
        return self.function(names, tuple(row[1] for row in described[:len(names)]))

    def function(self, names, types):
        if (names, types) not in self.functions:
            function = f"{self.name}_{len(self.functions) + 1}"
            single = len(names) == 1
            result = types[0] if single else \
                "STRUCT(" + ", ".join(f"{quoted(n)} {t}" for n, t in zip(names, types)) + ")"
            repair = self.repair

            def call(*values):
                row = repair(dict(zip(names, values)))
                return row if row is None or not single else row[names[0]]
            self.con.create_function(function, call, None, result, null_handling="special")
            self.functions[names, types] = function
        return self.functions[names, types]


def text_values(rewritten, name="address_violating_rows", texts=4):
    """The statement with the values of each call of `name` (every argument
    but the last `texts`: constraint, description, names and, for
    address_violating_rows, the endpoint) cast to text, innermost calls
    first."""
    for n in reversed(range(len(calls(rewritten, name)))):
        start, end, args = calls(rewritten, name)[n]
        values = [f"CAST(({a}) AS text)" for a in args[:-texts]]
        rewritten = rewritten[:start] + f"{name}({', '.join(values + args[-texts:])})" + rewritten[end:]
    return rewritten


if __name__ == "__main__":
    import veltrane._quorvel as quorvel

    planner = quorvel.PyPlanner()
    planner.sync_catalog(json.dumps({"dialect": "duckdb", "tables": {
        "orders": {"columns": ["id", "customer", "amount"]}}}))
    planner.register_policy_specs(json.dumps([
        {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "UDF mask_order"}]))
    statement = planner.transform_registered(
        "SELECT customer, n FROM (SELECT customer, count(*) AS n FROM orders GROUP BY customer) AS c "
        "WHERE n > (SELECT avg(amount) FROM orders)")
    for start, end, args in calls(statement, "mask_order"):
        print(statement[start:end], "judges", judged_select(statement, start)[:60], "...")
