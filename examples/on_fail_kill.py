"""ON FAIL KILL on DuckDB: the rewritten query calls the host's function
quorvel_kill() for a row that fails the policy, and the function stops the
statement by raising. A query that reads only passing rows runs as usual."""

import json

import duckdb

import veltrane._quorvel as quorvel

planner = quorvel.PyPlanner()
planner.sync_catalog(json.dumps({"dialect": "duckdb", "tables": {
    "orders": {"columns": ["id", "customer", "amount"],
               "types": {"id": "INTEGER", "customer": "VARCHAR", "amount": "INTEGER"}}}}))
planner.register_policy_specs(json.dumps([
    {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "KILL"}]))

con = duckdb.connect()
# a name that is no table must not read a Python object of this script
con.execute("SET python_enable_replacements = false")
con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR, amount INTEGER)")
con.execute("INSERT INTO orders VALUES (1, 'a', 50), (2, 'b', 150), (3, 'c', 300)")


# quorvel_kill() takes no arguments and never returns normally: error()
# aborts the statement. A macro over DuckDB's own error() leaves the optimizer
# free (a Python function would have to be declared with side effects, which
# keeps DuckDB from decorrelating the subqueries that call it), and DuckDB
# never evaluates it while planning.
con.execute("CREATE MACRO quorvel_kill() AS error('policy violated')")

passing = "SELECT id, customer FROM orders WHERE id >= 2 ORDER BY id"
rewritten = planner.transform_registered(passing)
print("query:    ", passing)
print("rewritten:", rewritten)
print("rows:     ", con.execute(rewritten).fetchall())
assert con.execute(rewritten).fetchall() == [(2, "b"), (3, "c")]

failing = "SELECT id, customer FROM orders ORDER BY id"
try:
    con.execute(planner.transform_registered(failing)).fetchall()
    raise AssertionError("the kill did not fire")
except duckdb.Error as error:
    print("query:    ", failing)
    print("stopped:  ", str(error).splitlines()[0])
