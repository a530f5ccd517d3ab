"""What a host reads off a rewritten statement to serve its UDF and UI calls
(README, "The host's part"): the calls of a function with their argument
texts, the SELECT a UDF call judges, and the recipes built on them.

- DuckdbUdf, PostgresUdf and SqliteUdf serve ON FAIL UDF with the host's
  repair(row) -> row or None, row a dict by column name: before a statement
  runs, each shape the statement calls the policy's function with (one call
  per judged SELECT) gets a function of its own, named in the call
  (by_shape); on DuckDB and PostgreSQL typed by the SELECT that call judges.
- ClickhouseFunctions does the same on ClickHouse with a lambda per shape,
  which needs no types.
- text_values and PostgresReview serve ON FAIL UI on PostgreSQL: the values
  of every call cast to text, so that one function taking VARIADIC text[]
  serves every statement, and the host's review(row, constraint,
  description) deciding the rows that function recorded.
- run_followup runs the edited-rows follow-up UPDATE on DuckDB.

Run as a script, it prints the calls of a statement under a UDF policy."""

import csv
import json
import os
import re
from typing import Any, Callable, Optional

Row = dict[str, Any]
Repair = Callable[[Row], Optional[Row]]
Call = tuple[int, int, list[str]]

WRAP_INPUT = re.compile(r"(t1(?:_\d+)?)\.")


def calls(sql: str, name: str, case_sensitive: bool = False) -> list[Call]:
    """Each call of the function `name` in the SQL text, in text order, as
    (start, end, argument texts): sql[start:end] is the call. Names match in
    any letter case, as unquoted names do on DuckDB, PostgreSQL and SQLite
    (ClickHouse: case_sensitive=True)."""
    found = []
    flags = 0 if case_sensitive else re.IGNORECASE
    for match in re.finditer(r"(?<![\w.\"])" + re.escape(name) + r"\(", sql, flags):
        depth, quote, args, begin = 0, "", [], match.end()
        for i in range(match.end(), len(sql)):
            c = sql[i]
            if quote:
                quote = "" if c == quote else quote  # a doubled quote closes and opens again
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


def depths(sql: str) -> list[int]:
    """The parenthesis depth before each character (quotes respected)."""
    depth, quote, out = 0, "", []
    for c in sql:
        out.append(depth)
        if quote:
            quote = "" if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
    return out


def closing(sql: str, open_at: int) -> int:
    """The index of the parenthesis that closes the one at open_at."""
    depth = depths(sql)
    return next(i for i in range(open_at + 1, len(sql)) if sql[i] == ")" and depth[i] == depth[open_at] + 1)


def judged_select(sql: str, start: int) -> str:
    """The SELECT that the UDF call at `start` judges: the body of the CTE
    t1 (t1_2, ... where the statement reads a relation t1) of the WITH that
    holds the call, `SELECT <judged columns>, <carried columns>, <check> AS
    __quorvel_policy_pass FROM ...`. Its first columns are the call's
    arguments, in order."""
    found = WRAP_INPUT.search(calls(sql[start:], sql[start:sql.index("(", start)])[0][2][0])
    assert found, "not a UDF call"
    depth = depths(sql)
    # the call is in `t3 AS (SELECT f(...` of the WITH whose first CTE is t1
    level = depth[start] - 1
    heads = [m for m in re.finditer(r"\bWITH " + found.group(1) + r" AS \(", sql[:start]) if depth[m.end() - 1] == level]
    open_at = heads[-1].end() - 1
    return statement_ctes(sql, heads[-1].start()) + sql[open_at + 1:closing(sql, open_at)]


def statement_ctes(sql: str, before: int) -> str:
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


def output_name(argument: str) -> str:
    """The column an argument `t1.c` reads, unquoted."""
    name = argument.split(".", 1)[1]
    return name[1:-1].replace('""', '"') if name.startswith('"') else name


