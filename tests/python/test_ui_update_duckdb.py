"""UI policies and UPDATE actions judged on DuckDB: the planner rewrites the
statement, the host's functions are Python functions registered on the
connection (`address_violating_rows` and `quorvel_ui_approve` record their
calls and approve by a rule of the test, `quorvel_kill` raises), and what the
statement returns or changes is compared with what the data says."""

import json
import random

import pytest

import veltrane._quorvel as q
from engines import planner as make_planner

duckdb = pytest.importorskip("duckdb")

from test_on_fail_duckdb import ROWS, raises_kill  # noqa: E402
from test_on_fail_duckdb import connection as orders_connection  # noqa: E402

COLUMNS = ["id", "amount", "region"]
TYPES = {"id": "INTEGER", "amount": "INTEGER", "region": "VARCHAR"}
CATALOG = {"tables": {"orders": {"columns": COLUMNS}, "archive": {"columns": ["id", "amount"]}},
           "unique_columns": [["orders", "id"]]}


def planner_with(*policies, catalog=CATALOG):
    return make_planner(*[dict(p) for p in policies], catalog=catalog)


def policy(constraint, on_fail="UI", sources=("orders",), **extra):
    return {"sources": list(sources), "constraint": constraint, "on_fail": on_fail, **extra}


def connection(rows=ROWS):
    con = orders_connection(rows)
    con.execute("CREATE TABLE archive (id INTEGER, amount INTEGER)")
    return con


class UiFunction:
    """A host function that records each call and approves the rows whose
    values satisfy `approve` (a function of the name-to-value dictionary)."""

    def __init__(self, con, name, value_types, trailing, approve):
        self.calls = []
        self.approve = approve

        def call(args):
            values, texts = args[:len(value_types)], args[len(value_types):]
            names = json.loads(texts[2])
            self.calls.append((values, texts))
            return bool(approve(dict(zip(names, values))))

        # DuckDB reads the arity off the function's signature.
        params = ", ".join(f"a{i}" for i in range(len(value_types) + trailing))
        scope = {}
        exec(f"def host_function({params}):\n    return call(({params},))", {"call": call}, scope)
        con.create_function(name, scope["host_function"], list(value_types) + ["VARCHAR"] * trailing, "BOOLEAN",
                            null_handling="special", side_effects=True)


def types_of(names):
    return [TYPES[n.split(".")[-1]] for n in names]


def table(con, name="orders"):
    return sorted(con.execute(f"SELECT * FROM {name}").fetchall(), key=repr)


def passes(constraint, row, assigned=None):
    """Whether the row (as a dictionary) satisfies the constraint, read by
    DuckDB itself; None counts as a violation."""
    values = dict(row, **(assigned or {}))
    con = duckdb.connect()
    con.execute("CREATE TABLE orders (id INTEGER, amount INTEGER, region VARCHAR)")
    con.execute("INSERT INTO orders VALUES (?, ?, ?)", [values[c] for c in COLUMNS])
    return con.execute(f"SELECT coalesce(({constraint}), false) FROM orders").fetchone()[0]


def as_dict(row):
    return dict(zip(COLUMNS, row))


# --- SELECT and INSERT ... SELECT scopes --------------------------------------

SELECT_CASES = [
    # (query, its output columns as the function receives them, with their
    #  types, the query's own row filter as a WHERE over orders)
    ("SELECT o.id, o.amount AS amt FROM orders o", [("id", "INTEGER"), ("amt", "INTEGER")], "TRUE"),
    ("SELECT id, region FROM orders WHERE region <> 'c'", [("id", "INTEGER"), ("region", "VARCHAR")],
     "region <> 'c'"),
    ("SELECT o.id, o.amount * 2 FROM orders AS o WHERE o.id > 1 OR o.region = 'a'",
     [("id", "INTEGER"), ("o_amount_*_2", "INTEGER")], "id > 1 OR region = 'a'"),
    # The wildcard has no output name: the function sees the policy's columns.
    ("SELECT * FROM orders", [], "TRUE"),
]
# (constraint, its source columns in the order the function receives them)
SELECT_CONSTRAINTS = [("orders.amount > 0", ["orders.amount"]),
                      ("orders.amount >= 0 AND orders.id < 6", ["orders.amount", "orders.id"])]


def approve_even_amount(row):
    amount = row["orders.amount"]
    return amount is None or amount % 2 == 0


