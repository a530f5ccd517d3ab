"""ON FAIL UDF on DuckDB: a row that fails the policy is handed to the
policy's own function, which returns the row to show in its place (a STRUCT
of the query's output columns, or the value itself for a single column) or
NULL to drop it.

The function is called with the statement's own output columns, so its
arguments and its result change from statement to statement. This host
serves any statement: the function takes any arguments (a Python function
with *args), and before a statement runs the host gives it the result that
statement needs: the names are those of the call the rewrite wrote
(mask_order(t1.id, t1."amount_*_2") returns a STRUCT of id and "amount_*_2"),
the types those DuckDB describes for the statement's output. A result seen
before is not registered again."""

import json
import re
import statistics
import time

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


# The policy's repair, by column name: a failing row keeps its id and shows
# every other value as '?' (text) or 0; a row whose amount is NULL is dropped.
def repair(row):
    if "amount" in row and row["amount"] is None:
        return None
    return {name: value if name == "id" else "?" if isinstance(value, str) else 0 for name, value in row.items()}


CALL = re.compile(r'\bmask_order\(((?:t\d+(?:_\d+)*\.(?:"(?:[^"]|"")*"|\w+)(?:, )?)*)\)')
ARGUMENT = re.compile(r'\.(?:"((?:[^"]|"")*)"|(\w+))')


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


class UdfHost:
    """Serves statements under the UDF policy: registers mask_order with the
    result each statement needs, when it is not the one registered."""

    def __init__(self, con):
        self.con = con
        self.registered = None

    def prepare(self, query, rewritten):
        call = CALL.search(rewritten)
        if call is None:
            return  # the rewrite calls no UDF
        names = [quoted or plain for quoted, plain in ARGUMENT.findall(call.group(1))]
        names = [name.replace('""', '"') for name in names]
        types = [column[1] for column in self.con.execute("DESCRIBE " + query).fetchall()]
        assert len(names) == len(types), (names, types)
        single = len(names) == 1
        result = types[0] if single else "STRUCT(" + ", ".join(f"{quoted(n)} {t}" for n, t in zip(names, types)) + ")"
        if (result, tuple(names)) == self.registered:
            return
        if self.registered is not None:
            self.con.remove_function("mask_order")

        def mask_order(*values):
            row = repair(dict(zip(names, values)))
            return row if row is None or not single else row[names[0]]
        self.con.create_function("mask_order", mask_order, None, result, null_handling="special")
        self.registered = (result, tuple(names))

    def run(self, query):
        rewritten = planner.transform_registered(query)
        self.prepare(query, rewritten)
        return rewritten, sorted(self.con.execute(rewritten).fetchall(), key=str)


host = UdfHost(con)
CASES = [
    ("SELECT id, amount FROM orders", [(1, 0), (2, 150)]),
    ("SELECT customer FROM orders", [("?",), ("?",), ("b",)]),
    ("SELECT id, customer, amount * 2 FROM orders", [(1, "?", 0), (2, "b", 300), (3, "?", 0)]),
    ("SELECT customer, sum(amount) AS total FROM orders GROUP BY customer", [("?", 0), ("?", 0), ("b", 150)]),
    ("SELECT o.id, o.customer AS who FROM orders o WHERE o.id > 1 ORDER BY o.id", [(2, "b"), (3, "?")]),
]
for query, want in CASES:
    rewritten, rows = host.run(query)
    print("query:    ", query)
    print("rows:     ", rows)
    assert rows == sorted(want, key=str), (query, rows)
print("rewritten:", host.run(CASES[0][0])[0])

# What serving a statement costs the host beside running it: its rewrite,
# the DESCRIBE and, when the result changes, the registration.
cost = {"rewrite": [], "prepare": [], "run": []}
for _ in range(20):
    for query, _ in CASES:
        start = time.perf_counter()
        rewritten = planner.transform_registered(query)
        rewritten_at = time.perf_counter()
        host.prepare(query, rewritten)
        prepared_at = time.perf_counter()
        con.execute(rewritten).fetchall()
        done = time.perf_counter()
        cost["rewrite"].append(rewritten_at - start)
        cost["prepare"].append(prepared_at - rewritten_at)
        cost["run"].append(done - prepared_at)
print("per statement, median ms:", {step: round(statistics.median(t) * 1e3, 3) for step, t in cost.items()})
