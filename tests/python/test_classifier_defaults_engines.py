"""Aggregate policies through the shapes whose rows the relation kinds do
not know until they are looked at closely, on DuckDB, SQLite, PostgreSQL
and ClickHouse (chDB) where the syntax exists. Every shape that is not known
to hand each policed row on once keeps the check where the table is read,
or is refused:

- calls: only a function the dialect's list knows to give one value per row
  lets the check be carried (DuckDB's generate_series and range return a
  list per row; ClickHouse's range an array); PostgreSQL's set-returning
  built-ins (all of them, jsonb_path_query_tz among them), a user's
  set-returning function, DuckDB's unnest and its macros over it,
  ClickHouse's arrayJoin in any clause (WHERE, a WITH alias) and a
  set-returning call in ORDER BY keep the check at the read, judged per row;
- a function read in FROM (PostgreSQL's ROWS FROM) is a join, carried;
- UNION ALL trees of any shape (parenthesised on the left, on the right, on
  both sides) hand their rows on and carry the check; a branch of its own
  rows (a constant, VALUES, a read of the table in an expression's
  subquery only) anywhere in the tree, in parentheses too, is refused;
- a derived table the user names like a relation the rewrite adds
  (`in_subquery`, any letter case) is one like any other.

Judges: the group oracle (the rewrite returns the statement's rows over a
copy of the data without the failing groups) for the carried checks, the
per-row oracle (over a copy without the rows failing `amount > 100`) for
the checks kept at the read, database pairs (hidden values changed, rows
unchanged), and KILL, which stops on the data and returns the oracle's rows
over the copy. The fixture: customers a (50, 150), b (200, 0, 200), c (NULL,
101), d (60, 10), e (500, 5), f (80), h (150, -100) and NULL (300); under
`sum(orders.amount) > 100` the groups d, f and h fail."""

import pytest

from policy_hunt import run
from test_action_forms_engines import engine  # noqa: F401 (the fixture)
from engines import clickhouse_kill
from test_relation_handover_cases_engines import planner  # (the same catalog of orders, other, sink)

veltrane = pytest.importorskip("veltrane")

ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]
SUM = "sum(orders.amount) > 100"
COUNT = "count(*) >= 2"

PASSING = {SUM: [(1, "a", 50), (2, "a", 150), (3, "b", 200), (4, "b", 0), (5, "b", 200), (6, "c", None),
                 (7, "c", 101), (10, "e", 500), (11, "e", 5), (15, None, 300)]}
FAILING = {SUM: [(8, "d", 60), (9, "d", 10), (12, "f", 80), (13, "h", 150), (14, "h", -100)]}
# the failing groups with other values that fail too
OTHER_FAILING = {SUM: [(8, "d", 65), (9, "d", 20), (12, "f", 90), (13, "h", 170), (14, "h", -150)]}
# under count(*) >= 2: f and the NULL customer's one order fail
PASSING[COUNT] = [r for r in PASSING[SUM] + FAILING[SUM] if r[1] not in ("f", None)]
FAILING[COUNT] = [(12, "f", 80), (15, None, 300)]
OTHER_FAILING[COUNT] = [(12, "f", 95), (15, None, 250)]
ALL = PASSING[SUM] + FAILING[SUM]
# the rows that pass the per-row form of `sum(orders.amount) > 100`, and a
# database that differs from the data only in rows failing it
PER_ROW = [r for r in ALL if r[2] is not None and r[2] > 100]
PER_ROW_OTHER = PER_ROW + [(20, "d", 7), (21, "f", -40), (22, "h", 100), (23, "a", None)]