@pytest.mark.parametrize("query,outputs,reads", SELECT_CASES)
@pytest.mark.parametrize("constraint,sources", SELECT_CONSTRAINTS)
def test_ui_on_a_select_calls_the_function_for_violating_rows_only(query, outputs, reads, constraint, sources):
    planner = planner_with(policy(constraint, description="amounts must be positive"))
    rewritten = planner.transform_registered(query, ui_stream_endpoint="/tmp/ui stream")
    names = sources + [n for n, _ in outputs if n not in sources]
    con = connection()
    function = UiFunction(con, "address_violating_rows", types_of(sources) + [t for _, t in outputs], 4,
                          approve_even_amount)
    got = sorted(con.execute(rewritten).fetchall(), key=repr)
    # Oracle: the query over the rows that pass or that the function approves.
    kept = [r for r in ROWS if passes(constraint, as_dict(r)) or approve_even_amount({"orders.amount": r[1]})]
    assert got == sorted(connection(kept).execute(query).fetchall(), key=repr), rewritten
    # One call per violating row the query reads (NULL amounts included),
    # with the texts in order.
    violating = [r for r in matching(con, reads) if not passes(constraint, r)]
    assert sorted((v[0] for v, _ in function.calls), key=repr) == sorted((r["amount"] for r in violating), key=repr)
    for _, texts in function.calls:
        assert texts == (constraint, "amounts must be positive", json.dumps(names, separators=(",", ":")),
                         "/tmp/ui stream")


def test_ui_texts_reach_the_function_unchanged():
    # Quotes, a backslash, a line feed and a comment marker, in the
    # description and the endpoint, and a quote in the constraint.
    description = "it's a \\ test\n-- not a comment"
    endpoint = "/tmp/o'k\\dir\n--x"
    constraint = "orders.region <> 'c''s'"
    planner = planner_with(policy(constraint, description=description))
    rewritten = planner.transform_registered("SELECT id FROM orders", ui_stream_endpoint=endpoint)
    con = connection(rows=[(1, 1, "c's"), (2, 2, "a")])
    function = UiFunction(con, "address_violating_rows", ["VARCHAR", "INTEGER"], 4, lambda row: False)
    assert con.execute(rewritten).fetchall() == [(2,)]
    assert function.calls == [(("c's", 1), (constraint, description, '["orders.region","id"]', endpoint))]


def test_insert_select_writes_the_passing_and_the_approved_rows():
    planner = planner_with(policy("orders.amount > 0", sink="archive"))
    rewritten = planner.transform_registered("INSERT INTO archive SELECT id, amount FROM orders WHERE id < 6")
    con = connection()
    function = UiFunction(con, "address_violating_rows", ["INTEGER", "INTEGER", "INTEGER"], 4,
                          lambda row: row["id"] == 5)
    con.execute(rewritten)
    assert table(con, "archive") == [(1, 10), (4, 7), (5, 0)]
    assert sorted(v[1] for v, _ in function.calls) == [2, 3, 5]


@pytest.mark.parametrize("policy_extra,sql,message", [
    ({}, "INSERT INTO archive SELECT id, amount FROM orders",
     "UI resolution for INSERT ... SELECT requires a policy sink"),
    # An INSERT whose source query aggregates is told as the INSERT it is.
    ({"sink": "archive"}, "INSERT INTO archive SELECT min(id), sum(amount) FROM orders GROUP BY region",
     "UI resolution for aggregate INSERT ... SELECT is not supported yet"),
    ({"sink": "archive"}, "INSERT INTO archive SELECT id, amount FROM (SELECT min(id) AS id, sum(amount) AS amount "
     "FROM orders GROUP BY region) AS g", "UI resolution for aggregate INSERT ... SELECT is not supported yet"),
    # Another target than the policy's sink: refused, never written unchecked.
    ({"sink": "Archive"}, "INSERT INTO other SELECT id, amount FROM orders", None),
])
def test_insert_sink_checks(policy_extra, sql, message):
    planner = planner_with(policy("orders.amount > 0", **policy_extra))
    with pytest.raises(q.QuorvelRewriteError) as info:
        planner.transform_registered(sql)
    if message is not None:
        assert str(info.value) == "unsupported query form: " + message
    assert info.value.kind == "unsupported_statement"


