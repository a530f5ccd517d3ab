"""ON FAIL actions of a SELECT scope judged on real engines: the scope's
planned actions are applied by the scope_resolutions tool, the result runs in
DuckDB with the host's functions registered on the connection (quorvel_kill
raises; UDF and RELATION UDF functions are Python functions), and what comes
back is compared with what the data says."""

import random

import duckdb
import pytest

import subprocess

from build_tools import tool_binary
from engines import duckdb_kill, output as pg_output, planner as make_planner, POSTGRES_KILL

ROWS = [(1, 10, "a"), (2, -5, "b"), (3, None, "a"), (4, 7, "c"), (5, 0, "b"), (6, 3, "a")]


def resolve(policies, query):
    """The query with the ON FAIL actions of the policies applied, or the
    refusal as ("error", message)."""
    lines = ["\t".join(("policy",) + p) for p in policies] + ["query\t" + query]
    out = subprocess.run([str(tool_binary("scope_resolutions"))], input="\n".join(lines).encode() + b"\n",
                         capture_output=True, timeout=60, check=True).stdout.decode().splitlines()
    for line in out:
        status, _, text = line.partition("\t")
        if status != "ok":
            return ("error", text)
    return text


def connection(rows=ROWS):
    con = duckdb.connect()
    con.execute("CREATE TABLE orders (id INTEGER, amount INTEGER, region VARCHAR)")
    if rows:
        con.executemany("INSERT INTO orders VALUES (?, ?, ?)", rows)
    return duckdb_kill(con)


def raises_kill(con, sql):
    try:
        con.execute(sql).fetchall()
    except Exception as error:  # DuckDB wraps the Python exception
        assert "policy violated" in str(error), error
        return True
    return False


KILL_QUERIES = [
    # (query, the rows it reads, as a WHERE over orders)
    ("SELECT o.id, o.amount FROM orders o", "TRUE"),
    ("SELECT id, amount * 2 FROM orders WHERE id > 3", "id > 3"),
    ("SELECT o.id AS ident FROM orders o WHERE o.region = 'a' ORDER BY o.id DESC", "region = 'a'"),
    ("SELECT region, count(*) FROM orders GROUP BY region", "TRUE"),
    ("SELECT region, count(*) FROM orders WHERE id IN (1, 4, 6) GROUP BY region ORDER BY region", "id IN (1, 4, 6)"),
    ("SELECT DISTINCT region FROM orders WHERE amount > 5", "amount > 5"),
    # A schema-qualified read: the predicate reads the table's alias.
    ("SELECT o.id FROM main.orders AS o WHERE o.id > 2", "id > 2"),
    ("SELECT count(*) FROM main.orders", "TRUE"),
]


@pytest.mark.parametrize("query,reads", KILL_QUERIES)
@pytest.mark.parametrize("constraint,violates", [
    ("orders.amount > -10", "(amount > -10) IS NOT TRUE"),
    ("orders.amount >= 0", "(amount >= 0) IS NOT TRUE"),
    ("orders.id < 100", "(id < 100) IS NOT TRUE"),
])
def test_kill_raises_exactly_when_a_read_row_violates(query, reads, constraint, violates):
    rewritten = resolve([("orders", constraint, "KILL")], query)
    assert isinstance(rewritten, str), rewritten
    assert "quorvel_kill()" in rewritten, rewritten
    con = connection()
    expected = con.execute(f"SELECT count(*) FROM orders WHERE ({reads}) AND {violates}").fetchone()[0] > 0
    assert raises_kill(con, rewritten) == expected, rewritten
    if not expected:
        ordered = "ORDER BY" in query
        got, want = con.execute(rewritten).fetchall(), con.execute(query).fetchall()
        assert (got if ordered else sorted(got, key=repr)) == (want if ordered else sorted(want, key=repr))


def test_kill_over_an_aggregate_constraint_judges_groups():
    query = "SELECT region, sum(amount) AS total FROM orders GROUP BY region ORDER BY orders.region"
    rewritten = resolve([("orders", "sum(orders.amount) > 5", "KILL")], query)
    con = connection()
    # region b sums to -5: its group violates.
    assert raises_kill(con, rewritten)
    con.execute("DELETE FROM orders WHERE region = 'b'")
    assert con.execute(rewritten).fetchall() == con.execute(query).fetchall() == [("a", 13), ("c", 7)]


