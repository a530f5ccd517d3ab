"""A statement may name its own derived tables, CTEs and columns as the
rewrite names the wraps and columns it makes (`__quorvel_kill`,
`__quorvel_tuple_resolution`, `__quorvel_policy_pass`). The rewrite knows its
own wraps by what it made, never by those names, so a statement written with
them is rewritten as the same statement written with any other name.

Each shape below reads row 7 of orders. Under a per-row KILL
(orders.amount > 100) and a group KILL (min(orders.amount) > 50), row 7
fails in the first database and passes in the second: the rewrite of every
naming must kill over the first and return what the statement as written
returns over the second, on every engine; a naming is refused exactly when
the plain one is.

The columns a statement names so (its outputs, and those a wildcard reads
from a table of its own) are judged under every action: the hidden columns
the rewrite adds beside them take names none of them has, and the verdict
never reads the statement's values in place of the policy's. So do the
wraps' CTEs (`t1` to `t4`), the keys a wrap sorts by, the values a limited
query's checks read, the arguments a body carries out for an aggregate
policy and the verdicts of a padded read."""

import pytest

from test_kill_nested_limits_engines import ROWS as FAILING
from test_kill_nested_limits_engines import outcome
from test_kill_wildcards_engines import PASSING
from test_action_forms_engines import database as action_database
from test_action_forms_engines import define_judge_groups
from engines import clickhouse_kill, is_kill_error
from test_kill_wildcards_engines import engine  # noqa: F401 (the fixture, by the case's engine_name)
from engines import planner as make_planner

veltrane = pytest.importorskip("veltrane")

# the plain name first: the others must behave as it does
NAMES = ["w", "__quorvel_kill", "__quorvel_tuple_resolution", "__quorvel_policy_pass"]

# (name, statement with {n} for the name, engines that lack its form). These
# read the named relations by their stars (reads of such names by name are
# judged in test_added_relation_names_engines.py).
SHAPES = [
    # the outer form of the kill wrap itself
    ("star_of_a_derived_table", "SELECT * FROM (SELECT id, amount FROM orders) AS {n}", ()),
    ("star_of_a_derived_table_sorted", "SELECT * FROM (SELECT id, amount FROM orders) AS {n} ORDER BY amount DESC", ()),
    ("star_of_a_derived_table_limited", "SELECT * FROM (SELECT id, amount FROM orders WHERE id > 2) AS {n} "
     "ORDER BY amount LIMIT 1", ()),
    ("star_of_a_derived_table_sorted_by_position", "SELECT * FROM (SELECT amount, id FROM orders) AS {n} "
     "ORDER BY 2 DESC", ()),
    # the wrap's whole form: one CTE, read column by column
    ("wrap_look_alike", "SELECT * FROM (WITH t1 AS (SELECT id, amount FROM orders) SELECT t1.id, t1.amount "
     "FROM t1) AS {n} ORDER BY id", ()),
    ("wrap_look_alike_with_a_literal", "SELECT * FROM (WITH t1 AS (SELECT id, 'x' AS tag FROM orders) "
     "SELECT t1.id, t1.tag FROM t1) AS {n}", ()),
    ("wrap_look_alike_grouped", "SELECT * FROM (WITH t1 AS (SELECT region, min(amount) AS low FROM orders "
     "GROUP BY region) SELECT t1.region, t1.low FROM t1) AS {n} ORDER BY region", ()),
    ("derived_table_grouped", "SELECT region, count(*) AS n FROM (SELECT region, amount FROM orders) AS {n} "
     "GROUP BY region", ()),
    ("cte_star", "WITH {n} AS (SELECT id, amount FROM orders) SELECT * FROM {n} ORDER BY amount", ()),
    ("cte_grouped", "WITH {n} AS (SELECT region, amount FROM orders) SELECT region, max(amount) AS top FROM {n} "
     "GROUP BY region", ()),
    ("column", "SELECT id, amount AS {n} FROM orders ORDER BY id", ()),
    ("column_of_a_derived_table", "SELECT * FROM (SELECT id, amount AS {n} FROM orders) AS d ORDER BY 2", ()),
    ("in_subquery", "SELECT id FROM orders WHERE id IN (SELECT * FROM (WITH t1 AS (SELECT id FROM orders) "
     "SELECT t1.id FROM t1) AS {n})", ()),
    ("exists", "SELECT 1 AS one WHERE EXISTS (SELECT * FROM (SELECT id FROM orders WHERE id = 7) AS {n})",
     ("clickhouse",)),
    ("insert", "INSERT INTO archive SELECT * FROM (SELECT * FROM orders WHERE id > 2) AS {n}", ()),
]
POLICIES = {"per_row": "orders.amount > 100", "group": "min(orders.amount) > 50"}
ENGINES = ["duckdb", "sqlite", "postgres", "clickhouse"]