@pytest.mark.parametrize("sql,policies,message", [
    # A query that aggregates is told as a SELECT, wherever it groups.
    ("SELECT region, count(*) FROM orders GROUP BY region", [policy("orders.amount > 0")],
     "UI resolution for a SELECT that aggregates is not supported yet"),
    ("SELECT count(*) FROM orders", [policy("orders.amount > 0")],
     "UI resolution for a SELECT that aggregates is not supported yet"),
    ("SELECT n FROM (SELECT region, count(*) AS n FROM orders GROUP BY region) AS g", [policy("orders.amount > 0")],
     "UI resolution for a SELECT that aggregates is not supported yet"),
    ("WITH g AS (SELECT max(amount) AS m FROM orders) SELECT m FROM g", [policy("orders.amount > 0")],
     "UI resolution for a SELECT that aggregates is not supported yet"),
    ("SELECT id FROM orders", [policy("orders.amount > 0"), policy("orders.id > 1")],
     "multiple UI resolution policies in one SELECT scope are not supported yet"),
    ("SELECT id, amount AS id, region FROM orders", [policy("orders.amount > 0")],
     "UI resolution requires unambiguous output column names"),
    ("SELECT id FROM orders LIMIT 2", [policy("orders.amount > 0")],
     "LIMIT/OFFSET/FETCH policy rewrites do not support UI policies yet"),
])
def test_select_refusals(sql, policies, message):
    with pytest.raises(q.QuorvelRewriteError) as info:
        planner_with(*policies).transform_registered(sql)
    assert str(info.value) == "unsupported query form: " + message


def test_select_star_needs_the_catalog():
    planner = planner_with(policy("orders.amount > 0"), catalog=None)
    with pytest.raises(q.QuorvelRewriteError, match="requires a named SELECT projection"):
        planner.transform_registered("SELECT * FROM orders")


# --- UPDATE -------------------------------------------------------------------

UPDATE_WHERES = ["TRUE", "id > 2", "region = 'a'", "amount < 5", "id IN (1, 2)", "region <> 'b' AND id < 5",
                 "region = 'a' OR id = 2"]
UPDATE_SETS = [("amount = amount + 1", lambda r: {"amount": None if r["amount"] is None else r["amount"] + 1}),
               ("region = 'z'", lambda r: {"region": "z"}),
               ("amount = -1, region = 'y'", lambda r: {"amount": -1, "region": "y"})]
ROW_CONSTRAINTS = ["orders.amount > -1", "orders.amount <> 0", "orders.region <> 'c'", "orders.id < 5"]


def matching(con, where):
    return [as_dict(r) for r in con.execute(f"SELECT * FROM orders WHERE {where}").fetchall()]


def expected_table(rows, where_ids, judged, assign):
    """The table after updating the rows of `where_ids` that `judged` lets through."""
    out = []
    for row in rows:
        r = as_dict(row)
        if r["id"] in where_ids and judged(r):
            r = dict(r, **assign(r))
        out.append(tuple(r[c] for c in COLUMNS))
    return sorted(out, key=repr)


def test_update_remove_and_kill_follow_the_oracle():
    rng = random.Random(25)
    for _ in range(60):
        rows = [r for r in ROWS if rng.random() < 0.75]
        where = rng.choice(UPDATE_WHERES)
        set_sql, assign = rng.choice(UPDATE_SETS)
        constraint = rng.choice(ROW_CONSTRAINTS)
        sink = rng.random() < 0.5
        action = rng.choice(["REMOVE", "KILL", "UDF kill", "UDF Quorvel_Kill"])
        extra = {"sink": "orders"} if sink else {}
        sql = f"UPDATE orders SET {set_sql} WHERE {where}"
        rewritten = planner_with(policy(constraint, action, **extra)).transform_registered(sql)
        con = connection(rows)
        where_ids = {r["id"] for r in matching(con, where)}
        # A policy without a sink judges the row as it is and as the UPDATE
        # leaves it; one whose sink is the target judges the values written.
        judged = (lambda r: passes(constraint, r, assign(r))) if sink else \
            (lambda r: passes(constraint, r) and passes(constraint, r, assign(r)))
        context = (rows, where, set_sql, constraint, action, sink, rewritten)
        if action == "REMOVE":
            con.execute(rewritten)
            assert table(con) == expected_table(rows, where_ids, judged, assign), context
        else:
            violates = any(not judged(as_dict(r)) for r in rows if r[0] in where_ids)
            assert raises_kill(con, rewritten) == violates, context
            if not violates:
                assert table(con) == expected_table(rows, where_ids, lambda r: True, assign), context


