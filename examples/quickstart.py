"""A first look at veltrane: a policy written as policy text is registered
with a planner together with a small catalog, and SQL is handed to the
planner, which returns the SQL to run in its place.

The rewrite that enforces a policy inside a query is not built yet: a query
that reads a policed table is refused (the planner never returns it
unchanged), while a query that no policy concerns comes back as the SQL the
planner read.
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

# 4. A query over the policed table: until the rewrite that enforces the
#    policy exists, the planner refuses it rather than let it run unfiltered.
QUERY = "SELECT customer, sum(amount) AS total FROM orders GROUP BY customer"
print("policed query in:   ", QUERY)
try:
    print("policed query out:  ", planner.transform_query(QUERY))
except quorvel.QuorvelRewriteError as error:
    print(f"policed query refused as expected ({error.kind}): {error}")

# 5. What the planner recorded about the last transform that collected statistics.
planner.transform_registered("SELECT region FROM customers", collect_stats=True)
stats = planner.last_rewrite_stats()
print("statistics: policies", stats.total_policies, "| syntax-tree nodes analysed", stats.ast_nodes_visited_analysis)
