"""ON FAIL UI on DuckDB: a row that fails the policy is shown to a person
through the host's function address_violating_rows(values..., constraint,
description, names, endpoint), whose boolean answer keeps or drops the row."""

import json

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
def address_violating_rows(policy_amount, ident, customer, constraint, description, names, endpoint):
    asked.append(dict(zip(json.loads(names), (policy_amount, ident, customer))))
    return customer == "c"


con.create_function("address_violating_rows", address_violating_rows,
                    ["INTEGER", "INTEGER", "VARCHAR", "VARCHAR", "VARCHAR", "VARCHAR", "VARCHAR"], "BOOLEAN",
                    side_effects=True)

query = "SELECT id, customer FROM orders ORDER BY id"
rewritten = planner.transform_registered(query)
rows = con.execute(rewritten).fetchall()
print("query:    ", query)
print("rewritten:", rewritten)
print("rows:     ", rows)
print("asked:    ", asked)
assert rows == [(2, "b"), (3, "c")]
assert [entry["id"] for entry in asked] == [1, 3]