def cases():
    for shape, sql, lacks in SHAPES:
        for policy in POLICIES:
            for engine in ENGINES:
                if engine not in lacks:
                    yield pytest.param(engine, policy, sql, tuple(NAMES), id=f"{shape}-{policy}-{engine}")


def rewrite(planner, sql, dialect):
    try:
        return planner.transform_registered(sql, dialect=dialect), None
    except veltrane.QuorvelRewriteError as error:
        return None, str(error)


@pytest.mark.parametrize("engine_name,policy,shape,names", list(cases()))
def test_a_statement_naming_things_as_the_rewrite_does_is_rewritten_as_any_other(engine_name, policy, shape, names,
                                                                                   engine):
    planner = make_planner(("orders", POLICIES[policy], "KILL"))
    plain, plain_refusal = rewrite(planner, shape.format(n=NAMES[0]), engine.dialect)
    for name in names:
        sql = shape.format(n=name)
        rewritten, refusal = rewrite(planner, sql, engine.dialect)
        if plain is None:
            assert refusal == plain_refusal.replace(f"'{NAMES[0]}'", f"'{name}'"), (sql, refusal)
            continue
        assert rewritten is not None, (sql, refusal)
        assert outcome(engine, FAILING, rewritten) == "killed", (sql, rewritten)
        assert outcome(engine, PASSING, rewritten) == outcome(engine, PASSING, sql), (sql, rewritten)


# The names of the columns the rewrite adds beside a statement's own: the
# wraps' pass column, the column that carries a later wrap's verdict through
# an earlier one, the wraps' aliases and the relation UDF's flags.
HIDDEN = ["__quorvel_policy_pass", "__quorvel_policy_pass_2", "__quorvel_kill", "__quorvel_tuple_resolution",
          "__quorvel_relation_violation", "__quorvel_batch_violation",
          # the column a wrap sorts by where the statement returns no such
          # column, and the wraps' CTEs (which ClickHouse would read an alias
          # or column of the name in place of)
          "__quorvel_filter_sort_0", "t1", "t3", "t4"]
# flags holds a boolean column under each name: true on every row in one
# database, false in the other, which is otherwise the same. A verdict read
# from the statement's column instead of the policy's would keep row 7 (or
# kill over no failing row) in one of them.
CATALOG = {"tables": {"orders": {"columns": ["id", "customer", "amount", "region"]},
                      "archive": {"columns": ["id", "customer", "amount", "region"]},
                      "cust": {"columns": ["name", "tier"]},
                      "flags": {"columns": ["id"] + HIDDEN}}}