def database(engine, rows):
    con = engine.connect()
    if engine.name == "clickhouse":
        clickhouse_kill(con.session)
        con.execute("CREATE TABLE orders (id INTEGER, customer Nullable(String), amount INTEGER)")
        con.execute("CREATE TABLE other (customer Nullable(String), amount INTEGER)")
        con.execute("CREATE TABLE sink (customer Nullable(String), s Nullable(Int64))")
    else:
        con.execute("CREATE TABLE orders (id INTEGER, customer VARCHAR(5), amount INTEGER)")
        con.execute("CREATE TABLE other (customer VARCHAR(5), amount INTEGER)")
        con.execute("CREATE TABLE sink (customer VARCHAR(5), s BIGINT)")
    if engine.name == "postgres":
        con.execute("CREATE FUNCTION triple() RETURNS SETOF integer LANGUAGE sql AS 'SELECT generate_series(1, 3)'")
    con.executemany("INSERT INTO orders VALUES (?, ?, ?)", rows)
    con.executemany("INSERT INTO other VALUES (?, ?)", [("h", 1), ("z", 5)])
    return con


def results(engine, rows, statements):
    con = database(engine, rows)
    try:
        return [run(con, sql, engine.errors) for sql in statements]
    finally:
        con.close()


def judge(engine, sql, constraint, full, copy, other):
    """REMOVE gives the statement's rows over `copy` (the data less what the
    policy hides), also over `other` (the data with other hidden values);
    KILL stops over `full` and gives those rows over `copy`."""
    remove = planner(constraint).transform_registered(sql, dialect=engine.dialect)
    kill = planner(constraint, "KILL").transform_registered(sql, dialect=engine.dialect)
    over_full, killed, original = results(engine, full, [remove, kill, sql])
    oracle, kill_over_copy = results(engine, copy, [sql, kill])
    (over_other,) = results(engine, other, [remove])
    assert oracle[0] == "rows", oracle
    assert over_full == oracle, (remove, over_full, oracle)
    assert over_other == oracle, (remove, over_other)
    # (the data tells what the policy hides apart)
    assert original != oracle
    assert killed == ("killed",), kill
    assert kill_over_copy == oracle, kill


def grouped(inner, alias="t"):
    return f"SELECT customer, sum(amount) AS s, count(*) AS n FROM ({inner}) {alias} GROUP BY customer"


BRANCH_1 = "SELECT customer, amount FROM orders WHERE id < 6"
BRANCH_2 = "SELECT customer, amount FROM orders WHERE id BETWEEN 6 AND 10"
BRANCH_3 = "SELECT customer, amount FROM orders WHERE id > 10"
NOT_SQLITE = ["duckdb", "postgres", "clickhouse"]

# (name, statement, engines): the check of the groups is carried through.
CARRIED = [
    ("union all parenthesised on the left",
     grouped(f"({BRANCH_1} UNION ALL {BRANCH_2}) UNION ALL {BRANCH_3}"), NOT_SQLITE),
    ("union all parenthesised on the right",
     grouped(f"{BRANCH_1} UNION ALL ({BRANCH_2} UNION ALL {BRANCH_3})"), NOT_SQLITE),
    ("union all parenthesised on both sides",
     grouped(f"(({BRANCH_1}) UNION ALL ({BRANCH_2})) UNION ALL ({BRANCH_3})"), NOT_SQLITE),
    ("a flat union all", grouped(f"{BRANCH_1} UNION ALL {BRANCH_2} UNION ALL {BRANCH_3}"), ENGINES),
    ("scalar calls", grouped("SELECT customer, amount, upper(customer) AS u, coalesce(amount, 0) + abs(id) AS k "
                             "FROM orders"), ENGINES),
    ("duckdb generate_series and range give one list per row",
     grouped("SELECT customer, amount, generate_series(1, 3) AS k, range(2) AS r FROM orders"), ["duckdb"]),
    ("clickhouse range gives one array per row", grouped("SELECT customer, amount, range(3) AS k FROM orders"),
     ["clickhouse"]),
    ("a user's alias in_subquery", grouped("SELECT customer, amount FROM orders", "in_subquery"), ENGINES),
    ("a user's alias IN_SUBQUERY", grouped("SELECT customer, amount FROM orders", "IN_SUBQUERY"), ENGINES),
    ("rows from in from is a join",
     grouped("SELECT o.customer, o.amount FROM orders o, ROWS FROM (unnest(ARRAY[1])) AS r(a)"), ["postgres"]),
    ("a table function in from is a join",
     grouped("SELECT o.customer, o.amount FROM orders o, generate_series(1, 1) g"), ["postgres"]),
]
CARRIED_CASES = [(n, sql, e, c) for n, sql, engines in CARRIED for e in engines for c in (SUM, COUNT)]


