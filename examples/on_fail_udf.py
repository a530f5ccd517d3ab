"""ON FAIL UDF on DuckDB: a row that fails the policy is handed to the
policy's own function, which returns the row to show in its place (a STRUCT
of the judged columns, or the value itself for a single column) or NULL to
drop it.

Each SELECT the policy judges (the statement's own query, a derived table, a
CTE or a subquery that reads orders) calls the function with its own output
columns, so one statement may call it with several shapes. This host serves
any statement with host_calls.DuckdbUdf: before a statement runs, each call
gets a Python function of its own shape, the names those of the call
(mask_order(t1.id, t1."amount_*_2") returns a STRUCT of id and "amount_*_2"),
the types those DuckDB describes for the SELECT the call judges; a shape
seen before keeps its function."""

import json
import statistics
import time

import duckdb

import veltrane._quorvel as quorvel
from host_calls import DuckdbUdf

planner = quorvel.PyPlanner()
planner.sync_catalog(json.dumps({"dialect": "duckdb", "tables": {
    "orders": {"columns": ["id", "customer", "amount"],
               "types": {"id": "INTEGER", "customer": "VARCHAR", "amount": "INTEGER"}}}}))
planner.register_policy_specs(json.dumps([
    {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "UDF mask_order"}]))

con = duckdb.connect()
# a name that is no table must not read a Python object of this script
con.execute("SET python_enable_replacements = false")
con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, amount INTEGER)")
con.execute("INSERT INTO orders VALUES (1, 'a', 50), (2, 'b', 150), (3, 'c', NULL)")


# The policy's repair, by column name: a failing row keeps its id and shows
# every other value as '?' (text) or 0; a row whose amount is NULL is dropped.
def repair(row):
    if "amount" in row and row["amount"] is None:
        return None
    return {name: value if name == "id" else "?" if isinstance(value, str) else 0 for name, value in row.items()}


host = DuckdbUdf(con, "mask_order", repair)


def run(query):
    rewritten = planner.transform_registered(query)
    return rewritten, sorted(con.execute(host.prepare(rewritten)).fetchall(), key=str)


CASES = [
    ("SELECT id, amount FROM orders", [(1, 0), (2, 150)]),
    ("SELECT customer FROM orders", [("?",), ("?",), ("b",)]),
    ("SELECT id, customer, amount * 2 FROM orders", [(1, "?", 0), (2, "b", 300), (3, "?", 0)]),
    ("SELECT customer, sum(amount) AS total FROM orders GROUP BY customer", [("?", 0), ("?", 0), ("b", 150)]),
    ("SELECT o.id, o.customer AS who FROM orders o WHERE o.id > 1 ORDER BY o.id", [(2, "b"), (3, "?")]),
    # two judged SELECTs: the derived table (two columns) and the subquery
    # (one), whose count of every order fails and is shown as 0
    ("SELECT customer, n FROM (SELECT customer, count(*) AS n FROM orders GROUP BY customer) AS c "
     "WHERE n <= (SELECT count(*) FROM orders)", [("?", 0), ("?", 0)]),
]
for query, want in CASES:
    rewritten, rows = run(query)
    print("query:    ", query)
    print("rows:     ", rows)
    assert rows == sorted(want, key=str), (query, rows)
print("rewritten:", run(CASES[0][0])[0])

# What serving a statement costs the host beside running it: its rewrite,
# the DESCRIBE of each judged SELECT and, for a new shape, the registration.
cost = {"rewrite": [], "prepare": [], "run": []}
for _ in range(20):
    for query, _ in CASES:
        start = time.perf_counter()
        rewritten = planner.transform_registered(query)
        rewritten_at = time.perf_counter()
        rewritten = host.prepare(rewritten)
        prepared_at = time.perf_counter()
        con.execute(rewritten).fetchall()
        done = time.perf_counter()
        cost["rewrite"].append(rewritten_at - start)
        cost["prepare"].append(prepared_at - rewritten_at)
        cost["run"].append(done - prepared_at)
print("per statement, median ms:", {step: round(statistics.median(t) * 1e3, 3) for step, t in cost.items()})
