"""ON FAIL REMOVE on DuckDB: the rewritten statement leaves out the rows (or,
for an aggregate constraint, the groups) that fail the policy. No host
function is needed."""

import json

import duckdb

import veltrane._quorvel as quorvel

planner = quorvel.PyPlanner()
planner.sync_catalog(json.dumps({"dialect": "duckdb", "tables": {
    "orders": {"columns": ["id", "customer", "amount"],
               "types": {"id": "INTEGER", "customer": "VARCHAR", "amount": "INTEGER"}}}}))
planner.register_policy_specs(json.dumps([
    {"sources": ["orders"], "constraint": "sum(orders.amount) > 100", "on_fail": "REMOVE"}]))

con = duckdb.connect()
# a name that is no table must not read a Python object of this script
con.execute("SET python_enable_replacements = false")
con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, amount INTEGER)")
con.execute("INSERT INTO orders VALUES (1, 'a', 50), (2, 'a', 20), (3, 'b', 150), (4, 'c', 60), (5, 'c', 70)")

query = "SELECT customer, sum(amount) AS total FROM orders GROUP BY customer ORDER BY customer"
rewritten = planner.transform_registered(query)
print("query:    ", query)
print("rewritten:", rewritten)
print("rows:     ", con.execute(rewritten).fetchall())
# Customer a sums to 70: its group fails the policy and is left out.
assert con.execute(rewritten).fetchall() == [("b", 150), ("c", 130)]