@pytest.mark.parametrize("name,sql,engine,constraint", CARRIED_CASES,
                         ids=[f"{n}-{e}-{c}" for n, _, e, c in CARRIED_CASES], indirect=["engine"])
def test_a_shape_known_to_hand_rows_on_gets_the_check_of_the_groups(engine, name, sql, constraint):
    passing = PASSING[constraint]
    judge(engine, sql, constraint, passing + FAILING[constraint], passing, passing + OTHER_FAILING[constraint])


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_an_insert_from_a_derived_table_the_user_names_in_subquery_writes_the_passing_groups(engine):
    sql = ("INSERT INTO sink SELECT customer, sum(amount) FROM (SELECT customer, amount FROM orders) in_subquery "
           "GROUP BY customer")
    rewritten = planner(SUM).transform_registered(sql, dialect=engine.dialect)
    written, expected = [], []
    for rows, statement, into in ((ALL, rewritten, written), (PASSING[SUM], sql, expected)):
        con = database(engine, rows)
        try:
            con.execute(statement)
            into.append(run(con, "SELECT customer, s FROM sink", engine.errors))
        finally:
            con.close()
    assert written == expected, rewritten
    assert "'h'" not in str(written)


# (name, statement, engines, the call as written): a call that may repeat the
# rows keeps the check at the read, where it is judged per row.
AT_READ = [
    ("postgres jsonb_path_query_tz",
     grouped("SELECT customer, amount, jsonb_path_query_tz('[1, 2, 3]', '$[*]') AS k FROM orders o"), ["postgres"],
     "jsonb_path_query_tz"),
    ("postgres generate_series", grouped("SELECT customer, amount, generate_series(1, 3) AS k FROM orders"),
     ["postgres"], "generate_series"),
    ("postgres pg_catalog.regexp_matches",
     grouped("SELECT customer, amount, pg_catalog.regexp_matches('a1b2', '[0-9]', 'g') AS k FROM orders"),
     ["postgres"], "pg_catalog.regexp_matches"),
    ("postgres a user's set-returning function", grouped("SELECT customer, amount, triple() AS k FROM orders"),
     ["postgres"], "triple"),
    ("postgres generate_series in order by",
     grouped("SELECT customer, amount FROM orders ORDER BY generate_series(1, 3)"), ["postgres"],
     "generate_series"),
    ("duckdb unnest", grouped("SELECT customer, amount, unnest([1, 2, 3]) AS k FROM orders"), ["duckdb"], "unnest"),
    ("duckdb regexp_split_to_table, a macro over unnest",
     grouped("SELECT customer, amount, regexp_split_to_table('x,y,z', ',') AS k FROM orders"), ["duckdb"],
     "regexp_split_to_table"),
    ("clickhouse arrayJoin in a with alias",
     grouped("WITH arrayJoin([1, 2, 3]) AS k SELECT customer, amount, k FROM orders"), ["clickhouse"],
     "arrayJoin"),
    ("clickhouse arrayJoin in where",
     grouped("SELECT customer, amount FROM orders WHERE arrayJoin([1, 2, 3]) > 0"), ["clickhouse"],
     "arrayJoin"),
]
AT_READ_CASES = [(n, sql, e) for n, sql, engines, _ in AT_READ for e in engines]
NAMED_CALL_CASES = [(n, sql, e, call) for n, sql, engines, call in AT_READ for e in engines]