@pytest.mark.parametrize("on_fail,message", [
    ("RELATION UDF audit", "relation UDF resolution on UPDATE is not supported yet"),
    ("UDF kill_rows", "tuple UDF resolution 'kill_rows' on UPDATE is not supported yet; use ON FAIL REMOVE or KILL"),
])
def test_update_refusals(on_fail, message):
    with pytest.raises(q.QuorvelRewriteError) as info:
        planner_with(policy("orders.amount > 0", on_fail)).transform_registered("UPDATE orders SET amount = 1")
    assert str(info.value) == "unsupported query form: " + message
    assert info.value.kind == "unsupported_statement"


@pytest.mark.parametrize("where", ["TRUE", "region = 'a'", "id > 3"])
@pytest.mark.parametrize("mode", [None, "approval", "APPROVAL_ONLY"])
def test_update_approval_asks_quorvel_ui_approve_for_violating_rows(where, mode):
    constraint = "orders.amount > 0"
    planner = planner_with(policy(constraint, description="positive"))
    rewritten = planner.transform_registered(f"UPDATE orders SET region = 'z' WHERE {where}", ui_update_mode=mode,
                                             ui_stream_endpoint="/tmp/unused")
    assert planner.last_ui_followup_sql() is None
    con = connection()
    names = ["orders.amount", "region", "id"]
    function = UiFunction(con, "quorvel_ui_approve", types_of(names), 3, lambda row: row["id"] in (3, 5))
    con.execute(rewritten)
    where_ids = {r["id"] for r in matching(connection(), where)}
    assert table(con) == expected_table(ROWS, where_ids, lambda r: passes(constraint, r) or r["id"] in (3, 5),
                                        lambda r: {"region": "z"})
    violating = [as_dict(r) for r in ROWS if r[0] in where_ids and not passes(constraint, as_dict(r))]
    assert sorted(v[2] for v, _ in function.calls) == sorted(r["id"] for r in violating)
    for values, texts in function.calls:
        assert texts == (constraint, "positive", '["orders.amount","region","id"]')


def write_tsv(path, rows):
    with open(path, "w", encoding="utf-8") as out:
        for row in rows:
            out.write("\t".join(str(v) for v in row) + "\n")


@pytest.mark.parametrize("mode", ["edited_rows", "EDITED", "Edited"])
def test_edited_rows_follow_up_applies_the_edits_to_the_identified_rows(tmp_path, mode):
    endpoint = str(tmp_path / "edits 'one' \\ --x\nnext.tsv")
    planner = planner_with(policy("orders.amount >= 0"))
    rewritten = planner.transform_registered("UPDATE orders SET amount = amount * 10, region = 'q' WHERE id < 6",
                                             ui_stream_endpoint=endpoint, ui_update_mode=mode)
    followup = planner.last_ui_followup_sql()
    assert followup is not None and planner.last_ui_followup_sql() is None
    con = connection()
    function = UiFunction(con, "address_violating_rows", ["INTEGER", "INTEGER", "INTEGER", "VARCHAR"], 4,
                          lambda row: False)
    con.execute(rewritten)
    # The violating rows (2: amount -5, 3: NULL) were handed over with the
    # endpoint and stayed as they were; the others were updated.
    assert sorted(v[1] for v, _ in function.calls) == [2, 3]
    assert {texts[3] for _, texts in function.calls} == {endpoint}
    assert {texts[2] for _, texts in function.calls} == {'["orders.amount","id","amount","region"]'}
    assert table(con) == sorted([(1, 100, "q"), (2, -5, "b"), (3, None, "a"), (4, 70, "q"), (5, 0, "q"),
                                 (6, 3, "a")], key=repr)
    # The person edits rows 2 and 3; the follow-up writes exactly those.
    write_tsv(endpoint, [(2, 5, "edited"), (3, 8, "again")])
    con.execute(followup)
    assert table(con) == sorted([(1, 100, "q"), (2, 5, "edited"), (3, 8, "again"), (4, 70, "q"), (5, 0, "q"),
                                 (6, 3, "a")], key=repr)


