"""ON FAIL UI on DuckDB: a row that fails the policy is shown to a person
through the host's function address_violating_rows(values..., constraint,
description, names, endpoint), whose boolean answer keeps or drops the row.

The values are the policy's columns and then the statement's own output
columns, so the arguments change from statement to statement. This host
serves any statement with one registration: the function takes any
arguments (a Python function with *args) and reads what each value is from
the names argument the rewrite passes."""

import json
import statistics
import time

import duckdb

import veltrane._quorvel as quorvel

planner = quorvel.PyPlanner()
planner.sync_catalog(json.dumps({"dialect": "duckdb", "tables": {
    "orders": {"columns": ["id", "customer", "amount"],
               "types": {"id": "INTEGER", "customer": "VARCHAR", "amount": "INTEGER"}}}}))
planner.register_policy_specs(json.dumps([
    {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "UI",
     "description": "small orders need a reviewer"}]))

con = duckdb.connect()
# a name that is no table must not read a Python object of this script
con.execute("SET python_enable_replacements = false")
con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, amount INTEGER)")
con.execute("INSERT INTO orders VALUES (1, 'a', 50), (2, 'b', 150), (3, 'c', 70)")
asked = []


# The names argument is a JSON array naming the values before it: the
# policy's own source columns first, then the query's output columns. A real
# host would show the row at the endpoint; this reviewer keeps customer c.
def address_violating_rows(*arguments):
    *values, constraint, description, names, endpoint = arguments
    row = dict(zip(json.loads(names), values))
    asked.append(row)
    return row.get("customer", row.get("who")) == "c"


con.create_function("address_violating_rows", address_violating_rows, None, "BOOLEAN",
                    null_handling="special", side_effects=True)

CASES = [
    ("SELECT id, customer FROM orders ORDER BY id", [(2, "b"), (3, "c")], [1, 3]),
    ("SELECT customer FROM orders WHERE id > 1", [("b",), ("c",)], [None]),
    ("SELECT o.id, o.customer AS who, o.amount * 2 AS twice FROM orders o ORDER BY o.id",
     [(2, "b", 300), (3, "c", 140)], [1, 3]),
]
for query, want, asked_ids in CASES:
    asked.clear()
    rewritten = planner.transform_registered(query)
    rows = con.execute(rewritten).fetchall()
    print("query:    ", query)
    print("rewritten:", rewritten)
    print("rows:     ", rows)
    print("asked:    ", asked)
    assert sorted(rows) == sorted(want), (query, rows)
    assert sorted((entry.get("id") for entry in asked), key=str) == asked_ids, (query, asked)

# What serving a statement costs the host beside running it: its rewrite
# alone (the function was registered once for every statement).
cost = {"rewrite": [], "run": []}
for _ in range(20):
    for query, _, _ in CASES:
        start = time.perf_counter()
        rewritten = planner.transform_registered(query)
        rewritten_at = time.perf_counter()
        con.execute(rewritten).fetchall()
        cost["rewrite"].append(rewritten_at - start)
        cost["run"].append(time.perf_counter() - rewritten_at)
print("per statement, median ms:", {step: round(statistics.median(t) * 1e3, 3) for step, t in cost.items()})
