"""A first look at veltrane: policy text, constraints and ON FAIL actions.

The planner itself (registering policies and rewriting SQL) is not there yet;
this shows the policy material a host checks and normalises before that.
"""

import json

import veltrane._quorvel as quorvel

POLICY = """
SOURCES orders AS o
CONSTRAINT sum(o.amount) > 100
ON FAIL REMOVE
DESCRIPTION Only customers with more than 100 in orders are shown
"""

# 1. A policy written as text becomes the normalised policy record.
record = json.loads(quorvel.parse_policy_to_json(POLICY))["Pgn"]
print("sources:", record["sources"], "aliases:", record["source_aliases"])
print("constraint:", record["constraint"], "| on fail:", record["on_fail"])

# 2. Constraints are checked before they are registered; a refusal says why
#    and carries a machine-readable kind.
quorvel.validate_constraint_expression_py("sum(o.amount) > 100", "constraint")
print("constraint 'sum(o.amount) > 100' is valid")
try:
    quorvel.validate_constraint_expression_py("sum(amount) > 100", "constraint")
except quorvel.QuorvelRewriteError as error:
    print(f"refused ({error.kind}): {error}")

# 3. ON FAIL actions read from their text and from their JSON form alike.
print(quorvel.resolution_to_python_py("udf notify_owner"))
print(quorvel.resolution_to_python_py('{"Udf": "notify_owner"}'))