def test_kill_on_an_empty_table_returns_nothing():
    con = connection(rows=[])
    for query in ("SELECT id FROM orders", "SELECT count(*) FROM orders"):
        rewritten = resolve([("orders", "orders.amount > 0", "KILL")], query)
        assert con.execute(rewritten).fetchall() == con.execute(query).fetchall()


def fix_struct(ident, amount):
    if ident == 2:
        return None  # dropped
    return {"id": ident, "amount": 0 if amount is None else abs(amount)}


def fix_value(amount):
    return None if amount is None else abs(amount)


@pytest.mark.parametrize("query,function,shape", [
    ("SELECT o.id, o.amount FROM orders o", "fix_row", "row"),
    ("SELECT id, amount FROM orders WHERE region <> 'c'", "fix_row", "row"),
    ("SELECT amount FROM orders", "fix_amount", "value"),
])
def test_udf_replaces_failing_rows_by_what_the_function_makes_of_them(query, function, shape):
    rewritten = resolve([("orders", "orders.amount > 0", "UDF " + function)], query)
    assert "__quorvel_tuple_resolution" in rewritten
    con = connection()
    con.create_function("fix_row", fix_struct, ["INTEGER", "INTEGER"],
                        "STRUCT(id INTEGER, amount INTEGER)", null_handling="special")
    con.create_function("fix_amount", fix_value, ["INTEGER"], "INTEGER",
                        null_handling="special")
    expected = []
    for row in con.execute(query).fetchall():
        amount = row[-1]
        if amount is not None and amount > 0:
            expected.append(row)
        elif shape == "row":
            fixed = fix_struct(*row)
            if fixed is not None:
                expected.append((fixed["id"], fixed["amount"]))
        elif fix_value(amount) is not None:
            expected.append((fix_value(amount),))
    assert sorted(con.execute(rewritten).fetchall(), key=repr) == sorted(expected, key=repr)


@pytest.mark.parametrize("rows", [ROWS, [r for r in ROWS if r[1] is not None and r[1] > -10], [(1, None, "a")], []])
@pytest.mark.parametrize("verdict", [True, False])
def test_relation_udf_sees_whether_any_row_violates(rows, verdict):
    query = "SELECT o.region, o.id FROM orders o WHERE o.id < 6 ORDER BY o.id DESC LIMIT 3"
    rewritten = resolve([("orders", "orders.amount > -1", "RELATION UDF audit_batch")], query)
    assert rewritten.startswith("WITH __quorvel_relation_input AS"), rewritten
    seen = []

    def audit(flag):
        seen.append(flag)
        return verdict

    con = connection(rows=rows)
    con.create_function("audit_batch", audit, ["BOOLEAN"], "BOOLEAN",
                        null_handling="special", side_effects=True)
    got = con.execute(rewritten).fetchall()
    original = con.execute(query).fetchall()
    violates = con.execute("SELECT count(*) FROM orders WHERE id < 6 AND (amount > -1) IS NOT TRUE").fetchone()[0] > 0
    assert got == (original if verdict else [])
    if original:
        assert set(seen) == {violates}


def test_relation_udf_keeps_the_query_ctes():
    query = ("WITH recent AS (SELECT * FROM orders WHERE id > 2) "
             "SELECT o.region, count(*) FROM orders o JOIN recent r ON r.id = o.id GROUP BY o.region ORDER BY o.region")
    rewritten = resolve([("orders", "orders.amount > -100", "RELATION UDF audit_batch")], query)
    con = connection()
    con.create_function("audit_batch", lambda flag: not flag, ["BOOLEAN"], "BOOLEAN",
                        null_handling="special", side_effects=True)
    # amount NULL (id 3) reads as a violation: the function refuses the rows.
    assert con.execute(rewritten).fetchall() == []
    con.execute("DELETE FROM orders WHERE amount IS NULL")
    assert con.execute(rewritten).fetchall() == con.execute(query).fetchall()