def quoted(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def by_shape(rewritten: str, name: str, function_for: Callable[[str, int, list[str]], str],
             case_sensitive: bool = False) -> str:
    """The statement with each call of `name` naming instead the function
    that function_for(statement, start, argument texts) gives for it (a name
    other than `name`). The calls are taken in text order, so the calls
    inside a judged SELECT already name their functions when the SELECT's
    own call is taken."""
    while found := calls(rewritten, name, case_sensitive):
        start, _, args = found[0]
        rewritten = rewritten[:start] + function_for(rewritten, start, args) + rewritten[start + len(name):]
    return rewritten


class Shapes:
    """The functions made for the shapes of one policy's calls, name_1,
    name_2, ...: `free(n)` tells whether name_n is still unused by the
    connection (another Shapes object, or the host, may have made it)."""

    def __init__(self, name: str, free: Callable[[str], bool]) -> None:
        self.name, self.free = name, free
        self.functions: dict[Any, str] = {}

    def new_name(self) -> str:
        n = len(self.functions) + 1
        while not self.free(f"{self.name}_{n}"):
            n += 1
        return f"{self.name}_{n}"


class ClickhouseFunctions(Shapes):
    """Serves the calls of `name` on ClickHouse, whose SQL functions are
    lambdas of one number of arguments: each shape (`shape(arguments)`, the
    names of a UDF's columns or the number of a UI call's arguments) gets a
    lambda of its own, made by `run("CREATE OR REPLACE FUNCTION name_n AS "
    + lambda_for(shape))`; prepare gives the statement with each call naming
    its shape's lambda. ClickHouse names functions case-sensitively."""

    def __init__(self, run: Callable[[str], object], name: str, shape: Callable[[list[str]], Any],
                 lambda_for: Callable[[Any], str]) -> None:
        super().__init__(name, lambda _: True)
        self.run, self.shape, self.lambda_for = run, shape, lambda_for

    def prepare(self, rewritten: str) -> str:
        return by_shape(rewritten, self.name, self.function_for, case_sensitive=True)

    def function_for(self, rewritten: str, start: int, args: list[str]) -> str:
        shape = self.shape(args)
        if shape not in self.functions:
            self.functions[shape] = self.new_name()
            self.run(f"CREATE OR REPLACE FUNCTION {self.functions[shape]} AS {self.lambda_for(shape)}")
        return self.functions[shape]


def single(repair: Repair, names: tuple[str, ...]) -> Callable[..., Any]:
    """repair as a function of the call's values: the repaired value for
    one column, the row for several."""
    def call(*values: Any) -> Any:
        row = repair(dict(zip(names, values)))
        return row if row is None or len(names) > 1 else row[names[0]]
    return call


class DuckdbUdf(Shapes):
    """Serves the calls of the UDF `name` on a DuckDB connection with the
    host's repair: every shape (the names and types of a call's columns)
    gets a Python function whose result is the STRUCT of those columns (the
    value for one column); prepare gives the statement with each call naming
    its shape's function. Several may serve one connection."""

    def __init__(self, con: Any, name: str, repair: Repair) -> None:
        super().__init__(name, lambda f: not con.execute(
            "SELECT 1 FROM duckdb_functions() WHERE lower(function_name) = lower(?)", [f]).fetchall())
        self.con, self.repair = con, repair

    def prepare(self, rewritten: str) -> str:
        """The statement to run; raises duckdb.Error where a judged SELECT
        cannot be described alone."""
        return by_shape(rewritten, self.name, self.function_for)

    def function_for(self, rewritten: str, start: int, args: list[str]) -> str:
        names = tuple(output_name(a) for a in args)
        described = self.con.execute("DESCRIBE " + judged_select(rewritten, start)).fetchall()
        types = tuple(str(row[1]) for row in described[:len(names)])
        if (names, types) not in self.functions:
            function = self.new_name()
            result = types[0] if len(names) == 1 else \
                "STRUCT(" + ", ".join(f"{quoted(n)} {t}" for n, t in zip(names, types)) + ")"
            self.con.create_function(function, single(self.repair, names), None, result, null_handling="special")
            self.functions[names, types] = function
        return self.functions[names, types]


class SqliteUdf(Shapes):
    """Serves the calls of the UDF `name` on a sqlite3 connection with the
    host's repair: a call of several columns hands over the row as a JSON
    object and takes one back, a call of one column the value, named by the
    column it reads (a function per column name)."""

    def __init__(self, con: Any, name: str, repair: Repair) -> None:
        super().__init__(name, lambda f: True)
        self.con, self.repair = con, repair

    def prepare(self, rewritten: str) -> str:
        return by_shape(rewritten, self.name, self.function_for)

    def function_for(self, rewritten: str, start: int, args: list[str]) -> str:
        names = ("",) if args[0].lower().startswith("json_object(") else (output_name(args[0]),)
        if names not in self.functions:
            self.functions[names] = self.new_name()
            repair = self.repair
            if names == ("",):
                def call(row: str) -> Optional[str]:
                    repaired = repair(json.loads(row))
                    return None if repaired is None else json.dumps(repaired)
                self.con.create_function(self.functions[names], 1, call)
            else:
                self.con.create_function(self.functions[names], 1, single(repair, names))
        return self.functions[names]


class PostgresUdf(Shapes):
    """Serves the calls of the UDF `name` on a PostgreSQL connection
    (psycopg) with the host's repair, given as Python source text that
    defines repair(row) and runs in PL/Python: every shape gets a composite
    type and a function of that name taking the columns, typed by the judged
    SELECT (LIMIT 0), whose result the statement reads by field name."""

    def __init__(self, con: Any, name: str, repair_source: str) -> None:
        super().__init__(name.lower(), lambda f: not con.execute(
            "SELECT 1 FROM pg_proc WHERE proname = %s UNION ALL SELECT 1 FROM pg_type WHERE typname = %s",
            [f, f]).fetchall())
        self.con, self.source = con, repair_source

    def prepare(self, rewritten: str) -> str:
        """The statement to run; raises psycopg.Error where a judged SELECT
        cannot be run alone."""
        return by_shape(rewritten, self.name, self.function_for)

    def function_for(self, rewritten: str, start: int, args: list[str]) -> str:
        names = tuple(output_name(a) for a in args)
        # (a UI call inside is typed as PostgresReview.run will run it)
        judged = text_values(judged_select(rewritten, start))
        cursor = self.con.execute(f"SELECT * FROM ({judged}) AS judged LIMIT 0")
        described = (cursor.description or [])[:len(names)]
        types = tuple(self.con.execute("SELECT quote_ident(typname) FROM pg_type WHERE oid = %s",
                                       [column.type_code]).fetchone()[0] for column in described)
        if (names, types) not in self.functions:
            function = self.new_name()
            columns = ", ".join(f"{quoted(n)} {t}" for n, t in zip(names, types))
            result = types[0] if len(names) == 1 else function
            if len(names) > 1:
                self.con.execute(f"CREATE TYPE {function} AS ({columns})")
            body = f"{self.source}\nrow = repair(dict(zip({list(names)!r}, args)))\n" + (
                "return row" if len(names) > 1 else f"return None if row is None else row[{names[0]!r}]")
            self.con.execute(f"CREATE FUNCTION {function}({columns}) RETURNS {result} LANGUAGE plpython3u "
                             f"VOLATILE AS {dollar_quoted(body)}")
            self.functions[names, types] = function
        return self.functions[names, types]


def dollar_quoted(text: str) -> str:
    tag = "$body$"
    while tag in text:
        tag = tag[:-1] + "_$"
    return tag + text + tag


def text_values(rewritten: str, name: str = "address_violating_rows", texts: int = 4) -> str:
    """The statement with the values of each call of `name` (every argument
    but the last `texts`: constraint, description, names and, for
    address_violating_rows, the endpoint) cast to text, innermost calls
    first."""
    for n in reversed(range(len(calls(rewritten, name)))):
        start, end, args = calls(rewritten, name)[n]
        values = [f"CAST(({a}) AS text)" for a in args[:-texts]]
        rewritten = rewritten[:start] + f"{name}({', '.join(values + args[-texts:])})" + rewritten[end:]
    return rewritten


Review = Callable[[Row, str, str], bool]

# The tables and functions of PostgresReview: a call keeps the row the host
# decided to keep; a row it has no decision for is recorded and not kept.
POSTGRES_REVIEW_SETUP = [
    "CREATE TABLE quorvel_ui_decisions (arguments text[] PRIMARY KEY, keep boolean NOT NULL)",
    "CREATE TABLE quorvel_ui_pending (arguments text[] NOT NULL)",
] + [f"""CREATE FUNCTION {function}(VARIADIC arguments text[]) RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$
DECLARE decided boolean;
BEGIN
  SELECT d.keep INTO decided FROM quorvel_ui_decisions AS d WHERE d.arguments = {function}.arguments;
  IF decided IS NULL THEN
    INSERT INTO quorvel_ui_pending VALUES ({function}.arguments);
    RETURN false;
  END IF;
  RETURN decided;
END $$""" for function in ("address_violating_rows", "quorvel_ui_approve")]


class PostgresReview:
    """Runs a UI-rewritten statement on a PostgreSQL connection (psycopg,
    autocommit, POSTGRES_REVIEW_SETUP run once) with the host's
    review(row, constraint, description) -> keep, row a dict by the names
    the call carries (values as text): the statement runs in a transaction;
    when it met rows without a decision it is undone, the host decides
    them, and it runs again."""

    def __init__(self, con: Any, review: Review) -> None:
        self.con, self.review = con, review

    def run(self, statement: str, approve: bool = False) -> list[Any]:
        name, texts = ("quorvel_ui_approve", 3) if approve else ("address_violating_rows", 4)
        ready = text_values(statement, name, texts)
        while True:
            self.con.execute("BEGIN")
            try:
                cursor = self.con.execute(ready)
                rows = cursor.fetchall() if cursor.description else []
                pending = self.con.execute("DELETE FROM quorvel_ui_pending RETURNING arguments").fetchall()
            except BaseException:
                self.con.execute("ROLLBACK")
                raise
            if not pending:
                self.con.execute("COMMIT")
                return rows
            self.con.execute("ROLLBACK")  # undone: run again once the rows are decided
            for (arguments,) in pending:
                constraint, description, names = arguments[-texts:][:3]
                row = dict(zip(json.loads(names), arguments[:-texts]))
                self.con.execute("INSERT INTO quorvel_ui_decisions VALUES (%s, %s) ON CONFLICT DO NOTHING",
                                 [arguments, bool(self.review(row, constraint, description))])


def staged_names(followup: str) -> list[str]:
    """The columns of the edited rows that the follow-up UPDATE reads, in
    their order (its names=[...])."""
    found = re.search(r"names=\[((?:'(?:[^']|'')*'(?:, )?)*)\]\)\) staged", followup)
    assert found, "not a follow-up UPDATE"
    return [n.replace("''", "'") for n in re.findall(r"'((?:[^']|'')*)'", found.group(1))]


def write_edits(endpoint: str, followup: Optional[str], rows: list[Optional[Row]]) -> None:
    """Writes the edited rows (dicts by column name; None: not edited) to
    the endpoint as the follow-up reads them: tab-separated, no header, the
    columns in its order, NULL as an empty field."""
    with open(endpoint, "w", newline="", encoding="utf-8") as out:
        if followup is None:
            return
        names = staged_names(followup)
        writer = csv.writer(out, delimiter="\t", lineterminator="\n")
        for row in rows:
            if row is not None:
                writer.writerow(["" if row[n] is None else row[n] for n in names])


def run_followup(con: Any, followup: Optional[str], endpoint: str) -> None:
    """Runs the edited-rows follow-up UPDATE on DuckDB once the host has
    written the edited rows to the endpoint; over no edited row (an empty or
    missing file, which DuckDB's read_csv cannot read) there is nothing to
    apply."""
    if followup is not None and os.path.exists(endpoint) and os.path.getsize(endpoint) > 0:
        con.execute(followup)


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
