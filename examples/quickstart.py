"""A first look at veltrane: a policy written as policy text is registered
with a planner together with a small catalog, and SQL is handed to the
planner, which returns the SQL to run in its place.

A query that reads a policed table comes back rewritten so that running it
enforces the policy (or is refused where the rewrite cannot be made sound),
while a query that no policy concerns comes back as the SQL the planner
read.
"""

import json

import veltrane._quorvel as quorvel

POLICY = """
SOURCES orders
CONSTRAINT sum(orders.amount) > 100
ON FAIL REMOVE
DESCRIPTION Only customers with more than 100 in orders are shown
"""

CATALOG = {
    "dialect": "duckdb",
    "tables": {
        "orders": {"columns": ["customer", "amount"], "types": {"customer": "VARCHAR", "amount": "INTEGER"}},
        "customers": {"columns": ["customer", "region"]},
    },
}

# 1. The policy text becomes the normalised policy record ...
record = json.loads(quorvel.parse_policy_to_json(POLICY))["Pgn"]
print("policy record:", record["sources"], "|", record["constraint"], "|", record["on_fail"])

# ... and the record a policy spec for registration (ON FAIL back as text).
policy_spec = {
    "sources": record["sources"],
    "required_sources": record["required_sources"],
    "dimensions": record["dimension_tables"],
    "dimension_aliases": record["dimension_aliases"],
    "dimension_queries": record["dimension_queries"],
    "sink": record["sink"],
    "sink_alias": record["sink_alias"],
    "source_aliases": record["source_aliases"],
    "constraint": record["constraint"],
    "on_fail": quorvel.resolution_to_python_py(json.dumps(record["on_fail"])),
    "description": record["description"],
}

# 2. A planner with the catalog and the policy.
planner = quorvel.PyPlanner()
planner.sync_catalog(json.dumps(CATALOG))
planner.register_policy_specs(json.dumps([policy_spec]))
print("registered policies:", len(json.loads(planner.policies_json())))

# 3. A query no policy concerns comes back as the SQL the planner read.
print("unpoliced query in: ", "select region from customers  where region <> 'north'")
print("unpoliced query out:", planner.transform_query("select region from customers  where region <> 'north'"))

# 4. A query that aggregates over a table whose policy is an aggregate
#    constraint: the constraint decides about the query's groups.
QUERY = "SELECT customer, sum(amount) AS total FROM orders GROUP BY customer"
print("policed query in:   ", QUERY)
try:
    print("policed query out:  ", planner.transform_query(QUERY))
except quorvel.QuorvelRewriteError as error:
    print(f"policed query refused ({error.kind}): {error}")

# 5. What the planner recorded about the last transform that collected statistics.
planner.transform_registered("SELECT region FROM customers", collect_stats=True)
stats = planner.last_rewrite_stats()
print("statistics: policies", stats.total_policies, "| syntax-tree nodes analysed", stats.ast_nodes_visited_analysis)

# 6. A per-row policy enforced on DuckDB: the rewritten query reads only the
#    orders that pass the policy.
import duckdb  # noqa: E402  (only this step needs an engine)

con = duckdb.connect()
# a name that is no table must not read a Python object of this script
con.execute("SET python_enable_replacements = false")
con.execute("CREATE TABLE orders (id INT, customer VARCHAR, amount INT)")
con.execute("INSERT INTO orders VALUES (1, 'a', 50), (2, 'b', 150), (3, 'c', NULL)")
row_planner = quorvel.PyPlanner()
row_planner.register_policy_specs(json.dumps([
    {"sources": ["orders"], "constraint": "orders.amount > 100", "on_fail": "REMOVE"}
]))
ROW_QUERY = "SELECT customer FROM orders o WHERE o.id < 10 ORDER BY customer"
rewritten = row_planner.transform_query(ROW_QUERY)
print("per-row policy:      orders.amount > 100 (REMOVE)")
print("query:              ", ROW_QUERY)
print("rewritten:          ", rewritten)
print("rows of the query:  ", con.execute(ROW_QUERY).fetchall())
print("rows of the rewrite:", con.execute(rewritten).fetchall())