# A wrap reads the query's rows from a CTE, and the ORDER BY then reads the
# wrap's outputs. Under KILL a subquery there that names only its own
# relations (or the outputs by bare name) keeps the query's order, and one
# that names the wrapped relations is refused; the RELATION UDF resolution
# carries only an ordering over the outputs, so any key that holds a query,
# whatever the form holding it, is refused there.
KILL_REFUSAL = ("unsupported query form: an ORDER BY subquery that reads the query's relations under a KILL or "
                "UDF policy is not supported yet")
RELATION_REFUSAL = ("unsupported query form: an ORDER BY that reads more than the projected columns cannot be "
                    "carried through the relation UDF resolution")
ORDERINGS = [
    ("KILL", "(SELECT max(r.id) FROM orders r WHERE r.id < 4) - id, id", None),
    ("KILL", "(SELECT count(*) FROM orders r WHERE r.id < id) DESC", None),
    ("KILL", "(SELECT count(*) FROM orders r WHERE r.id < o.id) DESC", KILL_REFUSAL),
    ("KILL", "len(ARRAY(SELECT r.id FROM orders r WHERE r.id < o.id)) DESC", KILL_REFUSAL),
    ("RELATION UDF audit_batch", "(SELECT max(k) FROM keys WHERE k <= o.id % 3) DESC, o.id", RELATION_REFUSAL),
    ("RELATION UDF audit_batch", "EXISTS (SELECT 1 FROM keys WHERE k = o.id) DESC, o.id", RELATION_REFUSAL),
    ("RELATION UDF audit_batch", "o.id IN (SELECT k FROM keys) DESC, o.id", RELATION_REFUSAL),
    ("RELATION UDF audit_batch", "len(ARRAY(SELECT k FROM keys WHERE k <= o.id % 3)) DESC, o.id", RELATION_REFUSAL),
    ("RELATION UDF audit_batch", "o.id % 2 + len(ARRAY(SELECT k FROM keys WHERE k <= o.id % 3)) DESC, o.id",
     RELATION_REFUSAL),
    ("RELATION UDF audit_batch", "o.id % 2 DESC, o.id", None),
]


@pytest.mark.parametrize("on_fail,key,refusal", ORDERINGS, ids=[f"{a} {k}" for a, k, _ in ORDERINGS])
def test_an_ordering_is_carried_over_the_wrap_or_refused(on_fail, key, refusal):
    query = f"SELECT o.id, o.region FROM orders o ORDER BY {key}"
    rewritten = resolve([("orders", "orders.id > 0", on_fail)], query)
    if refusal:
        assert rewritten == ("error", refusal), rewritten
        return
    con = connection()
    con.create_function("audit_batch", lambda flag: not flag, ["BOOLEAN"], "BOOLEAN",
                        null_handling="special", side_effects=True)
    assert con.execute(rewritten).fetchall() == con.execute(query).fetchall(), rewritten


@pytest.mark.parametrize("query", [
    "SELECT o.id, o.amount FROM orders o WHERE o.region = 'a' OR o.id = 2",
    "SELECT region, sum(amount) FROM orders GROUP BY region",
    "SELECT region, count(*) FROM orders GROUP BY region HAVING count(*) > 1",
])
@pytest.mark.parametrize("constraint", ["orders.amount > 0", "sum(orders.amount) > 5", "max(orders.id) < 6"])
def test_remove_gives_the_rows_of_the_passing_data(query, constraint):
    rewritten = resolve([("orders", constraint, "REMOVE")], query)
    con = connection()
    got = sorted(con.execute(rewritten).fetchall(), key=repr)
    aggregating = "GROUP BY" in query
    if aggregating and "(" in constraint.split(">")[0].split("<")[0]:
        # Over groups: the groups whose rows satisfy the constraint stay.
        groups = con.execute(f"SELECT region FROM orders GROUP BY region HAVING {constraint.replace('orders.', '')}").fetchall()
        keep = {g[0] for g in groups}
        want = sorted((r for r in con.execute(query).fetchall() if r[0] in keep), key=repr)
    else:
        per_row = constraint.replace("sum(orders.amount)", "orders.amount").replace("max(orders.id)", "orders.id")
        con.execute(f"DELETE FROM orders WHERE ({per_row}) IS NOT TRUE")
        want = sorted(con.execute(query).fetchall(), key=repr)
    assert got == want, rewritten