# Statements (flat) with {n} for the name of one output column. Each is also
# run as a CTE read by its star and wrapped in `SELECT * FROM (...) AS w`.
# (name, statement, whether it returns a value per row of orders, engines
# that lack its form); the UDF, which takes one value, repairs those of one
# column.
COLUMN_STATEMENTS = [
    ("true_column", "SELECT id, amount >= 0 AS {n} FROM orders WHERE region = 'EU'", True, ()),
    ("only_column", "SELECT amount >= 0 AS {n} FROM orders", True, ()),
    ("grouped_column", "SELECT region, min(amount) >= 0 AS {n} FROM orders GROUP BY region", False, ()),
    ("grouped_only_column", "SELECT region AS {n} FROM orders GROUP BY region", False, ()),
    ("sorted_limited_column", "SELECT id, amount >= 0 AS {n} FROM orders ORDER BY id LIMIT 4", True, ()),
    ("two_columns", "SELECT amount >= 0 AS {n}, id, amount > 0 AS {n}_2 FROM orders", True, ()),
    # a wildcard over a table of the statement's own with such columns
    ("star_of_a_user_table", "SELECT o.amount, f.* FROM orders AS o JOIN flags AS f ON f.id = o.id", True, ()),
    ("star_of_a_user_table_in_a_derived_table", "SELECT d.amount, d.id FROM (SELECT o.amount, f.* FROM orders AS o "
     "JOIN flags AS f ON f.id = o.id) AS d", True, ("clickhouse",)),
]
# each action with the names of the columns it adds (REMOVE adds none of
# them: the statement is rewritten as under any name)
# (and the names of a limited query's hidden columns: the value a check
# reads, the key it sorts by)
ACTIONS = {"KILL": ["__quorvel_policy_pass", "__quorvel_policy_pass_2", "__quorvel_kill", "t1",
                    "__quorvel_filter_col_0_amount", "__quorvel_filter_sort_0"],
           "REMOVE": ["__quorvel_policy_pass", "__quorvel_kill", "t1", "__quorvel_filter_col_0_amount"],
           "UDF drop_it": ["__quorvel_policy_pass", "__quorvel_tuple_resolution", "t1", "t3", "t4",
                           "__quorvel_filter_col_0_amount"],
           "RELATION UDF judge_groups": ["__quorvel_relation_violation", "__quorvel_batch_violation",
                                         "__quorvel_policy_pass", "t1"]}


def forms(sql):
    return {"flat": sql, "cte": f"WITH c AS ({sql}) SELECT * FROM c", "wrapped": f"SELECT * FROM ({sql}) AS w"}


def flagged(engine, orders, flag):
    con = action_database(engine, orders)
    con.execute(f"CREATE TABLE flags (id INTEGER, {', '.join(n + ' BOOLEAN' for n in HIDDEN)})")
    con.executemany(f"INSERT INTO flags VALUES ({', '.join('?' * (len(HIDDEN) + 1))})",
                    [(row[0],) + (flag,) * len(HIDDEN) for row in orders])
    return define_judge_groups(con, engine)


class Databases:
    """The databases of one case, each made once: FAILING, it without row 7
    and PASSING, each with the flags true and false."""

    def __init__(self, engine):
        self.engine = engine
        self.made = {}

    def rows(self, orders, flag, sql):
        key = (tuple(orders), flag)
        if key not in self.made:
            self.made[key] = self.make(orders, flag)
        try:
            # (booleans as the engine's driver gives them: SQLite's are numbers)
            return sorted(tuple(str(int(v)) if isinstance(v, bool) else str(v) for v in r)
                          for r in self.made[key].execute(sql).fetchall())
        except self.engine.errors as error:
            assert is_kill_error(error), (sql, error)
            return "killed"

    def make(self, orders, flag):
        return flagged(self.engine, orders, flag)

    def close(self):
        for con in self.made.values():
            con.close()


def expected(action, dbs, flag, sql, per_row):
    """What the rewrite returns over FAILING (row 7 fails orders.amount > 100)."""
    if action == "KILL":
        return "killed"
    if action.startswith("RELATION UDF"):
        return []
    if per_row or action == "REMOVE":
        return dbs.rows([r for r in FAILING if r[0] != 7], flag, sql)
    # a UDF that repairs no value drops the group that holds the failing row
    return [r for r in dbs.rows(FAILING, flag, sql) if r[0] != "EU"]


def assert_rows_of_the_pair(dbs, sql, rewritten, want, flags=(True, False)):
    """Over the databases of each flag: FAILING's rows are `want(flag)`, and
    PASSING's those of the statement as written."""
    for flag in flags:
        assert dbs.rows(FAILING, flag, rewritten) == want(flag), (sql, flag, rewritten)
        assert dbs.rows(PASSING, flag, rewritten) == dbs.rows(PASSING, flag, sql), (sql, flag, rewritten)


def column_cases():
    for shape, sql, per_row, lacks in COLUMN_STATEMENTS:
        one_column = "," not in sql.split(" FROM ")[0]
        for action in ACTIONS:
            if action.startswith("UDF") and not one_column:
                continue
            for engine in ENGINES:
                if engine not in lacks:
                    yield pytest.param(engine, action, sql, per_row, id=f"{shape}-{action.split()[0]}-{engine}")


