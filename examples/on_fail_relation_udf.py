"""ON FAIL RELATION UDF on DuckDB: the policy's function is called with one
boolean, true when any row the query reads fails the policy, and its boolean
answer decides whether the query's rows come back at all."""

import json

import duckdb

import veltrane._quorvel as quorvel

planner = quorvel.PyPlanner()
planner.sync_catalog(json.dumps({"dialect": "duckdb", "tables": {
    "orders": {"columns": ["id", "customer", "amount"],
               "types": {"id": "INTEGER", "customer": "VARCHAR", "amount": "INTEGER"}}}}))
planner.register_policy_specs(json.dumps([
    {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "RELATION UDF audit_batch"}]))

con = duckdb.connect()
# a name that is no table must not read a Python object of this script
con.execute("SET python_enable_replacements = false")
con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, amount INTEGER)")
con.execute("INSERT INTO orders VALUES (1, 'a', 50), (2, 'b', 150), (3, 'c', 300)")
seen = []


# True keeps the query's rows; here a batch with a violation is withheld.
def audit_batch(any_violation):
    seen.append(any_violation)
    return not any_violation


con.create_function("audit_batch", audit_batch, ["BOOLEAN"], "BOOLEAN", null_handling="special",
                    side_effects=True)

for query, want in [("SELECT id, customer FROM orders WHERE id >= 2 ORDER BY id", [(2, "b"), (3, "c")]),
                    ("SELECT id, customer FROM orders ORDER BY id", [])]:
    rewritten = planner.transform_registered(query)
    rows = con.execute(rewritten).fetchall()
    print("query:    ", query)
    print("rewritten:", rewritten)
    print("rows:     ", rows)
    assert rows == want
assert seen == [False, True]