def columns_refusal(wrap):
    return (f"unsupported query form: {wrap} of a SELECT whose projection has COLUMNS(...), whose columns "
            "the wrap cannot read back by name, is not supported yet")


@pytest.mark.parametrize("policies,query,refusal", [
    ([("orders", "orders.amount > 0", "KILL"), ("orders", "orders.id > 0", "RELATION UDF audit")],
     "SELECT id FROM orders",
     "unsupported query form: RELATION UDF together with KILL or UDF policies in one SELECT scope is not supported yet"),
    ([("orders", "orders.amount > 0", "RELATION UDF a"), ("orders", "orders.id > 0", "RELATION UDF a")],
     "SELECT id FROM orders", "unsupported query form: multiple relation UDF resolutions in one scope are not supported"),
    ([("orders", "orders.amount > 0", "KILL")], "SELECT * FROM orders",
     "unsupported query form: the KILL check requires a non-empty SELECT projection"),
    ([("orders", "orders.amount > 0", "UI")], "SELECT count(*) FROM orders",
     "unsupported query form: UI resolution for a SELECT that aggregates is not supported yet"),
    ([("orders", "orders.amount > 0", "UDF f(1) OR TRUE OR g")], "SELECT id FROM orders", None),
    # The wraps read the SELECT's columns back by name: a wildcard's columns
    # would be lost, and of two columns named alike the first read twice.
    ([("orders", "orders.amount > 0", "KILL")], "SELECT *, id FROM orders",
     "unsupported query form: the KILL check of a SELECT whose projection has a wildcard beside named "
     "columns is not supported yet"),
    ([("orders", "orders.amount > 0", "UDF fix")], "SELECT o.id, p.ID FROM orders o JOIN orders p ON o.id < p.id",
     "unsupported query form: tuple UDF resolution of a SELECT with two output columns named ID is not supported "
     "yet"),
    ([("orders", "orders.amount > 0", "RELATION UDF audit")], "SELECT o.*, p.id FROM orders o, orders p",
     "unsupported query form: relation UDF resolution of a SELECT whose projection has a wildcard beside named "
     "columns is not supported yet"),
    # COLUMNS(...) makes a column per match wherever it stands in an item,
    # each named by DuckDB: the wrap would read back one of them.
    ([("orders", "orders.amount > 0", "KILL")], "SELECT COLUMNS(*) FROM orders",
     columns_refusal("the KILL check")),
    ([("orders", "orders.amount > 0", "UDF fix")], "SELECT COLUMNS('id|amount') AS c FROM orders",
     columns_refusal("tuple UDF resolution")),
    ([("orders", "orders.amount > 0", "KILL")], "SELECT id, abs(COLUMNS('amount')) + 1 FROM orders",
     columns_refusal("the KILL check")),
    ([("orders", "orders.amount > 0", "RELATION UDF audit")], "SELECT [COLUMNS(*)] FROM orders WHERE id > 1",
     columns_refusal("relation UDF resolution")),
])
def test_refusals(policies, query, refusal):
    assert resolve(policies, query) == ("error", refusal or "invalid resolution: UDF f(1) OR TRUE OR g")


def test_a_table_named_t1_is_read_through_the_wraps():
    con = duckdb.connect()
    con.execute("CREATE TABLE t1 (a INTEGER, b INTEGER)")
    con.execute("INSERT INTO t1 VALUES (1, 2), (3, 4)")
    duckdb_kill(con)
    con.create_function("fix", lambda a, b: {"a": a, "b": -b}, ["INTEGER", "INTEGER"],
                        "STRUCT(a INTEGER, b INTEGER)")
    query = "SELECT t1.a, t1.b FROM t1 WHERE t1.a > 0"
    killed = resolve([("t1", "t1.b > 0", "KILL")], query)
    assert sorted(con.execute(killed).fetchall()) == [(1, 2), (3, 4)]
    fixed = resolve([("t1", "t1.b > 3", "UDF fix")], query)
    assert sorted(con.execute(fixed).fetchall()) == [(1, -2), (3, 4)]


