"""ON FAIL UDF on DuckDB: a row that fails the policy is handed to the
policy's own function, which returns the row to show in its place (a STRUCT
of the query's output columns, or the value itself for a single column) or
NULL to drop it."""

import json

import duckdb

import veltrane._quorvel as quorvel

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


# Called with the output columns of a failing row, in projection order.
def mask_order(ident, amount):
    if amount is None:
        return None  # dropped
    return {"id": ident, "amount": 0}


con.create_function("mask_order", mask_order, ["INTEGER", "INTEGER"], "STRUCT(id INTEGER, amount INTEGER)",
                    null_handling="special")

query = "SELECT id, amount FROM orders"
rewritten = planner.transform_registered(query)
print("query:    ", query)
print("rewritten:", rewritten)
rows = sorted(con.execute(rewritten).fetchall())
print("rows:     ", rows)
assert rows == [(1, 0), (2, 150)]