@pytest.mark.parametrize("name,sql,engine", AT_READ_CASES, ids=[f"{n}-{e}" for n, _, e in AT_READ_CASES],
                         indirect=["engine"])
def test_a_call_that_may_repeat_rows_keeps_the_check_at_the_read(engine, name, sql):
    # the statement's rows over the rows that pass one by one, repeated as it repeats them
    judge(engine, sql, SUM, ALL, PER_ROW, PER_ROW_OTHER)




@pytest.mark.parametrize("name,sql,engine,call", NAMED_CALL_CASES,
                         ids=[f"{n}-{e}" for n, _, e, _ in NAMED_CALL_CASES], indirect=["engine"])
@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
def test_a_refusal_over_a_call_that_may_repeat_rows_names_the_call(engine, name, sql, call, on_fail):
    # (a constraint that rows which each pass can break together: the check
    # kept at the read cannot stand in for the groups above)
    (original,) = results(engine, ALL, [sql])
    assert original[0] == "rows", original
    with pytest.raises(veltrane.QuorvelRewriteError) as refused:
        planner("avg(orders.amount) > 60", on_fail).transform_registered(sql, dialect=engine.dialect)
    assert (f"checked row by row in the derived table 't', whose rows a SELECT above groups again (through the "
            f"call '{call}', which is not known to give one value per row)") in str(refused.value), str(refused.value)


CONSTANT = "SELECT 'h', 1"
# (name, statement, words of the refusal, engines)
MIXING = [
    ("a constant branch in parentheses",
     grouped(f"{BRANCH_1} UNION ALL (SELECT customer, amount FROM orders WHERE 1 = 0 UNION ALL {CONSTANT})"),
     "a UNION ALL branch that reads no table", NOT_SQLITE),
    ("a constant branch parenthesised on the left",
     grouped(f"(SELECT 'h' AS customer, 1 AS amount UNION ALL {BRANCH_1}) UNION ALL {BRANCH_3}"), "a UNION ALL branch that reads no table",
     NOT_SQLITE),
    ("a values branch in parentheses", grouped(f"{BRANCH_1} UNION ALL ({BRANCH_3} UNION ALL VALUES ('h', 1))"),
     "a VALUES branch of the UNION ALL", ["duckdb", "postgres"]),
    ("a scalar subquery branch", grouped(f"{BRANCH_1} UNION ALL SELECT 'h', (SELECT max(amount) FROM orders)"),
     "a UNION ALL branch that reads no table", ENGINES),
    ("an exists branch", grouped(f"{BRANCH_1} UNION ALL SELECT customer, amount FROM other "
                                 "WHERE EXISTS (SELECT 1 FROM orders)"),
     "a UNION ALL branch that reads none of the policy's rows", ENGINES),
    ("an in branch", grouped(f"{BRANCH_1} UNION ALL SELECT customer, amount FROM other "
                             "WHERE customer IN (SELECT customer FROM orders)"),
     "a UNION ALL branch that reads none of the policy's rows", ENGINES),
]
MIXING_CASES = [(n, sql, w, e, a) for n, sql, w, engines in MIXING for e in engines for a in ("REMOVE", "KILL")]


@pytest.mark.parametrize("name,sql,words,engine,on_fail", MIXING_CASES,
                         ids=[f"{n}-{e}-{a}" for n, _, _, e, a in MIXING_CASES], indirect=["engine"])
def test_a_branch_that_mixes_in_rows_of_its_own_is_refused_wherever_it_stands(engine, name, sql, words, on_fail):
    # (the statement itself runs on the engine: the refusal is of a real form)
    (original,) = results(engine, ALL, [sql])
    assert original[0] == "rows", original
    with pytest.raises(veltrane.QuorvelRewriteError) as refused:
        planner(SUM, on_fail).transform_registered(sql, dialect=engine.dialect)
    assert words in str(refused.value), str(refused.value)
    assert "the derived table 't'" in str(refused.value), str(refused.value)