def test_random_queries_kill_iff_the_oracle_finds_a_violating_row():
    rng = random.Random(20)
    wheres = ["TRUE", "id > 2", "region = 'a'", "amount < 5", "id IN (1, 2)", "region <> 'b' AND id < 5"]
    constraints = [("orders.amount > -10", "amount > -10"), ("orders.amount <> 0", "amount <> 0"),
                   ("orders.id < 5", "id < 5"), ("orders.region <> 'c'", "region <> 'c'")]
    projections = ["id", "id, amount", "region, amount + 1", "upper(region) AS r"]
    for _ in range(40):
        rows = [r for r in ROWS if rng.random() < 0.7]
        where, (constraint, row_form) = rng.choice(wheres), rng.choice(constraints)
        query = f"SELECT {rng.choice(projections)} FROM orders WHERE {where}"
        rewritten = resolve([("orders", constraint, "KILL")], query)
        con = connection(rows=rows)
        expected = con.execute(f"SELECT count(*) FROM orders WHERE ({where}) AND ({row_form}) IS NOT TRUE").fetchone()[0]
        assert raises_kill(con, rewritten) == (expected > 0), (query, constraint, rows)
        if not expected:
            assert sorted(con.execute(rewritten).fetchall(), key=repr) == sorted(con.execute(query).fetchall(), key=repr)


def test_a_table_named_t1_is_read_through_the_wraps_on_postgres(cluster):
    setup = ("CREATE TABLE t1 (a INTEGER, b INTEGER); INSERT INTO t1 VALUES (1, 2), (3, 4); "
             f"{POSTGRES_KILL}; "
             "CREATE FUNCTION audit(flag boolean) RETURNS boolean AS $$ SELECT NOT flag $$ LANGUAGE sql")
    assert pg_output(cluster, setup)[0] == "rows"
    query = "SELECT t1.a, t1.b FROM t1 WHERE t1.a > 0 ORDER BY t1.b DESC"
    assert pg_output(cluster, resolve([("t1", "t1.b > 0", "KILL")], query)) == ("rows", "3|4\n1|2\n")
    assert pg_output(cluster, resolve([("t1", "t1.b > 2", "KILL")], query)) == ("error", "P0001")
    assert pg_output(cluster, resolve([("t1", "t1.b > 0", "RELATION UDF audit")], query)) == ("rows", "3|4\n1|2\n")
    assert pg_output(cluster, resolve([("t1", "t1.b > 2", "RELATION UDF audit")], query)) == ("rows", "")


def planner_with(*policies):
    return make_planner(*policies)


# (query, WHERE over orders of every row some scope of the query reads)
PLANNER_QUERIES = [
    ("SELECT o.id, o.amount FROM orders o ORDER BY o.amount DESC", "TRUE"),
    ("SELECT id FROM orders WHERE region = 'a' UNION ALL SELECT id FROM orders WHERE id = 2", "region = 'a' OR id = 2"),
    ("SELECT x.id FROM (SELECT id, amount FROM orders WHERE id > 3) x", "id > 3"),
    ("SELECT region, count(*) FROM orders WHERE id < 4 GROUP BY region", "id < 4"),
    ("SELECT (SELECT max(id) FROM orders WHERE region = 'c') AS m", "region = 'c'"),
]


@pytest.mark.parametrize("query,reads", PLANNER_QUERIES)
@pytest.mark.parametrize("constraint,row_form", [("orders.amount > -10", "amount > -10"),
                                                 ("orders.amount <> 0", "amount <> 0"),
                                                 ("orders.id <> 2", "id <> 2")])
def test_transform_query_kills_iff_a_read_row_violates(query, reads, constraint, row_form):
    rewritten = planner_with(("orders", constraint, "KILL")).transform_query(query)
    con = connection()
    expected = con.execute(f"SELECT count(*) FROM orders WHERE ({reads}) AND ({row_form}) IS NOT TRUE").fetchone()[0]
    assert raises_kill(con, rewritten) == (expected > 0), rewritten
    if not expected:
        ordered = "ORDER BY" in query
        got, want = con.execute(rewritten).fetchall(), con.execute(query).fetchall()
        assert (got if ordered else sorted(got, key=repr)) == (want if ordered else sorted(want, key=repr))