@pytest.mark.parametrize("engine_name,action,template,per_row", list(column_cases()))
def test_columns_named_as_the_rewrite_names_its_own_never_stand_for_the_verdict(engine_name, action, template,
                                                                               per_row, engine):
    planner = make_planner(("orders", "orders.amount > 100", action), catalog=CATALOG)
    verdicts = {}
    dbs = Databases(engine)
    try:
        for name in ACTIONS[action]:
            for form, sql in forms(template.format(n=name)).items():
                rewritten, refusal = rewrite(planner, sql, engine.dialect)
                verdicts[(name, form)] = refusal
                if rewritten is None:
                    continue
                # (the flags' values differ only for a statement that reads them)
                assert_rows_of_the_pair(dbs, sql, rewritten, lambda flag: expected(action, dbs, flag, sql, per_row),
                                        (True, False) if "flags" in sql else (True,))
    finally:
        dbs.close()
    # the CTE and wrapped forms get the flat form's verdict, under every name
    assert len(set(verdicts.values())) == 1, verdicts
    assert next(iter(verdicts.values())) is None, verdicts


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("form", ["flat", "wrapped", "cte"])
def test_a_later_wraps_carried_verdict_is_never_a_column_of_the_statement(engine_name, form, engine):
    # The UDF's wrap goes inside, the kill wrap around it: the SELECT computes
    # the kill's verdict beside its own column, which is true on every row.
    planner = make_planner(("orders", "orders.amount > 100", "UDF drop_it"), ("orders", "orders.id <> 8", "KILL"),
                           catalog=CATALOG)
    without_eight = [r for r in FAILING if r[0] != 8]
    dbs = Databases(engine)
    try:
        for name in ("__quorvel_policy_pass_2", "__quorvel_policy_pass"):
            sql = forms(f"SELECT amount >= 0 AS {name} FROM orders WHERE id > 1")[form]
            rewritten = planner.transform_registered(sql, dialect=engine.dialect)
            assert dbs.rows(FAILING, True, rewritten) == "killed", (sql, rewritten)
            assert dbs.rows(without_eight, True, rewritten) == dbs.rows(
                [r for r in without_eight if r[0] != 7], True, sql), (sql, rewritten)
    finally:
        dbs.close()


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("form", ["flat", "wrapped", "cte"])
def test_a_value_carried_out_of_a_body_is_handed_on_beside_its_udf(engine_name, form, engine):
    # The aggregate policy carries orders.amount out of the body to the
    # HAVING around it, as a column of the body; the UDF's wrap of the body
    # hands that column on beside the outputs, never to the function, which
    # could repair it or take a value more than it was made for.
    planner = make_planner(("orders", "sum(orders.amount) > 100", "REMOVE"),
                           ("orders", "orders.amount > 100", "UDF drop_it"), catalog=CATALOG)
    body = "SELECT amount + 0 AS x FROM orders WHERE id > 1"
    flat = f"SELECT sum(d.x) AS s FROM ({body}) AS d"
    sql = {"flat": flat, "wrapped": f"SELECT * FROM ({flat}) AS w",
           "cte": f"WITH d AS ({body}) SELECT sum(d.x) AS s FROM d"}[form]
    dbs = Databases(engine)
    try:
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        assert dbs.rows(FAILING, True, rewritten) == dbs.rows([r for r in FAILING if r[0] != 7], True, sql), rewritten
        assert dbs.rows(PASSING, True, rewritten) == dbs.rows(PASSING, True, sql), rewritten
    finally:
        dbs.close()