def test_edited_rows_with_quoted_names(tmp_path):
    endpoint = str(tmp_path / "it's\\here")
    catalog = {"tables": {"Order Items": {"columns": ["id", "unit price", "it's"]}},
               "unique_columns": [["Order Items", "id"]]}
    planner = planner_with(policy('"Order Items"."unit price" > 0', sources=('"Order Items"',)), catalog=catalog)
    sql = 'UPDATE "Order Items" SET "unit price" = 1, "it\'s" = \'x\' WHERE id > 0'
    rewritten = planner.transform_registered(sql, ui_stream_endpoint=endpoint, ui_update_mode="edited")
    followup = planner.last_ui_followup_sql()
    assert followup == ('UPDATE "Order Items" SET "unit price" = staged."unit price", "it\'s" = staged."it\'s" '
                        "FROM (SELECT * FROM read_csv('" + endpoint.replace("'", "''") + "', delim='\\t', "
                        "header=false, names=['id', 'unit price', 'it''s'])) staged "
                        'WHERE "Order Items".id = staged.id')
    con = duckdb.connect()
    con.execute('CREATE TABLE "Order Items" (id INTEGER, "unit price" INTEGER, "it\'s" VARCHAR)')
    con.execute('INSERT INTO "Order Items" VALUES (1, 5, \'a\'), (2, -1, \'b\'), (3, -2, \'c\')')
    UiFunction(con, "address_violating_rows", ["INTEGER", "INTEGER", "INTEGER", "VARCHAR"], 4, lambda row: False)
    con.execute(rewritten)
    assert sorted(con.execute('SELECT * FROM "Order Items"').fetchall()) == [(1, 1, "x"), (2, -1, "b"), (3, -2, "c")]
    write_tsv(endpoint, [(3, 7, "fixed")])
    con.execute(followup)
    assert sorted(con.execute('SELECT * FROM "Order Items"').fetchall()) == [(1, 1, "x"), (2, -1, "b"),
                                                                           (3, 7, "fixed")]


@pytest.mark.parametrize("sql,catalog,endpoint,message", [
    ("UPDATE orders SET amount = 1", {"tables": {"orders": {"columns": COLUMNS}}}, "/tmp/e",
     "UI edited UPDATE requires target row identity columns (primary key or register unique columns in catalog)"),
    ("UPDATE orders SET (amount, region) = (1, 'x')", CATALOG, "/tmp/e",
     "UI edited UPDATE requires simple column assignment targets"),
    ("UPDATE orders SET amount = 1", CATALOG, None, "UI edited UPDATE requires a configured stream endpoint"),
])
def test_edited_rows_refusals(sql, catalog, endpoint, message):
    planner = planner_with(policy("orders.amount > 0"), catalog=catalog)
    with pytest.raises(q.QuorvelRewriteError) as info:
        planner.transform_registered(sql, ui_stream_endpoint=endpoint, ui_update_mode="edited_rows")
    assert str(info.value) == "unsupported query form: " + message
    assert planner.last_ui_followup_sql() is None


@pytest.mark.parametrize("mode,shown", [("EDİTED", '"edİted"'), ("ＡＰＰＲＯＶＡＬ", '"ＡＰＰＲＯＶＡＬ"'),
                                        ("edited rows", '"edited rows"')])
def test_ui_update_mode_folds_ascii_letters_only(mode, shown):
    planner = planner_with(policy("orders.amount > 0"))
    with pytest.raises(ValueError) as info:
        planner.transform_registered("UPDATE orders SET amount = 1", ui_update_mode=mode)
    assert str(info.value) == f"invalid ui_update_mode {shown}: expected 'approval_only' or 'edited_rows'"


@pytest.mark.parametrize("action", ["KILL", "UI"])
def test_update_from_a_join_asks_only_about_the_rows_it_updates(action):
    # Rows 2 and 3 violate; only row 1 (and 2, with its archive row) is
    # joined and so updated. The kill guard and the approval call must not
    # reach the rows of orders that no archive row joins.
    planner = planner_with(policy("orders.amount > 0", action))
    rewritten = planner.transform_registered("UPDATE orders SET region = 'j' FROM archive WHERE archive.id = orders.id")
    for archive, violates in (([(1, 0), (4, 0)], False), ([(1, 0), (2, 0)], True)):
        con = connection()
        con.executemany("INSERT INTO archive VALUES (?, ?)", archive)
        function = UiFunction(con, "quorvel_ui_approve", ["INTEGER", "VARCHAR", "INTEGER"], 3, lambda row: False)
        if action == "KILL":
            assert raises_kill(con, rewritten) == violates, rewritten
            if violates:
                continue
        else:
            con.execute(rewritten)
            assert [v for v, _ in function.calls] == ([(-5, "b", 2)] if violates else []), rewritten
        joined = {a for a, _ in archive if action == "KILL" or a != 2}
        assert table(con) == sorted([(i, a, "j" if i in joined else r) for i, a, r in ROWS], key=repr)