def test_transform_query_udf_and_relation_udf():
    con = connection()
    con.create_function("fix_amount", fix_value, ["INTEGER"], "INTEGER", null_handling="special")
    fixed = planner_with(("orders", "orders.amount > 0", "UDF fix_amount")).transform_query(
        "SELECT amount FROM orders ORDER BY orders.amount")
    assert con.execute(fixed).fetchall() == [(0,), (3,), (5,), (7,), (10,)]
    flags = []
    con.create_function("audit", lambda flag: flags.append(flag) or True, ["BOOLEAN"], "BOOLEAN",
                        null_handling="special", side_effects=True)
    judged = planner_with(("orders", "orders.amount > -10", "RELATION UDF audit")).transform_query(
        "SELECT o.id FROM orders o WHERE o.id <> 3 ORDER BY o.id DESC LIMIT 2")
    assert con.execute(judged).fetchall() == [(6,), (5,)]
    assert set(flags) == {False}


def test_transform_query_refuses_a_relation_udf_it_cannot_judge():
    from veltrane._quorvel import QuorvelRewriteError

    planner = planner_with(("orders", "orders.amount > 0", "RELATION UDF audit"))
    with pytest.raises(QuorvelRewriteError) as refused:
        planner.transform_query("SELECT id FROM orders UNION SELECT id FROM orders")
    assert "RELATION UDF policy 0 applies to a SELECT that is not the body of its query" in str(refused.value)
    assert refused.value.kind == "unsupported_statement"


@pytest.mark.parametrize("on_fail", ["UDF fix", "RELATION UDF audit", "UI"])
def test_row_judging_actions_refuse_a_null_extended_read(on_fail):
    """A UDF, RELATION UDF or UI action would take a row that a LEFT JOIN
    null-extended for a failing row; KILL is checked where the join reads."""
    from veltrane._quorvel import QuorvelRewriteError

    query = "SELECT o.id, p.amount FROM orders o LEFT JOIN orders p ON o.id = p.id + 100"
    with pytest.raises(QuorvelRewriteError) as refused:
        planner_with(("orders", "orders.id > 0", on_fail)).transform_query(query)
    assert str(refused.value) == (f"unsupported query form: {on_fail} over a table that an outer join null-extends "
                                  "or that a nested join reads is not supported yet")
    con = connection()
    killed = planner_with(("orders", "orders.id > 0", "KILL")).transform_query(query)
    assert sorted(con.execute(killed).fetchall(), key=repr) == sorted(con.execute(query).fetchall(), key=repr)


# QUALIFY drops rows after a window has read them, and a dropped one may
# have changed what stays (here the count), so the KILL check is made where
# the table is read. The statement's own groups carry the check of their
# rows to where they are returned: HAVING keeps region c alone, whose rows
# are judged. (query, rows of orders judged)
KEPT_BY_HAVING = "region IN (SELECT region FROM orders GROUP BY region HAVING count(*) < 2)"
DROPPED_AFTER_READING = [
    ("SELECT region, count(*) AS n FROM orders GROUP BY region HAVING count(*) < 2", KEPT_BY_HAVING),
    ("SELECT o.id, count(*) OVER () AS n FROM orders o QUALIFY o.id = 1", "TRUE"),
    ("SELECT region, count(*) AS n FROM orders WHERE id <> 2 GROUP BY region HAVING count(*) < 2", "id <> 2"),
    ("SELECT region, count(*) AS n FROM orders GROUP BY region HAVING count(*) < 2 ORDER BY 1 LIMIT 5",
     KEPT_BY_HAVING),
    ("SELECT region, count(*) AS n FROM orders GROUP BY region HAVING count(*) < 3", "TRUE"),
    # A derived table's groups carry their rows' check out to a wrap of
    # their own: a group that a filter outside drops reaches no result, and
    # its rows are not judged; one that the filter keeps is.
    ("SELECT count(*) AS n FROM (SELECT min(amount) AS m FROM orders) AS d WHERE d.m >= 0",
     "(SELECT min(amount) FROM orders) >= 0"),
    ("SELECT count(*) AS n FROM (SELECT min(amount) AS m FROM orders) AS d WHERE d.m < 0",
     "(SELECT min(amount) FROM orders) < 0"),
]