# A wrap sorting by a key its SELECT does not return carries the key out as
# a hidden column; a column of the statement's own named so (a value of the
# flags table, true in one database and false in the other) is returned as
# it is, and the kill and the order read the key. (name, statement with {n}
# for the output's name)
SORTED_STATEMENTS = [
    ("computed_output", "SELECT id, amount >= 0 AS {n} FROM orders ORDER BY amount"),
    ("user_column", "SELECT o.id, f.t1 AS {n} FROM orders AS o JOIN flags AS f ON f.id = o.id ORDER BY o.amount DESC"),
    ("user_column_and_the_next_name", "SELECT o.id, f.t1 AS {n}, f.t3 AS {n}_2 FROM orders AS o JOIN flags AS f "
     "ON f.id = o.id ORDER BY o.amount, o.customer"),
    ("star_of_a_user_table", "SELECT f.* FROM orders AS o JOIN flags AS f ON f.id = o.id ORDER BY o.customer"),
]


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("action", ["KILL", "REMOVE"])
@pytest.mark.parametrize("template", [sql for _, sql in SORTED_STATEMENTS], ids=[n for n, _ in SORTED_STATEMENTS])
def test_a_column_named_like_a_wraps_sort_key_is_the_statements_own(engine_name, action, template, engine):
    planner = make_planner(("orders", "orders.amount > 100", action), catalog=CATALOG)
    dbs = Databases(engine)
    try:
        for form, sql in forms(template.format(n="__quorvel_filter_sort_0")).items():
            rewritten = planner.transform_registered(sql, dialect=engine.dialect)
            assert_rows_of_the_pair(dbs, sql, rewritten, lambda flag: expected(action, dbs, flag, sql, True))
            if form == "flat" and engine_name == "duckdb":
                # (the order too: the key, not the statement's column)
                ordered = dbs.made[(tuple(PASSING), True)].execute(rewritten).fetchall()
                assert ordered == dbs.made[(tuple(PASSING), True)].execute(sql).fetchall(), rewritten
    finally:
        dbs.close()


# An aggregate policy over a derived table or CTE that an outer SELECT
# groups carries its argument out of the body as a hidden column, read by
# the HAVING outside. A column of the body that the statement names so
# (the flags table's, true in one database and false in the other) is
# returned as the statement's own; the check reads the argument. EU's
# smallest amount fails min(orders.amount) > 50 over FAILING, none over
# PASSING. (name, flat statement with {n} for the name)
CARRIED = "__quorvel_filter_policy_0_o_amount"
GROUPED_READS = [
    ("derived_table", "SELECT d.region, count(*) AS n FROM (SELECT o.region, f.{n} FROM orders AS o "
     "JOIN flags AS f ON f.id = o.id) AS d GROUP BY d.region"),
    ("derived_table_of_computed_columns", "SELECT d.region, min(d.a) AS low FROM (SELECT o.region, o.amount + 1 AS a, "
     "o.amount > 0 AS {n} FROM orders AS o) AS d GROUP BY d.region"),
    ("union_all", "SELECT d.region, count(*) AS n FROM (SELECT o.region, f.{n} FROM orders AS o "
     "JOIN flags AS f ON f.id = o.id WHERE o.id < 5 UNION ALL SELECT o.region, f.{n} FROM orders AS o "
     "JOIN flags AS f ON f.id = o.id WHERE o.id >= 5) AS d GROUP BY d.region"),
    ("cte", "WITH d AS (SELECT o.region, f.{n} FROM orders AS o JOIN flags AS f ON f.id = o.id) "
     "SELECT d.region, count(*) AS n FROM d GROUP BY d.region"),
    ("read_by_a_star", "SELECT * FROM (SELECT d.region, count(*) AS n FROM (SELECT o.region, f.{n} FROM orders AS o "
     "JOIN flags AS f ON f.id = o.id) AS d GROUP BY d.region) AS g"),
]


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("action", ["KILL", "REMOVE"])
@pytest.mark.parametrize("template", [sql for _, sql in GROUPED_READS], ids=[n for n, _ in GROUPED_READS])
def test_a_body_column_named_like_a_carried_argument_is_the_statements_own(engine_name, action, template, engine):
    planner = make_planner(("orders", "min(orders.amount) > 50", action), catalog=CATALOG)
    dbs = Databases(engine)
    try:
        # (the body's column under the carried name is a flag of the flags
        # table, or a value of its own)
        for form, sql in forms(template.replace("f.{n}", "f.t1 AS {n}").format(n=CARRIED)).items():
            rewritten = planner.transform_registered(sql, dialect=engine.dialect)
            assert CARRIED + "_2" in rewritten, rewritten
            assert_rows_of_the_pair(dbs, sql, rewritten, lambda flag: "killed" if action == "KILL" else [
                r for r in dbs.rows(FAILING, flag, sql) if r[0] != "EU"])
    finally:
        dbs.close()