@pytest.mark.parametrize("query,reads", DROPPED_AFTER_READING)
@pytest.mark.parametrize("constraint,row_form", [("orders.amount > -10", "amount > -10"),
                                                 ("orders.id <> 2", "id <> 2")])
def test_kill_sees_what_having_and_qualify_drop(query, reads, constraint, row_form):
    # id 2 is in region b, which HAVING drops (two rows), and QUALIFY drops it.
    rewritten = planner_with(("orders", constraint, "KILL")).transform_query(query)
    con = connection([r for r in ROWS if r[1] is not None])
    expected = con.execute(f"SELECT count(*) FROM orders WHERE ({reads}) AND ({row_form}) IS NOT TRUE").fetchone()[0]
    assert raises_kill(con, rewritten) == (expected > 0), rewritten
    if not expected:
        assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(query).fetchall())


@pytest.mark.parametrize("on_fail", ["UDF fix", "RELATION UDF audit"])
def test_row_judging_actions_refuse_having_and_qualify(on_fail):
    from veltrane._quorvel import QuorvelRewriteError

    planner = planner_with(("orders", "orders.id > 0", on_fail))
    for query in ("SELECT region, count(*) AS n FROM orders GROUP BY region HAVING count(*) < 2",
                  "SELECT o.id, count(*) OVER () AS n FROM orders o QUALIFY o.id = 1"):
        with pytest.raises(QuorvelRewriteError) as refused:
            planner.transform_query(query)
        assert str(refused.value) == (f"unsupported query form: {on_fail} over the rows of a SELECT with HAVING or "
                                      "QUALIFY is not supported yet")


# A window reads every row of its SELECT into the rows it returns, so a KILL
# check of rows must see them all, even when a filter outside keeps only
# passing rows (an engine moves such a filter below the check). (query, WHERE
# over orders of the rows the windows read)
WINDOW_QUERIES = [
    ("SELECT * FROM (SELECT id, lag(amount) OVER (ORDER BY id) AS p FROM orders) t WHERE id = 4", "TRUE"),
    ("WITH t AS (SELECT id, sum(amount) OVER () AS s FROM orders) SELECT * FROM t WHERE id = 1", "TRUE"),
    ("SELECT t.id FROM (SELECT id, first_value(amount) OVER (PARTITION BY region ORDER BY id) AS f FROM orders "
     "WHERE region <> 'c') t WHERE t.id = 6", "region <> 'c'"),
    ("SELECT id, row_number() OVER (ORDER BY amount) AS r FROM orders WHERE id > 3", "id > 3"),
]


@pytest.mark.parametrize("query,reads", WINDOW_QUERIES)
@pytest.mark.parametrize("constraint,row_form", [("orders.amount > -10", "amount > -10"),
                                                 ("orders.id <> 5", "id <> 5"),
                                                 ("orders.id <> 2", "id <> 2")])
def test_kill_sees_every_row_a_window_reads(query, reads, constraint, row_form, cluster):
    rewritten = planner_with(("orders", constraint, "KILL")).transform_registered(query)
    con = connection()
    expected = con.execute(f"SELECT count(*) FROM orders WHERE ({reads}) AND ({row_form}) IS NOT TRUE").fetchone()[0]
    assert raises_kill(con, rewritten) == (expected > 0), rewritten
    values = ", ".join("(%s, %s, %s)" % (i, "NULL" if a is None else a, f"'{r}'") for i, a, r in ROWS)
    setup = ("DROP TABLE IF EXISTS orders; CREATE TABLE orders (id INTEGER, amount INTEGER, region VARCHAR); "
             f"INSERT INTO orders VALUES {values}; {POSTGRES_KILL}")
    assert pg_output(cluster, setup)[0] == "rows"
    assert (pg_output(cluster, rewritten) == ("error", "P0001")) == (expected > 0), rewritten