# A policed table an outer join may pad hands each row's verdict on from a
# derived table over it (`SELECT *, <verdict> FROM vorders`) to the rows the
# limit chooses. A column of the table's own named like the verdict (0 on
# every row in one database, 1 in the other: 0 is the verdict's pass) never
# stands for it, whether the catalog lists the table's columns or not (on
# ClickHouse, where it lists none, the reads keep their checks): row 7 fails
# amount > 100 in FAILING_V and passes in PASSING_V.
VERDICT = "__quorvel_filter_verdict_0"
FAILING_V = [(1, 150), (7, 10), (8, 500)]
PASSING_V = [(1, 150), (7, 110), (8, 500)]
PADDED_READS = [
    # (name, statement, whether the limit chooses row 7)
    ("left_join_chooses_the_failing_row", "SELECT m.mid, v.amount FROM marks AS m LEFT JOIN vorders AS v ON v.id = m.mid ORDER BY m.mid LIMIT 2", True),
    ("left_join_chooses_a_padded_row", "SELECT m.mid, v.amount FROM marks AS m LEFT JOIN vorders AS v "
     "ON v.id = m.mid ORDER BY m.mid DESC LIMIT 1", False),
    ("right_join_offset", "SELECT m.mid, v.id FROM vorders AS v RIGHT JOIN marks AS m ON v.id = m.mid "
     "ORDER BY m.mid LIMIT 1 OFFSET 1", True),
]


def padded_rows(engine, vorders, flag, sql):
    con = engine.connect()
    try:
        if engine.name == "clickhouse":
            clickhouse_kill(con.session)
        con.execute(f"CREATE TABLE vorders (id INTEGER, amount INTEGER, {VERDICT} INTEGER)")
        con.executemany("INSERT INTO vorders VALUES (?, ?, ?)", [row + (flag,) for row in vorders])
        con.execute("CREATE TABLE marks (mid INTEGER)")
        con.executemany("INSERT INTO marks VALUES (?)", [(1,), (7,), (9,)])
        try:
            return sorted(map(repr, con.execute(sql).fetchall()))
        except engine.errors as error:
            if "ambiguous" in str(error):
                return "ambiguous"
            assert is_kill_error(error), (sql, error)
            return "killed"
    finally:
        con.close()


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("listed", [True, False], ids=["listed", "unlisted"])
@pytest.mark.parametrize("flat,chooses_the_failing_row", [(sql, chooses) for _, sql, chooses in PADDED_READS],
                         ids=[name for name, _, _ in PADDED_READS])
def test_a_table_column_named_like_a_padded_reads_verdict_never_stands_for_it(engine_name, listed, flat,
                                                                                chooses_the_failing_row, engine):
    catalog = {"tables": {"vorders": {"columns": ["id", "amount", VERDICT]}, "marks": {"columns": ["mid"]}}}
    planner = make_planner(("vorders", "vorders.amount > 100", "KILL"), catalog=catalog if listed else None)
    # (a limited query read as a CTE or derived table checks the rows it
    # reads, chosen or not)
    for sql in forms(flat).values() if chooses_the_failing_row else [flat]:
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        for flag in (0, 1):
            failing = padded_rows(engine, FAILING_V, flag, rewritten)
            if engine_name == "postgres" and not listed and VERDICT in rewritten:
                # PostgreSQL refuses a name two columns of the derived table
                # have (the verdict goes first, the table's column after it)
                assert failing == padded_rows(engine, PASSING_V, flag, rewritten) == "ambiguous", rewritten
                continue
            # (ClickHouse without the table's columns checks every row read)
            if chooses_the_failing_row or (engine_name == "clickhouse" and not listed):
                assert failing == "killed", (sql, flag, rewritten)
            else:
                assert failing == padded_rows(engine, FAILING_V, flag, sql), (sql, flag, rewritten)
            assert padded_rows(engine, PASSING_V, flag, rewritten) == padded_rows(engine, PASSING_V, flag, sql), (
                sql, flag, rewritten)
